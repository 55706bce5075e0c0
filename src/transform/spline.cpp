/*
 * Fits a natural cubic spline through samples and transforms it by passing it to forward_batch as
 * an ordinary function of time. forward_discrete validates the samples and builds the spline once;
 * the workers then only read it. Outside the knots the spline holds its first or last value, so an
 * integral running past the data sees a constant.
 */
#include "sorvane/transform/spline.hpp"

#include <cmath>
#include <functional>
#include <stdexcept>
#include <thread>

#include "sorvane/transform/batch.hpp"

namespace sorvane {

namespace {

void check_sizes(const std::vector<double>& t, const std::vector<double>& f) {
    if (t.size() < 2) throw std::invalid_argument("Need at least 2 points");
    if (f.size() != t.size()) {
        throw std::invalid_argument("forward_discrete: t and f must have the same length");
    }
}

} // namespace

double CubicSpline::operator()(double tau) const {
    const std::size_t n = x.size();
    if (tau <= x[0]) return a[0];
    if (tau >= x[n - 1]) return a[n - 1];
    // Largest i in [0, n−2] with x[i] < τ; a NaN τ ends at 0 and gives NaN.
    std::size_t lo = 0;
    std::size_t hi = n - 2;
    while (lo < hi) {
        // Rounding the probe up keeps it above lo, so lo = j makes progress. With knots 0, 1, 2,
        // 3, 4 and τ = 2.5 the probes are 2 and 3, ending at lo = 2 and u = 0.5.
        const std::size_t j = (lo + hi) / 2 + 1;
        if (x[j] < tau) {
            lo = j;
        } else {
            hi = j - 1;
        }
    }
    const double u = tau - x[lo];
    double p = std::fma(b[lo], u, a[lo]);
    p = std::fma(c[lo] * u, u, p);
    return std::fma((d[lo] * u) * u, u, p);
}

// Knot order is the caller's duty: only sizes are checked here, and a repeated time would make a
// divisor h[i] zero. With two points the interior loops do not run, c stays zero and the result is
// a straight line.
CubicSpline build_natural_spline(const std::vector<double>& t, const std::vector<double>& f) {
    check_sizes(t, f);
    const std::size_t n = t.size();
    CubicSpline s;
    s.x = t;
    s.a = f;
    s.b.assign(n - 1, 0.0);
    s.c.assign(n, 0.0);
    s.d.assign(n - 1, 0.0);
    const std::vector<double>& x = s.x;
    const std::vector<double>& a = s.a;

    std::vector<double> h(n - 1);
    for (std::size_t i = 0; i + 1 < n; ++i) h[i] = x[i + 1] - x[i];

    std::vector<double> alpha(n, 0.0), l(n, 0.0), mu(n, 0.0), z(n, 0.0);
    for (std::size_t i = 1; i + 1 < n; ++i) {
        alpha[i] = (3.0 * (a[i + 1] - a[i])) / h[i] - (3.0 * (a[i] - a[i - 1])) / h[i - 1];
    }
    l[0] = 1.0;
    for (std::size_t i = 1; i + 1 < n; ++i) {
        l[i] = 2.0 * (x[i + 1] - x[i - 1]) - h[i - 1] * mu[i - 1];
        mu[i] = h[i] / l[i];
        z[i] = (alpha[i] - h[i - 1] * z[i - 1]) / l[i];
    }
    l[n - 1] = 1.0;
    // Runs downwards because each step needs c[j + 1]; c[n − 1] stays 0, the natural end
    // condition. For t = 0, 1, 2 and f = 0, 1, 0: c[1] = −6/4 = −1.5, b[0] = 1.5, d[0] = −0.5.
    for (std::size_t j = n - 1; j-- > 0;) {
        s.c[j] = z[j] - mu[j] * s.c[j + 1];
        s.b[j] = (a[j + 1] - a[j]) / h[j] - h[j] * (s.c[j + 1] + 2.0 * s.c[j]) / 3.0;
        s.d[j] = (s.c[j + 1] - s.c[j]) / (3.0 * h[j]);
    }
    return s;
}

std::vector<Complex> forward_discrete(const std::vector<double>& t, const std::vector<double>& f,
                                      const std::vector<Complex>& s_vals,
                                      const TransformConfig& cfg) {
    return forward_discrete(t, f, s_vals, cfg, std::thread::hardware_concurrency());
}

std::vector<Complex> forward_discrete(const std::vector<double>& t, const std::vector<double>& f,
                                      const std::vector<Complex>& s_vals,
                                      const TransformConfig& cfg, unsigned hardware_threads) {
    check_sizes(t, f);
    // The binary search and the tridiagonal sweep assume ordered knots; a repeated time
    // would otherwise turn every result into NaN without a word.
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (!std::isfinite(t[i]) || (i > 0 && !(t[i] > t[i - 1]))) {
            throw std::invalid_argument(
                "forward_discrete: t must be finite and strictly increasing");
        }
    }
    // forward_batch returns or throws only after its tasks have ended, so this local outlives its
    // readers.
    const CubicSpline spline = build_natural_spline(t, f);
    // By reference: the workers share the one frozen spline rather than copies of it.
    return forward_batch(std::cref(spline), s_vals, cfg, hardware_threads);
}

} // namespace sorvane
