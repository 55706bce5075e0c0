// Non-negative least squares against enumeration of free sets, the compressed spectrum
// solve against the plain augmented system, the α search, the threaded batch, and peaks.

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <random>
#include <stdexcept>
#include <vector>

#include <Eigen/Dense>

#include "sorvane/parallel/runner.hpp"
#include "sorvane/spectrum/kernel.hpp"
#include "sorvane/spectrum/nnls.hpp"
#include "sorvane/spectrum/peaks.hpp"
#include "sorvane/spectrum/regularised.hpp"

namespace {

namespace sp = sorvane::spectrum;
using Eigen::MatrixXd;
using Eigen::VectorXd;
using sorvane::spectrum::AlphaRule;
using sorvane::spectrum::SpectrumOptions;
using sorvane::spectrum::SpectrumPenalty;

// MatrixXd stores its values column by column, so element (i, j) lands at i + j·rows. The buffers
// passed to sp::nnls in these tests therefore have that column-major layout, and a row-major
// matrix here would feed the solver a scrambled problem.
std::vector<double> to_std(const MatrixXd& m) { return {m.data(), m.data() + m.size()}; }
std::vector<double> to_std(const VectorXd& v) { return {v.data(), v.data() + v.size()}; }

// The best of the least-squares solutions over every free set that comes out >= 0.
double enumerated_nnls_residual(const MatrixXd& b, const VectorXd& d, VectorXd* best_x) {
    const Eigen::Index n = b.cols();
    // The empty free set is the starting candidate: x = 0 leaves d itself as the residual, so the
    // norm of d is the bound the other sets must beat.
    double best = d.norm();
    *best_x = VectorXd::Zero(n);
    // Bit j of mask says whether column j is free, so mask 5 (binary 101) frees columns 0 and 2.
    // The loop does 2ⁿ − 1 solves, 127 for seven columns, and the shift needs n below the bit
    // width of unsigned. Keep the enumerated cases narrow.
    for (unsigned mask = 1; mask < (1u << n); ++mask) {
        std::vector<Eigen::Index> cols;
        for (Eigen::Index j = 0; j < n; ++j) {
            if (mask & (1u << j)) cols.push_back(j);
        }
        MatrixXd bs(b.rows(), static_cast<Eigen::Index>(cols.size()));
        for (std::size_t l = 0; l < cols.size(); ++l) bs.col(static_cast<Eigen::Index>(l)) = b.col(cols[l]);
        // Column pivoting reveals the rank, so sets with dependent columns (the duplicate case, or
        // more free columns than rows) still give a usable least-squares solution.
        const VectorXd z = bs.colPivHouseholderQr().solve(d);
        // The true optimum is the unconstrained least-squares solution on its own support, so it
        // turns up under some mask with no negative entry. Sets that do go negative are infeasible
        // and can be dropped without losing it.
        if ((z.array() < 0.0).any()) continue;
        const double r = (bs * z - d).norm();
        // The margin makes an improvement count only when it exceeds rounding. Two sets that fit
        // equally well then keep the earlier one instead of switching on the last bits.
        if (r < best - 1e-13) {
            best = r;
            *best_x = VectorXd::Zero(n);
            for (std::size_t l = 0; l < cols.size(); ++l) (*best_x)(cols[l]) = z(static_cast<Eigen::Index>(l));
        }
    }
    return best;
}

// One random problem, fully determined by its shape and seed. Matrix, right-hand side and warm
// start are drawn in that order from one generator, so reordering the draws changes every case.
struct NnlsCase {
    const char* name;
    int rows;
    int cols;
    unsigned seed;
    bool duplicate; // column 1 is twice column 0: x is not unique, the residual is
};

// GoogleTest finds this overload through the argument's namespace and prints the case name in
// failure messages instead of the raw bytes of the struct.
void PrintTo(const NnlsCase& c, std::ostream* os) { *os << c.name; }

class NnlsEnumeration : public ::testing::TestWithParam<NnlsCase> {};

// The problem is convex, so the minimum residual does not depend on where the solver begins. The
// test solves each case from an empty start and from a random positive one, and holds both to the
// enumerated optimum.
TEST_P(NnlsEnumeration, MatchesTheBestFeasibleFreeSetFromAnyStart) {
    const NnlsCase c = GetParam();
    std::mt19937 gen(c.seed);
    std::normal_distribution<double> nd;
    MatrixXd b(c.rows, c.cols);
    for (Eigen::Index i = 0; i < b.size(); ++i) b.data()[i] = nd(gen);
    // This overwrites values already drawn, so the generator has advanced by the same amount
    // whether or not the case has a duplicate.
    if (c.duplicate) b.col(1) = 2.0 * b.col(0);
    VectorXd d(c.rows);
    for (Eigen::Index i = 0; i < d.size(); ++i) d(i) = nd(gen);

    VectorXd expected;
    const double best = enumerated_nnls_residual(b, d, &expected);
    std::vector<double> start(static_cast<std::size_t>(c.cols));
    // A start must have one entry per column, and fabs keeps it feasible. Being random, it will
    // usually mark columns as positive that are zero in the solution, so the solver has to take
    // them out again.
    for (double& s : start) s = std::fabs(nd(gen));
    for (const auto& seed : {std::vector<double>{}, start}) {
        const sp::NnlsResult r = sp::nnls(to_std(b), c.rows, c.cols, to_std(d), seed);
        ASSERT_TRUE(r.converged);
        const Eigen::Map<const VectorXd> x(r.x.data(), c.cols);
        EXPECT_GE(x.minCoeff(), 0.0);
        EXPECT_NEAR(r.residual_norm, best, 1e-10);
        // The residual is recomputed from x, so a solver that reports the right norm beside a
        // wrong x still fails.
        EXPECT_NEAR((b * x - d).norm(), best, 1e-10);
        // The minimiser is compared only where it is unique. The 4×7 case has more columns than
        // rows and the duplicate case can trade column 0 against column 1, so for these the
        // residual alone is checked.
        if (!c.duplicate && c.rows >= c.cols) {
            EXPECT_LE((x - expected).cwiseAbs().maxCoeff(), 1e-9);
        }
    }
}

// The lambda turns each case name into a test name. GoogleTest needs these to be unique within the
// suite and made of letters, digits and underscores, so a new case name must avoid spaces and
// hyphens.
INSTANTIATE_TEST_SUITE_P(
    Shapes, NnlsEnumeration,
    ::testing::Values(NnlsCase{"tall", 12, 5, 1, false}, NnlsCase{"square", 6, 6, 2, false},
                      NnlsCase{"wide", 4, 7, 3, false}, NnlsCase{"duplicate", 10, 5, 4, true},
                      NnlsCase{"tall_b", 20, 7, 5, false}, NnlsCase{"one_column", 5, 1, 6, false}),
    [](const auto& info) { return std::string(info.param.name); });

// With 50 columns there are 2⁵⁰ free sets, too many to enumerate. The optimality conditions
// replace the reference: for a convex problem they are sufficient, so an x that meets them is a
// minimiser.
TEST(Nnls, KarushKuhnTuckerOnALargerProblem) {
    std::mt19937 gen(11);
    std::normal_distribution<double> nd;
    const int m = 80, n = 50;
    MatrixXd b(m, n);
    for (Eigen::Index i = 0; i < b.size(); ++i) b.data()[i] = nd(gen);
    VectorXd d(m);
    for (Eigen::Index i = 0; i < m; ++i) d(i) = nd(gen);
    const auto r = sp::nnls(to_std(b), m, n, to_std(d));
    const Eigen::Map<const VectorXd> x(r.x.data(), n);
    // w is the negative gradient of ½‖Bx − d‖². A positive w(j) would mean that raising x(j) still
    // lowers the residual, so w(j) must be at most zero everywhere, and zero where x(j) is free to
    // move both ways.
    const VectorXd w = b.transpose() * (d - b * x);
    for (Eigen::Index j = 0; j < n; ++j) {
        EXPECT_GE(x(j), 0.0);
        EXPECT_LE(w(j), 1e-10) << j;
        if (x(j) > 0.0) EXPECT_NEAR(w(j), 0.0, 1e-10) << j;
    }
    // Some entries must be positive and some zero. Otherwise one half of the conditions above
    // would have been tested on nothing.
    EXPECT_GT((x.array() > 0.0).count(), 0);
    EXPECT_LT((x.array() > 0.0).count(), n);
}

TEST(Nnls, RejectsBadInputAndStops) {
    const std::vector<double> b{1.0, 2.0, 3.0, 4.0};
    // The four calls break one rule each: 4 values cannot fill a 2×3 matrix, d has 1 value for 2
    // rows, d holds a NaN, and the start has 1 value for 2 columns.
    EXPECT_THROW(sp::nnls(b, 2, 3, {1.0, 2.0}), std::invalid_argument);
    EXPECT_THROW(sp::nnls(b, 2, 2, {1.0}), std::invalid_argument);
    EXPECT_THROW(sp::nnls(b, 2, 2, {1.0, NAN}), std::invalid_argument);
    EXPECT_THROW(sp::nnls(b, 2, 2, {1.0, 2.0}, {1.0}), std::invalid_argument);
    // The flag is set before the call and the arguments are valid, so the solver has to look at it
    // even on a 2×2 problem, and has to report the stop by exception, not by a partial result.
    sorvane::RunControl ctl;
    ctl.stop = true;
    EXPECT_THROW(sp::nnls(b, 2, 2, {1.0, 2.0}, {}, &ctl), sorvane::Interrupted);
}

// ---------------------------------------------------------------------------------------------

std::vector<double> geomspace(double a, double b, std::size_t n) {
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        // Equal ratios between neighbours: geomspace(1, 100, 3) gives 1, 10, 100. The exponent
        // divides by n − 1, so n must be at least 2.
        v[i] = a * std::pow(b / a, static_cast<double>(i) / static_cast<double>(n - 1));
    }
    return v;
}

