/*
 * Checks how ridges on a wavelet plane become components, using small hand-made planes and
 * one-point ridges whose results can be worked out on paper. Each test builds its own plane and
 * passes it with a list of ridges, a noise level and a threshold to one call, so no state passes
 * between tests. The frequency cases depend on the signs of the row around the peak; amplitude
 * comes from the ridge's magnitude and the scale, and times from the grid position. The remaining
 * tests cover the noise gate and indices outside the plane.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <vector>

#include "sorvane/decompose/components.hpp"

namespace {

using sorvane::Ridge;
using sorvane::WaveletPlane;

constexpr double kPi = 3.14159265358979323846;
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

WaveletPlane plane_of(std::vector<double> row, double a, double dx, double x0 = 0.0) {
    WaveletPlane p;
    // The row's length sets the grid, so its size is read here and for g before the row is moved
    // into coeffs below. A NaN dx makes every x NaN, the first included, because 0·NaN is NaN.
    for (std::size_t i = 0; i < row.size(); ++i) p.x.push_back(x0 + static_cast<double>(i) * dx);
    p.g.assign(row.size(), 0.0);
    p.scales = {a};
    p.coeffs = {std::move(row)};
    p.max_abs = 1.0;
    return p;
}

// The magnitude is set independently of the plane's coefficients, so a test can choose the
// amplitude and the row's signs separately. The peak fields must name the same point as the single
// entry in points.
Ridge ridge_at(std::int32_t scale, std::int32_t position, double magnitude) {
    Ridge r;
    r.points = {{scale, position}};
    r.peak_magnitude = magnitude;
    r.peak_scale = scale;
    r.peak_position = position;
    return r;
}

// A row of n positive values with the sign flipped from each listed index onwards.
std::vector<double> row_with_flips(std::size_t n, std::vector<std::size_t> flips) {
    std::vector<double> row(n, 1.0);
    // Each index flips the whole tail, so flips add up: {9, 11} leaves 0..8 positive, 9..10
    // negative and 11 onwards positive, which is two sign changes.
    for (std::size_t f : flips)
        for (std::size_t j = f; j < n; ++j) row[j] = -row[j];
    return row;
}

struct CrossingCase {
    std::string name;
    std::vector<double> row;
    std::int32_t p;
    double a, dx;
    int crossings; // expected count; frequency = Z·π/(2a) when Z >= 2
};

// GoogleTest finds this by argument lookup, so it must stay in the namespace of the type; without
// it a failing case is printed as raw bytes.
void PrintTo(const CrossingCase& c, std::ostream* os) { *os << c.name; }

class RidgeFrequency : public ::testing::TestWithParam<CrossingCase> {};

TEST_P(RidgeFrequency, FromSignChangesInWindow) {
    const CrossingCase& c = GetParam();
    const auto comps =
        sorvane::ridge_components(plane_of(c.row, c.a, c.dx), {ridge_at(0, c.p, 1.0)}, 0.0, 3.0);
    ASSERT_EQ(comps.size(), 1u);
    // A single crossing gives zero, not half of the value for two. With a = 0.5, Z = 2 gives 2π
    // and Z = 3 gives 3π.
    const double expected = c.crossings >= 2 ? c.crossings * kPi / (2.0 * c.a) : 0.0;
    EXPECT_DOUBLE_EQ(comps[0].frequency, expected);
}

// a = 0.5 and dx = 0.25 give V = 4: for p = 10 the products (j−1, j) for j = 7..13 count.
INSTANTIATE_TEST_SUITE_P(
    Cases, RidgeFrequency,
    ::testing::Values(
        CrossingCase{"two_give_pi_over_a", row_with_flips(30, {9, 11}), 10, 0.5, 0.25, 2},
        CrossingCase{"one_counts_as_none", row_with_flips(30, {10}), 10, 0.5, 0.25, 0},
        CrossingCase{"window_edges_inside", row_with_flips(30, {7, 13}), 10, 0.5, 0.25, 2},
        CrossingCase{"window_edges_outside", row_with_flips(30, {6, 14}), 10, 0.5, 0.25, 0},
        CrossingCase{"zero_product_is_no_crossing", {1, 1, 0, -1, 0, 1, 1, 1, 1, 1}, 3, 0.5,
                     0.25, 0},
        CrossingCase{"clipped_at_start", row_with_flips(30, {1, 2, 3}), 1, 0.5, 0.25, 3},
        CrossingCase{"clipped_at_end", row_with_flips(12, {9, 10, 11}), 10, 0.5, 0.25, 3},
        // V = 800 is limited to 20: lo = 10, hi = 50, j = 11..49 on an alternating row.
        CrossingCase{"half_width_limited_to_20",
                     row_with_flips(60, {1, 2,  3,  4,  5,  6,  7,  8,  9,  10, 11, 12,
                                         13, 14, 15, 16, 17, 18, 19, 20, 21, 22, 23, 24,
                                         25, 26, 27, 28, 29, 30, 31, 32, 33, 34, 35, 36,
                                         37, 38, 39, 40, 41, 42, 43, 44, 45, 46, 47, 48,
                                         49, 50, 51, 52, 53, 54, 55, 56, 57, 58, 59}),
                     30, 100.0, 0.25, 39},
        // Equal first and last times: a/dx is infinite and the window is the 20-wide one.
        CrossingCase{"zero_spacing_uses_widest_window", row_with_flips(60, {11, 49}), 30, 0.5,
                     0.0, 2},
        CrossingCase{"nan_spacing_counts_nothing", row_with_flips(30, {9, 11}), 10, 0.5, kNaN,
                     0},
        CrossingCase{"descending_grid_counts_nothing", row_with_flips(30, {9, 11}), 10, 0.5,
                     -0.25, 0}),
    [](const auto& info) { return info.param.name; });

TEST(RidgeComponents, EstimatesFromRidgeMaximum) {
    WaveletPlane plane = plane_of(std::vector<double>(8, 1.0), 0.5, 0.5, -1.0);
    // The second scale and its row are added together, because scales and coeffs are indexed in
    // parallel.
    plane.scales = {0.5, 2.0};
    plane.coeffs.push_back(std::vector<double>(8, 1.0));
    const auto comps = sorvane::ridge_components(
        plane, {ridge_at(1, 3, 4.0), ridge_at(0, 6, 6.0), ridge_at(1, 3, 4.0)}, 0.0, 3.0);
    ASSERT_EQ(comps.size(), 3u);
    // Scale 2.0 × 4.0 = 8 and 0.5 × 6.0 = 3; the repeated ridge is not merged, so the total behind
    // each significance is 8 + 3 + 8 = 19.
    const double amps[] = {8.0, 3.0, 8.0}; // magnitude × scale
    // The grid starts at −1 with step 0.5, so position 3 is 0.5 and position 6 is 2.0. These are
    // logarithms of time, hence the exponential in the decay time.
    const double xs[] = {0.5, 2.0, 0.5};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_DOUBLE_EQ(comps[i].amplitude, amps[i]);
        EXPECT_DOUBLE_EQ(comps[i].log_time, xs[i]);
        EXPECT_DOUBLE_EQ(comps[i].decay_time, std::exp(xs[i]));
        EXPECT_DOUBLE_EQ(comps[i].rate, 1.0 / std::exp(xs[i]));
        EXPECT_EQ(comps[i].phase, 0.0);
        EXPECT_DOUBLE_EQ(comps[i].significance, amps[i] / 19.0);
    }
}

struct GateCase {
    std::string name;
    double noise, snr;
    std::size_t kept; // of amplitudes 1, 2, 3 in that order
};

void PrintTo(const GateCase& c, std::ostream* os) { *os << c.name; }

class NoiseGate : public ::testing::TestWithParam<GateCase> {};

// The scale is 1.0, so amplitudes equal the magnitudes 1, 2, 3 and the level is noise × snr. At 1
// × 2 the amplitude 2 stays because only strictly smaller ones go; a NaN level drops nothing,
// since comparisons with NaN are false.
TEST_P(NoiseGate, DropsAmplitudesStrictlyBelowLevel) {
    const GateCase& c = GetParam();
    const WaveletPlane plane = plane_of(std::vector<double>(10, 1.0), 1.0, 0.5);
    const auto comps = sorvane::ridge_components(
        plane, {ridge_at(0, 2, 1.0), ridge_at(0, 4, 2.0), ridge_at(0, 6, 3.0)}, c.noise, c.snr);
    ASSERT_EQ(comps.size(), c.kept);
    double sum = 0.0;
    for (const auto& comp : comps) {
        // The survivors must be the largest ones: with two kept the bound is 3 − 2 + 1 = 2, with
        // one kept it is 3.
        EXPECT_GE(comp.amplitude, 3.0 - static_cast<double>(c.kept) + 1.0);
        sum += comp.significance;
    }
    // Significance is normalised over the survivors only, so it sums to one after the gate; an
    // empty result has no sum to check.
    if (c.kept > 0) EXPECT_NEAR(sum, 1.0, 1e-15);
}

INSTANTIATE_TEST_SUITE_P(Cases, NoiseGate,
                         ::testing::Values(GateCase{"equal_level_kept", 1.0, 2.0, 2},
                                           GateCase{"just_above", 1.0, 2.0000001, 1},
                                           GateCase{"zero_snr_keeps_all", 10.0, 0.0, 3},
                                           GateCase{"zero_noise_keeps_all", 0.0, 3.0, 3},
                                           GateCase{"nan_noise_keeps_all", kNaN, 3.0, 3},
                                           GateCase{"all_dropped", 1.0, 4.0, 0}),
                         [](const auto& info) { return info.param.name; });

// With one scale and five positions the valid indices are scale 0 and positions 0..4. The ridges
// step just past each end, and an empty ridge list is valid and gives an empty result.
TEST(RidgeComponents, RidgeOutsidePlaneThrows) {
    const WaveletPlane plane = plane_of(std::vector<double>(5, 1.0), 1.0, 0.5);
    for (const Ridge& r : {ridge_at(1, 2, 1.0), ridge_at(-1, 2, 1.0), ridge_at(0, 5, 1.0),
                           ridge_at(0, -1, 1.0)}) {
        EXPECT_THROW(sorvane::ridge_components(plane, {r}, 0.0, 3.0), std::out_of_range);
    }
    EXPECT_TRUE(sorvane::ridge_components(plane, {}, 0.0, 3.0).empty());
}

} // namespace
