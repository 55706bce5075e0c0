/*
 * Tests a wavelet analysis of signals resampled onto a log plane: the ladder of scales, the
 * transform, the building of a whole plane, and the noise estimate. The transform runs beside a
 * literal sum on generated signals, and both coefficient matrices then go through peak finding and
 * ridge linking so that the outcomes can be compared. The smaller tests use hand-worked values or
 * call the same library steps one by one. Results for NaN, empty input and bad sizes are pinned as
 * firmly as the ordinary ones.
 */
#include <gtest/gtest.h>

#include "case_names.hpp"

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "sorvane/utils/log_plane.hpp"
#include "sorvane/decompose/ridges.hpp"
#include "sorvane/decompose/wavelet.hpp"
#include "reference_wavelet.hpp"

namespace {

using sorvane::WaveletPlane;
using Matrix = std::vector<std::vector<double>>;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

using sorvane_reference::literal_transform;

// A NaN entry leaves the running maximum as it was, because a comparison with NaN is false. An
// empty matrix gives 0.
double max_magnitude(const Matrix& m) {
    double best = 0.0;
    for (const auto& row : m)
        for (double v : row) best = std::max(best, std::fabs(v));
    return best;
}

// Each point is t0 times a power of t1/t0, so neighbours share a constant ratio. The count must be
// at least 2, since 1 makes the exponent 0/0, and t0 must not be zero.
std::vector<double> log_times(std::size_t count, double t0, double t1) {
    std::vector<double> t(count);
    for (std::size_t i = 0; i < count; ++i) {
        t[i] = t0 * std::pow(t1 / t0, static_cast<double>(i) / static_cast<double>(count - 1));
    }
    return t;
}

struct LadderCase {
    std::int32_t m;
    double lo, hi;
    std::vector<double> expected; // NaN entries expect NaN
};

std::string describe(const LadderCase& c) {
    return case_names::label("m", c.m, "lo", c.lo, "hi", c.hi);
}
// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the same
// namespace as LadderCase.
void PrintTo(const LadderCase& c, std::ostream* os) { *os << describe(c); }

class ScaleLadder : public ::testing::TestWithParam<LadderCase> {};

TEST_P(ScaleLadder, MatchesGeometricDefinition) {
    const LadderCase& c = GetParam();
    const std::vector<double> got = sorvane::log_scale_ladder(c.m, c.lo, c.hi);
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t k = 0; k < got.size(); ++k) {
        // NaN compares unequal even to itself, so these entries need their own check; EXPECT_NEAR
        // would fail on them.
        if (std::isnan(c.expected[k])) {
            EXPECT_TRUE(std::isnan(got[k])) << k;
        } else {
            // The tolerance is relative, which works because the finite expected values are
            // positive. An expected 0 would demand an exact match.
            EXPECT_NEAR(got[k], c.expected[k], 1e-14 * c.expected[k]) << k;
        }
    }
}

// With m = 4 from 0.5 to 4, the ratio 8 is spread over three steps, so each step doubles. Equal
// bounds repeat one value, and a high bound given first yields a falling ladder: 4 to 1 in two
// steps halves each time.
INSTANTIATE_TEST_SUITE_P(
    Cases, ScaleLadder,
    ::testing::Values(LadderCase{0, 0.5, 4.0, {}},
                      LadderCase{1, 0.5, 4.0, {kNaN}}, // (0·Δ)/0
                      LadderCase{4, 0.5, 4.0, {0.5, 1.0, 2.0, 4.0}},
                      LadderCase{3, 2.0, 2.0, {2.0, 2.0, 2.0}},
                      LadderCase{3, 4.0, 1.0, {4.0, 2.0, 1.0}},
                      LadderCase{2, 0.0, 1.0, {kNaN, kNaN}}), // Δ = +∞: 0·∞, then −∞ + ∞
    case_names::Described{});

