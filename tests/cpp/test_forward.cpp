/*
 * Tests the forward Laplace transform from its parts up to the whole: the Gauss-Kronrod rule, the
 * ladder of breakpoints that cuts the time axis into intervals, the bisection of one interval, and
 * then forward itself. Many integrands are lambdas that count their calls or record the times they
 * see, so the tests pin the work done as well as the value returned. The counts expected of
 * forward are products of 15 samples per rule, the intervals in the ladder and the visits
 * bisection makes in each. A change to the rule, the ladder or the splitting condition therefore
 * shows up in several tests.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <stdexcept>

#include "sorvane/transform/forward.hpp"

namespace {

using sorvane::Complex;
using sorvane::TransformConfig;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Integrates x^degree from a to b by its antiderivative: degree 1 on [-1, 3] gives (9 - 1) / 2 =
// 4. A degree of -1 would divide by zero.
double monomial_integral(int degree, double a, double b) {
    return (std::pow(b, degree + 1) - std::pow(a, degree + 1)) / (degree + 1);
}

// Applied to the constant 1 on [-1, 1], a rule returns the sum of its weights, which must be the
// interval's length, 2.
TEST(GaussKronrodRule, WeightsSumToIntervalLength) {
    double k = 0.0, g = 0.0;
    for (double w : sorvane::gauss_kronrod15::kronrod_weights) k += w;
    for (double w : sorvane::gauss_kronrod15::gauss_weights) g += w;
    EXPECT_NEAR(k, 2.0, 1e-15);
    EXPECT_NEAR(g, 2.0, 1e-15);
}

TEST(GaussKronrodRule, ExactDegreesOfKronrodAndGauss) {
    // The interval is centred on 1 because odd powers integrated about 0 cancel by symmetry,
    // whatever the weights are.
    const double a = -1.0, b = 3.0;
    for (int degree = 0; degree <= 24; ++degree) {
        // Opposite signs in the two parts show that the real and imaginary components are
        // integrated separately.
        const sorvane::ComplexIntegrand g = [degree](double x) {
            return Complex(std::pow(x, degree), -std::pow(x, degree));
        };
        const sorvane::RulePair rule = sorvane::gauss_kronrod_rule(g, a, b);
        const double exact = monomial_integral(degree, a, b);
        // The tolerance grows with the integral: at degree 14 the exact value is (3^15 + 1) / 15,
        // about 956594, which allows an error of about 9.6e-9.
        const double tol = 1e-14 * std::max(1.0, std::fabs(exact));
        if (degree <= 22) {
            EXPECT_NEAR(rule.kronrod.real(), exact, tol) << "Kronrod, degree " << degree;
            EXPECT_NEAR(rule.kronrod.imag(), -exact, tol) << "Kronrod, degree " << degree;
        } else if (degree == 24) {
            // The clear miss at degree 24 shows that the tolerance can tell an exact rule from an
            // inexact one. Degree 23 has no Kronrod check.
            EXPECT_GT(std::fabs(rule.kronrod.real() - exact), 100 * tol) << "degree " << degree;
        }
        if (degree <= 13) {
            EXPECT_NEAR(rule.gauss.real(), exact, tol) << "Gauss, degree " << degree;
        } else if (degree == 14) {
            // A 7-point Gauss rule is exact up to degree 2 * 7 - 1 = 13, so 14 is the first degree
            // that must fail.
            EXPECT_GT(std::fabs(rule.gauss.real() - exact), 100 * tol);
        }
    }
}

// The 22 points are 1e-15, ten rungs 1e-6 * 4^k below tau, ten rungs 4^k starting at tau itself,
// and t_max. The next rung of each run, about 1.05 and 1048576, would pass tau and t_max.
TEST(BreakpointLadder, UnitFrequencyHasTwentyTwoPoints) {
    const auto points = sorvane::breakpoint_ladder(1.0, 1e6);
    ASSERT_EQ(points.size(), 22u);
    EXPECT_EQ(points.front(), 1e-15);
    EXPECT_EQ(points[1], 1e-6);
    EXPECT_EQ(points[10], 1e-6 * std::pow(4.0, 9));
    EXPECT_EQ(points[11], 1.0);
    EXPECT_EQ(points[20], std::pow(4.0, 9));
    EXPECT_EQ(points.back(), 1e6);
}

TEST(BreakpointLadder, EndsAndDuplicates) {
    struct Case {
        double tau, t_max, first, last;
        // Zero means that the number of points is not checked.
        std::size_t size;
    };
    const Case cases[] = {
        {1e8, 1e6, 1e-15, 1e8, 0},  // tau beyond t_max extends the range
        {1.0, 1.0, 1e-15, 1.0, 12}, // tau == t_max: the duplicate is removed
        {1e-7, 1e-6, 1e-15, 1e-6, 4},   // 1e-15, tau, 4·tau, t_max
        {1.0, -5.0, -5.0, 1.0, 13}, // a negative t_max becomes the lower end
    };
    for (const Case& c : cases) {
        const auto points = sorvane::breakpoint_ladder(c.tau, c.t_max);
        EXPECT_EQ(points.front(), c.first) << c.tau << " " << c.t_max;
        EXPECT_EQ(points.back(), c.last) << c.tau << " " << c.t_max;
        if (c.size) EXPECT_EQ(points.size(), c.size) << c.tau << " " << c.t_max;
        // Strict order rules out duplicates, which would give intervals of zero length, and
        // reversed intervals.
        for (std::size_t i = 1; i < points.size(); ++i) EXPECT_LT(points[i - 1], points[i]);
    }
}

// A NaN tau contributes no rungs, and its place at the end keeps the finite points in order.
TEST(BreakpointLadder, NaNTauIsOrderedLast) {
    const auto points = sorvane::breakpoint_ladder(kNaN, 1e6);
    ASSERT_EQ(points.size(), 3u);
    EXPECT_EQ(points[0], 1e-15);
    EXPECT_EQ(points[1], 1e6);
    EXPECT_TRUE(std::isnan(points[2]));
}

TEST(IntegrateInterval, StopsWhenIntervalCannotBeSplit) {
    // A NaN integrand never converges; without the guard a large depth limit recurses until
    // the stack overflows. The interval holds 64 ulps, so bisection ends after 6 levels.
    long calls = 0;
    const sorvane::ComplexIntegrand g = [&calls](double) {
        ++calls;
        return Complex(kNaN, 0.0);
    };
    const double a = 1.0, b = 1.0 + 64 * std::numeric_limits<double>::epsilon();
    // The depth limit of a billion cannot be what ends the recursion here.
    const Complex r = sorvane::integrate_interval(g, 0, 1000000000, a, b, 1e-10, 1e-8);
    EXPECT_TRUE(std::isnan(r.real()));
    // Levels 0 to 6 hold 1 + 2 + 4 + ... + 64 = 127 intervals, each sampled 15 times.
    EXPECT_EQ(calls, 15 * 127);
}

TEST(Forward, EvaluationCounts) {
    TransformConfig zero_tol;
    // The comparison with the tolerance is strict, so an error of 0 does not satisfy a tolerance
    // of 0. Even the zero function is then split down to level 3, which makes 1 + 2 + 4 + 8 = 15
    // visits per interval.
    zero_tol.tol = 0.0;
    zero_tol.max_levels = 3;
    TransformConfig flat;
    flat.max_levels = 0;
    TransformConfig nan_cfg;
    nan_cfg.max_levels = 2;
    TransformConfig short_range;
    short_range.t_max = 1.0;
    struct Case {
        double value;
        TransformConfig cfg;
        long expected_calls;
    };
    const Case cases[] = {
        {0.0, TransformConfig{}, 15 * 21},      // err = 0 < tol: one visit per interval
        {0.0, zero_tol, 15 * 15 * 21},          // bisected to depth 3 everywhere
        {1.0, flat, 15 * 21},                   // no bisection at all
        {kNaN, nan_cfg, 15 * 7 * 21},           // NaN splits until the depth limit
        {0.0, short_range, 15 * 11},            // tau == t_max: 12 points, 11 intervals
    };
    for (const Case& c : cases) {
        long calls = 0;
        const sorvane::RealFunction f = [&calls, &c](double) {
            ++calls;
            return c.value;
        };
        const Complex r = sorvane::forward(f, {1.0, 0.0}, c.cfg);
        EXPECT_EQ(calls, c.expected_calls) << "value " << c.value;
        if (c.value == 0.0) {
            EXPECT_EQ(r, Complex(0.0, 0.0));
        }
        if (std::isnan(c.value)) EXPECT_TRUE(std::isnan(r.real()));
    }
}

TEST(Forward, AnalyticPairs) {
    struct Case {
        const char* name;
        sorvane::RealFunction f;
        Complex s;
        Complex exact;
    };
    const Complex s1(1.0, 0.0), s2(0.5, 2.0), s3(3.0, -1.0);
    const Case cases[] = {
        {"1", [](double) { return 1.0; }, s1, 1.0 / s1},
        {"1", [](double) { return 1.0; }, s2, 1.0 / s2},
        {"exp(-2t)", [](double t) { return std::exp(-2.0 * t); }, s3, 1.0 / (s3 + 2.0)},
        {"t", [](double t) { return t; }, s2, 1.0 / (s2 * s2)},
        {"sin(3t)", [](double t) { return std::sin(3.0 * t); }, s2, 3.0 / (s2 * s2 + 9.0)},
        {"cos(3t)", [](double t) { return std::cos(3.0 * t); }, s3, s3 / (s3 * s3 + 9.0)},
        {"t^2 exp(-t)", [](double t) { return t * t * std::exp(-t); }, s1, 2.0 / std::pow(s1 + 1.0, 3)},
    };
    for (const Case& c : cases) {
        const Complex r = sorvane::forward(c.f, c.s, TransformConfig{});
        // The modulus of the difference covers the real and imaginary errors in one bound.
        EXPECT_NEAR(std::abs(r - c.exact), 0.0, 1e-9) << c.name << " at " << c.s;
    }
}

TEST(Forward, RejectsNegativeRealPartBeforeCallingF) {
    long calls = 0;
    const sorvane::RealFunction f = [&calls](double) { return ++calls, 1.0; };
    try {
        // The smallest step below zero must be refused too, so no tolerance is applied to the sign
        // of Re(s).
        sorvane::forward(f, {-1e-300, 0.0}, TransformConfig{});
        FAIL() << "expected std::domain_error";
    } catch (const std::domain_error& e) {
        EXPECT_STREQ(e.what(), "sorvane::forward requires Re(s) >= 0 for convergence");
    }
    EXPECT_EQ(calls, 0);
    // Zero real parts, signed or not, are accepted.
    const sorvane::RealFunction decay = [](double t) { return std::exp(-t); };
    EXPECT_NO_THROW(sorvane::forward(decay, {-0.0, 2.0}, TransformConfig{}));
    EXPECT_NO_THROW(sorvane::forward(decay, {0.0, 0.0}, TransformConfig{}));
}

TEST(Forward, NonFiniteTMaxIsRejected) {
    for (double t_max : {kNaN, kInf, -kInf}) {
        TransformConfig cfg;
        cfg.t_max = t_max;
        try {
            sorvane::forward([](double) { return 1.0; }, {1.0, 0.0}, cfg);
            FAIL() << "expected std::invalid_argument for t_max " << t_max;
        } catch (const std::invalid_argument& e) {
            EXPECT_STREQ(e.what(), "sorvane::forward requires a finite t_max");
        }
    }
}

TEST(Forward, InfiniteFrequencyGivesZeroWithoutCallingF) {
    long calls = 0;
    const sorvane::RealFunction f = [&calls](double) { return ++calls, 1.0; };
    // The last two have finite parts whose modulus overflows.
    for (Complex s : {Complex(kInf, 0.0), Complex(1.0, kInf), Complex(0.0, -kInf), Complex(kNaN, kInf),
                      Complex(1.7e308, 1.7e308), Complex(1.5e308, -1e308)}) {
        // An infinite part makes the modulus infinite even beside a NaN. For the last value the
        // modulus is about 1.803e308, just above the largest double, about 1.798e308.
        EXPECT_EQ(sorvane::forward(f, s, TransformConfig{}), Complex(0.0, 0.0)) << s;
    }
    EXPECT_EQ(calls, 0);
}

TEST(Forward, TinyFrequencyIntegratesBeyondTMax) {
    double t_seen = 0.0;
    const sorvane::RealFunction f = [&t_seen](double t) {
        t_seen = std::max(t_seen, t);
        return 0.0;
    };
    sorvane::forward(f, {1e-8, 0.0}, TransformConfig{});
    // Samples must come close to 1/s = 1e8, far past the 1e6 used as t_max in the ladder tests,
    // without going beyond it.
    EXPECT_GT(t_seen, 9e7);
    EXPECT_LE(t_seen, 1e8);
}

TEST(Forward, ExceptionFromFPropagates) {
    // The function works up to t = 1 and fails only later, so the exception leaves from the middle
    // of the integration.
    const sorvane::RealFunction f = [](double t) -> double {
        if (t > 1.0) throw std::overflow_error("boom");
        return 1.0;
    };
    EXPECT_THROW(sorvane::forward(f, {1.0, 0.0}, TransformConfig{}), std::overflow_error);
}

} // namespace
