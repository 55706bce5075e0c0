// Ordering of component lists and the choice of how many leading components to keep.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "sorvane/decompose/components.hpp"
#include "sorvane/inverse/reconstruct.hpp"

namespace {

using sorvane::ExponentialComponent;

const double kNaN = std::numeric_limits<double>::quiet_NaN();

ExponentialComponent comp(double amplitude, double rate, double frequency = 0.0,
                          double phase = 0.0, double significance = 0.0) {
    ExponentialComponent c;
    c.amplitude = amplitude;
    c.rate = rate;
    c.decay_time = rate > 0.0 ? 1.0 / rate : 0.0;
    c.frequency = frequency;
    c.phase = phase;
    c.significance = significance;
    return c;
}

std::vector<double> linspace(double a, double b, int n) {
    std::vector<double> out(n);
    for (int i = 0; i < n; ++i) out[i] = a + (b - a) * i / (n - 1);
    return out;
}

// ---- sort_by_significance ---------------------------------------------------------------

TEST(SortBySignificance, DescendingWithNaNLast) {
    struct Case {
        std::vector<double> in;
        std::vector<double> numbers; // expected order of the non-NaN values
    };
    const std::vector<Case> cases = {
        {{0.2, kNaN, 0.5, kNaN, 0.1}, {0.5, 0.2, 0.1}},
        {{kNaN, kNaN}, {}},
        {{-1.0, 0.0, std::numeric_limits<double>::infinity(), kNaN}, {HUGE_VAL, 0.0, -1.0}},
        {{}, {}},
    };
    for (const Case& c : cases) {
        std::vector<ExponentialComponent> v;
        for (double s : c.in) v.push_back(comp(1.0, 1.0, 0.0, 0.0, s));
        sorvane::sort_by_significance(v);
        ASSERT_EQ(v.size(), c.in.size());
        for (std::size_t i = 0; i < v.size(); ++i) {
            if (i < c.numbers.size()) {
                EXPECT_EQ(v[i].significance, c.numbers[i]) << "position " << i;
            } else {
                EXPECT_TRUE(std::isnan(v[i].significance)) << "position " << i;
            }
        }
    }
}

// Long enough that the library sort leaves insertion sort; an ordering that is not strict
// weak with NaN lets it run past the range (visible under the address sanitizer).
TEST(SortBySignificance, ManyNaNsInLongList) {
    std::vector<ExponentialComponent> v;
    for (int i = 0; i < 200; ++i) {
        const double s = (i % 3 == 0) ? kNaN : std::fmod(i * 0.37, 1.0);
        v.push_back(comp(1.0, 1.0, 0.0, 0.0, s));
    }
    sorvane::sort_by_significance(v);
    std::size_t first_nan = 0;
    while (first_nan < v.size() && !std::isnan(v[first_nan].significance)) ++first_nan;
    EXPECT_EQ(first_nan, 200u - 67u);
    for (std::size_t i = 1; i < first_nan; ++i) {
        EXPECT_GE(v[i - 1].significance, v[i].significance);
    }
    for (std::size_t i = first_nan; i < v.size(); ++i) EXPECT_TRUE(std::isnan(v[i].significance));
}

// ---- select_model_order -----------------------------------------------------------------

// Constant components (rate 0) against f_i = g + eps·(±1): with an even N the cross terms
// cancel, so RSS_1 = N(delta² + eps²) and RSS_2 = N·eps² for components {g + delta, −delta}.
// The second component is worth keeping only when ln(RSS_1/RSS_2) exceeds the penalty 6.
TEST(SelectModelOrder, PenaltyIsSixPerComponent) {
    struct Case {
        double log_gain; // ln(RSS_1 / RSS_2)
        std::size_t expected;
    };
    const std::vector<Case> cases = {{5.9, 1}, {6.1, 2}, {1.0, 1}, {20.0, 2}};
    const int n = 40;
    const double g = 3.0;
    std::vector<double> t = linspace(0.0, 1.0, n);
    std::vector<double> f(n);
    for (int i = 0; i < n; ++i) f[i] = g + ((i % 2 == 0) ? 1.0 : -1.0);
    for (const Case& c : cases) {
        const double delta = std::sqrt(std::exp(c.log_gain) - 1.0);
        const std::vector<ExponentialComponent> comps = {comp(g + delta, 0.0), comp(-delta, 0.0)};
        EXPECT_EQ(sorvane::select_model_order(comps, t, f), c.expected) << c.log_gain;
    }
}

// Exact fits: f is the reconstruction of the first m components, which the selection's
// partial sums reproduce bit for bit (cosine and phase included), so RSS_m = 0 wins.
// Later zero residuals tie at −∞ and keep the smaller order; a zero-amplitude component
// repeats the residual and costs 6.
TEST(SelectModelOrder, ZeroResidualsAndTies) {
    const std::vector<double> t = linspace(0.01, 4.0, 60);
    const ExponentialComponent a = comp(2.0, 0.7, 3.0, 0.4);
    const ExponentialComponent b = comp(-0.6, 2.5);
    const ExponentialComponent zero = comp(0.0, 1.3);
    struct Case {
        std::vector<ExponentialComponent> model; // generates f
        std::vector<ExponentialComponent> list;  // is scored
        std::size_t expected;
    };
    const std::vector<Case> cases = {
        {{a, b}, {a, b}, 2},          // RSS_2 = 0
        {{a}, {a, b}, 1},             // RSS_1 = 0 wins at once
        {{a, b}, {a, b, zero}, 2},    // RSS_3 = RSS_2 = 0: tie at −∞ keeps 2
        {{a, b}, {a, zero, b}, 3},    // the zero component does not block a later exact fit
        {{a, b, b}, {a, zero, b}, 1}, // RSS_2 = RSS_1 exactly: Q(2) = Q(1) + 6
    };
    for (std::size_t k = 0; k < cases.size(); ++k) {
        const std::vector<double> f = sorvane::reconstruct(cases[k].model, t);
        EXPECT_EQ(sorvane::select_model_order(cases[k].list, t, f), cases[k].expected) << k;
    }
}

TEST(SelectModelOrder, NaNCriterionNeverWins) {
    const std::vector<double> t = linspace(0.0, 3.0, 30);
    const ExponentialComponent a = comp(1.0, 1.0);
    const ExponentialComponent b = comp(0.5, 4.0);
    const std::vector<double> f = sorvane::reconstruct({a, b}, t);
    // Without the NaN term the exact model {a, b} would win with RSS = 0.
    EXPECT_EQ(sorvane::select_model_order({a, comp(kNaN, 2.0), b}, t, f), 1u);
    // No samples: every criterion is ln(0/0) = NaN, the first is kept.
    EXPECT_EQ(sorvane::select_model_order({a, b}, {}, {}), 1u);
}

TEST(SelectModelOrder, DegenerateArguments) {
    const std::vector<double> t = {0.0, 1.0, 2.0};
    EXPECT_EQ(sorvane::select_model_order({}, t, {1.0, 2.0, 3.0}), 0u);
    EXPECT_EQ(sorvane::select_model_order({comp(1.0, 1.0)}, t, {1.0, 2.0, 3.0}), 1u);
    // Extra f values are ignored; too few would be read out of range.
    EXPECT_EQ(sorvane::select_model_order({comp(1.0, 0.0), comp(1.0, 0.0)}, t,
                                          {2.0, 2.0, 2.0, 99.0}),
              2u);
    EXPECT_THROW(sorvane::select_model_order({comp(1.0, 1.0)}, t, {1.0, 2.0}),
                 std::invalid_argument);
}

} // namespace
