/*
 * Resamples data onto points evenly spaced in the logarithm of t, and proposes a time range around
 * the significant samples. to_log_plane turns each grid point back into a time, finds the
 * neighbouring samples by binary search and stores the interpolated value multiplied by that time.
 * suggest_log_range works independently of it, from the samples alone.
 */
#include "sorvane/utils/log_plane.hpp"

#include <cmath>
#include <stdexcept>

namespace sorvane {

namespace {

// First index p with t[p] >= value (t.size() when none). Written by hand so that it stays
// within bounds even when t is not sorted.
std::size_t lower_bound_index(const std::vector<double>& t, double value) {
    std::size_t lo = 0;
    std::size_t count = t.size();
    while (count > 0) {
        const std::size_t step = count / 2;
        const std::size_t probe = lo + step;
        if (t[probe] < value) {
            lo = probe + 1;
            count -= step + 1;
        } else {
            count = step;
        }
    }
    return lo;
}

} // namespace

std::pair<std::vector<double>, std::vector<double>> to_log_plane(const std::vector<double>& t,
                                                                 const std::vector<double>& f,
                                                                 std::int32_t n) {
    if (t.empty() || t.size() != f.size()) {
        throw std::invalid_argument("to_log_plane: t and f must be non-empty and same size");
    }
    // Both ends of t must be positive for these logarithms to be finite.
    const double a = std::log(t.front());
    const double b = std::log(t.back());
    if (n == 0) return {};
    if (n < 0) throw std::length_error("vector");
    const std::size_t count = static_cast<std::size_t>(n);
    std::vector<double> x(count);
    std::vector<double> g(count);
    const double delta = (b - a) / static_cast<double>(n - 1);
    for (std::size_t i = 0; i < count; ++i) {
        x[i] = std::fma(static_cast<double>(i), delta, a);
        const double tau = std::exp(x[i]);
        const std::size_t p = lower_bound_index(t, tau);
        double value;
        // exp(log(t)) can round to just above the last time, leaving no sample at or beyond τ.
        if (p == t.size()) {
            value = f.back();
        } else if (p == 0) {
            value = f.front();
        } else {
            // The search leaves t[p − 1] < τ <= t[p], so the divisor is positive even when times
            // repeat. Interpolation is linear in t, not in log t: for t = 1, 100, f = 0, 99 and n
            // = 3, the middle τ is about 10, w = 9/99, value = 9 and g = 90.
            const double w = (tau - t[p - 1]) / (t[p] - t[p - 1]);
            value = std::fma(w, f[p] - f[p - 1], f[p - 1]);
        }
        g[i] = tau * value;
    }
    return {std::move(x), std::move(g)};
}

std::pair<double, double> suggest_log_range(const std::vector<double>& t,
                                            const std::vector<double>& f) {
    if (t.empty()) throw std::invalid_argument("suggest_log_range: empty input");
    if (f.size() < t.size()) {
        throw std::invalid_argument("suggest_log_range: f must have at least as many values as t");
    }
    double f_max = f.front();
    for (double v : f) {
        if (v > f_max) f_max = v;
    }
    const double threshold = 0.01 * f_max;
    // Starting from the opposite ends lets a hit pull both bounds onto itself. With t = 1, 10, 100
    // and f = 0, 1, 0 only 10 passes the threshold, giving {1, 100}.
    double lo = t.back();
    double hi = t.front();
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (std::fabs(f[i]) > threshold) {
            if (t[i] < lo) lo = t[i];
            if (t[i] > hi) hi = t[i];
        }
    }
    return {0.1 * lo, 10.0 * hi};
}

} // namespace sorvane
