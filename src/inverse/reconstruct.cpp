#include "sorvane/inverse/reconstruct.hpp"

#include <cmath>

namespace sorvane {

double component_value(const ExponentialComponent& c, double t) {
    double term = c.amplitude * std::exp(-(c.rate * t));
    if (c.frequency != 0.0) term *= std::cos(std::fma(c.frequency, t, c.phase));
    return term;
}

std::vector<double> reconstruct(const std::vector<ExponentialComponent>& components,
                                const std::vector<double>& t_eval) {
    std::vector<double> out(t_eval.size());
    for (std::size_t i = 0; i < t_eval.size(); ++i) {
        double v = 0.0;
        for (const ExponentialComponent& c : components) v += component_value(c, t_eval[i]);
        out[i] = v;
    }
    return out;
}

void reconstruct_into(const std::vector<ExponentialComponent>& components, const double* t,
                      std::size_t n, double* out) {
    for (std::size_t i = 0; i < n; ++i) {
        double v = 0.0;
        for (const ExponentialComponent& c : components) v += component_value(c, t[i]);
        out[i] = v;
    }
}

std::vector<std::complex<double>> reconstruct_laplace(
    const std::vector<ExponentialComponent>& components,
    const std::vector<std::complex<double>>& s_eval) {
    std::vector<std::complex<double>> out(s_eval.size());
    for (std::size_t i = 0; i < s_eval.size(); ++i) {
        const std::complex<double> s = s_eval[i];
        std::complex<double> total(0.0, 0.0);
        for (const ExponentialComponent& c : components) {
            const std::complex<double> d(s.real() + c.rate, s.imag() - c.frequency);
            // A NaN modulus fails the comparison too, so such a term is skipped as well.
            if (std::hypot(d.real(), d.imag()) > 1e-30) {
                total += std::complex<double>(c.amplitude, 0.0) / d;
            }
        }
        out[i] = total;
    }
    return out;
}

} // namespace sorvane
