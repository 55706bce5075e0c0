// Two-dimensional maps: the compressed dual solver against plain NNLS of the full Kronecker
// system it stands for (the free baseline of a recovery axis as explicit unpenalised columns
// of either sign), the α rules, and the checks.

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "case_names.hpp"
#include "sorvane/parallel/runner.hpp"
#include "sorvane/spectrum/nnls.hpp"
#include "sorvane/spectrum/two_dim.hpp"

namespace {

namespace sp = sorvane::spectrum;
using Eigen::Index;
using Eigen::MatrixXd;
using AK = sp::AxisKernel;

// Both ends are included and neighbours share one ratio: geometric(0.01, 1.0, 5) gives about 0.01,
// 0.0316, 0.1, 0.316, 1. n must be at least 2, since n - 1 is a divisor, and lo and hi must be
// positive.
std::vector<double> geometric(double lo, double hi, std::size_t n) {
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = lo * std::pow(hi / lo, static_cast<double>(i) / static_cast<double>(n - 1));
    }
    return v;
}

// Closed forms, written out apart from the library's axis_matrix.
double entry(AK k, double t, double tau) {
    switch (k) {
    case AK::exponential: return std::exp(-t / tau);
    case AK::inversion_recovery: return 1.0 - 2.0 * std::exp(-t / tau);
    case AK::saturation_recovery: return 1.0 - std::exp(-t / tau);
    // Here tau multiplies t instead of dividing it, so a larger value on a diffusion axis means
    // faster decay.
    case AK::diffusion: return std::exp(-t * tau);
    }
    return 0.0;
}

// One row per sample time and one column per grid value, so a noiseless signal is k1 * f * k2^T.
MatrixXd closed_form(AK k, const std::vector<double>& t, const std::vector<double>& tau) {
    MatrixXd m(static_cast<Index>(t.size()), static_cast<Index>(tau.size()));
    for (Index i = 0; i < m.rows(); ++i) {
        for (Index j = 0; j < m.cols(); ++j) {
            m(i, j) = entry(k, t[static_cast<std::size_t>(i)], tau[static_cast<std::size_t>(j)]);
        }
    }
    return m;
}

// One pair of kernels with its sample times (t1, t2) and its grids (tau1, tau2), axis 1 first.
struct Case {
    std::string name;
    AK k1, k2;
    std::vector<double> t1, t2, tau1, tau2;
    double baseline; // added along the recovery axis, varying along the other
};

// The grids are kept small because the test expands each case into a dense Kronecker system. With
// 9 x 15 samples and a 7 x 7 map, the inversion case already needs 135 + 49 = 184 rows and 49 + 2
// * 15 = 79 columns.
std::vector<Case> cases() {
    const auto t_rec = geometric(0.01, 5.0, 9);
    const auto t_dec = geometric(0.005, 3.0, 15);
    const auto tau = geometric(0.03, 3.0, 7);
    const auto diff = geometric(0.05, 5.0, 6);
    const auto b = geometric(0.02, 4.0, 10);
    return {
        {"exponential_exponential", AK::exponential, AK::exponential, t_dec, t_rec, tau, tau, 0.0},
        {"inversion_exponential", AK::inversion_recovery, AK::exponential, t_rec, t_dec, tau, tau,
         0.3},
        {"exponential_saturation", AK::exponential, AK::saturation_recovery, t_dec, t_rec, tau,
         tau, -0.2},
        {"diffusion_exponential", AK::diffusion, AK::exponential, b, t_dec, diff, tau, 0.0},
    };
}

class TwoDimAgainstKronecker : public ::testing::TestWithParam<Case> {};

