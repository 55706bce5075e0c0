// The closed-form transform of the natural cubic spline: against an independent long-double
// quadrature of the same spline, exact on data the spline reproduces, finite at extreme
// frequencies, identical for any worker count, and stopped by the stop flag.

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "sorvane/transform/spline.hpp"
#include "sorvane/transform/spline_laplace.hpp"

namespace {

using sorvane::Complex;
using LComplex = std::complex<long double>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMax = std::numeric_limits<double>::max();

// Gauss–Legendre nodes and weights on [−1, 1] by Newton's method on P_n.
struct GaussLegendre {
    std::vector<long double> x, w;
    explicit GaussLegendre(int n) {
        const long double pi = 3.141592653589793238462643383279503L;
        for (int i = 1; i <= n; ++i) {
            long double z = std::cos(pi * (i - 0.25L) / (n + 0.5L));
            long double dp = 0.0L;
            for (int it = 0; it < 100; ++it) {
                long double p0 = 1.0L, p1 = z;
                for (int k = 2; k <= n; ++k) {
                    const long double p2 = ((2 * k - 1) * z * p1 - (k - 1) * p0) / k;
                    p0 = p1;
                    p1 = p2;
                }
                dp = n * (z * p1 - p0) / (z * z - 1.0L);
                const long double step = p1 / dp;
                z -= step;
                if (std::fabs(step) < 1e-19L) break;
            }
            x.push_back(z);
            w.push_back(2.0L / ((1.0L - z * z) * dp * dp));
        }
    }
};

LComplex lkernel(Complex s, long double t) {
    return std::exp(LComplex(-static_cast<long double>(s.real()) * t,
                             -static_cast<long double>(s.imag()) * t));
}

// c·∫_p^q e^(−st) dt in closed form.
LComplex constant_piece(long double c, Complex s, long double p, long double q) {
    if (s == Complex(0.0, 0.0)) return c * (q - p);
    const LComplex ls(s.real(), s.imag());
    return c * (lkernel(s, p) - lkernel(s, q)) / ls;
}

// The transform written out directly from its definition: the range of forward(), the held
// ends in closed form, and each knot interval by 24-point Gauss–Legendre on pieces short
// enough (|s|·width <= 1/2) that the rule is exact to long-double rounding.
LComplex reference(const sorvane::CubicSpline& sp, Complex s, double t_max) {
    static const GaussLegendre gl(24);
    const long double s_abs = std::abs(LComplex(s.real(), s.imag()));
    const long double lo = std::min(1e-15, t_max);
    const long double hi = std::max<long double>(t_max, s_abs > 0 ? 1.0L / s_abs : 1.0L);
    const std::size_t n = sp.x.size();
    LComplex sum = 0.0L;
    if (sp.x[0] > lo) sum += constant_piece(sp.a[0], s, lo, std::min<long double>(sp.x[0], hi));
    for (std::size_t i = 0; i + 1 < n; ++i) {
        const long double p = std::max<long double>(sp.x[i], lo);
        const long double q = std::min<long double>(sp.x[i + 1], hi);
        if (!(q > p)) continue;
        const int parts = static_cast<int>(std::ceil(std::max(1.0L, (q - p) * s_abs * 2.0L)));
        const long double width = (q - p) / parts;
        for (int k = 0; k < parts; ++k) {
            const long double mid = p + (k + 0.5L) * width;
            for (std::size_t j = 0; j < gl.x.size(); ++j) {
                const long double t = mid + 0.5L * width * gl.x[j];
                const long double u = t - sp.x[i];
                const long double v = sp.a[i] + u * (sp.b[i] + u * (sp.c[i] + u * sp.d[i]));
                sum += 0.5L * width * gl.w[j] * v * lkernel(s, t);
            }
        }
    }
    const long double last = std::max<long double>(sp.x[n - 1], lo);
    if (hi > last) sum += constant_piece(sp.a[n - 1], s, last, hi);
    return sum;
}

double rel_error(Complex got, LComplex want) {
    const long double scale = std::max(std::abs(want), 1e-300L);
    return static_cast<double>(std::abs(LComplex(got.real(), got.imag()) - want) / scale);
}

struct Data {
    std::string name;
    std::vector<double> t, f;
};

std::vector<Data> data_sets() {
    std::vector<Data> out;
    Data decay{"decay from 0", {}, {}};
    for (int i = 0; i <= 40; ++i) {
        const double t = 0.25 * i;
        decay.t.push_back(t);
        decay.f.push_back(std::exp(-t) + 0.3 * std::exp(-0.2 * t));
    }
    out.push_back(decay);
    // Log-spaced times after the range start, so the first value is held over [1e-15, t0].
    Data logspaced{"log-spaced from 1e-3", {}, {}};
    for (int i = 0; i < 30; ++i) {
        const double t = 1e-3 * std::pow(10.0, i / 6.0);
        logspaced.t.push_back(t);
        logspaced.f.push_back(std::cos(0.7 * t) / (1.0 + t));
    }
    out.push_back(logspaced);
    // Negative times and a jump: only the part from 1e-15 on counts.
    out.push_back({"straddles zero", {-2.0, -0.5, 0.4, 0.5, 3.0, 7.0}, {5.0, -1.0, 2.0, 8.0, -3.0, 0.5}});
    return out;
}

struct Frequency {
    Complex s;
    double t_max;
};

std::vector<Frequency> frequencies() {
    return {
        {{0.0, 0.0}, 1e6},     {{1.0, 0.0}, 1e6},    {{0.3, 0.0}, 5.0},   {{1e-3, 0.0}, 2.0},
        {{0.0, 1.0}, 8.0},     {{0.5, 3.0}, 1e6},    {{2.0, -7.0}, 10.0}, {{0.0, 40.0}, 9.0},
        {{3.9, 0.1}, 1e6},     {{4.1, 0.0}, 1e6},    {{0.0, 0.2}, 3.0},   {{25.0, 25.0}, 1e6},
        {{1e-9, 1e-9}, 100.0}, {{0.05, -0.05}, 1e-20},
    };
}

// Every data set at every frequency, the series and the recurrence branches included (a
// quarter-step grid meets |s|·h = 1 at |s| = 4).
TEST(SplineLaplace, MatchesLongDoubleQuadratureOfTheSameSpline) {
    for (const Data& d : data_sets()) {
        const sorvane::CubicSpline sp = sorvane::build_natural_spline(d.t, d.f);
        for (const Frequency& q : frequencies()) {
            const Complex got = sorvane::spline_laplace_at(sp, q.s, q.t_max);
            const LComplex want = reference(sp, q.s, q.t_max);
            const double bound = 2e-14 * std::max(1.0, std::abs(q.s) * d.t.back());
            EXPECT_LT(rel_error(got, want), bound)
                << d.name << " s=" << q.s << " t_max=" << q.t_max << " got " << got;
        }
    }
}

// Constant and straight-line data are reproduced by the natural spline, so the transform has
// a closed form: c·(e^(−s·lo) − e^(−s·hi))/s plus, for the line, its ramp over the samples.
TEST(SplineLaplace, ExactForDataTheSplineReproduces) {
    const std::vector<double> t = {0.5, 1.0, 2.5, 3.0, 6.0};
    for (const Complex s : {Complex(1.0, 0.0), Complex(0.0, 2.0), Complex(0.1, 0.05),
                            Complex(30.0, -4.0), Complex(0.0, 0.0)}) {
        const double hi = std::max(1e6, s == Complex(0.0, 0.0) ? 1.0 : 1.0 / std::abs(s));
        std::vector<double> ones(t.size(), 2.0);
        const Complex flat = sorvane::laplace_sampled(t, ones, {s}, 1e6)[0];
        EXPECT_LT(rel_error(flat, constant_piece(2.0, s, 1e-15L, hi)), 1e-14) << s;

        std::vector<double> line;
        for (double x : t) line.push_back(1.0 - 0.25 * x);
        const Complex got = sorvane::laplace_sampled(t, line, {s}, 1e6)[0];
        // ∫_0.5^6 (1 − t/4)e^(−st) dt by parts, plus the two held ends.
        LComplex ramp;
        if (s == Complex(0.0, 0.0)) {
            ramp = (6.0L - 0.5L) - (36.0L - 0.25L) / 8.0L;
        } else {
            const LComplex ls(s.real(), s.imag());
            const auto g = [&](long double x) {
                return -lkernel(s, x) * ((1.0L - x / 4.0L) / ls - 1.0L / (4.0L * ls * ls));
            };
            ramp = g(6.0L) - g(0.5L);
        }
        const LComplex want = constant_piece(0.875L, s, 1e-15L, 0.5L) + ramp +
                              constant_piece(-0.5L, s, 6.0L, hi);
        EXPECT_LT(rel_error(got, want), 1e-13) << s;
    }
}

// Frequencies far outside any useful range and extreme spacings still give finite values;
// where the answer is known to leading order, it is that.
TEST(SplineLaplace, FiniteAtExtremeFrequenciesAndSpacings) {
    struct Case {
        std::vector<double> t;
        Complex s;
        double t_max;
    };
    const std::vector<Case> cases = {
        {{0.0, 1.0, 2.0}, {0.0, 1e300}, 1e6},
        {{0.0, 1.0, 2.0}, {1e300, 1e300}, 1e6},
        {{0.0, 1.0, 2.0}, {kMax, 0.0}, 1e6},
        {{0.0, 1.0, 2.0}, {0.0, 1e-300}, 1e6},
        {{0.0, 1.0, 2.0}, {4.9e-324, 0.0}, 1e6},
        {{0.0, 1e10, 1e300}, {1e300, 0.0}, 1e6},
        {{0.0, 1e10, 1e300}, {0.0, 1e-290}, 1e6},
        {{0.0, 1e-300, 2e-300}, {1.0, 1.0}, 1e-310},
        {{1.0, 1.0 + 1e-12, 2.0}, {0.0, 1e12}, 1e6},
    };
    for (const Case& c : cases) {
        const std::vector<double> f(c.t.size(), 1.0);
        const Complex got = sorvane::laplace_sampled(c.t, f, {c.s}, c.t_max)[0];
        EXPECT_TRUE(std::isfinite(got.real()) && std::isfinite(got.imag()))
            << "s=" << c.s << " got " << got;
    }
    // f ≡ 1: F(s) = e^(−s·1e-15)/s, the range starting at 1e-15.
    const Complex big = sorvane::laplace_sampled({0.0, 1.0}, {1.0, 1.0}, {{1e14, 0.0}}, 1e6)[0];
    EXPECT_NEAR(big.real() * 1e14, std::exp(-0.1), 1e-15);
    EXPECT_EQ(big.imag(), 0.0);
    // An infinite |s| gives 0 without reading the data, as forward() does.
    EXPECT_EQ(sorvane::laplace_sampled({0.0, 1.0}, {1.0, 1.0}, {{kInf, 0.0}}, 1e6)[0], Complex(0.0, 0.0));
}

TEST(SplineLaplace, RangeEndsFollowTheQuadrature) {
    EXPECT_EQ(sorvane::spline_laplace_start(1e6), 1e-15);
    EXPECT_EQ(sorvane::spline_laplace_start(1e-20), 1e-20);
    EXPECT_EQ(sorvane::spline_laplace_end({0.0, 0.0}, 0.5), 1.0);
    EXPECT_EQ(sorvane::spline_laplace_end({0.0, 0.0}, 3.0), 3.0);
    EXPECT_EQ(sorvane::spline_laplace_end({0.0, 1e-3}, 10.0), 1000.0);
    EXPECT_EQ(sorvane::spline_laplace_end({4.9e-324, 0.0}, 10.0), kMax);
}

TEST(SplineLaplace, SameValuesForAnyWorkerCount) {
    const Data d = data_sets()[1];
    std::vector<Complex> s;
    for (int k = 0; k < 37; ++k) s.emplace_back(0.05 * k, 0.7 * k - 9.0);
    const auto one = sorvane::laplace_sampled(d.t, d.f, s, 50.0, 1);
    for (unsigned threads : {2u, 5u, 64u}) {
        const auto many = sorvane::laplace_sampled(d.t, d.f, s, 50.0, threads);
        ASSERT_EQ(many.size(), one.size());
        for (std::size_t k = 0; k < s.size(); ++k) EXPECT_EQ(many[k], one[k]) << threads << " " << k;
    }
    EXPECT_TRUE(sorvane::laplace_sampled(d.t, d.f, {}, 50.0, 4).empty());
}

TEST(SplineLaplace, StopFlagEndsTheWork) {
    std::vector<double> t(200000), f(200000);
    for (std::size_t i = 0; i < t.size(); ++i) {
        t[i] = 1e-3 * static_cast<double>(i);
        f[i] = std::sin(static_cast<double>(i));
    }
    sorvane::RunControl ctl;
    ctl.stop.store(true);
    const sorvane::CubicSpline sp = sorvane::build_natural_spline(t, f);
    // Polled inside a single long frequency as well as between frequencies.
    EXPECT_THROW(sorvane::spline_laplace_at(sp, {1.0, 0.0}, 1e6, &ctl), sorvane::Interrupted);
    EXPECT_THROW(sorvane::laplace_sampled(t, f, {{1.0, 0.0}, {2.0, 0.0}}, 1e6, 2, &ctl),
                 sorvane::Interrupted);
    sorvane::RunControl idle;
    const auto out = sorvane::laplace_sampled(t, f, {{1.0, 0.0}, {2.0, 0.0}}, 1e6, 2, &idle);
    EXPECT_EQ(idle.done.load(), 2u);
    EXPECT_EQ(out[0], sorvane::spline_laplace_at(sp, {1.0, 0.0}, 1e6));
}

TEST(SplineLaplace, RejectsUnusableInputBeforeAnyWork) {
    const std::vector<double> t = {0.0, 1.0, 2.0};
    const std::vector<double> f = {1.0, 2.0, 3.0};
    const std::vector<Complex> s = {{1.0, 0.0}};
    struct Bad {
        std::vector<double> t, f;
        std::vector<Complex> s;
        double t_max;
        bool domain;
    };
    const std::vector<Bad> cases = {
        {{0.0}, {1.0}, s, 1e6, false},
        {t, {1.0, 2.0}, s, 1e6, false},
        {{0.0, 2.0, 1.0}, f, s, 1e6, false},
        {{0.0, 1.0, 1.0}, f, s, 1e6, false},
        {{0.0, kNaN, 2.0}, f, s, 1e6, false},
        {t, f, s, 0.0, false},
        {t, f, s, -1.0, false},
        {t, f, s, kNaN, false},
        {t, f, s, kInf, false},
        {t, f, {{1.0, 0.0}, {kNaN, 0.0}}, 1e6, false},
        {t, f, {{0.0, kNaN}}, 1e6, false},
        {t, f, {{1.0, 0.0}, {-1e-300, 0.0}}, 1e6, true},
    };
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const Bad& c = cases[k];
        if (c.domain) {
            EXPECT_THROW(sorvane::laplace_sampled(c.t, c.f, c.s, c.t_max), std::domain_error) << k;
        } else {
            EXPECT_THROW(sorvane::laplace_sampled(c.t, c.f, c.s, c.t_max), std::invalid_argument) << k;
        }
    }
}

} // namespace