TEST(ScaleLadder, EndpointsExactAndNegativeCountThrows) {
    const std::vector<double> ladder = sorvane::log_scale_ladder(64, 0.5, 4.0);
    ASSERT_EQ(ladder.size(), 64u);
    EXPECT_DOUBLE_EQ(ladder.front(), 0.5);
    EXPECT_DOUBLE_EQ(ladder.back(), 4.0);
    try {
        sorvane::log_scale_ladder(-1, 0.5, 4.0);
        FAIL() << "expected std::length_error";
    } catch (const std::length_error& e) {
        // The message text is compared too, so another length_error with different wording fails
        // here.
        EXPECT_STREQ(e.what(), "vector");
    }
}

// Log-plane signals that the fast transform is checked on against the literal sum.
struct Signal {
    const char* name;
    std::vector<double> x, g;
};

std::vector<Signal> reference_signals() {
    std::vector<Signal> out;
    const auto resample = [&](const char* name, const std::vector<double>& t,
                              const std::vector<double>& f, std::int32_t n) {
        // The pair is a local of this call, so both of its vectors can be moved into the Signal
        // without copying.
        auto xg = sorvane::to_log_plane(t, f, n);
        out.push_back({name, std::move(xg.first), std::move(xg.second)});
    };
    const std::vector<double> t = log_times(1000, 1e-3, 1e3);
    std::vector<double> f(t.size()), osc(t.size()), noisy(t.size());
    // The fixed seed makes the noise the same on each run with a given standard library. The
    // distribution's algorithm is left to the implementation, so the values may differ between
    // libraries.
    std::mt19937 gen(12345);
    std::normal_distribution<double> noise(0.0, 0.05);
    for (std::size_t i = 0; i < t.size(); ++i) {
        // The decay times 0.01, 1 and 100 all lie inside the sampled range of 0.001 to 1000, so
        // each component decays within the grid.
        f[i] = 1.0 * std::exp(-t[i] / 0.01) + 0.5 * std::exp(-t[i] / 1.0) +
               0.25 * std::exp(-t[i] / 100.0);
        osc[i] = std::exp(-t[i] / 5.0) * std::cos(2.0 * t[i]);
        noisy[i] = f[i] + noise(gen);
    }
    resample("three exponentials", t, f, 512);
    resample("damped cosine", t, osc, 300);
    resample("noisy", t, noisy, 257); // odd size exercises the tail of the blocked loop
    return out;
}

TEST(MexicanHatTransform, MatchesLiteralSumWithSamePeaksAndRidges) {
    const std::vector<double> scales = sorvane::log_scale_ladder(24, 0.5, 4.0);
    std::size_t ridge_count = 0;
    for (const Signal& s : reference_signals()) {
        SCOPED_TRACE(s.name);
        const sorvane::WaveletTransform fast = sorvane::mexican_hat_transform(s.x, s.g, scales);
        const Matrix ref = literal_transform(s.x, s.g, scales);
        const double ref_max = max_magnitude(ref);
        // The tolerances below are fractions of this maximum, and a zero reference would make the
        // comparison meaningless.
        ASSERT_GT(ref_max, 0.0);
        EXPECT_NEAR(fast.max_abs, ref_max, 1e-12 * ref_max);
        ASSERT_EQ(fast.coeffs.size(), ref.size());
        double worst = 0.0;
        for (std::size_t l = 0; l < ref.size(); ++l) {
            ASSERT_EQ(fast.coeffs[l].size(), ref[l].size());
            for (std::size_t j = 0; j < ref[l].size(); ++j) {
                worst = std::max(worst, std::fabs(fast.coeffs[l][j] - ref[l][j]));
            }
        }
        EXPECT_LE(worst, 1e-12 * ref_max);

        // The two planes share x, g and scales and differ just in coefficients and maximum, so a
        // mismatch in peaks or ridges traces back to the transform.
        WaveletPlane pf{s.x, s.g, scales, fast.coeffs, fast.max_abs};
        WaveletPlane pr{s.x, s.g, scales, ref, ref_max};
        const auto peaks_f = sorvane::find_scale_peaks(pf, 0.05);
        const auto peaks_r = sorvane::find_scale_peaks(pr, 0.05);
        std::size_t total = 0;
        for (std::size_t l = 0; l < peaks_r.size(); ++l) {
            // The sizes must agree before the inner loop indexes both lists, hence ASSERT rather
            // than EXPECT.
            ASSERT_EQ(peaks_f[l].size(), peaks_r[l].size()) << "scale " << l;
            for (std::size_t i = 0; i < peaks_r[l].size(); ++i) {
                EXPECT_EQ(peaks_f[l][i].position, peaks_r[l][i].position);
            }
            total += peaks_r[l].size();
        }
        // Two empty peak lists would also match, so every signal must yield at least one peak.
        // Ridges are held to a weaker rule after the loop: at least one across the signals
        // together.
        EXPECT_GT(total, 0u);
        const auto ridges_f = sorvane::link_ridges(pf, peaks_f, 4);
        const auto ridges_r = sorvane::link_ridges(pr, peaks_r, 4);
        ASSERT_EQ(ridges_f.size(), ridges_r.size());
        ridge_count += ridges_r.size();
        for (std::size_t i = 0; i < ridges_r.size(); ++i) {
            EXPECT_EQ(ridges_f[i].points, ridges_r[i].points);
            EXPECT_EQ(ridges_f[i].peak_scale, ridges_r[i].peak_scale);
            EXPECT_EQ(ridges_f[i].peak_position, ridges_r[i].peak_position);
        }
    }
    EXPECT_GT(ridge_count, 0u);
}