// Two decays plus a baseline and seeded noise.
std::vector<double> two_decays(const std::vector<double>& t, double baseline, double noise,
                               unsigned seed) {
    std::mt19937 gen(seed);
    std::normal_distribution<double> nd;
    std::vector<double> y(t.size());
    for (std::size_t i = 0; i < t.size(); ++i) {
        // The true spectrum is area 1.0 at decay time 0.05 and area 0.7 at 2.0. The peak test
        // further down expects these numbers, so change them together. One normal value is drawn
        // per sample even when noise is zero.
        y[i] = std::exp(-t[i] / 0.05) + 0.7 * std::exp(-t[i] / 2.0) + baseline + noise * nd(gen);
    }
    return y;
}

// A reference kernel written out from the formula, kept apart from the library's own kernel code
// so that a mistake there cannot cancel out in the comparison.
MatrixXd kernel(const std::vector<double>& t, const std::vector<double>& tau) {
    MatrixXd k(static_cast<Eigen::Index>(t.size()), static_cast<Eigen::Index>(tau.size()));
    for (Eigen::Index i = 0; i < k.rows(); ++i) {
        for (Eigen::Index j = 0; j < k.cols(); ++j) {
            k(i, j) = std::exp(-t[static_cast<std::size_t>(i)] / tau[static_cast<std::size_t>(j)]);
        }
    }
    return k;
}

