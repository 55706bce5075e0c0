/*
 * Checks the resampling of a signal f(t) onto a grid uniform in ln t, and the choice of a time
 * range from the samples that matter. On the grid x, the output is g = τ·f(τ) with τ = e^x and f
 * interpolated linearly in t, so x and g have the same length. Expected values are worked by hand,
 * or recomputed step by step where the agreement must be exact. Odd grid sizes, unordered times
 * and unusable input are covered too, with the full text of each error.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "sorvane/utils/log_plane.hpp"

namespace {

using sorvane::suggest_log_range;
using sorvane::to_log_plane;
using Vec = std::vector<double>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Fails both when the call returns normally and when the text differs anywhere, since the whole
// message is compared. An exception of another type is not caught here and fails the test that
// called. FAIL() returns from the enclosing function, which therefore has to be void.
template <typename Exception, typename Call>
void expect_throw_message(Call call, const std::string& message) {
    try {
        call();
        FAIL() << "expected an exception with message: " << message;
    } catch (const Exception& e) {
        EXPECT_EQ(std::string(e.what()), message);
    }
}

TEST(ToLogPlane, SpecifiedExamples) {
    {
        const auto [x, g] = to_log_plane({1.0, 2.0, 4.0}, {1.0, 1.0, 1.0}, 3);
        ASSERT_EQ(x.size(), 3u);
        // Exact, because ln 1 = 0 and the first point adds 0·Δ to it.
        EXPECT_EQ(x[0], 0.0);
        EXPECT_NEAR(x[1], std::log(2.0), 1e-15);
        EXPECT_NEAR(x[2], std::log(4.0), 1e-15);
        // With f = 1 throughout, g is just τ, so the three values are 1, 2 and 4.
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(g[i], std::pow(2.0, i), 1e-14);
    }
    {
        // The middle point √3 lies between the samples: linear in t, not in ln t.
        const auto [x, g] = to_log_plane({1.0, 3.0}, {0.0, 2.0}, 3);
        // At τ = √3 the weight is (√3 − 1)/2, so f = √3 − 1 and g = √3·(√3 − 1) = 3 − √3 ≈ 1.268.
        // Interpolating in ln t would give f = 1 and g = √3 instead.
        EXPECT_NEAR(g[1], 3.0 - std::sqrt(3.0), 1e-15);
        EXPECT_NEAR(g[0], 0.0, 1e-15);
        EXPECT_NEAR(g[2], 6.0, 1e-14);
    }
}

// Bitwise agreement with the stated operation order: x by fma, weight by one division, the
// interpolation by fma, then the factor τ.
TEST(ToLogPlane, InteriorPointsFollowTheStatedOperationOrder) {
    const Vec t = {0.3, 0.7, 1.9, 2.2, 5.0, 11.0, 40.0};
    const Vec f = {1.7, -0.4, 2.9, 0.1, 3.3, -1.2, 0.8};
    const int n = 37;
    const auto [x, g] = to_log_plane(t, f, n);
    const double a = std::log(t.front());
    const double delta = (std::log(t.back()) - a) / static_cast<double>(n - 1);
    // The two end points are left out: rounding in exp can put τ just outside the samples, where
    // the search below would have no bracket and would index past either end of t.
    for (int i = 1; i + 1 < n; ++i) {
        const double xi = std::fma(static_cast<double>(i), delta, a);
        const double tau = std::exp(xi);
        // Stops at the first sample not below τ, so t[p-1] < τ <= t[p] and the divisor is
        // positive.
        std::size_t p = 0;
        while (t[p] < tau) ++p;
        const double w = (tau - t[p - 1]) / (t[p] - t[p - 1]);
        const double expected = tau * std::fma(w, f[p] - f[p - 1], f[p - 1]);
        EXPECT_EQ(x[i], xi) << i;
        EXPECT_EQ(g[i], expected) << i;
    }
}

TEST(ToLogPlane, GridSizes) {
    const Vec t = {0.5, 1.0, 8.0};
    const Vec f = {2.0, 1.0, 3.0};
    // Zero points is a valid request that yields two empty vectors, unlike a negative count, which
    // throws.
    const auto [x0, g0] = to_log_plane(t, f, 0);
    EXPECT_TRUE(x0.empty());
    EXPECT_TRUE(g0.empty());

    const auto [x1, g1] = to_log_plane(t, f, 1);  // 0·(Δ = ±∞) is NaN
    ASSERT_EQ(x1.size(), 1u);
    EXPECT_TRUE(std::isnan(x1[0]));
    EXPECT_TRUE(std::isnan(g1[0]));

    const auto [x2, g2] = to_log_plane(t, f, 2);
    EXPECT_EQ(x2[0], std::log(0.5));
    EXPECT_NEAR(x2[1], std::log(8.0), 1e-15);
    EXPECT_NEAR(g2[0], 0.5 * 2.0, 1e-15);
    // Looser than at the first point: τ comes back through log, fma and exp, and the error scales
    // with the value 24.
    EXPECT_NEAR(g2[1], 8.0 * 3.0, 1e-13);

    expect_throw_message<std::length_error>([&] { to_log_plane(t, f, -1); }, "vector");
    expect_throw_message<std::length_error>(
        [&] { to_log_plane(t, f, std::numeric_limits<std::int32_t>::min()); }, "vector");
}

TEST(ToLogPlane, RejectsEmptyOrUnequalInput) {
    const std::string message = "to_log_plane: t and f must be non-empty and same size";
    expect_throw_message<std::invalid_argument>([] { to_log_plane({}, {}, 4); }, message);
    expect_throw_message<std::invalid_argument>([] { to_log_plane({1.0}, {}, 4); }, message);
    // Unequal lengths are reported even for a grid of zero points, so the input check must not be
    // skipped by an early return for n = 0.
    expect_throw_message<std::invalid_argument>([] { to_log_plane({1.0, 2.0}, {1.0}, 0); },
                                                message);
}

// For t0 = 0 the start is ln 0 = −∞ and the step is +∞, so each point is a sum of opposite
// infinities or contains 0·∞, both NaN. For −1 and NaN the logarithm is already NaN.
TEST(ToLogPlane, NonPositiveFirstTimeGivesNaNEverywhere) {
    for (double t0 : {0.0, -1.0, kNaN}) {
        const auto [x, g] = to_log_plane({t0, 1.0, 2.0}, {1.0, 1.0, 1.0}, 5);
        for (std::size_t i = 0; i < x.size(); ++i) {
            EXPECT_TRUE(std::isnan(x[i])) << t0 << " " << i;
            EXPECT_TRUE(std::isnan(g[i])) << t0 << " " << i;
        }
    }
}

// Unsorted, repeated and non-finite times: no error is raised and every read stays in bounds
// (the sanitizer build checks the latter). Grid points beyond the samples are held at the ends.
TEST(ToLogPlane, ArbitraryTimeOrderStaysInBounds) {
    const std::vector<Vec> times = {
        {9.0, 3.0, 1.0, 0.5},  {1.0, 50.0, 2.0, 7.0, 3.0}, {2.0, 2.0, 2.0, 2.0},
        {1.0, 1.0, 4.0, 4.0},  {1.0, kInf, 3.0, 4.0},      {1.0, kNaN, 0.2, 9.0},
        {4.0},
    };
    for (const Vec& t : times) {
        // Only the sizes are checked in this loop, so a constant f is enough.
        const Vec f(t.size(), 1.5);
        for (int n : {1, 2, 7, 64}) {
            const auto [x, g] = to_log_plane(t, f, n);
            EXPECT_EQ(x.size(), static_cast<std::size_t>(n));
            EXPECT_EQ(g.size(), static_cast<std::size_t>(n));
        }
    }
    // Repeated times never divide by zero: with t = [1, 1, 4, 4] and f = [0, 5, 5, 9]
    // everything between 1 and 4 interpolates between samples 1 and 2.
    const auto [x, g] = to_log_plane({1.0, 1.0, 4.0, 4.0}, {0.0, 5.0, 5.0, 9.0}, 5);
    // The first point sits on the repeated time 1 and takes the value of sample 0, not the 5 of
    // sample 1.
    EXPECT_NEAR(g[0], 0.0, 1e-15);
    for (int i = 1; i < 4; ++i) EXPECT_NEAR(g[i], std::exp(x[i]) * 5.0, 1e-13) << i;
    // Only finiteness is asked, because rounding decides the side of 4 on which τ falls: the value
    // is near 4·5 = 20 up to 4 and 4·9 = 36 beyond it.
    EXPECT_TRUE(std::isfinite(g[4]));
}

struct RangeCase {
    const char* name;
    Vec t;
    Vec f;
    double t_min;
    double t_max;
};

// The expected numbers follow one rule: a sample counts when |f| exceeds 1% of the signed maximum
// of f, and the range runs from a tenth of the smallest counted time to ten times the largest. In
// the first case 5·0.01 = 0.05 drops 0.01, leaving times 1 and 10, hence 0.1 and 100. When nothing
// counts, the values equal the largest time over ten and the smallest times ten: 200/10 = 2·10 =
// 20.
TEST(SuggestLogRange, Cases) {
    const std::vector<RangeCase> cases = {
        {"threshold 0.05 keeps samples 0 and 1", {1.0, 10.0, 100.0}, {5.0, 1.0, 0.01}, 0.1, 100.0},
        {"all zero: nothing counts", {2.0, 20.0, 200.0}, {0.0, 0.0, 0.0}, 20.0, 20.0},
        {"all negative: every sample counts", {2.0, 20.0, 200.0}, {-1.0, -5.0, -0.001}, 0.2, 2000.0},
        {"|f| counts, the maximum is signed", {1.0, 10.0, 100.0}, {1.0, 0.0, -3.0}, 0.1, 1000.0},
        {"a longer f: maximum over all of f", {1.0, 10.0}, {1.0, 0.5, 1000.0}, 1.0, 10.0},
        {"one sample", {4.0}, {1.0}, 0.4, 40.0},
        {"unsorted times", {10.0, 1.0, 100.0}, {1.0, 1.0, 0.0}, 0.1, 100.0},
    };
    for (const RangeCase& c : cases) {
        const auto [lo, hi] = suggest_log_range(c.t, c.f);
        EXPECT_DOUBLE_EQ(lo, c.t_min) << c.name;
        EXPECT_DOUBLE_EQ(hi, c.t_max) << c.name;
    }
}

// Empty times are reported first, whatever f holds. A longer f is accepted, as the cases above
// show, so only a shorter one is an error.
TEST(SuggestLogRange, RejectsEmptyTimesAndShortValues) {
    expect_throw_message<std::invalid_argument>([] { suggest_log_range({}, {1.0}); },
                                                "suggest_log_range: empty input");
    const std::string shorter = "suggest_log_range: f must have at least as many values as t";
    expect_throw_message<std::invalid_argument>([] { suggest_log_range({1.0, 2.0}, {1.0}); },
                                                shorter);
    expect_throw_message<std::invalid_argument>([] { suggest_log_range({1.0}, {}); }, shorter);
}

} // namespace