// With fewer than three points, each scale still gets a row of n zeros and the maximum stays 0.
// The signal is a constant 3, so the zeros do not come from a zero input.
TEST(MexicanHatTransform, ShortGridsComputeNothing) {
    const std::vector<double> scales{0.5, 1.0};
    for (std::size_t n : {0u, 1u, 2u}) {
        const std::vector<double> x(n, 1.0), g(n, 3.0);
        const auto out = sorvane::mexican_hat_transform(x, g, scales);
        ASSERT_EQ(out.coeffs.size(), 2u);
        for (const auto& row : out.coeffs) EXPECT_EQ(row, std::vector<double>(n, 0.0));
        EXPECT_EQ(out.max_abs, 0.0);
    }
    // Three positions against two values: unequal lengths are rejected with an exception.
    EXPECT_THROW(sorvane::mexican_hat_transform({0.0, 1.0, 2.0}, {1.0, 2.0}, scales),
                 std::invalid_argument);
}

// A NaN scale turns its whole row into NaN, yet the maximum must come from the finite row alone.
// If NaN is the only scale, the maximum is 0, not NaN.
TEST(MexicanHatTransform, NotANumberNeverRaisesMaximum) {
    const std::vector<double> x{0.0, 0.5, 1.0, 1.5, 2.0};
    const std::vector<double> g{0.0, 1.0, 4.0, 1.0, 0.0};
    const auto out = sorvane::mexican_hat_transform(x, g, {kNaN, 1.0});
    for (double c : out.coeffs[0]) EXPECT_TRUE(std::isnan(c));
    EXPECT_EQ(out.max_abs, max_magnitude({out.coeffs[1]}));
    EXPECT_GT(out.max_abs, 0.0);
    EXPECT_EQ(sorvane::mexican_hat_transform(x, g, {kNaN}).max_abs, 0.0);
    // A zero signal gives a zero matrix.
    EXPECT_EQ(sorvane::mexican_hat_transform(x, std::vector<double>(5, 0.0), {1.0}).max_abs, 0.0);
}

