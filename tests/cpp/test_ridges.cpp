/*
 * Small hand-written tables pin down how peaks are picked in each row of a wavelet plane and how
 * those peaks are joined across scales into ridges. Both halves build their plane with the same
 * helper, but the linking tests pass their peaks in directly, so a fault in peak picking cannot
 * disturb them. A ridge starts at a peak of the last row and is followed down towards row 0, which
 * is why expected points are listed from the highest scale index to the lowest.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "sorvane/decompose/ridges.hpp"

namespace {

using sorvane::ScalePeak;
using sorvane::WaveletPlane;
using Rows = std::vector<std::vector<double>>;
using Points = std::vector<std::pair<std::int32_t, std::int32_t>>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// max_abs is taken from the caller and not computed from the rows, so a case can set the reference
// of the threshold freely. x is just the column index, sized by the first row, and the scales are
// all 1.0 because these tests rely on their number alone.
WaveletPlane plane_of(const Rows& rows, double max_abs) {
    WaveletPlane p;
    p.scales.assign(rows.size(), 1.0);
    if (!rows.empty()) {
        for (std::size_t i = 0; i < rows.front().size(); ++i) p.x.push_back(static_cast<double>(i));
    }
    p.g.assign(p.x.size(), 0.0);
    p.coeffs = rows;
    p.max_abs = max_abs;
    return p;
}

struct PeakCase {
    std::string name;
    Rows rows;
    double max_abs;
    double threshold;
    std::vector<std::vector<std::int32_t>> positions; // expected, per row
};

void PrintTo(const PeakCase& c, std::ostream* os) { *os << c.name; }

class FindScalePeaks : public ::testing::TestWithParam<PeakCase> {};

TEST_P(FindScalePeaks, Positions) {
    const PeakCase& c = GetParam();
    const auto peaks = sorvane::find_scale_peaks(plane_of(c.rows, c.max_abs), c.threshold);
    // Must hold before the loop, which indexes the case's rows by the result's row number.
    ASSERT_EQ(peaks.size(), c.rows.size());
    for (std::size_t l = 0; l < peaks.size(); ++l) {
        std::vector<std::int32_t> got;
        for (const ScalePeak& p : peaks[l]) {
            got.push_back(p.position);
            // Exact, since the magnitude is the absolute value of a coefficient with no arithmetic
            // in between.
            EXPECT_EQ(p.magnitude, std::fabs(c.rows[l][static_cast<std::size_t>(p.position)]));
        }
        EXPECT_EQ(got, c.positions[l]) << "row " << l;
    }
}

// A peak must exceed threshold · max_abs. In "threshold_is_strict" the bound is 0.2 · 10 = 2, so
// the 2 is refused and the 3 kept. In "plateau_takes_left_member" position 1 rises above its left
// neighbour and is not below its right one, while position 2 does not rise and is dropped.
INSTANTIATE_TEST_SUITE_P(
    Cases, FindScalePeaks,
    ::testing::Values(
        PeakCase{"strict_local_maxima", {{0, 1, 3, 2, 0, 2, 1}}, 3, 0.05, {{2, 5}}},
        PeakCase{"plateau_takes_left_member", {{0, 2, 2, 0}}, 2, 0.05, {{1}}},
        PeakCase{"ends_never_peak", {{3, 1, 2, 3}, {0, 1, 2, 3}}, 3, 0.0, {{}, {}}},
        PeakCase{"magnitude_of_negative_values", {{0, -3, 1, -2, 0}}, 3, 0.05, {{1, 3}}},
        // Row 0's maximum 1 is its own row's largest but below 0.2 of the whole matrix.
        PeakCase{"threshold_relative_to_matrix", {{0, 1, 0}, {0, 10, 0}}, 10, 0.2, {{}, {1}}},
        PeakCase{"threshold_is_strict", {{0, 2, 0, 3, 0}}, 10, 0.2, {{3}}},
        PeakCase{"zero_threshold_needs_nonzero", {{0, 0, 0, 1, 0}}, 1, 0.0, {{3}}},
        PeakCase{"threshold_one_admits_none", {{0, 5, 0}}, 5, 1.0, {{}}},
        // A NaN neither is a peak nor lets its neighbours be one.
        PeakCase{"nan_blocks_peaks", {{0, kNaN, 1, 0, 2, 1, 3, kNaN}}, 3, 0.0, {{4}}},
        PeakCase{"short_rows_have_none", {{0, 1}, {1, 0}}, 1, 0.0, {{}, {}}}),
    [](const auto& info) { return info.param.name; });

// Equal magnitudes throughout a row, so the linking cases depend on position alone.
std::vector<ScalePeak> at(std::initializer_list<std::int32_t> positions, double magnitude = 1.0) {
    std::vector<ScalePeak> row;
    for (std::int32_t p : positions) row.push_back({p, magnitude});
    return row;
}

// Each expected point is a (scale, position) pair, and the ridges come in the order of their
// starting peaks in the last row.
struct LinkCase {
    std::string name;
    std::vector<std::vector<ScalePeak>> peaks; // index = scale; the last row starts ridges
    std::int32_t min_len;
    std::vector<Points> ridges;
};

void PrintTo(const LinkCase& c, std::ostream* os) { *os << c.name; }

class LinkRidges : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LinkRidges, Points) {
    const LinkCase& c = GetParam();
    // Empty coefficient rows suffice: the plane only has to have as many scales as there are rows
    // of peaks.
    const WaveletPlane plane = plane_of(Rows(c.peaks.size()), 1.0);
    const auto ridges = sorvane::link_ridges(plane, c.peaks, c.min_len);
    ASSERT_EQ(ridges.size(), c.ridges.size());
    for (std::size_t i = 0; i < ridges.size(); ++i) EXPECT_EQ(ridges[i].points, c.ridges[i]);
}

// The next point is the nearest peak at most 3 positions away. From 10, peaks at 7 and 13 tie and
// the lower wins; 6 is 4 away and loses to 13; a lone 14 ends the ridge. Distance is measured from
// the latest point, so 10, 13, 16, 19 is one ridge although it drifts by 9.
INSTANTIATE_TEST_SUITE_P(
    Cases, LinkRidges,
    ::testing::Values(
        LinkCase{"equal_distance_takes_lower", {at({7, 13}), at({10})}, 1, {{{1, 10}, {0, 7}}}},
        LinkCase{"distance_3_beats_4", {at({6, 13}), at({10})}, 1, {{{1, 10}, {0, 13}}}},
        LinkCase{"nearest_wins", {at({8, 9, 12}), at({10})}, 1, {{{1, 10}, {0, 9}}}},
        LinkCase{"distance_4_ends", {at({14}), at({10})}, 1, {{{1, 10}}}},
        LinkCase{"empty_row_ends_even_if_later_rows_align",
                 {at({10}), at({}), at({10})}, 1, {{{2, 10}}}},
        LinkCase{"far_row_ends_even_if_later_rows_align",
                 {at({10}), at({30}), at({10})}, 1, {{{2, 10}}}},
        LinkCase{"drifts_three_per_row",
                 {at({19}), at({16}), at({13}), at({10})}, 4,
                 {{{3, 10}, {2, 13}, {1, 16}, {0, 19}}}},
        LinkCase{"peaks_are_shared",
                 {at({11}), at({11}), at({10, 12})}, 3,
                 {{{2, 10}, {1, 11}, {0, 11}}, {{2, 12}, {1, 11}, {0, 11}}}},
        LinkCase{"only_last_row_starts", {at({3, 20}), at({4})}, 1, {{{1, 4}, {0, 3}}}},
        LinkCase{"short_ridges_dropped",
                 {at({5}), at({5, 40}), at({5, 40})}, 3, {{{2, 5}, {1, 5}, {0, 5}}}},
        LinkCase{"min_len_above_m_drops_all", {at({5}), at({5})}, 3, {}},
        LinkCase{"min_len_zero_keeps_all", {at({}), at({5, 9})}, 0, {{{1, 5}}, {{1, 9}}}},
        LinkCase{"single_scale", {at({2, 4})}, 1, {{{0, 2}}, {{0, 4}}}},
        LinkCase{"no_scales", {}, 0, {}}),
    [](const auto& info) { return info.param.name; });

TEST(LinkRidges, MaximumTracksStrictlyLargerMagnitude) {
    // From the last row down: 2, 5, 5 (tie keeps the earlier), 7 at a drifted position, 1.
    const std::vector<std::vector<ScalePeak>> peaks{
        {{21, 1.0}}, {{21, 7.0}}, {{20, 5.0}}, {{20, 5.0}}, {{20, 2.0}}};
    const auto ridges = sorvane::link_ridges(plane_of(Rows(5), 7.0), peaks, 1);
    ASSERT_EQ(ridges.size(), 1u);
    EXPECT_EQ(ridges[0].peak_magnitude, 7.0);
    EXPECT_EQ(ridges[0].peak_scale, 1);
    EXPECT_EQ(ridges[0].peak_position, 21);

    // Here the tie is the last word: magnitudes 2, 5, 5 from row 2 down must leave the maximum at
    // scale 1. In the case above the later 7 would hide a comparison that let ties replace it.
    const std::vector<std::vector<ScalePeak>> tie{{{20, 5.0}}, {{20, 5.0}}, {{20, 2.0}}};
    const auto tied = sorvane::link_ridges(plane_of(Rows(3), 5.0), tie, 1);
    ASSERT_EQ(tied.size(), 1u);
    EXPECT_EQ(tied[0].peak_scale, 1);
}

// Peaks and scales are paired by index, so one row of peaks against two scales is refused with an
// exception.
TEST(LinkRidges, RejectsPeakRowsThatDoNotMatchTheScales) {
    EXPECT_THROW(sorvane::link_ridges(plane_of(Rows(2), 1.0), {at({5})}, 1),
                 std::invalid_argument);
}

} // namespace
