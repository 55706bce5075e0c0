#include "sorvane/inverse/inverse.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace sorvane {

namespace {

constexpr double ln2 = 0.6931471805599453;

} // namespace

std::int32_t stehfest_terms(std::int32_t n) {
    std::int32_t ne = std::min<std::int32_t>(n, 18);
    // ne is odd here only when it is below 19, so adding 1 cannot overflow.
    if (ne % 2 != 0) ne += 1;
    return ne;
}

std::vector<double> stehfest_coefficients(std::int32_t ne) {
    // The standard library's own wording varies; the message is part of the interface.
    if (ne < 0) throw std::length_error("vector");
    const std::int32_t m = ne / 2;

    std::vector<double> log_fact(static_cast<std::size_t>(2 * ne + 1), 0.0);
    for (std::int32_t i = 2; i <= 2 * ne; ++i) {
        log_fact[i] = log_fact[i - 1] + std::log(static_cast<double>(i));
    }

    std::vector<double> v(static_cast<std::size_t>(ne) + 1, 0.0);
    for (std::int32_t k = 1; k <= ne; ++k) {
        double sum = 0.0;
        for (std::int32_t j = (k + 1) / 2; j <= std::min(k, m); ++j) {
            const double log_term =
                static_cast<double>(m) * std::log(static_cast<double>(j)) + log_fact[2 * j] -
                (log_fact[m - j] + log_fact[j] + log_fact[j - 1] + log_fact[k - j] +
                 log_fact[2 * j - k]);
            sum += std::exp(log_term);
        }
        v[k] = ((k + m) % 2 == 0) ? sum : -sum;
    }
    return v;
}

std::vector<double> inverse_weeks(const ComplexFunction& F, const std::vector<double>& t_eval,
                                  double /*sigma*/, double /*b*/, std::int32_t N,
                                  const TransformConfig& /*cfg*/) {
    const std::int32_t ne = stehfest_terms(N);
    const std::vector<double> v = stehfest_coefficients(ne);

    std::vector<double> result(t_eval.size(), 0.0);
    for (std::size_t i = 0; i < t_eval.size(); ++i) {
        const double t = t_eval[i];
        if (t <= 0.0) continue; // a NaN time falls through and gives NaN
        double h = 0.0;
        for (std::int32_t k = 1; k <= ne; ++k) {
            const double s_k = (static_cast<double>(k) * ln2) / t;
            const double r = F(Complex(s_k, 0.0)).real();
            h = std::fma(v[k], r, h);
        }
        result[i] = (ln2 / t) * h;
    }
    return result;
}

} // namespace sorvane
