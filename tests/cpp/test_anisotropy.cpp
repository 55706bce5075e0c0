// Anisotropy fits: the stacked VV/VH model's derivatives against central differences, and the
// recovery of known lifetimes, rotation times and r0 from decays made independently (exact
// bin integrals of exponentials convolved with a Gaussian IRF).

#include <gtest/gtest.h>

#include "case_names.hpp"

#include <cmath>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "sorvane/fit/models/anisotropy.hpp"

namespace {

namespace sf = sorvane::fit;
using sf::Index;
using sf::Matrix;
using sf::Vector;

// Standard normal distribution function, with phi(0) = 0.5. Using erfc keeps the lower tail
// accurate, where 0.5·(1 + erf) would cancel to nothing.
double phi(double x) { return 0.5 * std::erfc(-x / std::sqrt(2.0)); }

// ∫ from −∞ to x of the Gaussian (mean mu, sd s) convolved with e^(−λt), t ≥ 0.
double emg_integral(double x, double mu, double s, double lambda) {
    // Integration by parts gives the Gaussian's own distribution function minus the exponential
    // tail not yet decayed, divided by λ. Far above mu this tends to 1/λ, the whole area under the
    // decay; λ must not be 0.
    const double z = (x - mu) / s;
    return (phi(z) - std::exp(-lambda * (x - mu) + 0.5 * lambda * lambda * s * s) *
                         phi(z - lambda * s)) /
           lambda;
}

// a[i] belongs to tau[i] and r0[k] to theta[k], so each pair needs equal lengths. Every lifetime
// is combined with every rotation.
struct Truth {
    std::vector<double> a, tau, r0, theta;
    double g = 1.0;
    double offset = 0.0;
};

// Bin centres 0..n−1 (width 1), a Gaussian IRF of mean mu and sd s: the IRF histogram and
// the VV, VH bin means.
struct Histograms {
    std::vector<double> t, irf, vv, vh;
};

Histograms simulate(const Truth& x, int n, double mu, double s) {
    Histograms h;
    // The integral over [j - 0.5, j + 0.5] is also the bin mean, because the width is 1.
    auto bin = [&](int j, double lambda) {
        return emg_integral(j + 0.5, mu, s, lambda) - emg_integral(j - 0.5, mu, s, lambda);
    };
    for (int j = 0; j < n; ++j) {
        h.t.push_back(j);
        h.irf.push_back(phi((j + 0.5 - mu) / s) - phi((j - 0.5 - mu) / s));
        double par = 0, per = 0;
        for (std::size_t i = 0; i < x.a.size(); ++i) {
            const double rho = 1.0 / x.tau[i];
            const double e0 = bin(j, rho);
            double sum = 0;
            for (std::size_t k = 0; k < x.r0.size(); ++k) {
                // The product of the decays e^(-t/τ) and e^(-t/θ) is one exponential, so the rates
                // simply add.
                sum += x.r0[k] * bin(j, rho + 1.0 / x.theta[k]);
            }
            // Parallel is (1 + 2r) / 3 and perpendicular (1 - r) / (3g) of the decay, so VV +
            // 2g·VH is free of rotation. With sum = 0.4·e0 and g = 1 they are 0.6·e0 and 0.2·e0.
            par += x.a[i] * (e0 + 2.0 * sum) / 3.0;
            per += x.a[i] * (e0 - sum) / (3.0 * x.g);
        }
        h.vv.push_back(par + x.offset);
        h.vh.push_back(per + x.offset);
    }
    return h;
}

struct DerivCase {
    bool irf;
    Index lifetimes, rotations;
    bool offset;
    double period;
};

std::string describe(const DerivCase& c) {
    // The 1 is a filler value that keeps labels and values alternating. The first case becomes
    // "irf_1_L_1_R_1_offset_0_period_0".
    return case_names::label(c.irf ? "irf" : "points", 1, "L", c.lifetimes, "R", c.rotations,
                             "offset", c.offset, "period", c.period);
}

class AnisotropyDerivatives : public ::testing::TestWithParam<DerivCase> {};

TEST_P(AnisotropyDerivatives, MatchCentralDifferences) {
    const DerivCase& dc = GetParam();
    const int n = 96;
    const Histograms h = simulate({{1.0}, {10.0}, {0.3}, {3.0}, 1.0, 0.0}, n, 12.0, 1.8);
    sf::ResponseSetup setup;
    setup.period = dc.period;
    // With a response the model works on bins of width 1; otherwise it is evaluated at the points
    // h.t.
    if (dc.irf) {
        setup.response = sf::make_response(h.irf, 1.0, dc.period);
        setup.bin_width = 1.0;
    } else {
        setup.t = h.t;
    }
    const sf::AnisotropyModel model(setup, dc.lifetimes, dc.rotations, 1.37, dc.offset, dc.irf, 0.4);
    Vector theta(model.parameters());
    for (Index i = 0; i < dc.lifetimes; ++i) {
        // Parameters are ordered as log lifetime rates, log rotation rates, then the r0 values.
        // Two of each give lifetimes 4 and 13, rotation times 2 and 7, and r0 0.25 and 0.15.
        theta(i) = std::log(1.0 / (4.0 + 9.0 * static_cast<double>(i)));
    }
    for (Index k = 0; k < dc.rotations; ++k) {
        theta(dc.lifetimes + k) = std::log(1.0 / (2.0 + 5.0 * static_cast<double>(k)));
        theta(dc.lifetimes + dc.rotations + k) = 0.25 - 0.1 * static_cast<double>(k);
    }
    if (dc.irf) {
        theta(model.parameters() - 1) = 0.37;
    }
    const Index rows = model.samples();
    Matrix basis(rows, model.columns());
    // There is one derivative column per (column, parameter) pair in derivative_structure(), in
    // that order, instead of a full table of all pairs.
    Matrix deriv(rows, static_cast<Index>(model.derivative_structure().size()));
    model.evaluate(theta, basis, &deriv);
    const double scale = basis.cwiseAbs().maxCoeff();
    const auto& st = model.derivative_structure();
    for (std::size_t d = 0; d < st.size(); ++d) {
        const double step = 1e-5;
        Vector up = theta, down = theta;
        up(st[d].parameter) += step;
        down(st[d].parameter) -= step;
        Matrix bu(rows, model.columns()), bd(rows, model.columns());
        model.evaluate(up, bu, nullptr);
        model.evaluate(down, bd, nullptr);
        // For a smooth column the truncation error goes with step², 1e-10, and rounding with
        // roughly 1e-16 / 1e-5 = 1e-11 of the scale. Both leave ample room under the limit 2e-6.
        const Vector numeric = (bu.col(st[d].column) - bd.col(st[d].column)) / (2.0 * step);
        const double err = (numeric - deriv.col(static_cast<Index>(d))).cwiseAbs().maxCoeff();
        EXPECT_LT(err, 2e-6 * scale) << "column " << st[d].column << ", parameter "
                                     << st[d].parameter;
    }
    // Parameters a column does not list leave it unchanged.
    for (Index pi = 0; pi < model.parameters(); ++pi) {
        // This step is a hundred times larger than the one above, so that a dependence missing
        // from the structure shows clearly.
        Vector up = theta;
        up(pi) += 1e-3;
        Matrix bu(rows, model.columns());
        model.evaluate(up, bu, nullptr);
        for (Index c = 0; c < model.columns(); ++c) {
            bool listed = false;
            for (const auto& e : st) {
                listed = listed || (e.column == c && e.parameter == pi);
            }
            if (!listed) {
                // The difference must be exactly 0: a column that does not depend on the parameter
                // has to be computed from the same numbers both times.
                EXPECT_EQ((bu.col(c) - basis.col(c)).cwiseAbs().maxCoeff(), 0.0);
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Layouts, AnisotropyDerivatives,
                         ::testing::Values(DerivCase{true, 1, 1, false, 0.0},
                                           DerivCase{true, 2, 2, true, 0.0},
                                           DerivCase{true, 2, 1, false, 150.0},
                                           DerivCase{false, 1, 2, true, 0.0}),
                         case_names::Described{});

struct RecoveryCase {
    std::string name;
    Truth truth;
};

// The name ends up in the test's name, so it must differ between cases.
std::string describe(const RecoveryCase& c) { return c.name; }

class AnisotropyRecovery : public ::testing::TestWithParam<RecoveryCase> {};

// Noiseless decays, the numbers of terms given: every parameter within a small fraction.
TEST_P(AnisotropyRecovery, NoiselessParameters) {
    const Truth& x = GetParam().truth;
    const Histograms h = simulate(x, 256, 20.0, 2.0);
    sf::AnisotropyOptions o;
    o.noise = sf::Noise::gaussian;
    o.irf = h.irf;
    o.g_factor = x.g;
    o.offset = x.offset != 0.0;
    // Giving both numbers of terms switches off the choice between models, which AnisotropyChoice
    // tests separately.
    o.n_lifetimes = static_cast<int>(x.a.size());
    o.n_rotations = static_cast<int>(x.r0.size());
    const sf::AnisotropyResult r = sf::fit_anisotropy(h.t, h.vv, h.vh, o);
    ASSERT_TRUE(r.success) << r.message;
    // The size checks must stop the test, as the loops below index the results by the truth's
    // lengths.
    ASSERT_EQ(r.lifetimes.size(), x.tau.size());
    ASSERT_EQ(r.r0.size(), x.r0.size());
    for (std::size_t i = 0; i < x.tau.size(); ++i) {
        // Terms are matched by index, so a case must list them in the order the fit returns them;
        // those here run from short to long times.
        EXPECT_NEAR(r.lifetimes[i], x.tau[i], 2e-3 * x.tau[i]) << i;
        EXPECT_NEAR(r.amplitudes[i], x.a[i], 3e-3 * x.a[i]) << i;
    }
    for (std::size_t k = 0; k < x.r0.size(); ++k) {
        EXPECT_NEAR(r.rotation_times[k], x.theta[k], 5e-3 * x.theta[k]) << k;
        EXPECT_NEAR(r.r0[k], x.r0[k], 2e-3) << k;
    }
    // The decays were made with the very IRF handed to the fit, so the true shift is 0.
    EXPECT_NEAR(r.irf_shift, 0.0, 0.02);
    // The model curve stacks VV and VH, which makes 512 values for 256 bins.
    EXPECT_EQ(r.model.size(), 2 * h.t.size());
}

INSTANTIATE_TEST_SUITE_P(
    Models, AnisotropyRecovery,
    ::testing::Values(RecoveryCase{"one_lifetime_one_rotation", {{1000.0}, {30.0}, {0.35}, {8.0}, 1.0, 0.0}},
                      RecoveryCase{"two_lifetimes_g", {{600.0, 400.0}, {8.0, 40.0}, {0.3}, {15.0}, 0.8, 0.0}},
                      RecoveryCase{"two_rotations_offset", {{1000.0}, {50.0}, {0.2, 0.15}, {3.0, 40.0}, 1.3, 5.0}}),
    case_names::Described{});

// Poisson counts with the numbers chosen: one lifetime and one rotation are enough.
TEST(AnisotropyChoice, ChoosesTheSimplestSufficientModel) {
    // Counts over a background: without one, bins before the IRF hold no model to carry
    // a count that strays there.
    const Truth x{{2000.0}, {25.0}, {0.3}, {6.0}, 1.2, 2.0};
    const Histograms h = simulate(x, 200, 20.0, 2.0);
    // The engine's output is fixed by the C++ standard but poisson_distribution's algorithm is
    // not, so the counts may differ between standard libraries. The checks below therefore allow
    // four standard errors.
    std::mt19937_64 rng(7);
    std::vector<double> vv(h.vv.size()), vh(h.vh.size());
    for (std::size_t i = 0; i < vv.size(); ++i) {
        // Each bin has its own mean and so its own distribution. VV and VH draw in turn from one
        // engine, so reordering these lines changes the data.
        vv[i] = static_cast<double>(std::poisson_distribution<long>(h.vv[i])(rng));
        vh[i] = static_cast<double>(std::poisson_distribution<long>(h.vh[i])(rng));
    }
    // The numbers of terms stay at their defaults, which leaves the choice to the fit.
    sf::AnisotropyOptions o;
    o.irf = h.irf;
    o.g_factor = x.g;
    o.offset = true;
    const sf::AnisotropyResult r = sf::fit_anisotropy(h.t, vv, vh, o);
    ASSERT_TRUE(r.success) << r.message;
    EXPECT_EQ(r.n_lifetimes, 1);
    EXPECT_EQ(r.n_rotations, 1);
    // At least two candidates must have been tried, otherwise the choice of one and one would
    // prove nothing.
    EXPECT_GE(r.candidates.size(), 2u);
    EXPECT_EQ(r.candidate_lifetimes.size(), r.candidates.size());
    EXPECT_NEAR(r.lifetimes[0], 25.0, 4.0 * r.lifetimes_stderr[0]);
    EXPECT_NEAR(r.rotation_times[0], 6.0, 4.0 * r.rotation_times_stderr[0]);
    EXPECT_NEAR(r.r0[0], 0.3, 4.0 * r.r0_stderr[0]);
}

TEST(AnisotropyInput, RejectsUnusableOptions) {
    const Histograms h = simulate({{1.0}, {10.0}, {0.3}, {3.0}, 1.0, 0.0}, 64, 10.0, 2.0);
    // Every call starts from the same options and changes one thing, so the exception can be
    // traced to that change. Taking vh as a parameter lets the first check pass 63 bins against
    // 64.
    auto run = [&](auto edit, std::vector<double> vh) {
        sf::AnisotropyOptions o;
        o.irf = h.irf;
        o.noise = sf::Noise::gaussian;
        edit(o);
        return sf::fit_anisotropy(h.t, h.vv, vh, o);
    };
    auto same = [](sf::AnisotropyOptions&) {};
    EXPECT_THROW(run(same, std::vector<double>(h.vh.begin(), h.vh.end() - 1)), std::invalid_argument);
    EXPECT_THROW(run([](sf::AnisotropyOptions& o) { o.g_factor = 0.0; }, h.vh), std::invalid_argument);
    EXPECT_THROW(run([](sf::AnisotropyOptions& o) { o.n_rotations = 4; }, h.vh), std::invalid_argument);
    EXPECT_THROW(run([](sf::AnisotropyOptions& o) { o.fixed_r0 = {0.3}; }, h.vh),
                 std::invalid_argument); // needs n_rotations
    // Here the single fixed value matches n_rotations = 1, so it is the value 0.5 itself that is
    // refused.
    EXPECT_THROW(run([](sf::AnisotropyOptions& o) {
                     o.n_rotations = 1;
                     o.fixed_r0 = {0.5};
                 }, h.vh),
                 std::invalid_argument);
}

} // namespace