// With every singular value kept and a fixed α, the compressed dual solve is the Tikhonov
// NNLS of the full system: the two maps agree to rounding.
TEST_P(TwoDimAgainstKronecker, FixedAlphaMatchesFullNnls) {
    const Case& c = GetParam();
    const MatrixXd k1 = closed_form(c.k1, c.t1, c.tau1);
    const MatrixXd k2 = closed_form(c.k2, c.t2, c.tau2);
    const Index n1 = k1.rows(), n2 = k2.rows(), m1 = k1.cols(), m2 = k2.cols();
    MatrixXd f = MatrixXd::Zero(m1, m2);
    // These cells must exist in each case's map. The diffusion grid has only 6 values, so row 5 is
    // its last.
    f(1, 2) = 1.0;
    f(2, 2) = 0.5;
    f(5, 4) = 0.8;
    MatrixXd y = k1 * f * k2.transpose();
    const bool rec1 = c.k1 == AK::inversion_recovery || c.k1 == AK::saturation_recovery;
    const bool rec2 = c.k2 == AK::inversion_recovery || c.k2 == AK::saturation_recovery;
    for (Index i = 0; i < n1; ++i) {
        for (Index j = 0; j < n2; ++j) {
            // A baseline constant along the recovery axis, any shape along the other, and a
            // deterministic ripple standing in for noise.
            if (rec1) y(i, j) += c.baseline * (1.0 + 0.5 * std::sin(0.7 * static_cast<double>(j)));
            if (rec2) y(i, j) += c.baseline * (1.0 + 0.5 * std::cos(0.9 * static_cast<double>(i)));
            y(i, j) += 1e-3 * std::sin(1.3 * static_cast<double>(i * n2 + j));
        }
    }
    const double alpha = 0.05;

    // Full system: [K1 ⊗ K2, ±baseline columns; αI, 0] x = [vec Y; 0], x >= 0.
    const Index nb = (rec1 ? n2 : 0) + (rec2 ? n1 : 0);
    const Index rows = n1 * n2 + m1 * m2;
    // NNLS allows no negative unknowns, so each baseline value is split into a +1 and a -1 column
    // whose difference can take either sign.
    const Index cols = m1 * m2 + 2 * nb;
    MatrixXd big = MatrixXd::Zero(rows, cols);
    for (Index i1 = 0; i1 < n1; ++i1) {
        for (Index i2 = 0; i2 < n2; ++i2) {
            for (Index a = 0; a < m1; ++a) {
                // Samples and map cells are both numbered with axis 2 running fastest: for n2 =
                // 15, sample (2, 3) is row 33. The right-hand side and the comparison with
                // got.amplitudes rely on the same numbering.
                for (Index b = 0; b < m2; ++b) big(i1 * n2 + i2, a * m2 + b) = k1(i1, a) * k2(i2, b);
            }
            // The +1 columns start right after the map and their -1 partners sit nb further on.
            // Moving col past the first block matters only when both axes recover, which none of
            // the cases above has.
            Index col = m1 * m2;
            if (rec1) {
                big(i1 * n2 + i2, col + i2) = 1.0;
                big(i1 * n2 + i2, col + nb + i2) = -1.0;
                col += n2;
            }
            if (rec2) {
                big(i1 * n2 + i2, col + i1) = 1.0;
                big(i1 * n2 + i2, col + nb + i1) = -1.0;
            }
        }
    }
    // Only map columns get a penalty row. The baseline columns stay zero here, which leaves them
    // unpenalised.
    for (Index j = 0; j < m1 * m2; ++j) big(n1 * n2 + j, j) = alpha;
    std::vector<double> d(static_cast<std::size_t>(rows), 0.0);
    for (Index i1 = 0; i1 < n1; ++i1) {
        for (Index i2 = 0; i2 < n2; ++i2) d[static_cast<std::size_t>(i1 * n2 + i2)] = y(i1, i2);
    }
    // Eigen stores a MatrixXd by columns, so this copy passes entry (r, c) at position c * rows +
    // r.
    const std::vector<double> bv(big.data(), big.data() + big.size());
    const sp::NnlsResult full = sp::nnls(bv, static_cast<std::size_t>(rows),
                                         static_cast<std::size_t>(cols), d);
    ASSERT_TRUE(full.converged);

    sp::Spectrum2DOptions o;
    o.kernel1 = c.k1;
    o.kernel2 = c.k2;
    o.rule = sp::Alpha2DRule::fixed;
    o.alpha = alpha;
    o.rank_tolerance = 1e-13;
    // Y is flattened by rows, t2 fastest. Copying y.data() instead would give the column order and
    // swap the two axes.
    const std::vector<double> yv = [&] {
        std::vector<double> v;
        for (Index i = 0; i < n1; ++i) {
            for (Index j = 0; j < n2; ++j) v.push_back(y(i, j));
        }
        return v;
    }();
    const sp::Spectrum2D got = sp::decay_spectrum_2d(c.t1, c.t2, yv, c.tau1, c.tau2, o);
    ASSERT_TRUE(got.converged);
    ASSERT_EQ(got.amplitudes.size(), static_cast<std::size_t>(m1 * m2));
    // The tolerance is relative to the largest map amplitude, as many cells may be zero. Baseline
    // unknowns, stored after the first m1 * m2, are left out.
    double scale = 0.0;
    for (Index j = 0; j < m1 * m2; ++j) scale = std::max(scale, full.x[static_cast<std::size_t>(j)]);
    for (Index j = 0; j < m1 * m2; ++j) {
        EXPECT_NEAR(got.amplitudes[static_cast<std::size_t>(j)], full.x[static_cast<std::size_t>(j)],
                    1e-6 * scale)
            << "cell " << j;
    }
    // The same objective: residual of the fit (baseline included) plus the penalty.
    double penalty = 0.0;
    // The stacked system's squared residual already contains alpha² times the sum of squared
    // amplitudes through its penalty rows, while rss does not, so the term is added before
    // comparing.
    for (double a : got.amplitudes) penalty += alpha * alpha * a * a;
    EXPECT_NEAR(got.rss + penalty, full.residual_norm * full.residual_norm,
                1e-6 * full.residual_norm * full.residual_norm);
}

// GoogleTest accepts only letters, digits and underscores in these names and requires them to be
// unique, which Case::name must respect.
INSTANTIATE_TEST_SUITE_P(Kernels, TwoDimAgainstKronecker, ::testing::ValuesIn(cases()),
                         [](const auto& info) { return info.param.name; });

