// The candidate scan of the deflation and the driver on malformed sample times.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "sorvane/decompose/decompose.hpp"
#include "sorvane/decompose/amplitude_refinement.hpp"

namespace {

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

// Needs n of at least 2, since n − 1 is the divisor. The first value is exactly a, and neighbours
// differ by a constant factor.
std::vector<double> logspace(double a, double b, int n) {
    std::vector<double> out(n);
    for (int i = 0; i < n; ++i) out[i] = a * std::pow(b / a, static_cast<double>(i) / (n - 1));
    return out;
}

std::vector<double> signal(const std::vector<double>& t) {
    std::vector<double> f(t.size());
    for (std::size_t i = 0; i < t.size(); ++i) {
        // The small ripple depends on the index, not on time, so no pair of decays fits the data
        // exactly.
        f[i] = 1.5 * std::exp(-0.8 * t[i]) + 0.4 * std::exp(-0.03 * t[i]) + 0.01 * std::sin(5.0 * i);
    }
    return f;
}

// The scan written out with one plain fit per candidate.
sorvane::CandidateChoice scan_reference(const std::vector<double>& t, const std::vector<double>& f,
                                        const std::vector<double>& rates,
                                        const std::vector<double>& candidates, double energy) {
    // The default rate stays in place when no candidate beats the energy; the tests below expect
    // −1 for it.
    sorvane::CandidateChoice best;
    best.rss = energy;
    for (double c : candidates) {
        bool skip = false;
        // Dividing by r assumes positive accepted rates. A NaN or infinite candidate is not
        // skipped here, because its comparison is false, and so it reaches the fit.
        for (double r : rates) skip = skip || std::fabs(c - r) / r < 0.05;
        if (skip) continue;
        std::vector<double> trial = rates;
        // The candidate goes last. The results are compared for exact equality, and rounding can
        // depend on the order of the terms.
        trial.push_back(c);
        const double rss = sorvane::fit_amplitudes(t, f, trial).rss;
        // The strict comparison keeps the earlier candidate on a tie and never accepts a NaN
        // residual.
        if (rss < best.rss) {
            best.rss = rss;
            best.rate = c;
        }
    }
    return best;
}

TEST(BestCandidate, MatchesOnePlainFitPerCandidate) {
    const std::vector<double> t = logspace(0.01, 100.0, 250);
    const std::vector<double> f = signal(t);
    // Neighbouring rates differ by about 13 %, so the 5 % exclusion removes at most one grid point
    // per accepted rate; for 0.8 it is the one near 0.834.
    const std::vector<double> grid = logspace(0.0025, 400.0, 100);
    double energy = 0.0;
    // The sum of squares is the residual with no terms at all, the value a first term has to beat.
    for (double v : f) energy += v * v;
    struct Case {
        std::vector<double> rates;
        std::vector<double> candidates;
    };
    const std::vector<Case> cases = {
        {{}, grid},
        {{0.8}, grid},
        {{0.7, 0.031}, grid},
        {{0.8}, {kNaN, kInf, -1.0, 0.0, 0.03}},
    };
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const auto fast = sorvane::best_candidate(t, f, cases[k].rates, cases[k].candidates, energy);
        const auto slow = scan_reference(t, f, cases[k].rates, cases[k].candidates, energy);
        EXPECT_EQ(fast.rate, slow.rate) << k;
        EXPECT_EQ(fast.rss, slow.rss) << k;
        // Agreement alone would also hold if both scans found nothing, so a real winner is
        // required. In the last case that means getting past the unusable candidates to 0.03.
        EXPECT_GT(fast.rate, 0.0) << k;
    }
}

// The exclusion is relative to the accepted rate: 0.952 lies 4.8 % below 1.0 (but 5.04 %
// relative to itself) and is skipped, 1.051 lies 5.1 % above and is used.
TEST(BestCandidate, SkipsCandidatesWithinFivePercentOfAnAcceptedRate) {
    const std::vector<double> t = logspace(0.01, 20.0, 100);
    std::vector<double> f(t.size());
    for (std::size_t i = 0; i < t.size(); ++i) f[i] = std::exp(-t[i]) + 0.5 * std::exp(-6.0 * t[i]);
    // With a bound this large every fitted candidate beats it, so a result of −1 can only mean
    // that all were skipped.
    const double energy = 1e300;
    struct Case {
        std::vector<double> candidates;
        double expected;
    };
    const std::vector<Case> cases = {
        {{0.952, 1.049}, -1.0},
        {{0.952, 1.049, 1.051}, 1.051},
        {{0.9, 0.98, 1.0}, 0.9},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(sorvane::best_candidate(t, f, {1.0}, c.candidates, energy).rate, c.expected);
    }
    // Nothing beats the energy: no winner, the energy comes back.
    const auto none = sorvane::best_candidate(t, f, {}, {0.5, 6.0}, 0.0);
    // A residual sum of squares cannot be below zero, so an energy of 0 leaves no candidate that
    // could win.
    EXPECT_EQ(none.rate, -1.0);
    EXPECT_EQ(none.rss, 0.0);
}

// Non-positive or unordered times are not rejected; the scan must neither read out of range
// nor return NaN or infinite rates.
TEST(DecomposeDeflate, MalformedTimesGiveFiniteOrEmptyResults) {
    // The lists cover negative and zero times, a zero start, shuffled order and a leading NaN.
    const std::vector<std::vector<double>> times = {
        {-1.0, 0.0, 1.0, 2.0, 3.0, 4.0},
        {0.0, 0.5, 1.0, 1.5, 2.0, 2.5},
        {3.0, 0.1, 2.0, 0.5, 1.0, 0.2},
        {kNaN, 0.1, 0.2, 0.4, 0.8, 1.6},
    };
    for (std::size_t k = 0; k < times.size(); ++k) {
        const std::vector<double>& t = times[k];
        std::vector<double> f(t.size());
        // The values come from the index, so they stay finite even where the time is NaN.
        for (std::size_t i = 0; i < t.size(); ++i) f[i] = std::exp(-0.7 * (i + 1.0));
        const auto comps = sorvane::decompose_deflate(t, f, sorvane::DecomposeConfig(), 5, 1e-6);
        // An empty result passes, as the loop then has nothing to check.
        for (const auto& c : comps) {
            EXPECT_TRUE(std::isfinite(c.amplitude)) << k;
            EXPECT_FALSE(std::isnan(c.rate)) << k;
            EXPECT_NE(c.rate, kInf) << k;
        }
    }
}

// Lengths that differ are rejected in both directions, including one value without any time. Two
// empty inputs match and give an empty list.
TEST(DecomposeDeflate, ShortOrMissingFIsRejected) {
    const sorvane::DecomposeConfig cfg;
    EXPECT_THROW(sorvane::decompose_deflate({1.0, 2.0}, {1.0}, cfg, 5, 1e-6), std::invalid_argument);
    EXPECT_THROW(sorvane::decompose_deflate({}, {1.0}, cfg, 5, 1e-6), std::invalid_argument);
    EXPECT_THROW(sorvane::decompose_deflate({1.0}, {}, cfg, 5, 1e-6), std::invalid_argument);
    EXPECT_TRUE(sorvane::decompose_deflate({}, {}, cfg, 5, 1e-6).empty());
}

} // namespace
