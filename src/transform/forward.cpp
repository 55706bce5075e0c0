#include "sorvane/transform/forward.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "sorvane/utils/ordering.hpp"

namespace sorvane {

namespace {

// Position of each Kronrod abscissa in gauss_weights, or −1 when it is not a Gauss point.
constexpr std::array<int, 15> gauss_slot = {0, -1, -1, 1, 2, -1, -1, 3, 4, -1, -1, 5, 6, -1, -1};

} // namespace

RulePair gauss_kronrod_rule(const ComplexIntegrand& g, double a, double b) {
    using namespace gauss_kronrod15;
    const double half = (b - a) * 0.5;
    const double mid = (a + b) * 0.5;
    double k_re = 0.0, k_im = 0.0, g_re = 0.0, g_im = 0.0;
    for (std::size_t i = 0; i < abscissae.size(); ++i) {
        const Complex v = g(std::fma(half, abscissae[i], mid));
        k_re += kronrod_weights[i] * v.real();
        k_im += kronrod_weights[i] * v.imag();
        const int slot = gauss_slot[i];
        if (slot >= 0) {
            g_re += gauss_weights[static_cast<std::size_t>(slot)] * v.real();
            g_im += gauss_weights[static_cast<std::size_t>(slot)] * v.imag();
        }
    }
    return {Complex(half * k_re, half * k_im), Complex(half * g_re, half * g_im)};
}

Complex integrate_interval(const ComplexIntegrand& g, std::int32_t depth, std::int32_t max_levels,
                           double a, double b, double tol, double rel_tol) {
    const RulePair rule = gauss_kronrod_rule(g, a, b);
    const Complex k = rule.kronrod;
    const double err = std::hypot(k.real() - rule.gauss.real(), k.imag() - rule.gauss.imag());
    if (depth >= max_levels) return k;
    if (err < tol) return k;
    const double k_abs = std::hypot(k.real(), k.imag());
    if (k_abs > 0.0 && err / k_abs < rel_tol) return k;
    // An interval whose midpoint rounds onto an end cannot be split any further; bisecting
    // it again would only recurse until the native stack runs out.
    const double mid = (a + b) * 0.5;
    if (!(mid > a && mid < b)) return k;
    const Complex left = integrate_interval(g, depth + 1, max_levels, a, mid, tol * 0.5, rel_tol);
    const Complex right = integrate_interval(g, depth + 1, max_levels, mid, b, tol * 0.5, rel_tol);
    return {left.real() + right.real(), left.imag() + right.imag()};
}

std::vector<double> breakpoint_ladder(double tau, double t_max) {
    std::vector<double> points;
    points.push_back(1e-15);
    if (tau > 1e-6) {
        for (double d = 1e-6; d < tau; d *= 4.0) points.push_back(d);
    }
    points.push_back(tau);
    for (double v = tau * 4.0; v < t_max; v *= 4.0) points.push_back(v);
    points.push_back(t_max);
    // forward never passes a NaN, but the ladder is callable on its own.
    std::sort(points.begin(), points.end(), nan_last_less);
    points.erase(std::unique(points.begin(), points.end()), points.end());
    return points;
}

Complex forward(const RealFunction& f, Complex s, const TransformConfig& cfg) {
    if (s.real() < 0.0) {
        throw std::domain_error("sorvane::forward requires Re(s) >= 0 for convergence");
    }
    if (!std::isfinite(cfg.t_max)) {
        throw std::invalid_argument("sorvane::forward requires a finite t_max");
    }
    // F(s) → 0 as |s| → ∞. An infinite |s| (an infinite part, or finite parts whose modulus
    // overflows) gives τ = 0, and a ladder τ·4^k that never reaches t_max would grow without end.
    const double s_abs = std::hypot(s.real(), s.imag());
    if (std::isinf(s_abs)) return {0.0, 0.0};
    const double tau = s_abs > 0.0 ? 1.0 / s_abs : 1.0;
    const std::vector<double> points = breakpoint_ladder(tau, cfg.t_max);
    if (points.size() < 2) return {0.0, 0.0};

    const Complex minus_s(-s.real(), -s.imag());
    const ComplexIntegrand g = [&f, minus_s](double t) {
        const double value = f(t);
        const Complex kernel = std::exp(Complex(minus_s.real() * t, minus_s.imag() * t));
        return Complex(value * kernel.real(), value * kernel.imag());
    };

    double sum_re = 0.0, sum_im = 0.0;
    for (std::size_t i = 0; i + 1 < points.size(); ++i) {
        const Complex part = integrate_interval(g, 0, cfg.max_levels, points[i], points[i + 1],
                                                cfg.tol, cfg.rel_tol);
        sum_re += part.real();
        sum_im += part.imag();
    }
    return {sum_re, sum_im};
}

} // namespace sorvane
