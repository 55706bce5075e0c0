#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "sorvane/utils/signals.hpp"
#include "sorvane/utils/stats.hpp"

namespace {

using Vec = std::vector<double>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kMad = 0.9538870478206527;

struct CriterionCase {
    double rss;
    std::int32_t n;
    std::int32_t k;
    double aic;
    double bic;
};

TEST(InformationCriteria, Cases) {
    const double big = 1e30;
    const std::vector<CriterionCase> cases = {
        {1.0, 10, 2, std::fma(10.0, std::log(0.1), 4.0),
         std::fma(10.0, std::log(0.1), std::log(10.0) * 2.0)},
        {1.0, 1, 0, 0.0, 0.0},
        {1.0, 1, 3, 6.0, 0.0},
        {2.0, 4, -1, std::fma(4.0, std::log(0.5), -2.0),
         std::fma(4.0, std::log(0.5), -std::log(4.0))},
        {0.0, 10, 2, big, big},
        {-1.0, 10, 2, big, big},
        {1.0, 0, 2, big, big},
        {1.0, -5, 2, big, big},
        {-kInf, 3, 1, big, big},
    };
    for (const CriterionCase& c : cases) {
        EXPECT_EQ(sorvane::aic(c.rss, c.n, c.k), c.aic) << c.rss << " " << c.n << " " << c.k;
        EXPECT_EQ(sorvane::bic(c.rss, c.n, c.k), c.bic) << c.rss << " " << c.n << " " << c.k;
    }
    EXPECT_TRUE(std::isnan(sorvane::aic(kNaN, 10, 2)));
    EXPECT_TRUE(std::isnan(sorvane::bic(kNaN, 10, 2)));
}

// The fused multiply-add shows in the last bits: n·ln(rss/n) rounded before the addition
// differs from the fused result for this input.
TEST(InformationCriteria, FusedMultiplyAdd) {
    const double l = std::log(0.7 / 3.0);
    const double aic = std::fma(3.0, l, 4.0);
    const double bic = std::fma(3.0, l, std::log(3.0) * 2.0);
    ASSERT_NE(aic, 3.0 * l + 4.0);
    ASSERT_NE(bic, 3.0 * l + std::log(3.0) * 2.0);
    EXPECT_EQ(sorvane::aic(0.7, 3, 2), aic);
    EXPECT_EQ(sorvane::bic(0.7, 3, 2), bic);
}

struct NoiseCase {
    const char* name;
    Vec f;
    double expected;
};

TEST(EstimateNoise, Cases) {
    const std::vector<NoiseCase> cases = {
        {"empty", {}, 0.0},
        {"one sample", {5.0}, 0.0},
        {"two samples", {0.0, 1.0}, 1.0 / kMad},
        {"constant", {2.0, 2.0, 2.0, 2.0}, 0.0},
        {"line of slope -0.5", {3.0, 2.5, 2.0, 1.5, 1.0, 0.5}, 0.5 / kMad},
        {"even count takes the upper middle", {0.0, 1.0, 3.0, 6.0, 10.0}, 3.0 / kMad},
        {"odd count takes the middle", {0.0, 4.0, 3.0, 3.0}, 1.0 / kMad},
        // Differences [NaN, NaN, 1, 2, 3]: NaN sorts after every number.
        {"NaN after every number", {0.0, kNaN, 0.0, 1.0, 3.0, 6.0}, 3.0 / kMad},
        {"infinite differences", {0.0, kInf, 0.0}, kInf},
    };
    for (const NoiseCase& c : cases) {
        EXPECT_EQ(sorvane::estimate_noise(c.f), c.expected) << c.name;
    }
}

// A large input dominated by NaN: the ordering must stay well defined (no out-of-bounds
// reads under the sanitizers) and the median is NaN once more than half the differences are.
TEST(EstimateNoise, MostlyNaNInputIsWellDefined) {
    Vec f(5001);
    for (std::size_t i = 0; i < f.size(); ++i) f[i] = (i % 3 == 0) ? static_cast<double>(i) : kNaN;
    EXPECT_TRUE(std::isnan(sorvane::estimate_noise(f)));
    Vec g(5001);
    for (std::size_t i = 0; i < g.size(); ++i) g[i] = (i % 7 == 0) ? kNaN : static_cast<double>(i % 5);
    EXPECT_TRUE(std::isfinite(sorvane::estimate_noise(g)));
}

TEST(Generators, ElementFormulas) {
    const Vec t = {-1.0, 0.0, 0.5, 1.0, 2.0, 4.0, kNaN};
    const Vec step = sorvane::gen_step(t, 1.0, 3.0);
    const Vec diffusion = sorvane::gen_diffusion(t, 2.0);
    const Vec sine = sorvane::gen_damped_sine(t, 1.5, 0.25, 3.0, 0.5);
    const Vec sum = sorvane::gen_exp_sum(t, {1.0, 2.0}, {0.5, 3.0});
    ASSERT_EQ(step.size(), t.size());
    for (std::size_t i = 0; i < t.size(); ++i) {
        EXPECT_EQ(step[i], t[i] >= 1.0 ? 3.0 : 0.0) << i;
        EXPECT_EQ(diffusion[i], t[i] > 0.0 ? 2.0 / std::sqrt(t[i]) : 0.0) << i;
        const double s = std::cos(3.0 * t[i] + 0.5) * (std::exp(t[i] * -0.25) * 1.5);
        const double e = std::fma(2.0, std::exp(t[i] * -3.0), std::fma(1.0, std::exp(t[i] * -0.5), 0.0));
        if (std::isnan(t[i])) {
            EXPECT_TRUE(std::isnan(sine[i]) && std::isnan(sum[i]));
        } else {
            EXPECT_EQ(sine[i], s) << i;
            EXPECT_EQ(sum[i], e) << i;
        }
    }
    EXPECT_EQ(sorvane::gen_exp_sum({0.0}, {1.0, 2.0}, {0.5, 3.0}), Vec{3.0});
    EXPECT_EQ(sorvane::gen_exp_sum({0.0, 1.0}, {}, {}), (Vec{0.0, 0.0}));
    EXPECT_EQ(sorvane::gen_damped_sine({0.0}), Vec{1.0});
}

TEST(Generators, ExpSumRejectsUnequalLengthsEvenForEmptyTimes) {
    for (const Vec& t : {Vec{}, Vec{1.0}}) {
        try {
            sorvane::gen_exp_sum(t, {1.0}, {});
            FAIL() << "expected std::invalid_argument";
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()),
                      "gen_exp_sum: amplitudes and rates must have equal length");
        }
    }
}

