// The vectorisable exponential against std::exp, and the exponential sums built on it.

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "sorvane/evaluate/exp_kernel.hpp"

namespace {

std::int64_t ordered(double d) {
    std::int64_t i;
    std::memcpy(&i, &d, sizeof i);
    return i < 0 ? std::numeric_limits<std::int64_t>::min() - i : i;
}

std::int64_t ulps(double a, double b) {
    const std::int64_t d = ordered(a) - ordered(b);
    return d < 0 ? -d : d;
}

TEST(ExpKernel, WithinTwoUlpOverTheWholeRange) {
    std::mt19937_64 rng(12345);
    std::uniform_real_distribution<double> wide(-745.0, 709.7);
    std::uniform_real_distribution<double> narrow(-2.0, 2.0);
    std::int64_t worst = 0;
    for (int i = 0; i < 200000; ++i) {
        for (double x : {wide(rng), narrow(rng)}) {
            const double want = std::exp(x);
            const double got = sorvane::exp_vectorizable(x);
            // Subnormal results carry fewer bits: compare them absolutely.
            if (want < 2.3e-308) {
                EXPECT_NEAR(got, want, 1e-322) << x;
            } else {
                worst = std::max(worst, ulps(got, want));
            }
        }
    }
    EXPECT_LE(worst, 2);
}

TEST(ExpKernel, SpecialValues) {
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double x;
        double want;
    };
    for (const Case c : {Case{0.0, 1.0}, Case{-0.0, 1.0}, Case{-inf, 0.0}, Case{inf, inf},
                         Case{710.0, inf}, Case{-746.0, 0.0}, Case{-1e300, 0.0},
                         Case{1e300, inf}}) {
        EXPECT_EQ(sorvane::exp_vectorizable(c.x), c.want) << c.x;
    }
    EXPECT_TRUE(std::isnan(sorvane::exp_vectorizable(std::nan(""))));
}

TEST(ExpSum, MatchesTheDirectSumAcrossBlockEdges) {
    const std::vector<double> a = {1.0, -0.5, 2.0};
    const std::vector<double> r = {0.1, 3.0, 40.0};
    for (std::size_t n : {0u, 1u, 511u, 512u, 513u, 1500u}) {
        std::vector<double> t(n);
        for (std::size_t i = 0; i < n; ++i) t[i] = 0.01 * static_cast<double>(i);
        std::vector<double> out(n + 1, -7.0); // the element past the end stays untouched
        sorvane::exp_sum_into(a.data(), r.data(), a.size(), t.data(), n, out.data());
        for (std::size_t i = 0; i < n; ++i) {
            double want = 0.0;
            for (std::size_t j = 0; j < a.size(); ++j) want += a[j] * std::exp(-(r[j] * t[i]));
            EXPECT_NEAR(out[i], want, 1e-15 * (1.0 + std::fabs(want))) << n << " " << i;
        }
        EXPECT_EQ(out[n], -7.0);
    }
}

} // namespace