// The curvature penalty takes second differences as if the spectrum were zero just beyond both
// ends. For m = 3 the rows are (−2, 1, 0), (1, −2, 1), (0, 1, −2), so a flat spectrum (1, 1, 1)
// gives (−1, 0, −1) and is penalised at its ends.
MatrixXd penalty(Eigen::Index m, SpectrumPenalty p) {
    if (p == SpectrumPenalty::identity) return MatrixXd::Identity(m, m);
    MatrixXd l = MatrixXd::Zero(m, m);
    for (Eigen::Index j = 0; j < m; ++j) {
        l(j, j) = -2.0;
        if (j > 0) l(j, j - 1) = 1.0;
        if (j + 1 < m) l(j, j + 1) = 1.0;
    }
    return l;
}

// One system shape for the comparison. More samples than taus makes the kernel tall and fewer
// makes it wide. The flags add an unpenalised baseline and per-sample weights.
struct PlainCase {
    const char* name;
    std::size_t samples;
    std::size_t taus;
    SpectrumPenalty penalty;
    bool offset;
    bool weights;
};

void PrintTo(const PlainCase& c, std::ostream* os) { *os << c.name; }

class CompressedSolve : public ::testing::TestWithParam<PlainCase> {};

// The solve equals NNLS on the plain augmented system [WK, Ww, −Ww; αL, 0, 0] (the baseline
// as the difference of two non-negative columns), and a search over that one α, which runs
// on the SVD-compressed system, sees the same residual, penalty and GCV.
TEST_P(CompressedSolve, EqualsTheUncompressedAugmentedSystem) {
    const PlainCase c = GetParam();
    const auto t = geomspace(1e-3, 20.0, c.samples);
    const auto y = two_decays(t, c.offset ? 0.3 : 0.0, 1e-3, 5);
    const auto tau = sp::default_decay_times(t, c.taus);
    std::vector<double> w;
    if (c.weights) {
        // The weights run between 0.5 and 1.5, so they stay positive yet differ enough that a
        // weight applied twice, or left out, would show.
        for (std::size_t i = 0; i < t.size(); ++i) w.push_back(1.0 + 0.5 * std::sin(3.0 * static_cast<double>(i)));
    }
    SpectrumOptions o;
    o.penalty = c.penalty;
    o.offset = c.offset;
    o.rule = AlphaRule::fixed;
    o.alpha = 0.05;
    const auto f = sp::decay_spectrum(t, y, tau, w, o);

    const auto n = static_cast<Eigen::Index>(t.size());
    const auto m = static_cast<Eigen::Index>(tau.size());
    // Empty weights mean unweighted, which the reference expresses as a vector of ones so that the
    // same formulas serve both cases.
    const VectorXd wv = w.empty() ? VectorXd::Ones(n) : VectorXd(Eigen::Map<const VectorXd>(w.data(), n));
    const Eigen::Index extra = c.offset ? 2 : 0;
    // Kernel rows sit on top and penalty rows below. With 120 samples, 30 taus and an offset this
    // is 150×32. The two baseline columns keep zeros in the penalty rows, so the baseline costs
    // nothing in the penalty.
    MatrixXd b = MatrixXd::Zero(n + m, m + extra);
    b.topLeftCorner(n, m) = wv.asDiagonal() * kernel(t, tau);
    if (c.offset) {
        b.col(m).head(n) = wv;
        b.col(m + 1).head(n) = -wv;
    }
    // α multiplies L itself, so the objective is ‖residual‖² + α²‖La‖². Scaling by √α instead
    // would solve a different problem for the same option value.
    b.bottomLeftCorner(m, m) = o.alpha * penalty(m, c.penalty);
    VectorXd d = VectorXd::Zero(n + m);
    d.head(n) = wv.cwiseProduct(Eigen::Map<const VectorXd>(y.data(), n));
    const auto plain = sp::nnls(to_std(b), static_cast<std::size_t>(n + m),
                                     static_cast<std::size_t>(m + extra), to_std(d));
    // Amplitude errors are judged relative to the largest plain amplitude, since entries that are
    // zero or tiny have no useful relative error of their own.
    double scale = 0.0;
    for (Eigen::Index j = 0; j < m; ++j) scale = std::fmax(scale, plain.x[static_cast<std::size_t>(j)]);
    for (Eigen::Index j = 0; j < m; ++j) {
        EXPECT_NEAR(f.amplitudes[static_cast<std::size_t>(j)], plain.x[static_cast<std::size_t>(j)], 1e-7 * scale) << j;
        EXPECT_GE(f.amplitudes[static_cast<std::size_t>(j)], 0.0);
    }
    if (c.offset) {
        // A baseline of either sign needs two non-negative columns, and only their difference is
        // determined. The separate values are not compared for that reason.
        EXPECT_NEAR(f.offset, plain.x[static_cast<std::size_t>(m)] - plain.x[static_cast<std::size_t>(m + 1)], 1e-7);
    } else {
        EXPECT_EQ(f.offset, 0.0);
    }
    SpectrumOptions search = o;
    search.rule = AlphaRule::gcv;
    // A grid with one α leaves the search no choice, so its chosen spectrum has to be identical to
    // the fixed solve. The amplitudes are therefore compared exactly, while the norms get a
    // tolerance because they may be summed in another order.
    search.alphas = {o.alpha};
    const auto g = sp::decay_spectrum(t, y, tau, w, search);
    EXPECT_EQ(g.amplitudes, f.amplitudes);
    EXPECT_NEAR(g.residual_norms[0], std::sqrt(f.chisqr), 1e-9 * std::sqrt(f.chisqr));
    EXPECT_NEAR(g.penalty_norms[0], f.penalty_norm, 1e-7 * f.penalty_norm);
    EXPECT_NEAR(g.criterion[0], f.gcv, 1e-7 * f.gcv);
    // fit, chisqr and density are what they say.
    const auto widths = sp::log_cell_widths(tau);
    const MatrixXd k = kernel(t, tau);
    double chi = 0.0;
    for (Eigen::Index i = 0; i < n; ++i) {
        // The model is rebuilt with the reference kernel and the unweighted data. Weights enter
        // only the residual below, so fit is on the scale of y while chisqr is weighted.
        double model = f.offset;
        for (Eigen::Index j = 0; j < m; ++j) model += k(i, j) * f.amplitudes[static_cast<std::size_t>(j)];
        EXPECT_NEAR(f.fit[static_cast<std::size_t>(i)], model, 1e-12);
        const double r = wv(i) * (model - y[static_cast<std::size_t>(i)]);
        chi += r * r;
    }
    EXPECT_NEAR(f.chisqr, chi, 1e-12 + 1e-9 * chi);
    for (std::size_t j = 0; j < tau.size(); ++j) {
        // The density is amplitude per unit of ln τ: multiplied by the cell's logarithmic width it
        // gives the amplitude back. Density can thus be compared between grids of different
        // spacing, while amplitudes cannot.
        EXPECT_DOUBLE_EQ(f.density[j] * widths[j], f.amplitudes[j]);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Systems, CompressedSolve,
    ::testing::Values(PlainCase{"tall_curvature", 120, 30, SpectrumPenalty::curvature, false, false},
                      PlainCase{"tall_identity_weights", 120, 30, SpectrumPenalty::identity, false, true},
                      PlainCase{"tall_offset_weights", 120, 30, SpectrumPenalty::curvature, true, true},
                      PlainCase{"wide_curvature_offset", 20, 40, SpectrumPenalty::curvature, true, false},
                      PlainCase{"wide_identity", 20, 40, SpectrumPenalty::identity, false, false}),
    [](const auto& info) { return std::string(info.param.name); });

// At a fixed free set the fit is linear in the data, so the parameter count is the trace of that
// linear map. The test builds the map from the positive amplitudes and checks both the count and
// the GCV derived from it.
TEST(Spectrum, EffectiveParametersAreTheTraceOfTheFreeSetInfluence) {
    const auto t = geomspace(1e-3, 20.0, 80);
    const auto y = two_decays(t, 0.0, 1e-3, 9);
    const auto tau = sp::default_decay_times(t, 25);
    SpectrumOptions o;
    o.rule = AlphaRule::fixed;
    o.alpha = 0.02;
    const auto f = sp::decay_spectrum(t, y, tau, {}, o);
    std::vector<Eigen::Index> free;
    for (std::size_t j = 0; j < tau.size(); ++j) {
        // Zero amplitudes sit on the constraint and do not respond to small changes in the data,
        // so their columns must stay out of the trace.
        if (f.amplitudes[j] > 0.0) free.push_back(static_cast<Eigen::Index>(j));
    }
    ASSERT_GT(free.size(), 1u);
    const MatrixXd k = kernel(t, tau);
    const MatrixXd l = penalty(static_cast<Eigen::Index>(tau.size()), SpectrumPenalty::curvature);
    const auto n = static_cast<Eigen::Index>(t.size());
    MatrixXd b(n + l.rows(), static_cast<Eigen::Index>(free.size()));
    for (std::size_t q = 0; q < free.size(); ++q) {
        b.col(static_cast<Eigen::Index>(q)) << k.col(free[q]), o.alpha * l.col(free[q]);
    }
    // H = K_F (BᵀB)⁻¹ K_Fᵀ = Q_top Q_topᵀ with B = QR.
    const MatrixXd q = b.householderQr().householderQ() * MatrixXd::Identity(b.rows(), b.cols());
    // The trace of Q_top·Q_topᵀ equals the sum of the squares of the entries of Q_top, so the
    // influence matrix never has to be formed.
    EXPECT_NEAR(f.effective_params, q.topRows(n).squaredNorm(), 1e-8);
    EXPECT_NEAR(f.gcv, static_cast<double>(n) * f.chisqr / std::pow(static_cast<double>(n) - f.effective_params, 2), 1e-15);
}

class AlphaSearch : public ::testing::TestWithParam<AlphaRule> {};

} // namespace

