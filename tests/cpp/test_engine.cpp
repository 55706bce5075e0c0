// The fit engine's parts, each once: the noise models' scores and Poisson refinement, the
// selection rules, the range of terms, the starts read off a grid spectrum, and the
// projection of variable projection.

#include <gtest/gtest.h>

#include "case_names.hpp"

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "sorvane/fit/engine/noise.hpp"
#include "sorvane/fit/engine/select.hpp"
#include "sorvane/fit/engine/starts.hpp"
#include "sorvane/fit/engine/varpro.hpp"
#include "sorvane/fit/models/exponential.hpp"

namespace {

using sorvane::fit::Index;
using sorvane::fit::Vector;

// --- noise models --------------------------------------------------------------------------

struct ScoreCase {
    const char* name;
    sorvane::fit::Noise noise;
    bool sigma_known;
};

void PrintTo(const ScoreCase& c, std::ostream* os) { *os << c.name; }

class ScoreTest : public ::testing::TestWithParam<ScoreCase> {};

// χ², −2 ln L and the criteria against their textbook forms on a small curve.
TEST_P(ScoreTest, MatchesTheClosedForms) {
    const ScoreCase& c = GetParam();
    const Vector y = (Vector(6) << 12, 7, 5, 0, 3, 2).finished();
    const Vector mu = (Vector(6) << 11.5, 7.5, 4.2, 0.4, 2.5, 2.2).finished();
    const Vector w = c.sigma_known ? Vector::Constant(6, 0.5) : Vector::Ones(6);
    const sorvane::fit::NoiseModel noise(c.noise, c.sigma_known, w, y);
    const int k = 3;
    const auto s = noise.score(y, mu, k);
    const double n = 6.0;
    double rss = 0, chi = 0, m2ll = 0;
    for (Index i = 0; i < 6; ++i) {
        const double r = y(i) - mu(i);
        rss += r * r;
        if (c.noise == sorvane::fit::Noise::poisson) {
            chi += r * r / mu(i);
            m2ll -= 2.0 * (y(i) * std::log(mu(i)) - mu(i) - std::lgamma(y(i) + 1.0));
        } else {
            chi += r * r * w(i) * w(i);
        }
    }
    if (c.noise == sorvane::fit::Noise::gaussian) {
        m2ll = c.sigma_known ? chi : n * std::log(rss / n);
    }
    EXPECT_NEAR(s.rss, rss, 1e-12);
    EXPECT_NEAR(s.chisqr, chi, 1e-12);
    EXPECT_NEAR(s.m2ll, m2ll, 1e-10);
    EXPECT_NEAR(s.aic, m2ll + 2.0 * k, 1e-10);
    EXPECT_NEAR(s.bic, m2ll + k * std::log(n), 1e-10);
    EXPECT_NEAR(s.aicc, m2ll + 2.0 * k + 2.0 * k * (k + 1) / (n - k - 1), 1e-10);
    EXPECT_EQ(noise.scaled(), c.noise == sorvane::fit::Noise::gaussian && !c.sigma_known);
}

INSTANTIATE_TEST_SUITE_P(
    Engine, ScoreTest,
    ::testing::Values(ScoreCase{"gaussian_sigma_known", sorvane::fit::Noise::gaussian, true},
                      ScoreCase{"gaussian_sigma_unknown", sorvane::fit::Noise::gaussian, false},
                      ScoreCase{"poisson", sorvane::fit::Noise::poisson, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(NoiseModel, StartWeightsAreNeymansForCounts) {
    const Vector y = (Vector(3) << 0, 4, 100).finished();
    const sorvane::fit::NoiseModel counts(sorvane::fit::Noise::poisson, false, Vector::Ones(3), y);
    const Vector w = counts.start_weights(y);
    EXPECT_DOUBLE_EQ(w(0), 1.0); // an empty bin counts as one
    EXPECT_DOUBLE_EQ(w(1), 0.5);
    EXPECT_DOUBLE_EQ(w(2), 0.1);
}

// Poisson refinement from a least-squares start whose mean dips below zero (the background
// fitted negative) climbs to the likelihood's optimum instead of failing.
TEST(PoissonRefine, StartWithNegativeMeansReachesTheOptimum) {
    Vector tau(256), counts(256);
    std::mt19937_64 rng(11);
    for (Index i = 0; i < 256; ++i) {
        tau(i) = 0.05 * static_cast<double>(i);
        std::poisson_distribution<long> pd(2000.0 * std::exp(-tau(i) / 1.5) + 4.0);
        counts(i) = static_cast<double>(pd(rng));
    }
    const sorvane::fit::ExponentialModel model(tau, 1, {}, true);
    Vector theta(1), linear(2), lower(1), upper(1);
    theta << std::log(1.0 / 1.5);
    linear << 2000.0, -20.0; // the constant below zero: negative means in the tail
    lower << -10.0;
    upper << 10.0;
    const auto pf =
        sorvane::fit::poisson_refine(model, counts, theta, linear, lower, upper, 200, nullptr);
    ASSERT_TRUE(pf.finite);
    EXPECT_TRUE(pf.converged);
    EXPECT_NEAR(pf.linear(1), 4.0, 1.0);
    EXPECT_NEAR(std::exp(-pf.theta(0)), 1.5, 0.05);
    EXPECT_GT(pf.mu.minCoeff(), 0.0);
}

// --- selection -----------------------------------------------------------------------------

// The automatic choice among candidates: converged fits before unconverged ones, and a
// constant alone only when a fit with terms was finite and did not explain the data.
struct ChoiceCase {
    const char* name;
    // Per candidate (K = 0, 1, 2, …): χ² (NaN: no finite fit), BIC, usable, converged.
    std::vector<std::tuple<double, double, bool, bool>> cands;
    int expected;
};

void PrintTo(const ChoiceCase& c, std::ostream* os) { *os << c.name; }

class ChoiceTest : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(ChoiceTest, PicksTheRightCandidate) {
    std::vector<sorvane::fit::FitCandidate> cands;
    for (std::size_t k = 0; k < GetParam().cands.size(); ++k) {
        const auto& [chisqr, bic, usable, converged] = GetParam().cands[k];
        sorvane::fit::FitCandidate c;
        c.n_components = static_cast<int>(k);
        c.chisqr = c.rss = chisqr;
        c.bic = c.aic = c.aicc = bic;
        c.usable = usable;
        c.converged = converged;
        cands.push_back(c);
    }
    EXPECT_EQ(sorvane::fit::choose_candidate(cands, sorvane::fit::Criterion::bic),
              GetParam().expected);
}

constexpr double kNoFit = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Engine, ChoiceTest,
    ::testing::Values(
        ChoiceCase{"lowest_bic", {{900, 950, true, true}, {300, 320, true, true}, {290, 330, true, true}}, 1},
        ChoiceCase{"converged_before_unconverged",
                   {{900, 950, true, true}, {300, 320, true, true}, {280, 310, true, false}}, 1},
        ChoiceCase{"unconverged_when_nothing_converged",
                   {{900, 950, true, false}, {300, 320, true, false}}, 1},
        ChoiceCase{"flat_data_keep_the_constant",
                   {{260, 270, true, true}, {255, 272, false, true}}, 0},
        ChoiceCase{"constant_not_chosen_when_terms_failed",
                   {{9e5, 9e5, true, true}, {kNoFit, kNoFit, false, true}}, -1},
        ChoiceCase{"constant_not_chosen_when_unusable_terms_explain_it",
                   {{9e5, 9e5, true, true}, {kNoFit, kNoFit, false, true}, {990, 1100, false, true}},
                   -1},
        ChoiceCase{"nothing_usable", {{kNoFit, kNoFit, false, true}}, -1}),
    [](const auto& info) { return std::string(info.param.name); });

// Candidates left out by the area test come back with decisive evidence against every usable
// candidate with fewer terms, each extra term needing the same margin again; a fixed number of terms reports its one fit even when
// degenerate, and passes a warning of the chosen fit on.
TEST(Selection, EvidenceAndReportedNotes) {
    using sorvane::fit::FitCandidate;
    using sorvane::fit::Note;
    auto cand = [](int k, double bic, bool usable, Note reason) {
        FitCandidate c;
        c.n_components = k;
        c.chisqr = c.rss = bic;
        c.bic = c.aic = c.aicc = bic;
        c.usable = usable;
        c.reason = reason;
        c.note = sorvane::fit::note_text(reason);
        return c;
    };
    std::vector<FitCandidate> cands = {cand(1, 500, true, Note::none),
                                       cand(2, 480, false, Note::insignificant_term),
                                       cand(3, 475, false, Note::insignificant_term),
                                       cand(4, 460, false, Note::cancelling_terms)};
    // In order of terms, as the pipeline meets them.
    for (std::size_t i = 0; i < cands.size(); ++i) {
        if (cands[i].reason == Note::insignificant_term &&
            sorvane::fit::decisive(cands, i, sorvane::fit::Criterion::bic)) {
            cands[i].usable = true;
            cands[i].reason = Note::kept_by_evidence;
        }
    }
    EXPECT_TRUE(cands[1].usable);
    EXPECT_EQ(cands[1].reason, Note::kept_by_evidence);
    EXPECT_FALSE(cands[2].usable); // 5 below the kept one: not enough
    // Nothing smaller to be decisive against.
    EXPECT_FALSE(sorvane::fit::decisive({cand(1, 100, false, Note::insignificant_term)}, 0,
                                        sorvane::fit::Criterion::bic));
    std::string note;
    EXPECT_EQ(sorvane::fit::choose_reported(cands, sorvane::fit::Criterion::bic, false, note), 1);
    EXPECT_EQ(note, sorvane::fit::note_text(Note::kept_by_evidence));

    std::vector<FitCandidate> one = {cand(2, 300, false, Note::not_independent)};
    note.clear();
    EXPECT_EQ(sorvane::fit::choose_reported(one, sorvane::fit::Criterion::bic, true, note), 0);
    EXPECT_EQ(note, "the 2-term fit is degenerate (terms not independent)");
    note.clear();
    EXPECT_EQ(sorvane::fit::choose_reported(one, sorvane::fit::Criterion::bic, false, note), -1);
}

struct RangeCase {
    const char* name;
    int n_components, max_components, n_decay_times, free_given;
    bool offset;
    long samples;
    int extra;
    int lo, hi; // expected; lo < 0: throws `error`
    const char* error;
};

void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

class RangeTest : public ::testing::TestWithParam<RangeCase> {};

TEST_P(RangeTest, TermsOrTheReason) {
    const RangeCase& c = GetParam();
    auto call = [&] {
        return sorvane::fit::term_range(c.n_components, c.max_components, c.n_decay_times,
                                        c.free_given, c.offset, c.samples, c.extra);
    };
    if (c.lo < 0) {
        try {
            call();
            FAIL() << "no error";
        } catch (const std::invalid_argument& e) {
            EXPECT_NE(std::string(e.what()).find(c.error), std::string::npos) << e.what();
        }
        return;
    }
    const auto r = call();
    EXPECT_EQ(r.lo, c.lo);
    EXPECT_EQ(r.hi, c.hi);
}

INSTANTIATE_TEST_SUITE_P(
    Engine, RangeTest,
    ::testing::Values(
        RangeCase{"auto", -1, 4, 0, 0, false, 100, 0, 1, 4, ""},
        RangeCase{"auto_offset_tries_the_constant", -1, 4, 0, 0, true, 100, 0, 0, 4, ""},
        RangeCase{"auto_limited_by_samples", -1, 4, 0, 0, false, 6, 0, 1, 2, ""},
        RangeCase{"shift_takes_a_sample", -1, 4, 0, 0, false, 6, 1, 1, 2, ""},
        RangeCase{"decay_times_given", -1, 4, 3, 1, false, 100, 0, 1, 1, ""},
        RangeCase{"fixed_too_few", 3, 4, 0, 0, false, 6, 0, -1, 0, "too few samples: 6 for 6"},
        RangeCase{"auto_too_few", -1, 4, 0, 0, false, 2, 0, -1, 0, "cannot hold one"},
        RangeCase{"zero_without_offset", 0, 4, 0, 0, false, 100, 0, -1, 0, "needs the offset"},
        RangeCase{"count_disagrees", 2, 4, 3, 1, false, 100, 0, -1, 0, "differs"},
        RangeCase{"max_below_one", -1, 0, 0, 0, false, 100, 0, -1, 0, "max_components"}),
    [](const auto& info) { return std::string(info.param.name); });

// --- starts --------------------------------------------------------------------------------

using sorvane::fit::starts_from_spectrum;

TEST(Starts, SpectrumPeaksAtTheGridRatesOfTheData) {
    Vector tau(200);
    for (Index i = 0; i < tau.size(); ++i) {
        tau(i) = 0.05 * static_cast<double>(i);
    }
    const sorvane::fit::StartGrid dict =
        sorvane::fit::exponential_grid(tau, Vector::Ones(200), false, 0.1, 20.0);
    const auto& lr = dict.log_rates();
    const Index fast = 10, slow = 2;
    Vector y = 2.0 * (-std::exp(lr[fast]) * tau.array()).exp().matrix() +
               0.5 * (-std::exp(lr[slow]) * tau.array()).exp().matrix();
    const std::vector<double> spec = dict.spectrum(y);
    ASSERT_EQ(spec.size(), lr.size());
    for (std::size_t j = 0; j < spec.size(); ++j) {
        const double expected = j == fast ? 2.0 : j == slow ? 0.5 : 0.0;
        EXPECT_NEAR(spec[j], expected, 1e-6) << "grid point " << j;
    }
    const std::vector<double> start = starts_from_spectrum(lr, spec, 2);
    EXPECT_NEAR(start[0], lr[slow], 1e-9);
    EXPECT_NEAR(start[1], lr[fast], 1e-9);
}

struct ClusterCase {
    const char* name;
    std::vector<double> spectrum;
    int k;
    std::vector<double> expected; // NaN: no rate for that slot
};

void PrintTo(const ClusterCase& c, std::ostream* os) { *os << c.name; }

class ClusterTest : public ::testing::TestWithParam<ClusterCase> {};

TEST_P(ClusterTest, CentresMergesAndPads) {
    const ClusterCase& c = GetParam();
    std::vector<double> lr(c.spectrum.size());
    for (std::size_t j = 0; j < lr.size(); ++j) {
        lr[j] = static_cast<double>(j);
    }
    const std::vector<double> got = starts_from_spectrum(lr, c.spectrum, c.k);
    ASSERT_EQ(got.size(), c.expected.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        if (std::isnan(c.expected[i])) {
            EXPECT_TRUE(std::isnan(got[i])) << i;
        } else {
            EXPECT_NEAR(got[i], c.expected[i], 1e-12) << i;
        }
    }
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

INSTANTIATE_TEST_SUITE_P(
    Spectra, ClusterTest,
    ::testing::Values(
        // Two clusters, the first weighted towards its right neighbour.
        ClusterCase{"two_clusters", {0, 1, 3, 0, 0, 2, 0}, 2, {1.75, 5.0}},
        // Three clusters for two: the weakest (at 6) joins its nearer neighbour (at 3).
        ClusterCase{"weakest_joins_nearer", {0, 0, 0, 4, 0, 0, 1, 0, 0, 0, 4}, 2, {3.6, 10.0}},
        // Fewer clusters than asked: the rest are empty.
        ClusterCase{"fewer_than_asked", {0, 2, 0, 0}, 3, {1.0, kNaN, kNaN}},
        // Entries below a thousandth of the largest are not clusters.
        ClusterCase{"tiny_entries_ignored", {1e-5, 0, 1, 0}, 2, {2.0, kNaN}},
        ClusterCase{"empty_spectrum", {0, 0, 0}, 1, {kNaN}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace

// --- fixed coefficients ----------------------------------------------------------------------

namespace fixed_cases {

// Σ w²(y − A1·e^(−r1·t) − ...)² with the free amplitudes and offset solved for, at rates r.
double projected_cost(const std::vector<double>& t, const std::vector<double>& y, double sigma,
                      const std::vector<double>& rates, double a1, double offset) {
    const auto n = static_cast<Index>(t.size());
    Eigen::MatrixXd a(n, static_cast<Index>(rates.size()) - 1);
    Vector rhs(n);
    for (Index i = 0; i < n; ++i) {
        const double ti = t[static_cast<std::size_t>(i)];
        rhs(i) = (y[static_cast<std::size_t>(i)] - a1 * std::exp(-rates[0] * ti) - offset) / sigma;
        for (std::size_t k = 1; k < rates.size(); ++k) {
            a(i, static_cast<Index>(k) - 1) = std::exp(-rates[k] * ti) / sigma;
        }
    }
    const Vector c = a.colPivHouseholderQr().solve(rhs);
    return (rhs - a * c).squaredNorm();
}

} // namespace fixed_cases

// A held amplitude (of the fastest term, at t = 0 although the samples start later) and a held
// offset: the free amplitude is the least-squares one at the fitted rates, and no nearby rates
// do better.
TEST(FixedCoefficients, HeldAmplitudeAndOffsetReachTheConstrainedOptimum) {
    std::mt19937 gen(11);
    std::normal_distribution<double> noise(0.0, 0.01);
    std::vector<double> t, y;
    for (int i = 0; i < 150; ++i) {
        const double ti = 2.0 + 0.1 * i;
        t.push_back(ti);
        y.push_back(3.0 * std::exp(-ti / 1.0) + 2.0 * std::exp(-ti / 5.0) + 0.5 + noise(gen));
    }
    sorvane::fit::ExpFitOptions o;
    o.n_components = 2;
    o.offset = true;
    o.sigma = {0.01};
    o.fixed_amplitudes = {3.1, std::numeric_limits<double>::quiet_NaN()};
    o.fixed_offset = 0.49;
    const auto r = sorvane::fit::fit_exponentials(t, y, o);
    ASSERT_TRUE(r.success) << r.message;
    EXPECT_EQ(r.amplitudes[0], 3.1);
    EXPECT_EQ(r.amplitudes_stderr[0], 0.0);
    EXPECT_EQ(r.offset, 0.49);
    EXPECT_EQ(r.offset_stderr, 0.0);
    EXPECT_GT(r.amplitudes_stderr[1], 0.0);
    EXPECT_EQ(r.dof, 150 - 3);
    const double best = fixed_cases::projected_cost(t, y, 0.01, r.rates, 3.1, 0.49);
    EXPECT_NEAR(r.chisqr, best, 1e-6 * best);
    for (std::size_t k = 0; k < 2; ++k) {
        for (double f : {0.999, 1.001}) {
            std::vector<double> rates = r.rates;
            rates[k] *= f;
            EXPECT_GE(fixed_cases::projected_cost(t, y, 0.01, rates, 3.1, 0.49), best * (1 - 1e-9));
        }
    }
}

// Under Poisson noise the held values stay put through the likelihood refinement.
TEST(FixedCoefficients, PoissonRefinementKeepsHeldValues) {
    std::mt19937 gen(5);
    std::vector<double> t, y;
    for (int i = 0; i < 120; ++i) {
        const double ti = 0.1 * i;
        std::poisson_distribution<int> p(500.0 * std::exp(-ti / 1.5) + 20.0);
        t.push_back(ti);
        y.push_back(p(gen));
    }
    sorvane::fit::ExpFitOptions o;
    o.n_components = 1;
    o.offset = true;
    o.noise = sorvane::fit::Noise::poisson;
    o.fixed_offset = 20.0;
    const auto r = sorvane::fit::fit_exponentials(t, y, o);
    ASSERT_TRUE(r.success) << r.message;
    EXPECT_EQ(r.offset, 20.0);
    EXPECT_NEAR(r.decay_times[0], 1.5, 0.1);
    EXPECT_EQ(r.dof, 120 - 2);
    o.fixed_amplitudes = {500.0};
    const auto r2 = sorvane::fit::fit_exponentials(t, y, o);
    ASSERT_TRUE(r2.success) << r2.message;
    EXPECT_EQ(r2.amplitudes[0], 500.0);
    EXPECT_EQ(r2.dof, 120 - 1);
}

TEST(FixedCoefficients, InconsistentSettingsThrow) {
    std::vector<double> t, y;
    for (int i = 0; i < 30; ++i) {
        t.push_back(i);
        y.push_back(std::exp(-i / 5.0));
    }
    sorvane::fit::ExpFitOptions o;
    o.fixed_amplitudes = {1.0}; // with the number of terms left to the fit
    EXPECT_THROW(sorvane::fit::fit_exponentials(t, y, o), std::invalid_argument);
    o = {};
    o.fixed_offset = 0.0; // without an offset in the model
    EXPECT_THROW(sorvane::fit::fit_exponentials(t, y, o), std::invalid_argument);
}

// --- variable projection ---------------------------------------------------------------------

// The projection (normal equations on small well-conditioned bases, the pivoted QR on the
// rest) against Eigen's pivoted QR of the weighted basis: nearly equal rates and data
// without noise must reach the QR; both ways must give its coefficients and cost.
namespace {

struct ProjectionCase {
    const char* name;
    std::vector<double> rates;
    bool offset;
    bool weighted;
    double noise;
};

void PrintTo(const ProjectionCase& c, std::ostream* os) { *os << c.name; }

class ProjectionTest : public ::testing::TestWithParam<ProjectionCase> {};

TEST_P(ProjectionTest, MatchesAPivotedQrSolve) {
    const ProjectionCase& c = GetParam();
    const Index n = 150;
    Vector tau(n), y(n), w(n);
    std::mt19937 gen(7);
    std::normal_distribution<double> noise(0.0, 1.0);
    for (Index i = 0; i < n; ++i) {
        tau(i) = 0.1 * static_cast<double>(i) * (1.0 + 0.001 * static_cast<double>(i % 3));
        double v = c.offset ? 0.2 : 0.0;
        for (std::size_t k = 0; k < c.rates.size(); ++k) {
            v += (1.0 + 0.5 * static_cast<double>(k)) * std::exp(-c.rates[k] * tau(i));
        }
        y(i) = v + c.noise * noise(gen);
        w(i) = c.weighted ? 1.0 / (0.5 + 0.01 * static_cast<double>(i)) : 1.0;
    }
    const auto k = static_cast<Index>(c.rates.size());
    const sorvane::fit::ExponentialModel model(tau, k, {}, c.offset);
    Vector theta(k);
    for (Index j = 0; j < k; ++j) theta(j) = std::log(c.rates[static_cast<std::size_t>(j)]);
    sorvane::fit::VarProSolver solver(model);
    const sorvane::fit::VarProResult got = solver.project(y, w, theta);

    sorvane::fit::Matrix basis(n, model.columns());
    model.evaluate(theta, basis, nullptr);
    const sorvane::fit::Matrix a = w.asDiagonal() * basis;
    const Vector yw = w.cwiseProduct(y);
    const Vector want = a.colPivHouseholderQr().solve(yw);
    const double cost = (yw - a * want).squaredNorm();
    ASSERT_EQ(got.status, sorvane::fit::VarProStatus::converged);
    EXPECT_EQ(got.rank, model.columns());
    EXPECT_LE((got.linear - want).norm(), 1e-7 * want.norm()) << got.linear.transpose();
    EXPECT_NEAR(got.cost, cost, 1e-9 * cost + 1e-24 * yw.squaredNorm());
}

INSTANTIATE_TEST_SUITE_P(
    Bases, ProjectionTest,
    ::testing::Values(ProjectionCase{"two_separated", {0.3, 2.0}, false, false, 0.01},
                      ProjectionCase{"three_weighted_offset", {0.1, 0.7, 4.0}, true, true, 0.01},
                      ProjectionCase{"four_terms", {0.05, 0.3, 1.5, 8.0}, false, false, 0.001},
                      ProjectionCase{"nearly_equal_rates", {1.0, 1.0002}, false, false, 0.01},
                      ProjectionCase{"no_noise", {0.3, 0.4}, true, false, 0.0}),
    [](const ::testing::TestParamInfo<ProjectionCase>& info) {
        return case_names::identifier(info.param.name);
    });

} // namespace
