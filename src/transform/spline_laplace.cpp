#include "sorvane/transform/spline_laplace.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>

namespace sorvane {

namespace {

// Where forward()'s breakpoint ladder starts.
constexpr double kLadderStart = 1e-15;
// Knot intervals between two polls of the stop flag: a few hundred microseconds of work.
constexpr std::size_t kPollInterval = 1u << 13;
// Upper bound on the series terms: for |z| < 1 the term (−z)^m/m! is below 1e-19 by m = 21.
constexpr int kSeriesTerms = 24;

// 1/j and 1/j! for j < kSeriesTerms + 4, the divisors of the series.
struct SeriesTables {
    double inv[kSeriesTerms + 4];
    double inv_fact[kSeriesTerms + 4];
    constexpr SeriesTables() : inv(), inv_fact() {
        inv_fact[0] = 1.0;
        for (int j = 1; j < kSeriesTerms + 4; ++j) {
            inv[j] = 1.0 / j;
            inv_fact[j] = inv_fact[j - 1] / j;
        }
    }
};
constexpr SeriesTables kTables{};

// Plain component arithmetic: std::complex's operators take a slow path for infinities that
// this code never meets, and this keeps every product's operation order in view.
struct C {
    double re;
    double im;
};

inline C add(C a, C b) { return {a.re + b.re, a.im + b.im}; }
inline C sub(C a, C b) { return {a.re - b.re, a.im - b.im}; }
inline C mul(C a, C b) { return {a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re}; }
inline C scale(C a, double k) { return {a.re * k, a.im * k}; }

// e^(−s·t) for t > 0 and Re(s) >= 0, so its modulus is at most 1. When |Im(s)|·t overflows
// the phase is lost (no digit of it is known); the modulus is kept so the sum stays finite.
inline C kernel(C s, double t) {
    const double mag = std::exp(-(s.re * t));
    if (mag == 0.0) return {0.0, 0.0};
    const double phase = -(s.im * t);
    if (!std::isfinite(phase)) return {mag, 0.0};
    double sn = 0.0, cs = 0.0;
    ::sincos(phase, &sn, &cs);
    return {mag * cs, mag * sn};
}

// ∫ over [p, p + hh] of (A + B·v + C·v² + D·v³)·e^(−s·t) dt with v = (t − p)/hh, given the
// kernel at both ends (ep, eq), 1/s in r and |s| in s_abs. With z = s·hh and the moments
// E_k(z) = ∫₀¹ v^k e^(−zv) dv the integral is hh·ep·Σ coef_k·E_k(z).
inline C piece(C s, C r, double s_abs, C ep, C eq, double hh, double a, double b, double c,
               double d) {
    const double az = s_abs * hh;
    if (az < 1.0) {
        // E_k(z) = Σ_m (−z)^m / (m!·(k + m + 1)), so Σ coef_k·E_k(z) = Σ_m (−z)^m/m!·c_m with
        // c_m = a/(m+1) + b/(m+2) + c/(m+3) + d/(m+4). For |z| < 1 the terms shrink at once
        // and each E_k is at least 0.05 in modulus (Re z >= 0): no cancellation. The sum is
        // cut where the first term left out, |z|^(M+1)/(M+1)!, is below 1e-18.
        int top = 0;
        for (double left_out = az; top + 1 < kSeriesTerms; ++top) {
            left_out *= kTables.inv[top + 1];
            if (left_out < 1e-18) break;
            left_out *= az;
        }
        const auto coef = [&](int m) {
            return (a * kTables.inv[m + 1] + b * kTables.inv[m + 2]) +
                   (c * kTables.inv[m + 3] + d * kTables.inv[m + 4]);
        };
        const C mz = {-(s.re * hh), -(s.im * hh)};
        C sum = {coef(top) * kTables.inv_fact[top], 0.0};
        for (int m = top - 1; m >= 0; --m) {
            sum = mul(sum, mz);
            sum.re += coef(m) * kTables.inv_fact[m];
        }
        return mul(scale(ep, hh), sum);
    }
    // |z| >= 1: with G_k = hh·ep·E_k, G_0 = (ep − eq)/s and G_k = k·G_(k−1)/z − eq/s. The
    // factor k/|z| <= 3 per step keeps rounding from growing; 1/z = r/hh never overflows.
    const C w = scale(r, 1.0 / hh);
    const C eq_r = mul(eq, r);
    const C g0 = mul(sub(ep, eq), r);
    const C g1 = sub(mul(g0, w), eq_r);
    const C g2 = sub(scale(mul(g1, w), 2.0), eq_r);
    const C g3 = sub(scale(mul(g2, w), 3.0), eq_r);
    return add(add(scale(g0, a), scale(g1, b)), add(scale(g2, c), scale(g3, d)));
}

void check_range(double t_max) {
    if (!std::isfinite(t_max) || !(t_max > 0.0)) {
        throw std::invalid_argument("sorvane::spline_laplace: t_max must be finite and > 0");
    }
}

void check_frequencies(const std::vector<Complex>& s_vals) {
    for (const Complex& s : s_vals) {
        if (std::isnan(s.real()) || std::isnan(s.imag())) {
            throw std::invalid_argument("sorvane::spline_laplace: s must not be NaN");
        }
        if (s.real() < 0.0) {
            throw std::domain_error("sorvane::spline_laplace: requires Re(s) >= 0");
        }
    }
}

} // namespace

double spline_laplace_start(double t_max) { return std::min(kLadderStart, t_max); }

double spline_laplace_end(Complex s, double t_max) {
    const double s_abs = std::hypot(s.real(), s.imag());
    double tau = s_abs > 0.0 ? 1.0 / s_abs : 1.0;
    if (!(tau <= std::numeric_limits<double>::max())) tau = std::numeric_limits<double>::max();
    return std::max(t_max, tau);
}

Complex spline_laplace_at(const CubicSpline& spline, Complex s_in, double t_max,
                          const RunControl* ctl) {
    const double s_abs = std::hypot(s_in.real(), s_in.imag());
    if (std::isinf(s_abs)) return {0.0, 0.0}; // F(s) → 0 as |s| → ∞, as forward() returns
    const double lo = spline_laplace_start(t_max);
    const double hi = spline_laplace_end(s_in, t_max);
    if (!(hi > lo)) return {0.0, 0.0};

    const C s = {s_in.real(), s_in.imag()};
    // 1/s scaled by |s| first, so that neither |s|² nor its reciprocal overflows. Only read
    // where |s|·h >= 1, which a zero or subnormal |s| never reaches.
    C r = {0.0, 0.0};
    if (s_abs > 0.0) r = {(s.re / s_abs) / s_abs, (-(s.im / s_abs)) / s_abs};

    const std::vector<double>& x = spline.x;
    const std::size_t n = x.size();
    C sum = {0.0, 0.0};
    double p = lo;
    C ep = kernel(s, p);

    // Held at the first value below the first knot.
    if (x[0] > p) {
        const double q = std::min(x[0], hi);
        const C eq = kernel(s, q);
        sum = add(sum, piece(s, r, s_abs, ep, eq, q - p, spline.a[0], 0.0, 0.0, 0.0));
        p = q;
        ep = eq;
    }
    if (p < x[n - 1] && p < hi) {
        // The knot interval holding p: the largest i <= n − 2 with x[i] <= p.
        const std::size_t first = static_cast<std::size_t>(
            std::upper_bound(x.begin(), x.end() - 1, p) - x.begin());
        std::size_t i = first > 0 ? first - 1 : 0;
        std::size_t since_poll = 0;
        for (; i + 1 < n && p < hi; ++i) {
            if (++since_poll == kPollInterval) {
                since_poll = 0;
                check_stop(ctl);
            }
            const double q = std::min(x[i + 1], hi);
            if (!(q > p)) continue;
            const C eq = kernel(s, q);
            // The cubic re-expanded about p (u0 = 0 on a whole interval) and written in
            // v = (t − p)/hh, so that its coefficients stay on the scale of the values.
            const double u0 = p - x[i];
            const double hh = q - p;
            const double a = spline.a[i], b = spline.b[i], c = spline.c[i], d = spline.d[i];
            const double value = a + u0 * (b + u0 * (c + u0 * d));
            const double slope = b + u0 * (2.0 * c + 3.0 * (d * u0));
            const double curve = c + 3.0 * (d * u0);
            sum = add(sum, piece(s, r, s_abs, ep, eq, hh, value, slope * hh, curve * hh * hh,
                                 d * hh * hh * hh));
            p = q;
            ep = eq;
        }
    }
    // Held at the last value above the last knot.
    if (hi > p) {
        const C eq = kernel(s, hi);
        sum = add(sum, piece(s, r, s_abs, ep, eq, hi - p, spline.a[n - 1], 0.0, 0.0, 0.0));
    }
    return {sum.re, sum.im};
}

std::vector<Complex> spline_laplace(const CubicSpline& spline, const std::vector<Complex>& s_vals,
                                    double t_max, unsigned threads, RunControl* ctl) {
    check_range(t_max);
    check_frequencies(s_vals);
    std::vector<Complex> out(s_vals.size());
    parallel_for(
        s_vals.size(), threads, 1,
        [&](std::size_t begin, std::size_t end) {
            for (std::size_t k = begin; k < end; ++k) {
                out[k] = spline_laplace_at(spline, s_vals[k], t_max, ctl);
            }
        },
        ctl);
    return out;
}

std::vector<Complex> laplace_sampled(const std::vector<double>& t, const std::vector<double>& f,
                                     const std::vector<Complex>& s_vals, double t_max,
                                     unsigned threads, RunControl* ctl) {
    if (t.size() < 2) {
        throw std::invalid_argument("sorvane::laplace_sampled: need at least 2 samples");
    }
    if (f.size() != t.size()) {
        throw std::invalid_argument("sorvane::laplace_sampled: t and f must have the same length");
    }
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (!std::isfinite(t[i]) || (i > 0 && !(t[i] > t[i - 1]))) {
            throw std::invalid_argument(
                "sorvane::laplace_sampled: t must be finite and strictly increasing");
        }
    }
    check_range(t_max);
    check_frequencies(s_vals);
    const CubicSpline spline = build_natural_spline(t, f);
    return spline_laplace(spline, s_vals, t_max, threads, ctl);
}

} // namespace sorvane
