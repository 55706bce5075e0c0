// The dense solver, amplitude fits (plain and incremental), rate costs and the ALS refinement.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>
#include <vector>

#include "sorvane/decompose/amplitude_refinement.hpp"

namespace {

using sorvane::AmplitudeFit;
using sorvane::ExponentialComponent;

const double kNaN = std::numeric_limits<double>::quiet_NaN();
const double kInf = std::numeric_limits<double>::infinity();

std::uint64_t bits(double x) {
    std::uint64_t u;
    std::memcpy(&u, &x, sizeof u);
    return u;
}

// Bitwise equality, so that NaN results compare too.
void expect_same(const AmplitudeFit& a, const AmplitudeFit& b, const std::string& where) {
    // The loop indexes b by a's length, so a size mismatch has to stop here. ASSERT_EQ returns
    // from this helper only; the calling test carries on.
    ASSERT_EQ(a.amplitudes.size(), b.amplitudes.size()) << where;
    for (std::size_t k = 0; k < a.amplitudes.size(); ++k) {
        EXPECT_EQ(bits(a.amplitudes[k]), bits(b.amplitudes[k]))
            << where << " amplitude " << k << ": " << a.amplitudes[k] << " vs " << b.amplitudes[k];
    }
    EXPECT_EQ(bits(a.rss), bits(b.rss)) << where << " rss: " << a.rss << " vs " << b.rss;
}

// A rate that is zero, negative or NaN gets decay time 0, whereas the refinement writes infinity
// there, so a test can tell whether the field was rewritten. The significance 0.5 is likewise a
// marker: EmptyAndZeroSignal checks that it survives.
ExponentialComponent comp(double amplitude, double rate, double frequency = 0.0) {
    ExponentialComponent c;
    c.amplitude = amplitude;
    c.rate = rate;
    c.decay_time = rate > 0.0 ? 1.0 / rate : 0.0;
    c.frequency = frequency;
    c.significance = 0.5;
    return c;
}

// Geometric grid from a to b, for example 1, 10, 100 from (1, 100, 3). It needs n of at least 2,
// because the exponent divides by n - 1, and a and b must be non-zero with the same sign.
std::vector<double> logspace(double a, double b, int n) {
    std::vector<double> out(n);
    for (int i = 0; i < n; ++i) out[i] = a * std::pow(b / a, static_cast<double>(i) / (n - 1));
    return out;
}

// The test signal is summed by plain loops, so it owes nothing to the library being tested. The
// inner loop runs over amps, so rates must be at least as long.
std::vector<double> exp_sum(const std::vector<double>& t, const std::vector<double>& amps,
                            const std::vector<double>& rates) {
    std::vector<double> f(t.size(), 0.0);
    for (std::size_t i = 0; i < t.size(); ++i) {
        for (std::size_t k = 0; k < amps.size(); ++k) f[i] += amps[k] * std::exp(-rates[k] * t[i]);
    }
    return f;
}

// ---- solve_linear_system ----------------------------------------------------------------

TEST(SolveLinearSystem, PivotingSkippingAndTies) {
    struct Case {
        const char* name;
        std::vector<std::vector<double>> g;
        std::vector<double> h;
        std::vector<double> x;
    };
    // The first system needs row 2 or row 1 moved up before column 0 can be eliminated, and x =
    // (1, 2, 3) satisfies all its rows: 4 + 3 = 7, 1 + 2 = 3, 2 + 3 = 5. The two one-by-one
    // systems bracket the pivot floor: 1e-16 returns the right-hand side 3 unchanged, 2e-15
    // divides it.
    const std::vector<Case> cases = {
        {"empty", {}, {}, {}},
        {"zero leading entry needs an exchange",
         {{0.0, 2.0, 1.0}, {1.0, 1.0, 0.0}, {2.0, 0.0, 1.0}},
         {7.0, 3.0, 5.0},
         {1.0, 2.0, 3.0}},
        // Column 0 has no usable pivot: skipped, x0 keeps its row's right-hand side.
        {"skipped column", {{0.0, 0.0}, {0.0, 2.0}}, {5.0, 4.0}, {5.0, 2.0}},
        {"pivot below 1e-15 skipped", {{1e-16}}, {3.0}, {3.0}},
        {"pivot just above the floor used", {{2e-15}}, {3.0}, {1.5e15}},
        // Equal magnitudes: row 0 stays the pivot. Row 1 becomes [0 0 | 4], column 1 is skipped.
        // Taking row 1 as the pivot instead would give x0 = -3.
        {"tie keeps the lower row", {{1.0, 1.0}, {-1.0, -1.0}}, {1.0, 3.0}, {1.0, 4.0}},
    };
    for (const Case& c : cases) {
        const std::vector<double> x = sorvane::solve_linear_system(c.g, c.h);
        ASSERT_EQ(x.size(), c.x.size()) << c.name;
        for (std::size_t i = 0; i < x.size(); ++i) {
            // The tolerance is relative because the answers run from 1 to 1.5e15, where
            // neighbouring doubles already lie 0.25 apart. An expected value of 0 would therefore
            // demand an exact result.
            EXPECT_NEAR(x[i], c.x[i], 1e-12 * std::fabs(c.x[i])) << c.name << " x" << i;
        }
    }
}

TEST(SolveLinearSystem, ShapeMismatchIsRejected) {
    // Two rows with one right-hand side value are refused first, then a matrix whose row 0 has one
    // entry where two are needed.
    EXPECT_THROW(sorvane::solve_linear_system({{1.0, 0.0}, {0.0, 1.0}}, {1.0}),
                 std::invalid_argument);
    EXPECT_THROW(sorvane::solve_linear_system({{1.0}, {0.0, 1.0}}, {1.0, 1.0}),
                 std::invalid_argument);
}

// ---- fit_amplitudes ---------------------------------------------------------------------

TEST(FitAmplitudes, RecoversExactAmplitudes) {
    const std::vector<double> t = logspace(0.01, 20.0, 200);
    const std::vector<double> f = exp_sum(t, {2.0, -0.5, 0.25}, {0.2, 1.5, 9.0});
    // The fit gets the true rates, so only a linear problem is left and the amplitudes should come
    // back to rounding. The rss bound of 1e-20 keeps the residual of each sample below 1e-10.
    const AmplitudeFit fit = sorvane::fit_amplitudes(t, f, {0.2, 1.5, 9.0});
    ASSERT_EQ(fit.amplitudes.size(), 3u);
    EXPECT_NEAR(fit.amplitudes[0], 2.0, 1e-9);
    EXPECT_NEAR(fit.amplitudes[1], -0.5, 1e-9);
    EXPECT_NEAR(fit.amplitudes[2], 0.25, 1e-9);
    EXPECT_LT(fit.rss, 1e-20);
}

TEST(FitAmplitudes, NoRatesGivesSignalEnergy) {
    const std::vector<double> t = {0.0, 1.0, 2.0};
    // Without rates the model is zero everywhere, so rss is the sum of squares over the three
    // sample times: 1 + 4 + 9 = 14.
    const AmplitudeFit fit = sorvane::fit_amplitudes(t, {1.0, -2.0, 3.0, 100.0}, {});
    EXPECT_TRUE(fit.amplitudes.empty());
    EXPECT_EQ(fit.rss, 14.0); // the extra f value lies beyond the samples and is ignored
    // A signal longer than t is accepted, but a shorter one leaves a sample time without a value
    // and must throw.
    EXPECT_THROW(sorvane::fit_amplitudes(t, {1.0, 2.0}, {1.0}), std::invalid_argument);
}

// Equal rates make the normal equations singular: the second column is skipped and the fit
// is the one-rate fit, without any error.
TEST(FitAmplitudes, EqualRatesSolveWithoutError) {
    const std::vector<double> t = logspace(0.05, 5.0, 40);
    const std::vector<double> f = exp_sum(t, {1.0, 0.3}, {0.8, 3.0});
    const AmplitudeFit one = sorvane::fit_amplitudes(t, f, {0.8});
    const AmplitudeFit two = sorvane::fit_amplitudes(t, f, {0.8, 0.8});
    ASSERT_EQ(two.amplitudes.size(), 2u);
    // Both columns hold identical numbers, so elimination with factor 1 leaves row 1 as exactly [0
    // 0 | 0] and the skipped unknown keeps that 0. This is why the comparisons are exact and carry
    // no tolerance.
    EXPECT_EQ(two.amplitudes[0], one.amplitudes[0]);
    EXPECT_EQ(two.amplitudes[1], 0.0);
    EXPECT_EQ(two.rss, one.rss);
}

// ---- IncrementalFit: bit for bit the plain fit -----------------------------------------

TEST(IncrementalFit, MatchesPlainFitBitForBit) {
    const std::vector<double> t = logspace(0.005, 500.0, 301);
    std::vector<double> f = exp_sum(t, {1.0, 0.6, -0.2}, {2.0, 0.05, 0.7});
    // The ripple cannot be matched by a few exponentials, so rss is a real residual and its bits
    // depend on every step of the calculation.
    for (std::size_t i = 0; i < f.size(); ++i) f[i] += 1e-3 * std::sin(37.0 * i); // not exact
    struct Case {
        const char* name;
        std::vector<double> start;
        std::vector<std::pair<std::size_t, double>> changes;
    };
    const std::vector<Case> cases = {
        {"no rates", {}, {}},
        {"one rate", {1.0}, {{0, 0.3}, {0, 40.0}}},
        {"three rates", {2.0, 0.05, 0.7}, {{1, 0.06}, {0, 1.9}, {2, 0.71}, {1, 0.05}}},
        {"scan of the last rate", {2.0, 0.05, 1.0}, {{2, 1e-6}, {2, 0.01}, {2, 800.0}}},
        {"equal rates (singular)", {0.5, 0.9}, {{1, 0.5}, {0, 0.9}}},
        {"degenerate rates", {0.0, -0.1, 1.0}, {{2, kNaN}, {2, kInf}, {0, 1e300}}},
    };
    for (const Case& c : cases) {
        // One object goes through all the changes of a case, while the plain fit starts afresh
        // from rates each time. Anything set_rate leaves stale therefore shows up in this
        // comparison or a later one.
        sorvane::IncrementalFit inc(t, f, c.start);
        std::vector<double> rates = c.start;
        expect_same(inc.fit(), sorvane::fit_amplitudes(t, f, rates), std::string(c.name) + " start");
        for (const auto& [j, r] : c.changes) {
            inc.set_rate(j, r);
            rates[j] = r;
            const std::string where = std::string(c.name) + " after rate " + std::to_string(j);
            expect_same(inc.fit(), sorvane::fit_amplitudes(t, f, rates), where);
            // The cost is also asked for by itself, since rss() must agree with the rss inside
            // fit() to the last bit.
            EXPECT_EQ(bits(inc.rss()), bits(sorvane::fit_amplitudes(t, f, rates).rss)) << where;
        }
        EXPECT_EQ(inc.rates().size(), rates.size());
    }
}

TEST(IncrementalFit, RejectsBadArguments) {
    const std::vector<double> t = {0.0, 1.0, 2.0};
    const std::vector<double> f = {1.0, 0.5, 0.25};
    EXPECT_THROW(sorvane::IncrementalFit(t, {1.0}, {1.0}), std::invalid_argument);
    sorvane::IncrementalFit inc(t, f, {1.0, 2.0});
    // Two rates have indices 0 and 1, so 2 is the first index out of range.
    EXPECT_THROW(inc.set_rate(2, 1.0), std::out_of_range);
}

// ---- rate_cost --------------------------------------------------------------------------

TEST(RateCost, ReplacesOneRateOnly) {
    const std::vector<double> t = logspace(0.01, 10.0, 50);
    const std::vector<double> f = exp_sum(t, {1.0, 0.5}, {0.3, 4.0});
    const std::vector<ExponentialComponent> comps = {comp(1.0, 0.3), comp(0.5, 2.0, 6.0)};
    // The cost is the rss of a plain fit to the components' rates with entry j swapped: {0.3, 2}
    // becomes {0.3, 4} here and {1, 2} in the next check. Amplitudes are refitted and the
    // frequency 6 of component 1 plays no part.
    EXPECT_EQ(sorvane::rate_cost(comps, 1, 4.0, t, f), sorvane::fit_amplitudes(t, f, {0.3, 4.0}).rss);
    EXPECT_EQ(sorvane::rate_cost(comps, 0, 1.0, t, f), sorvane::fit_amplitudes(t, f, {1.0, 2.0}).rss);
    EXPECT_EQ(comps[1].rate, 2.0);
    EXPECT_THROW(sorvane::rate_cost(comps, 2, 1.0, t, f), std::out_of_range);
}

// ---- refine_als -------------------------------------------------------------------------

// The refinement written out literally with rate_cost and fit_amplitudes.
void refine_reference(std::vector<ExponentialComponent>& cs, const std::vector<double>& t,
                      const std::vector<double>& f) {
    if (cs.empty()) return;
    for (int sweep = 0; sweep < 3; ++sweep) {
        for (std::size_t j = 0; j < cs.size(); ++j) {
            // An oscillatory component skips the rate search, but its rate still enters every cost
            // and the amplitude fit that closes the sweep.
            if (cs[j].frequency != 0.0) continue;
            // The comparison is false for NaN as well as for zero and negative rates, so all of
            // them restart from 0.1.
            const double r0 = cs[j].rate > 0.0 ? cs[j].rate : 0.1;
            double lo = std::max(0.25 * r0, 1e-12), hi = 4.0 * r0;
            for (int s = 0; s < 40; ++s) {
                const double d = (hi - lo) / 3.0, m1 = lo + d, m2 = hi - d;
                // Each step drops a third of the bracket. The strict comparison sends ties, and
                // costs that are NaN, to the branch that raises lo; changing it to <= would break
                // the bitwise match in such cases.
                if (sorvane::rate_cost(cs, j, m1, t, f) < sorvane::rate_cost(cs, j, m2, t, f)) {
                    hi = m2;
                } else {
                    lo = m1;
                }
            }
            // The new rate is stored at once, so the searches for later components in the same
            // sweep already see it. Collecting the rates and writing them afterwards would give
            // different results.
            cs[j].rate = (hi + lo) * 0.5;
        }
        std::vector<double> rates;
        for (const auto& c : cs) rates.push_back(c.rate);
        // Amplitudes are solved once per sweep, after all the rates have moved. The searches do
        // not need them earlier, because rate_cost fits its own amplitudes for each trial rate.
        const AmplitudeFit fit = sorvane::fit_amplitudes(t, f, rates);
        for (std::size_t k = 0; k < cs.size(); ++k) {
            cs[k].amplitude = fit.amplitudes[k];
            cs[k].decay_time = cs[k].rate > 0.0 ? 1.0 / cs[k].rate : kInf;
            cs[k].log_time = cs[k].rate > 0.0 ? std::log(1.0 / cs[k].rate) : -kInf;
        }
    }
    double s = 0.0;
    for (const auto& c : cs) s += std::fabs(c.amplitude);
    // The test guards the division: if every amplitude is 0, or the sum is NaN, the old
    // significances stay.
    if (s > 0.0) {
        for (auto& c : cs) c.significance = std::fabs(c.amplitude) / s;
    }
}

TEST(RefineAls, MatchesLiteralRefinementBitForBit) {
    const std::vector<double> t = logspace(0.005, 50.0, 120);
    const std::vector<double> f = exp_sum(t, {1.0, -0.4, 0.3}, {0.1, 1.0, 12.0});
    // The frequency defaults to 0, so in the third case the last component is searched from 0.1
    // while the one with frequency 3 keeps its rate 2.
    const std::vector<std::vector<ExponentialComponent>> cases = {
        {comp(1.0, 0.13)},
        {comp(1.0, 0.13), comp(-0.3, 0.8), comp(0.2, 15.0)},
        {comp(1.0, 0.13), comp(0.5, 2.0, 3.0), comp(0.2, 0.0)},      // oscillatory, rate 0
        {comp(1.0, kNaN), comp(0.5, -1.0), comp(0.1, 1e-13)},        // restarts, tiny rate
        {comp(1.0, 0.5), comp(1.0, 0.5)},                            // singular start
    };
    for (std::size_t k = 0; k < cases.size(); ++k) {
        std::vector<ExponentialComponent> fast = cases[k], slow = cases[k];
        sorvane::refine_als(fast, t, f);
        refine_reference(slow, t, f);
        for (std::size_t j = 0; j < fast.size(); ++j) {
            const ExponentialComponent &a = fast[j], &b = slow[j];
            // The five fields the refinement writes are compared by their bits, so infinite times
            // and NaN values count as equal when both sides produce the same ones.
            for (auto [x, y] : {std::pair{a.amplitude, b.amplitude}, {a.rate, b.rate},
                                {a.decay_time, b.decay_time}, {a.log_time, b.log_time},
                                {a.significance, b.significance}}) {
                EXPECT_EQ(bits(x), bits(y)) << "case " << k << " component " << j;
            }
        }
    }
}

// f = e^(−10t) pulls every search to the top of its bracket, so each sweep ends just below
// 4·r_0: the bracket [0.25·r_0, 4·r_0] keeps its top end and, after 40 steps, a width of
// (2/3)^40 of its first width, whose midpoint is the new rate (39 or 41 steps would miss by
// about 2e-8 relative). Rates 0, negative and NaN all start from 0.1.
TEST(RefineAls, TernaryBracketAndStepCount) {
    const std::vector<double> t = logspace(0.01, 5.0, 60);
    const std::vector<double> f = exp_sum(t, {1.0}, {10.0});
    const double shrink = std::pow(2.0 / 3.0, 40);
    double expected = 0.1;
    // The midpoint lies half the final width, 3.75·r_0·shrink / 2, below the top 4·r_0. Over three
    // sweeps 0.1 goes to 0.4, 1.6 and 6.4, less about 1.3e-7 relative.
    for (int sweep = 0; sweep < 3; ++sweep) expected = 4.0 * expected - 3.75 * expected * shrink / 2.0;
    for (double start : {0.0, -2.0, kNaN}) {
        std::vector<ExponentialComponent> cs = {comp(1.0, start)};
        sorvane::refine_als(cs, t, f);
        EXPECT_NEAR(cs[0].rate, expected, 1e-12 * expected) << start;
        // The midpoint of a bracket with some width left stays under its top end, so 6.4 itself is
        // never reached.
        EXPECT_LT(cs[0].rate, 6.4);
    }
}

TEST(RefineAls, RecoversRatesAndSignedAmplitudes) {
    const std::vector<double> t = logspace(0.005, 100.0, 400);
    const std::vector<double> f = exp_sum(t, {2.0, -1.0}, {0.05, 2.0});
    // The starts are 1.3 and 0.7 times the true rates, which puts both inside their first
    // brackets: 0.05 in [0.01625, 0.26] and 2 in [0.35, 5.6].
    std::vector<ExponentialComponent> cs = {comp(1.5, 0.065), comp(-0.5, 1.4)};
    sorvane::refine_als(cs, t, f);
    // Three sweeps of coordinate descent from 30 % off: close, not converged to rounding.
    EXPECT_NEAR(cs[0].rate, 0.05, 5e-4);
    // Both rate tolerances amount to 1 %.
    EXPECT_NEAR(cs[1].rate, 2.0, 2e-2);
    EXPECT_NEAR(cs[0].amplitude, 2.0, 5e-3);
    EXPECT_NEAR(cs[1].amplitude, -1.0, 5e-3);
    EXPECT_DOUBLE_EQ(cs[0].decay_time, 1.0 / cs[0].rate);
    EXPECT_DOUBLE_EQ(cs[1].log_time, std::log(1.0 / cs[1].rate));
    EXPECT_NEAR(cs[0].significance + cs[1].significance, 1.0, 1e-15);
    // Significance uses absolute amplitudes, 2 / (2 + 1). With signed ones the sum would be 1 and
    // the share 2.
    EXPECT_NEAR(cs[0].significance, 2.0 / 3.0, 1e-3);
}

TEST(RefineAls, OscillatoryComponentsKeepTheirRates) {
    const std::vector<double> t = logspace(0.01, 10.0, 80);
    const std::vector<double> f = exp_sum(t, {1.0, 0.5}, {0.4, 3.0});
    // Both frequencies are non-zero, so neither rate may move and only the amplitudes are fitted.
    // The rate 0 makes the second column constant, and its decay time must become infinite.
    std::vector<ExponentialComponent> cs = {comp(0.0, 0.5, 2.0), comp(0.0, 0.0, 1.0)};
    cs[0].phase = 0.7;
    sorvane::refine_als(cs, t, f);
    // The expected amplitudes come from the plain exponential fit, so frequency and phase have no
    // influence on them and must come back untouched.
    const AmplitudeFit fit = sorvane::fit_amplitudes(t, f, {0.5, 0.0});
    EXPECT_EQ(cs[0].rate, 0.5);
    EXPECT_EQ(cs[1].rate, 0.0);
    EXPECT_EQ(cs[0].amplitude, fit.amplitudes[0]);
    EXPECT_EQ(cs[1].amplitude, fit.amplitudes[1]);
    EXPECT_EQ(cs[0].decay_time, 2.0);
    EXPECT_EQ(cs[1].decay_time, kInf);
    EXPECT_EQ(cs[1].log_time, -kInf);
    EXPECT_EQ(cs[0].frequency, 2.0);
    EXPECT_EQ(cs[0].phase, 0.7);
    const double s = std::fabs(fit.amplitudes[0]) + std::fabs(fit.amplitudes[1]);
    EXPECT_EQ(cs[0].significance, std::fabs(fit.amplitudes[0]) / s);
}

TEST(RefineAls, EmptyAndZeroSignal) {
    std::vector<ExponentialComponent> none;
    sorvane::refine_als(none, {1.0, 2.0}, {1.0, 2.0});
    EXPECT_TRUE(none.empty());
    // All amplitudes fit to 0: S = 0 leaves the significances alone.
    const std::vector<double> t = {0.1, 0.2, 0.3, 0.4};
    std::vector<ExponentialComponent> cs = {comp(1.0, 1.0), comp(1.0, 3.0)};
    // With a zero signal the right-hand sides are all 0, hence amplitudes of exactly 0 whatever
    // rates the searches end on.
    sorvane::refine_als(cs, t, {0.0, 0.0, 0.0, 0.0});
    EXPECT_EQ(cs[0].amplitude, 0.0);
    EXPECT_EQ(cs[0].significance, 0.5);
    EXPECT_EQ(cs[1].significance, 0.5);
}

} // namespace
