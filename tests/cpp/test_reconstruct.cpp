/*
 * Checks the evaluation of damped cosine components in time, their sum over a list, and the
 * matching sum of poles at complex points s. Most comparisons are exact, so they fix the order of
 * operations and of summation as well as the formula.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <limits>
#include <vector>

#include "sorvane/inverse/reconstruct.hpp"

namespace {

using sorvane::ExponentialComponent;
using C = std::complex<double>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPi = 3.14159265358979323846;

ExponentialComponent mode(double amplitude, double rate, double frequency = 0.0,
                          double phase = 0.0) {
    ExponentialComponent c;
    c.amplitude = amplitude;
    c.rate = rate;
    c.frequency = frequency;
    c.phase = phase;
    // A rate of 0.5 would mean a decay time of 2, so an evaluator that took the decay from this
    // field instead of the rate would miss the expected values.
    c.decay_time = 99.0;  // never read
    c.log_time = -7.0;
    return c;
}

// The model evaluator of the decompositions: phase only with a non-zero frequency, and the
// cosine argument fused.
TEST(ComponentValue, Formula) {
    const double t = 1.3;
    // At zero frequency the phase π must be ignored; applying it would flip the sign.
    EXPECT_EQ(sorvane::component_value(mode(2.0, 0.5, 0.0, kPi), t), 2.0 * std::exp(-(0.5 * t)));
    // Far too small to change the cosine argument, yet not zero, so the phase counts and the
    // cosine is −1. A tolerance in the test for zero frequency would break this.
    const double w = 1e-300;
    EXPECT_EQ(sorvane::component_value(mode(2.0, 0.5, w, kPi), t),
              2.0 * std::exp(-(0.5 * t)) * std::cos(std::fma(w, t, kPi)));
    const ExponentialComponent osc = mode(-1.5, 0.2, 3.7, 0.4);
    EXPECT_EQ(sorvane::component_value(osc, t),
              -1.5 * std::exp(-(0.2 * t)) * std::cos(std::fma(3.7, t, 0.4)));
}

TEST(Reconstruct, SumsComponentsInListOrder) {
    const std::vector<ExponentialComponent> list = {mode(1.0, 0.0), mode(1e16, 0.0),
                                                    mode(-1e16, 0.0)};
    // Left to right: (0 + 1 + 1e16) − 1e16 = 0 in double arithmetic; right to left gives 1.
    EXPECT_EQ(sorvane::reconstruct(list, {0.0}), std::vector<double>{0.0});
    EXPECT_EQ(sorvane::reconstruct({}, {1.0, 2.0}), (std::vector<double>{0.0, 0.0}));
    EXPECT_TRUE(sorvane::reconstruct(list, {}).empty());
    const std::vector<double> v = sorvane::reconstruct({mode(2.0, 0.5)}, {0.0, 2.0, -2000.0});
    EXPECT_EQ(v[0], 2.0);
    EXPECT_EQ(v[1], 2.0 * std::exp(-1.0));
    // The exponent is −(0.5·(−2000)) = 1000, which overflows to infinity and is passed on
    // unclipped.
    EXPECT_EQ(v[2], std::numeric_limits<double>::infinity());
}

TEST(ReconstructLaplace, PolesAndGuard) {
    const auto at = [](const std::vector<ExponentialComponent>& list, C s) {
        return sorvane::reconstruct_laplace(list, {s}).at(0);
    };
    EXPECT_EQ(at({mode(2.0, 0.5)}, C(1.0, 0.0)), C(2.0 / 1.5, 0.0));
    EXPECT_EQ(at({mode(2.0, 0.5)}, C(-0.5, 0.0)), C(0.0, 0.0));          // pole hit
    // The denominator is D = s + rate − i·frequency, a single complex pole. The transform of a
    // real cosine would give 0 at s = 0.
    EXPECT_EQ(at({mode(1.0, 0.0, 2.0)}, C(0.0, 0.0)), C(0.0, 0.5));       // 1/(−2i)
    EXPECT_EQ(at({mode(1.0, 0.0)}, C(1e-31, 0.0)), C(0.0, 0.0));          // |D| <= 1e-30
    // Each part is below 1e-30, but the modulus is about 1.13e-30, so the term is kept.
    EXPECT_EQ(at({mode(1.0, 0.0)}, C(8e-31, 8e-31)), C(1.0, 0.0) / C(8e-31, 8e-31));  // hypot
    // The NaN term is left out of the sum, leaving 1/(0.5 + 0.5) = 1.
    EXPECT_EQ(at({mode(1.0, 0.5), mode(3.0, kNaN)}, C(0.5, 0.0)), C(1.0, 0.0));  // NaN modulus
    // Full-range division: a naive |D|² would overflow to zero here.
    const C big = at({mode(1.0, 0.0, -1e300)}, C(1e300, 0.0));
    // Here D = 1e300·(1 + i), so 1/D = (1 − i)/2e300.
    EXPECT_NEAR(big.real(), 5e-301, 1e-315);
    EXPECT_NEAR(big.imag(), -5e-301, 1e-315);
}

} // namespace