namespace sorvane::spectrum {
// The overload has to live in the namespace of AlphaRule for GoogleTest to find it by argument
// lookup. That is why the unnamed namespace is closed before it and opened again after it.
void PrintTo(AlphaRule rule, std::ostream* os) {
    *os << (rule == AlphaRule::gcv           ? "gcv"
            : rule == AlphaRule::lcurve      ? "lcurve"
            : rule == AlphaRule::discrepancy ? "discrepancy"
                                             : "fixed");
}
} // namespace sorvane::spectrum

namespace {

// The grid values come from solves warm-started along the grid; they must equal solves
// from scratch, and the reported spectrum must be the fixed-α spectrum at the chosen α.
TEST_P(AlphaSearch, GridValuesAndResultEqualFixedAlphaSolves) {
    const auto t = geomspace(1e-3, 50.0, 150);
    const auto y = two_decays(t, 0.0, 1e-3, 3);
    const auto tau = sp::default_decay_times(t, 40);
    SpectrumOptions o;
    o.rule = GetParam();
    const auto f = sp::decay_spectrum(t, y, tau, {}, o);
    // Only the length of this default grid is used here, not its values.
    ASSERT_EQ(f.alphas.size(), sp::default_alpha_grid(1.0, o.penalty).size());
    ASSERT_EQ(f.criterion.size(), f.alphas.size());
    EXPECT_FALSE(f.at_edge);
    EXPECT_TRUE(f.converged);
    SpectrumOptions fixed = o;
    fixed.rule = AlphaRule::fixed;
    // Every seventh grid point (0, 7, 14, …) is solved afresh, which samples the whole
    // warm-started path at a fraction of the cost.
    for (std::size_t i = 0; i < f.alphas.size(); i += 7) {
        fixed.alpha = f.alphas[i];
        const auto g = sp::decay_spectrum(t, y, tau, {}, fixed);
        EXPECT_NEAR(f.residual_norms[i], std::sqrt(g.chisqr), 1e-9 * std::sqrt(g.chisqr)) << i;
        EXPECT_NEAR(f.penalty_norms[i], g.penalty_norm, 1e-7 * g.penalty_norm + 1e-12) << i;
        // A fixed solve reports a GCV value but has no counterpart for the other two rules'
        // criteria, so those are not compared point by point here.
        if (o.rule == AlphaRule::gcv) EXPECT_NEAR(f.criterion[i], g.gcv, 1e-7 * g.gcv) << i;
    }
    fixed.alpha = f.alpha;
    const auto at = sp::decay_spectrum(t, y, tau, {}, fixed);
    // Exact equality, unlike the tolerances above: the returned spectrum must not carry a trace of
    // the grid path that led to the chosen α.
    EXPECT_EQ(f.amplitudes, at.amplitudes);
    EXPECT_EQ(f.fit, at.fit);
    // The same data give the same α and spectrum.
    const auto again = sp::decay_spectrum(t, y, tau, {}, o);
    EXPECT_EQ(again.alpha, f.alpha);
    EXPECT_EQ(again.amplitudes, f.amplitudes);
    // Just the lengths are compared, because the L-curve criterion holds NaN at its ends and NaN
    // is unequal to itself. Comparing the vectors would fail even for identical runs.
    EXPECT_EQ(again.criterion.size(), f.criterion.size());
}

INSTANTIATE_TEST_SUITE_P(Rules, AlphaSearch,
                         ::testing::Values(AlphaRule::gcv, AlphaRule::lcurve, AlphaRule::discrepancy),
                         [](const auto& info) {
                             return std::string(info.param == AlphaRule::gcv      ? "gcv"
                                                : info.param == AlphaRule::lcurve ? "lcurve"
                                                                                  : "discrepancy");
                         });

// The discrepancy principle: the largest α whose χ² stays within 1.1²·N·σ², with σ² given or
// estimated; the given variance follows the data's scale (the core solves at unit scale).
TEST(Spectrum, DiscrepancyTakesTheLargestAlphaThatFitsTheNoise) {
    const auto t = geomspace(1e-3, 50.0, 150);
    // Noise well above what a 40-point grid misses of the two decays.
    const double sd = 1e-2;
    const auto tau = sp::default_decay_times(t, 40);
    const double n = static_cast<double>(t.size());
    // Scaling the data by 1e6 scales the variance by 1e12, so σ² is 1e-4 in the first round and
    // 1e8 in the second. The criterion is a ratio of the two and must stay on the same scale.
    for (const double scale : {1.0, 1e6}) {
        auto y = two_decays(t, 0.0, sd, 4);
        for (double& v : y) v *= scale;
        SpectrumOptions o;
        o.rule = AlphaRule::discrepancy;
        o.noise_variance = sd * sd * scale * scale;
        const auto f = sp::decay_spectrum(t, y, tau, {}, o);
        // The grid size serves as a not-found mark. The assertion after the loop then fails if the
        // reported α is not exactly one of the grid values.
        std::size_t chosen = f.alphas.size();
        for (std::size_t i = 0; i < f.alphas.size(); ++i) {
            if (f.alphas[i] == f.alpha) chosen = i;
            const double ratio = f.residual_norms[i] * f.residual_norms[i] / (n * o.noise_variance);
            EXPECT_NEAR(f.criterion[i], ratio, 1e-9 * ratio) << scale << " " << i;
        }
        ASSERT_LT(chosen, f.alphas.size()) << scale;
        EXPECT_LE(f.criterion[chosen], 1.21) << scale;
        // The grid rises, so later entries are the larger values of α. If one of them still met
        // the limit of 1.1² = 1.21, the chosen α would not be the largest acceptable one.
        for (std::size_t i = chosen + 1; i < f.alphas.size(); ++i) {
            EXPECT_GT(f.criterion[i], 1.21) << scale << " " << i;
        }
        // Smoother than GCV, and the estimated variance lands near the true one.
        SpectrumOptions g;
        const auto by_gcv = sp::decay_spectrum(t, y, tau, {}, g);
        EXPECT_GE(f.alpha, by_gcv.alpha) << scale;
        // A variance of zero asks the solver to estimate the noise itself. The resulting α may
        // differ from the one for the known variance by up to a factor of ten, since |ln(ratio)|
        // is held to ln 10.
        o.noise_variance = 0.0;
        const auto estimated = sp::decay_spectrum(t, y, tau, {}, o);
        EXPECT_NEAR(std::log(estimated.alpha / f.alpha), 0.0, std::log(10.0)) << scale;
    }
}

TEST(Spectrum, GcvTakesTheLargestAlphaWithinOneParameterOfTheMinimum) {
    const auto t = geomspace(1e-3, 50.0, 150);
    const auto y = two_decays(t, 0.0, 1e-3, 4);
    const auto tau = sp::default_decay_times(t, 40);
    const auto f = sp::decay_spectrum(t, y, tau, {}, SpectrumOptions{});
    double lowest = f.criterion[0];
    for (const double v : f.criterion) lowest = std::fmin(lowest, v);
    // GCV is N·χ²/(N − p)², so at equal χ² one more parameter changes it by a relative amount of
    // about 2/N. With 150 samples the limit lies about 1.3 percent above the minimum, and the flat
    // part of the curve is resolved in favour of the smoother spectrum.
    const double limit = lowest * (1.0 + 2.0 / static_cast<double>(t.size()));
    std::size_t chosen = 0;
    for (std::size_t i = 0; i < f.alphas.size(); ++i) {
        if (f.alphas[i] == f.alpha) chosen = i;
    }
    EXPECT_LE(f.criterion[chosen], limit);
    for (std::size_t i = chosen + 1; i < f.alphas.size(); ++i) EXPECT_GT(f.criterion[i], limit) << i;
}

TEST(Spectrum, LcurveCornerSeparatesTwoDecays) {
    const auto t = geomspace(1e-3, 50.0, 200);
    const auto y = two_decays(t, 0.0, 1e-3, 8);
    const auto tau = sp::default_decay_times(t, 60);
    SpectrumOptions o;
    o.rule = AlphaRule::lcurve;
    const auto f = sp::decay_spectrum(t, y, tau, {}, o);
    // Summed over a peak, the amplitudes approximate that decay's height at t = 0, so the areas
    // should return 1.0 and 0.7. Positions are checked as ratios to the true decay times, with 5
    // percent allowed.
    const auto p = sp::spectrum_peaks(tau, f.amplitudes, 0.1, 0.05);
    ASSERT_EQ(p.position.size(), 2u);
    EXPECT_NEAR(p.position[0] / 0.05, 1.0, 0.05);
    EXPECT_NEAR(p.position[1] / 2.0, 1.0, 0.05);
    EXPECT_NEAR(p.area[0], 1.0, 0.05);
    EXPECT_NEAR(p.area[1], 0.7, 0.05);
    // NaN only where the curvature is undefined (ends) or ineligible.
    EXPECT_TRUE(std::isnan(f.criterion.front()));
    EXPECT_TRUE(std::isnan(f.criterion.back()));
}

struct BatchCase {
    const char* name;
    AlphaRule rule;
    bool shared;
    bool per_curve_weights;
};

void PrintTo(const BatchCase& c, std::ostream* os) { *os << c.name; }

class Batch : public ::testing::TestWithParam<BatchCase> {};

TEST_P(Batch, EqualsSingleCurvesOnAnyThreadCount) {
    const BatchCase c = GetParam();
    const auto t = geomspace(1e-3, 30.0, 90);
    const auto tau = sp::default_decay_times(t, 30);
    const std::size_t curves = 5;
    std::vector<double> y, w;
    for (std::size_t i = 0; i < curves; ++i) {
        // Each curve gets its own seed. With equal noise, results stored under the wrong curve
        // would go unnoticed.
        const auto yi = two_decays(t, 0.0, 2e-3, 20 + static_cast<unsigned>(i));
        y.insert(y.end(), yi.begin(), yi.end());
        // Curves lie end to end in y and the weights follow the same layout. The weights depend on
        // the curve and on the sample: curve 4 cycles through 1.4, 1.5, 1.6. Without per-curve
        // weights the vector is cleared below, which means unweighted.
        for (std::size_t s = 0; s < t.size(); ++s) w.push_back(c.per_curve_weights ? 1.0 + 0.1 * static_cast<double>(i + s % 3) : 1.0);
    }
    if (!c.per_curve_weights) w.clear();
    SpectrumOptions o;
    o.rule = c.rule;
    o.alpha = 0.03;
    sorvane::RunControl ctl;
    const auto one = sp::decay_spectra(t, y, curves, tau, w, o, c.shared, 1, &ctl);
    const auto three = sp::decay_spectra(t, y, curves, tau, w, o, c.shared, 3);
    const bool searched_shared = c.shared && c.rule != AlphaRule::fixed;
    // A shared search visits every curve twice, once for the pooled criterion and once for the
    // solve at the common α, so five curves count as ten steps. A shared fixed α needs no search
    // and counts five.
    EXPECT_EQ(ctl.done.load(), searched_shared ? 2 * curves : curves);
    // Results must not depend on how curves are split among threads, so the one-thread and
    // three-thread runs are compared bit for bit.
    EXPECT_EQ(one.amplitudes, three.amplitudes);
    EXPECT_EQ(one.alpha, three.alpha);
    EXPECT_EQ(one.criterion.size(), three.criterion.size());
    ASSERT_EQ(one.amplitudes.size(), curves * tau.size());
    ASSERT_EQ(one.alphas.size(), (c.shared ? 1 : curves) * one.grid);

    double rss = 0.0, df = 0.0;
    for (std::size_t i = 0; i < curves; ++i) {
        const std::vector<double> yi(y.begin() + static_cast<std::ptrdiff_t>(i * t.size()),
                                     y.begin() + static_cast<std::ptrdiff_t>((i + 1) * t.size()));
        const std::vector<double> wi = w.empty() ? w : std::vector<double>(w.begin() + static_cast<std::ptrdiff_t>(i * t.size()), w.begin() + static_cast<std::ptrdiff_t>((i + 1) * t.size()));
        SpectrumOptions single = o;
        if (c.shared) {
            EXPECT_EQ(one.alpha[i], one.alpha[0]);
            // The single-curve solve cannot repeat a search over pooled data, so it is given the α
            // that the batch chose.
            single.rule = AlphaRule::fixed;
            single.alpha = one.alpha[0];
        }
        const auto f = sp::decay_spectrum(t, yi, tau, wi, single);
        const std::vector<double> got(one.amplitudes.begin() + static_cast<std::ptrdiff_t>(i * tau.size()),
                                      one.amplitudes.begin() + static_cast<std::ptrdiff_t>((i + 1) * tau.size()));
        EXPECT_EQ(got, f.amplitudes) << i;
        EXPECT_EQ(one.alpha[i], f.alpha) << i;
        EXPECT_EQ(one.chisqr[i], f.chisqr) << i;
        rss += f.chisqr;
        df += f.effective_params;
    }
    if (searched_shared && c.rule == AlphaRule::gcv) {
        // The pooled GCV at the chosen α is the GCV of all curves as one problem.
        const double ntot = static_cast<double>(curves * t.size());
        std::size_t idx = 0;
        for (std::size_t a = 0; a < one.grid; ++a) {
            if (one.alphas[a] == one.alpha[0]) idx = a;
        }
        // With five curves of 90 samples ntot is 450. Residuals and parameter counts are summed
        // before the formula is applied, which is not the same as averaging five separate GCV
        // values.
        EXPECT_NEAR(one.criterion[idx], ntot * rss / ((ntot - df) * (ntot - df)), 1e-8 * one.criterion[idx]);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Modes, Batch,
    ::testing::Values(BatchCase{"per_curve_gcv", AlphaRule::gcv, false, false},
                      BatchCase{"per_curve_lcurve_weights", AlphaRule::lcurve, false, true},
                      BatchCase{"shared_gcv", AlphaRule::gcv, true, false},
                      BatchCase{"shared_gcv_weights", AlphaRule::gcv, true, true},
                      BatchCase{"shared_fixed", AlphaRule::fixed, true, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Spectrum, BatchOfNoCurvesAndStopFlag) {
    const auto t = geomspace(1e-3, 30.0, 20);
    const auto tau = sp::default_decay_times(t, 10);
    // Zero curves is a valid request and returns an empty result, also with a thread count of
    // zero.
    const auto empty = sp::decay_spectra(t, {}, 0, tau, {}, SpectrumOptions{}, false, 0);
    EXPECT_EQ(empty.curves, 0u);
    EXPECT_TRUE(empty.amplitudes.empty());
    sorvane::RunControl ctl;
    ctl.stop = true;
    const auto y = two_decays(t, 0.0, 1e-3, 1);
    EXPECT_THROW(sp::decay_spectrum(t, y, tau, {}, SpectrumOptions{}, &ctl), sorvane::Interrupted);
    // With two threads the stop must still reach the caller as the same exception type that the
    // single-curve call throws.
    EXPECT_THROW(sp::decay_spectra(t, y, 1, tau, {}, SpectrumOptions{}, false, 2, &ctl),
                 sorvane::Interrupted);
}

TEST(Spectrum, RejectsBadInput) {
    const auto t = geomspace(1e-3, 30.0, 20);
    const auto y = two_decays(t, 0.0, 1e-3, 1);
    const auto tau = sp::default_decay_times(t, 10);
    const SpectrumOptions o;
    SpectrumOptions negative;
    negative.rule = AlphaRule::fixed;
    negative.alpha = -1.0;
    SpectrumOptions short_grid;
    short_grid.rule = AlphaRule::lcurve;
    // Two points have no interior point at which to take a curvature, so an L-curve search must
    // refuse this grid. The next grid is refused for falling instead of rising.
    short_grid.alphas = {1.0, 2.0};
    SpectrumOptions falling;
    falling.alphas = {2.0, 1.0};
    auto bad_t = t;
    bad_t[3] = -1.0;
    auto bad_y = y;
    bad_y[2] = NAN;
    const std::vector<double> unordered{1.0, 3.0, 2.0};
    const std::vector<double> zero_weight(t.size(), 0.0);
    EXPECT_THROW(sp::decay_spectrum(t, y, tau, {}, negative), std::invalid_argument);
    EXPECT_THROW(sp::decay_spectrum(t, y, tau, {}, short_grid), std::invalid_argument);
    EXPECT_THROW(sp::decay_spectrum(t, y, tau, {}, falling), std::invalid_argument);
    EXPECT_THROW(sp::decay_spectrum(bad_t, y, tau, {}, o), std::invalid_argument);
    EXPECT_THROW(sp::decay_spectrum(t, bad_y, tau, {}, o), std::invalid_argument);
    EXPECT_THROW(sp::decay_spectrum(t, {1.0, 2.0}, tau, {}, o), std::invalid_argument);
    EXPECT_THROW(sp::decay_spectrum(t, y, unordered, {}, o), std::invalid_argument);
    EXPECT_THROW(sp::decay_spectrum(t, y, {1.0, 2.0}, {}, o), std::invalid_argument);
    EXPECT_THROW(sp::decay_spectrum(t, y, tau, zero_weight, o), std::invalid_argument);
    EXPECT_THROW(sp::decay_spectrum(t, y, tau, {1.0}, o), std::invalid_argument);
    // y holds the samples of one curve while two are announced.
    EXPECT_THROW(sp::decay_spectra(t, y, 2, tau, {}, o, false, 1), std::invalid_argument);
    // With no positive time there is nothing from which to derive a range of decay times.
    EXPECT_THROW(sp::default_decay_times({0.0, 0.0}, 10), std::invalid_argument);
}

TEST(Spectrum, DefaultDecayTimesSpanTheSamplesWidenedByADecade) {
    const auto tau = sp::default_decay_times({0.0, 0.02, 0.5, 4.0}, 100);
    ASSERT_EQ(tau.size(), 100u);
    // The zero time is skipped: the smallest positive sample, 0.02, divided by ten gives 0.002,
    // and the largest, 4, times ten gives 40. The 99 steps between them are each ln(20000)/99,
    // about 0.1, and the end cells are as wide as the others.
    EXPECT_NEAR(tau.front(), 0.002, 1e-15);
    EXPECT_NEAR(tau.back(), 40.0, 1e-12);
    const double step = std::log(tau[1] / tau[0]);
    for (std::size_t j = 1; j < tau.size(); ++j) EXPECT_NEAR(std::log(tau[j] / tau[j - 1]), step, 1e-12);
    for (const double w : sp::log_cell_widths(tau)) EXPECT_NEAR(w, step, 1e-12);
}

// ---------------------------------------------------------------------------------------------

struct PeakCase {
    const char* name;
    std::vector<double> amplitudes;
    double prominence;
    double min_area;
    std::vector<double> areas;  // expected, in order
    std::vector<double> widths; // expected FWHM in grid steps (empty: not checked)
};

void PrintTo(const PeakCase& c, std::ostream* os) { *os << c.name; }

class Peaks : public ::testing::TestWithParam<PeakCase> {};

TEST_P(Peaks, SplitMergeAndMeasure) {
    const PeakCase c = GetParam();
    const double h = 0.25;
    std::vector<double> tau(c.amplitudes.size());
    // The grid is even in ln τ with step h, so ln τ is simply h·j and a width given in grid steps
    // becomes a log width when multiplied by h.
    for (std::size_t j = 0; j < tau.size(); ++j) tau[j] = std::exp(h * static_cast<double>(j));
    const auto p = sp::spectrum_peaks(tau, c.amplitudes, c.prominence, c.min_area);
    ASSERT_EQ(p.area.size(), c.areas.size());
    for (std::size_t k = 0; k < c.areas.size(); ++k) {
        EXPECT_NEAR(p.area[k], c.areas[k], 1e-12) << k;
        // Moments over the peak's span, valley points at half weight.
        double s = 0.0, s1 = 0.0, s2 = 0.0;
        for (std::size_t j = p.first[k]; j <= p.last[k]; ++j) {
            // A valley point belongs to both neighbouring peaks and gives half to each; the outer
            // ends of the grid count in full. For {1, 4, 1, 2, 1} that makes 1 + 4 + 0.5 = 5.5 and
            // 0.5 + 2 + 1 = 3.5, so no area is lost or counted twice.
            const bool valley = (j == p.first[k] && j != 0) || (j == p.last[k] && j + 1 != tau.size());
            const double a = std::fmax(c.amplitudes[j], 0.0) * (valley ? 0.5 : 1.0);
            const double u = std::log(tau[j]);
            s += a;
            s1 += a * u;
            s2 += a * u * u;
        }
        EXPECT_NEAR(p.mean_log_tau[k], s1 / s, 1e-12);
        // For a single spike the variance is zero up to rounding and could come out slightly
        // negative, hence the clamp. The square root turns an error near 1e-16 into one near 1e-8,
        // which is why the tolerance is looser than for the mean.
        EXPECT_NEAR(p.std_log_tau[k], std::sqrt(std::fmax(s2 / s - (s1 / s) * (s1 / s), 0.0)), 1e-7);
        EXPECT_DOUBLE_EQ(p.position[k], std::exp(p.mean_log_tau[k]));
        // Half height is located between grid points: a lone value of 4 between zeros falls to 2
        // half a step away on each side, so its width is one step. For {0, 1, 2, 1, 0} half height
        // lies one step away on each side, giving two.
        if (!c.widths.empty()) EXPECT_NEAR(p.width[k], c.widths[k] * h, 1e-12) << k;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Shapes, Peaks,
    ::testing::Values(
        PeakCase{"spike_is_one_cell_wide", {0, 0, 4, 0, 0}, 0.1, 0.0, {4}, {1.0}},
        PeakCase{"zero_gap_splits", {0, 1, 2, 1, 0, 0, 3, 0}, 0.1, 0.0, {4, 3}, {2.0, 1.0}},
        PeakCase{"valley_shared_half_and_half", {1, 4, 1, 2, 1}, 0.1, 0.0, {5.5, 3.5}, {}},
        PeakCase{"ripple_merged", {0, 1, 3, 2.9, 3, 1, 0}, 0.1, 0.0, {10.9}, {}},
        PeakCase{"ripple_kept_without_prominence", {0, 1, 3, 2.9, 3, 1, 0}, 0.0, 0.0, {5.45, 5.45}, {}},
        PeakCase{"small_peak_left_out", {0, 5, 0, 0.2, 0}, 0.1, 0.05, {5}, {}},
        PeakCase{"negative_values_count_as_zero", {-1, 2, -1, 0}, 0.1, 0.0, {2}, {}},
        PeakCase{"nothing", {0, 0, 0}, 0.1, 0.0, {}, {}},
        PeakCase{"peak_at_the_grid_end", {3, 1, 0, 0}, 0.1, 0.0, {4}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