// Equality is exact because the plane should hold just what the separate calls return. The
// expected ladder runs from 0.5 to 4, so the test also fixes those bounds as the config's
// defaults.
TEST(BuildWaveletPlane, ResamplesThenTransforms) {
    const std::vector<double> t = log_times(50, 0.01, 10.0);
    std::vector<double> f(t.size());
    for (std::size_t i = 0; i < t.size(); ++i) f[i] = std::exp(-t[i]);
    sorvane::DecomposeConfig cfg;
    cfg.n_log_points = 40;
    cfg.n_scales = 5;
    const WaveletPlane plane = sorvane::build_wavelet_plane(t, f, cfg);
    const auto xg = sorvane::to_log_plane(t, f, 40);
    EXPECT_EQ(plane.x, xg.first);
    EXPECT_EQ(plane.g, xg.second);
    EXPECT_EQ(plane.scales, sorvane::log_scale_ladder(5, 0.5, 4.0));
    const auto tr = sorvane::mexican_hat_transform(plane.x, plane.g, plane.scales);
    EXPECT_EQ(plane.coeffs, tr.coeffs);
    EXPECT_EQ(plane.max_abs, tr.max_abs);

    // One count is negative in each pair while the other stays valid, so the resampling size and
    // the scale count are shown to throw independently.
    for (auto [points, scales] : {std::pair{-1, 5}, std::pair{40, -1}}) {
        cfg.n_log_points = points;
        cfg.n_scales = scales;
        try {
            sorvane::build_wavelet_plane(t, f, cfg);
            FAIL() << "expected std::length_error";
        } catch (const std::length_error& e) {
            EXPECT_STREQ(e.what(), "vector");
        }
    }
}

struct NoiseCase {
    std::string name;
    std::vector<double> row0;
    // A negative value asks for an estimate from the row; zero or a positive value is returned as
    // given.
    double sigma;
    double expected;
};

void PrintTo(const NoiseCase& c, std::ostream* os) { *os << c.name; }

class WaveletNoiseLevel : public ::testing::TestWithParam<NoiseCase> {};

// The estimate sorts the magnitudes of the first row, takes the element at index size/2 and
// divides it by 0.6745. For -4, 1, 3, -2 the magnitudes sort to 1, 2, 3, 4 and index 2 gives 3.
TEST_P(WaveletNoiseLevel, UpperMedianOfFirstRow) {
    const NoiseCase& c = GetParam();
    // A second row that would change the answer if it were read.
    const Matrix coeffs{c.row0, std::vector<double>(c.row0.size(), 100.0)};
    EXPECT_DOUBLE_EQ(sorvane::wavelet_noise_level(coeffs, c.sigma), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, WaveletNoiseLevel,
    ::testing::Values(NoiseCase{"even_takes_upper_middle", {-4.0, 1.0, 3.0, -2.0}, -1.0, 3.0 / 0.6745},
                      NoiseCase{"odd", {5.0, -1.0, 2.0}, -0.5, 2.0 / 0.6745},
                      NoiseCase{"nan_sorts_last", {kNaN, 1.0, 2.0}, -1.0, 2.0 / 0.6745},
                      NoiseCase{"zero_sigma_is_used", {1.0, 2.0, 3.0}, 0.0, 0.0},
                      NoiseCase{"positive_sigma_is_used", {1.0, 2.0, 3.0}, 0.25, 0.25}),
    [](const auto& info) { return info.param.name; });

// The first call passes no rows at all, the second a single empty row.
TEST(WaveletNoiseLevel, NoCoefficientsGivesZero) {
    EXPECT_EQ(sorvane::wavelet_noise_level({}, -1.0), 0.0);
    EXPECT_EQ(sorvane::wavelet_noise_level({{}}, -1.0), 0.0);
    // Many NaN magnitudes mixed with numbers: the comparator must stay a strict weak ordering.
    std::vector<double> row(101);
    // Even indices hold 0, 2, up to 100, which is 51 numbers, and the 50 NaNs sort after them.
    // Index 50 is therefore the last number, 100.
    for (std::size_t i = 0; i < row.size(); ++i) row[i] = i % 2 ? kNaN : static_cast<double>(i);
    EXPECT_DOUBLE_EQ(sorvane::wavelet_noise_level({row}, -1.0), 100.0 / 0.6745);
    row.assign(101, kNaN);
    // Now 60 numbers fall from 59 to 0 ahead of 41 NaNs. Sorted, index 50 holds 50, while the
    // unsorted row has 9 there.
    for (std::size_t i = 0; i < 60; ++i) row[i] = static_cast<double>(59 - i);
    EXPECT_DOUBLE_EQ(sorvane::wavelet_noise_level({row}, -1.0), 50.0 / 0.6745);
}

} // namespace