// A searched α (GCV, BRD) on a noisy single peak lands in the grid's interior and keeps the
// peak where it was put.
class TwoDimRules : public ::testing::TestWithParam<sp::Alpha2DRule> {};

TEST_P(TwoDimRules, SearchedAlphaKeepsThePeak) {
    const auto t1 = geometric(0.01, 10.0, 20);
    const auto t2 = geometric(0.002, 5.0, 200);
    const auto tau = geometric(0.01, 20.0, 30);
    const MatrixXd k1 = closed_form(AK::inversion_recovery, t1, tau);
    const MatrixXd k2 = closed_form(AK::exponential, t2, tau);
    MatrixXd f = MatrixXd::Zero(30, 30);
    // The peak sits at tau1 of about 0.23 and tau2 of about 1.12, well inside the grid.
    f(12, 18) = 1.0;
    const MatrixXd y = k1 * f * k2.transpose();
    std::vector<double> yv;
    unsigned state = 12345u; // a small LCG: the core has no random source of its own
    for (Index i = 0; i < y.rows(); ++i) {
        for (Index j = 0; j < y.cols(); ++j) {
            double u = 0.0;
            // Twelve uniform draws on [0, 1) sum to mean 6 and variance 1, so 0.01 * (u - 6) is
            // nearly Gaussian noise of deviation 0.01, the value sigma is checked against below.
            // Unsigned wrap-around supplies the generator's modulus of 2^32.
            for (int k = 0; k < 12; ++k) {
                state = state * 1664525u + 1013904223u;
                u += static_cast<double>(state) / 4294967296.0;
            }
            yv.push_back(y(i, j) + 0.01 * (u - 6.0));
        }
    }
    // The kernels stay at their defaults, so the test depends on these matching the pair used to
    // build the data.
    sp::Spectrum2DOptions o;
    o.rule = GetParam();
    const sp::Spectrum2D got = sp::decay_spectrum_2d(t1, t2, yv, tau, tau, o);
    EXPECT_TRUE(got.converged);
    EXPECT_FALSE(got.at_edge);
    EXPECT_NEAR(got.sigma, 0.01, 0.002);
    double total = 0.0, l1 = 0.0, l2 = 0.0;
    for (Index a = 0; a < 30; ++a) {
        for (Index b = 0; b < 30; ++b) {
            const double v = got.amplitudes[static_cast<std::size_t>(a * 30 + b)];
            total += v;
            l1 += v * std::log(tau[static_cast<std::size_t>(a)]);
            l2 += v * std::log(tau[static_cast<std::size_t>(b)]);
        }
    }
    EXPECT_NEAR(total, 1.0, 0.1);
    // The amplitude-weighted mean of log tau must lie within 0.1 of the true cell. One grid step
    // is ln(2000) / 29, about 0.26, so a shift by a whole cell fails.
    EXPECT_NEAR(l1 / total, std::log(tau[12]), 0.1);
    EXPECT_NEAR(l2 / total, std::log(tau[18]), 0.1);
}

INSTANTIATE_TEST_SUITE_P(Rules, TwoDimRules,
                         ::testing::Values(sp::Alpha2DRule::gcv, sp::Alpha2DRule::brd),
                         [](const auto& info) {
                             // Any rule other than gcv is named brd, so a third rule needs its own
                             // branch or the names collide.
                             return info.param == sp::Alpha2DRule::gcv ? std::string("gcv")
                                                                       : std::string("brd");
                         });

TEST(TwoDim, RefusesBadInput) {
    const auto t = geometric(0.01, 1.0, 5);
    const auto tau = geometric(0.1, 1.0, 4);
    const std::vector<double> y(25, 1.0);
    sp::Spectrum2DOptions o;
    // Five times on each axis call for 25 values; 24 must be refused.
    EXPECT_THROW(sp::decay_spectrum_2d(t, t, std::vector<double>(24, 1.0), tau, tau, o),
                 std::invalid_argument);
    // The first grid steps back from 0.1 to 0.05, so it is not increasing.
    EXPECT_THROW(sp::decay_spectrum_2d(t, t, y, {0.1, 0.05, 1.0}, tau, o), std::invalid_argument);
    // The zero alpha is set last so that it cannot be the reason the earlier calls throw.
    o.rule = sp::Alpha2DRule::fixed;
    o.alpha = 0.0;
    EXPECT_THROW(sp::decay_spectrum_2d(t, t, y, tau, tau, o), std::invalid_argument);
}

TEST(TwoDim, StopFlagInterrupts) {
    const auto t = geometric(0.01, 1.0, 5);
    const auto tau = geometric(0.1, 1.0, 4);
    sorvane::RunControl ctl;
    // Raising the flag before the call makes the outcome independent of timing. The sizes and
    // grids are valid, so the exception comes from the flag and not from the input checks.
    ctl.stop = true;
    EXPECT_THROW(sp::decay_spectrum_2d(t, t, std::vector<double>(25, 1.0), tau, tau,
                                       sp::Spectrum2DOptions{}, &ctl),
                 sorvane::Interrupted);
}

} // namespace