TEST(AddNoise, SeededNoiseIsReproducibleAndPaired) {
    const Vec zeros(9, 0.0);
    const Vec a = sorvane::add_noise(zeros, 1.0, 0);
    EXPECT_EQ(sorvane::add_noise(zeros, 1.0, 0), a);
    EXPECT_NE(sorvane::add_noise(zeros, 1.0, 1), a);
    // Deviates come in pairs: a shorter input gets a prefix of the same sequence.
    for (std::size_t len : {1u, 2u, 3u}) {
        const Vec prefix = sorvane::add_noise(Vec(len, 0.0), 1.0, 0);
        EXPECT_EQ(prefix, Vec(a.begin(), a.begin() + static_cast<std::ptrdiff_t>(len)));
    }
    // sigma scales and flips the noise; the input is added back.
    const Vec f = {1.0, -2.0, 3.5, 0.0, 7.0, 1e300, -kInf, 2.0, 0.25};
    const Vec scaled = sorvane::add_noise(f, -2.0, 0);
    for (std::size_t i = 0; i < f.size(); ++i) EXPECT_EQ(scaled[i], f[i] + (a[i] * -2.0 + 0.0));
    EXPECT_EQ(sorvane::add_noise(f, 0.0, 7), f);
    EXPECT_TRUE(sorvane::add_noise({}, 1.0, 0).empty());
}

// Checks the scale of the polar method (a missing factor −2 or a wrong uniform range would show).
TEST(AddNoise, MomentsOfSeededNoise) {
    const Vec z = sorvane::add_noise(Vec(200000, 0.0), 1.0, 12345);
    double sum = 0.0, sum2 = 0.0, sum4 = 0.0;
    for (double v : z) {
        sum += v;
        sum2 += v * v;
        sum4 += v * v * v * v;
    }
    const double n = static_cast<double>(z.size());
    EXPECT_NEAR(sum / n, 0.0, 0.01);
    EXPECT_NEAR(sum2 / n, 1.0, 0.02);
    EXPECT_NEAR(sum4 / n, 3.0, 0.1);
}

TEST(AddNoise, UnseededCallsDrawFromTheDevice) {
    const Vec zeros(4, 0.0);
    const Vec a = sorvane::add_noise(zeros, 1.0, -1);
    const Vec b = sorvane::add_noise(zeros, 1.0, std::numeric_limits<std::int32_t>::min());
    ASSERT_EQ(a.size(), 4u);
    EXPECT_NE(a, b);  // two 32-bit seeds from the device collide with probability 2^-32
    for (double v : a) EXPECT_TRUE(std::isfinite(v));
}

} // namespace
