// The natural cubic spline and the validation of forward_discrete.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "sorvane/transform/spline.hpp"

namespace {

constexpr double nan = std::numeric_limits<double>::quiet_NaN();
constexpr double inf = std::numeric_limits<double>::infinity();

TEST(CubicSpline, ReproducesStraightLineOnUnequalSpacing) {
    const std::vector<double> t = {-1.0, -0.3, 0.2, 1.7, 1.8, 4.0, 9.5};
    std::vector<double> f;
    for (double x : t) f.push_back(2.5 * x - 1.0);
    const sorvane::CubicSpline s = sorvane::build_natural_spline(t, f);
    for (double x = -1.0; x <= 9.5; x += 0.01) EXPECT_NEAR(s(x), 2.5 * x - 1.0, 1e-12) << x;
    for (double c : s.c) EXPECT_NEAR(c, 0.0, 1e-13);
    for (double d : s.d) EXPECT_NEAR(d, 0.0, 1e-13);
}

TEST(CubicSpline, ThreeKnotNaturalSplineMatchesHandSolution) {
    // Equal steps h = 1: 4·c1 = 3·((0 − 1) − (1 − 0)), so c1 = −1.5, b0 = 1.5, d0 = −0.5.
    const sorvane::CubicSpline s = sorvane::build_natural_spline({0.0, 1.0, 2.0}, {0.0, 1.0, 0.0});
    EXPECT_DOUBLE_EQ(s.c[1], -1.5);
    EXPECT_DOUBLE_EQ(s.b[0], 1.5);
    EXPECT_DOUBLE_EQ(s.d[0], -0.5);
    EXPECT_EQ(s.c[0], 0.0);
    EXPECT_EQ(s.c[2], 0.0);
    EXPECT_DOUBLE_EQ(s(0.5), 0.6875);
    EXPECT_DOUBLE_EQ(s(1.5), 0.6875);
}

TEST(CubicSpline, ReturnsKnotValuesAndHoldsEndsOutsideTheRange) {
    const std::vector<double> t = {0.0, 0.4, 1.1, 1.5, 3.0, 3.2};
    const std::vector<double> f = {0.3, -1.2, 2.0, 0.7, 5.5, -4.0};
    const sorvane::CubicSpline s = sorvane::build_natural_spline(t, f);
    EXPECT_EQ(s(t.front()), f.front());
    EXPECT_EQ(s(t.back()), f.back());
    for (std::size_t k = 1; k + 1 < t.size(); ++k) EXPECT_NEAR(s(t[k]), f[k], 1e-12) << k;
    EXPECT_EQ(s(-5.0), f.front());
    EXPECT_EQ(s(-inf), f.front());
    EXPECT_EQ(s(1e9), f.back());
    EXPECT_EQ(s(inf), f.back());
    EXPECT_TRUE(std::isnan(s(nan)));
}

TEST(CubicSpline, TwoPointsGiveTheStraightLine) {
    const sorvane::CubicSpline s = sorvane::build_natural_spline({0.0, 1.0}, {0.0, 1.0});
    for (double x : {0.0, 0.125, 0.5, 0.9, 1.0}) EXPECT_DOUBLE_EQ(s(x), x);
    EXPECT_EQ(s(-0.5), 0.0);
    EXPECT_EQ(s(2.0), 1.0);
    EXPECT_EQ(s.d[0], 0.0);
}

// Evaluation written out literally: the segment by a linear scan (the largest i ≤ n − 2
// with x[i] < τ), the cubic by the stated chain of fused multiply-adds. Compared bit for bit
// at every knot, one ulp either side of it and inside every segment, so a search that is
// off by one anywhere, or a cubic evaluated in another order, shows.
TEST(CubicSpline, EvaluationMatchesLiteralSegmentChoiceBitForBit) {
    std::vector<double> t, f;
    for (int i = 0; i < 37; ++i) {
        t.push_back(0.1 * i * i + 0.37 * std::sin(1.0 + i) + 0.5 * i);
        f.push_back(std::cos(0.7 * i) + 0.01 * i * i);
    }
    const sorvane::CubicSpline s = sorvane::build_natural_spline(t, f);
    const std::size_t n = t.size();
    const auto literal = [&](double tau) {
        if (tau <= t[0]) return f[0];
        if (tau >= t[n - 1]) return f[n - 1];
        std::size_t i = 0;
        while (i + 1 <= n - 2 && t[i + 1] < tau) ++i;
        const double u = tau - t[i];
        double p = std::fma(s.b[i], u, s.a[i]);
        p = std::fma(s.c[i] * u, u, p);
        return std::fma((s.d[i] * u) * u, u, p);
    };
    std::vector<double> probes;
    for (std::size_t k = 0; k < n; ++k) {
        probes.push_back(t[k]);
        probes.push_back(std::nextafter(t[k], -inf));
        probes.push_back(std::nextafter(t[k], inf));
        if (k + 1 < n) {
            for (double w : {0.1, 0.5, 0.77}) probes.push_back(t[k] + w * (t[k + 1] - t[k]));
        }
    }
    for (double tau : probes) EXPECT_EQ(s(tau), literal(tau)) << tau;
    // An interior knot is evaluated at the right end of the segment before it, which need not
    // give the stored value exactly; make sure this data shows the difference.
    int right_ends_differ = 0;
    for (std::size_t k = 1; k + 1 < n; ++k) right_ends_differ += literal(t[k]) != f[k];
    EXPECT_GT(right_ends_differ, 0);
}

struct InvalidCase {
    const char* name;
    std::vector<double> t;
    std::vector<double> f;
    std::string message;
};

void PrintTo(const InvalidCase& c, std::ostream* os) { *os << c.name; }

class ForwardDiscreteInvalid : public ::testing::TestWithParam<InvalidCase> {};

TEST_P(ForwardDiscreteInvalid, RejectsBeforeAnyWork) {
    const InvalidCase& c = GetParam();
    try {
        sorvane::forward_discrete(c.t, c.f, {{1.0, 0.0}}, {});
        FAIL() << "no exception";
    } catch (const std::invalid_argument& e) {
        EXPECT_EQ(std::string(e.what()), c.message);
    }
}

const std::string too_few = "Need at least 2 points";
const std::string lengths = "forward_discrete: t and f must have the same length";
const std::string order = "forward_discrete: t must be finite and strictly increasing";

INSTANTIATE_TEST_SUITE_P(
    Cases, ForwardDiscreteInvalid,
    ::testing::Values(InvalidCase{"empty", {}, {}, too_few},
                      InvalidCase{"one_point", {1.0}, {1.0}, too_few},
                      // count checked first
                      InvalidCase{"one_time_two_values", {1.0}, {1.0, 2.0}, too_few},
                      InvalidCase{"fewer_values", {0.0, 1.0}, {1.0}, lengths},
                      // length before order
                      InvalidCase{"fewer_values_unordered", {0.0, 0.0, 1.0}, {1.0}, lengths},
                      InvalidCase{"repeated_time", {0.0, 1.0, 1.0}, {1.0, 2.0, 3.0}, order},
                      InvalidCase{"descending", {0.0, 2.0, 1.0}, {1.0, 2.0, 3.0}, order},
                      InvalidCase{"nan_inside", {0.0, nan, 1.0}, {1.0, 2.0, 3.0}, order},
                      InvalidCase{"nan_first", {nan, 1.0}, {1.0, 2.0}, order},
                      InvalidCase{"infinite_last", {0.0, inf}, {1.0, 2.0}, order},
                      InvalidCase{"minus_infinite_first", {-inf, 0.0}, {1.0, 2.0}, order}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ForwardDiscrete, NonFiniteSampleValuesFlowThrough) {
    // A NaN never converges, so keep the bisection shallow.
    sorvane::TransformConfig cfg;
    cfg.max_levels = 2;
    const auto r = sorvane::forward_discrete({0.0, 1.0, 2.0}, {1.0, nan, 1.0}, {{1.0, 0.0}}, cfg);
    ASSERT_EQ(r.size(), 1u);
    EXPECT_TRUE(std::isnan(r[0].real()));
}

TEST(ForwardDiscrete, LinearRampMatchesItsClosedForm) {
    // S(t) = t on [0, 1] and 1 beyond: F(s) = (1 − e^(−s)) / s².
    const sorvane::Complex s(2.0, 1.5);
    const auto r = sorvane::forward_discrete({0.0, 1.0}, {0.0, 1.0}, {s}, {}, 2);
    const sorvane::Complex exact = (1.0 - std::exp(-s)) / (s * s);
    EXPECT_NEAR(std::abs(r[0] - exact), 0.0, 1e-9);
}

} // namespace
