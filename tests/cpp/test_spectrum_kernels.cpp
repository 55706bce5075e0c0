// Spectrum kernels: matrix entries against closed forms, the Kronecker product against the
// product of its factors, and the regularised solve on each kernel against plain NNLS of the
// augmented system it stands for.

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <Eigen/Dense>

#include "sorvane/parallel/runner.hpp"
#include "sorvane/spectrum/kernel.hpp"
#include "sorvane/spectrum/nnls.hpp"
#include "sorvane/spectrum/peaks.hpp"
#include "sorvane/spectrum/regularised.hpp"

namespace {

namespace sp = sorvane::spectrum;
using Eigen::Index;
using Eigen::MatrixXd;
using Eigen::VectorXd;

const double kLn2 = std::log(2.0);

// A kernel and the values it must produce: expected has one row per output row and one column per
// decay time, extra one column per free column. The factory returns a base-class pointer, so one
// loop can test every kernel type.
struct EntryCase {
    std::string name;
    std::function<std::unique_ptr<sp::Kernel>()> make;
    std::vector<double> tau;
    MatrixXd expected; // closed forms
    MatrixXd extra;
};

MatrixXd rows(std::initializer_list<std::initializer_list<double>> r) {
    // The first row sets the column count, so the list must not be empty and the rows must be
    // equally long.
    MatrixXd m(static_cast<Index>(r.size()), static_cast<Index>(r.begin()->size()));
    Index i = 0;
    for (const auto& row : r) {
        Index j = 0;
        for (const double v : row) m(i, j++) = v;
        ++i;
    }
    return m;
}

// Sample points at τ·ln 2 and τ·ln 4 of the first decay time make e^(−t/τ) 1/2 and 1/4.
std::vector<EntryCase> entry_cases() {
    // With decay times 2 and 4 the exponentials are 1, 1/2, 1/4 and 1, √½, 1/2. The inversion
    // entries are 1 − 2e and the saturation entries 1 − e, so e = 1/4 gives 1/2 and 3/4.
    const std::vector<double> t{0.0, 2.0 * kLn2, 4.0 * kLn2};
    const std::vector<double> tau{2.0, 4.0};
    using RK = sp::RecoveryKernel;
    // The lambdas capture t by value because they run after this function has returned. The Debye
    // tables list the real parts for every frequency first and then the imaginary parts, so three
    // frequencies make six rows.
    return {
        {"exponential", [t] { return std::make_unique<sp::ExponentialKernel>(t); }, tau,
         rows({{1.0, 1.0}, {0.5, std::sqrt(0.5)}, {0.25, 0.5}}), MatrixXd(3, 0)},
        {"inversion", [t] { return std::make_unique<RK>(t, RK::Kind::inversion); }, tau,
         rows({{-1.0, -1.0}, {0.0, 1.0 - std::sqrt(2.0)}, {0.5, 0.0}}), MatrixXd::Ones(3, 1)},
        {"saturation", [t] { return std::make_unique<RK>(t, RK::Kind::saturation); }, tau,
         rows({{0.0, 0.0}, {0.5, 1.0 - std::sqrt(0.5)}, {0.75, 0.5}}), MatrixXd::Ones(3, 1)},
        // ωτ = 0, 1, 2 and 0, 1/2, 1: Re 1/(1 + x²), then Im −x/(1 + x²).
        {"debye", [] { return std::make_unique<sp::DebyeKernel>(std::vector<double>{0.0, 0.5, 1.0}); },
         {2.0, 1.0},
         rows({{1.0, 1.0}, {0.5, 0.8}, {0.2, 0.5}, {0.0, 0.0}, {-0.5, -0.4}, {-0.4, -0.5}}),
         MatrixXd(6, 0)},
        {"debye_limit",
         [] { return std::make_unique<sp::DebyeKernel>(std::vector<double>{0.0, 1.0}, true); },
         {1.0}, rows({{1.0}, {0.5}, {0.0}, {-0.5}}), rows({{1.0}, {1.0}, {0.0}, {0.0}})},
        // The inductance column iωL: ω on the imaginary rows, after the constant.
        {"debye_limit_inductance",
         [] { return std::make_unique<sp::DebyeKernel>(std::vector<double>{0.0, 2.0}, true, true); },
         {0.5}, rows({{1.0}, {0.5}, {0.0}, {-0.5}}),
         rows({{1.0, 0.0}, {1.0, 0.0}, {0.0, 0.0}, {0.0, 2.0}})},
        {"debye_inductance_only",
         [] { return std::make_unique<sp::DebyeKernel>(std::vector<double>{3.0}, false, true); },
         {1.0}, rows({{0.1}, {-0.3}}), rows({{0.0}, {3.0}})},
    };
}

TEST(SpectrumKernels, EntriesEqualClosedForms) {
    for (const EntryCase& c : entry_cases()) {
        SCOPED_TRACE(c.name);
        const auto k = c.make();
        const MatrixXd m = k->matrix(c.tau);
        ASSERT_EQ(m.rows(), c.expected.rows());
        ASSERT_EQ(m.cols(), c.expected.cols());
        EXPECT_EQ(k->rows(), static_cast<std::size_t>(m.rows()));
        EXPECT_EQ(k->dimensions(), 1u);
        for (Index i = 0; i < m.rows(); ++i) {
            for (Index j = 0; j < m.cols(); ++j) {
                // 4e-16 is about two units in the last place at 1, which leaves room for rounding
                // in exp and the division but not for a less accurate formula.
                EXPECT_NEAR(m(i, j), c.expected(i, j), 4e-16) << i << "," << j;
            }
        }
        // The free columns hold constants or the frequencies themselves, so they are compared
        // without a tolerance.
        EXPECT_EQ(k->extra(), c.extra);
    }
}

TEST(SpectrumKernels, KroneckerProductIsKronOfTheFactors) {
    const auto a = std::make_shared<sp::DebyeKernel>(std::vector<double>{0.3, 2.0});
    const auto b = std::make_shared<sp::ExponentialKernel>(std::vector<double>{0.0, 0.7, 1.9});
    const std::vector<double> ta{0.5, 1.5, 4.0};
    const std::vector<double> tb{0.2, 3.0};
    const sp::KroneckerKernel ab(a, b);
    const MatrixXd ka = a->matrix(ta);
    const MatrixXd kb = b->matrix(tb);
    const MatrixXd k = ab.matrix(sp::Grid({ta, tb}));
    // Two frequencies give the Debye factor 4 rows (real and imaginary) and the exponential factor
    // has 3, hence 12 rows. The columns are 3·2 = 6.
    EXPECT_EQ(ab.rows(), 12u);
    EXPECT_EQ(ab.dimensions(), 2u);
    ASSERT_EQ(k.rows(), 12);
    ASSERT_EQ(k.cols(), 6);
    for (Index i = 0; i < k.rows(); ++i) {
        for (Index j = 0; j < k.cols(); ++j) {
            // The second factor varies fastest: row 5 pairs row 1 of a with row 2 of b. Each entry
            // is one product of the same two doubles, so equality is exact.
            EXPECT_EQ(k(i, j), ka(i / 3, j / 2) * kb(i % 3, j % 2)) << i << "," << j;
        }
    }
    EXPECT_EQ(ab.extra().cols(), 0);
    // A product of products takes the axes of all three factors, in order.
    const sp::KroneckerKernel abb(std::make_shared<sp::KroneckerKernel>(a, b), b);
    const MatrixXd k3 = abb.matrix(sp::Grid({ta, tb, tb}));
    EXPECT_EQ(abb.dimensions(), 3u);
    ASSERT_EQ(k3.rows(), 36);
    ASSERT_EQ(k3.cols(), 12);
    // Row 35 splits into 35/3 = 11 and 35 % 3 = 2, column 11 into 5 and 1. The next check does the
    // same inside the matrix: row 13 gives 4 and 1, column 6 gives 3 and 0.
    EXPECT_EQ(k3(35, 11), k(11, 5) * kb(2, 1));
    EXPECT_EQ(k3(13, 6), k(4, 3) * kb(1, 0));
}

TEST(SpectrumKernels, BadGridsAndFactorsThrow) {
    const sp::ExponentialKernel e({0.0, 1.0});
    // The nested vector type is spelled out so that the grid clearly has two axes of one point
    // each, where this kernel takes one axis.
    EXPECT_THROW(e.matrix(sp::Grid(std::vector<std::vector<double>>{{1.0}, {2.0}})), std::invalid_argument);
    EXPECT_THROW(e.matrix(std::vector<double>{1.0, 0.0}), std::invalid_argument);
    EXPECT_THROW(e.matrix(std::vector<double>{1.0, NAN}), std::invalid_argument);
    EXPECT_THROW(sp::ExponentialKernel({0.0, INFINITY}), std::invalid_argument);
    EXPECT_THROW(sp::DebyeKernel({-1.0}), std::invalid_argument);
    const auto plain = std::make_shared<sp::ExponentialKernel>(std::vector<double>{0.0, 1.0});
    const auto recovery =
        std::make_shared<sp::RecoveryKernel>(std::vector<double>{0.0, 1.0}, sp::RecoveryKernel::Kind::inversion);
    // The recovery kernel brings its own free column of ones, and a product accepts no factor that
    // has one.
    EXPECT_THROW(sp::KroneckerKernel(plain, recovery), std::invalid_argument);
    EXPECT_THROW(sp::KroneckerKernel(nullptr, plain), std::invalid_argument);
    EXPECT_THROW(sp::KroneckerKernel(plain, plain).matrix(std::vector<double>{1.0}), std::invalid_argument);
    sp::SpectrumOptions o;
    // Four data values match the 2·2 rows of the product, so what is left to reject is the single
    // list of decay times for a kernel with two axes.
    EXPECT_THROW(sp::decay_spectrum(sp::KroneckerKernel(plain, plain), std::vector<double>(4, 1.0),
                                    std::vector<double>{1.0, 2.0, 3.0}, {}, o),
                 std::invalid_argument);
}

// Second differences of (0, a, 0) on m points.
MatrixXd second_differences(Index m) {
    MatrixXd d = MatrixXd::Zero(m, m);
    for (Index j = 0; j < m; ++j) {
        d(j, j) = -2.0;
        if (j > 0) d(j, j - 1) = 1.0;
        if (j + 1 < m) d(j, j + 1) = 1.0;
    }
    return d;
}

MatrixXd kron(const MatrixXd& a, const MatrixXd& b) {
    MatrixXd k(a.rows() * b.rows(), a.cols() * b.cols());
    for (Index i = 0; i < a.rows(); ++i) {
        // Block (i, j) is b scaled by a(i, j), the same ordering the product kernel uses: the
        // index of the second factor runs fastest.
        for (Index j = 0; j < a.cols(); ++j) k.block(i * b.rows(), j * b.cols(), b.rows(), b.cols()) = a(i, j) * b;
    }
    return k;
}

std::vector<double> geomspace(double a, double b, std::size_t n) {
    std::vector<double> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = a * std::pow(b / a, static_cast<double>(i) / static_cast<double>(n - 1));
    }
    return v;
}

// One kernel with its grid axes and the free coefficients used to make the data. The entries of
// free_truth must follow the order of the columns of e, and there must be as many of them.
struct SolveCase {
    std::string name;
    std::function<std::unique_ptr<sp::Kernel>()> make;
    std::vector<std::vector<double>> axes;
    bool offset;
    std::vector<double> free_truth; // baseline (with offset) then the kernel's extra columns
};

// The regularised solve stands for NNLS on [WK, WE, −WE; αL, 0, 0] · (a, c⁺, c⁻) ≈ (Wy, 0),
// E the free columns as differences of two non-negative ones, L second differences along
// every axis. A baseline asked for on a kernel that already has one is dropped, not doubled.
TEST(SpectrumKernels, SolveEqualsThePlainAugmentedSystem) {
    const auto t = geomspace(0.01, 20.0, 40);
    const auto omega = geomspace(0.01, 100.0, 25);
    using RK = sp::RecoveryKernel;
    // The saturation case has two constant columns, its own and the requested offset, of which
    // only the sum matters. In the Debye case with an offset the kernel's column is one on the
    // real rows and zero on the imaginary ones, so both columns stay distinct and both are fitted.
    const std::vector<SolveCase> cases{
        {"inversion", [t] { return std::make_unique<RK>(t, RK::Kind::inversion); },
         {geomspace(0.05, 50.0, 15)}, false, {0.2}},
        {"saturation_with_offset_too", [t] { return std::make_unique<RK>(t, RK::Kind::saturation); },
         {geomspace(0.05, 50.0, 15)}, true, {0.0, -0.1}},
        {"debye_limit_and_offset", [omega] { return std::make_unique<sp::DebyeKernel>(omega, true); },
         {geomspace(0.003, 300.0, 15)}, true, {0.3, 0.7}},
        {"debye_limit_and_inductance",
         [omega] { return std::make_unique<sp::DebyeKernel>(omega, true, true); },
         {geomspace(0.003, 300.0, 15)}, false, {0.7, 0.002}},
        {"kronecker_2d",
         [] {
             return std::make_unique<sp::KroneckerKernel>(
                 std::make_shared<sp::ExponentialKernel>(geomspace(0.01, 10.0, 9)),
                 std::make_shared<sp::ExponentialKernel>(geomspace(0.02, 20.0, 8)));
         },
         {geomspace(0.01, 10.0, 5), geomspace(0.05, 10.0, 4)}, false, {}},
    };
    for (const SolveCase& c : cases) {
        SCOPED_TRACE(c.name);
        const auto kernel = c.make();
        const sp::Grid grid(c.axes);
        const MatrixXd k = kernel->matrix(grid);
        const Index n = k.rows();
        const Index m = k.cols();
        MatrixXd e(n, 0);
        if (c.offset) e = MatrixXd::Ones(n, 1);
        const MatrixXd ke = kernel->extra();
        // conservativeResize keeps the baseline column already in e, where a plain resize would
        // discard it. For a kernel without free columns both steps add nothing.
        e.conservativeResize(n, e.cols() + ke.cols());
        e.rightCols(ke.cols()) = ke;
        // Two bumps on the grid, the free columns, and a wobble standing in for noise.
        VectorXd a = VectorXd::Zero(m);
        // With 15 grid points the bumps sit at indices 5 and 10, with 20 at 6 and 13.
        a(m / 3) = 1.0;
        a(2 * m / 3) = 0.5;
        VectorXd y = k * a;
        for (Index q = 0; q < e.cols(); ++q) y += c.free_truth[static_cast<std::size_t>(q)] * e.col(q);
        for (Index i = 0; i < n; ++i) y(i) += 1e-3 * std::sin(7.0 * static_cast<double>(i));
        VectorXd w(n);
        for (Index i = 0; i < n; ++i) w(i) = 1.0 + 0.3 * std::cos(2.0 * static_cast<double>(i));

        sp::SpectrumOptions o;
        o.offset = c.offset;
        o.rule = sp::AlphaRule::fixed;
        o.alpha = 0.01;
        const std::vector<double> yv(y.data(), y.data() + n);
        const std::vector<double> wv(w.data(), w.data() + n);
        const sp::SpectrumFit f = sp::decay_spectrum(*kernel, yv, grid, wv, o);

        MatrixXd l = second_differences(static_cast<Index>(c.axes[0].size()));
        if (c.axes.size() == 2) {
            const Index ma = static_cast<Index>(c.axes[0].size());
            const Index mb = static_cast<Index>(c.axes[1].size());
            l.resize(2 * m, m);
            l << kron(second_differences(ma), MatrixXd::Identity(mb, mb)),
                kron(MatrixXd::Identity(ma, ma), second_differences(mb));
        }
        // The doubled baseline (both a constant) enters the plain system once.
        const bool doubled = c.offset && ke.cols() > 0 && ke.col(0).isOnes();
        const Index p = doubled ? ke.cols() : e.cols();
        const MatrixXd ep = doubled ? ke : e;
        MatrixXd b = MatrixXd::Zero(n + l.rows(), m + 2 * p);
        b.topLeftCorner(n, m) = w.asDiagonal() * k;
        b.block(0, m, n, p) = w.asDiagonal() * ep;
        // Each free column appears with both signs so that non-negative unknowns can express a
        // negative coefficient. Column m + q pairs with m + p + q, and the difference of the two
        // is the coefficient compared below.
        b.block(0, m + p, n, p) = -(w.asDiagonal() * ep);
        b.bottomLeftCorner(l.rows(), m) = o.alpha * l;
        VectorXd d = VectorXd::Zero(n + l.rows());
        d.head(n) = w.cwiseProduct(y);
        const auto plain = sp::nnls(std::vector<double>(b.data(), b.data() + b.size()),
                                    static_cast<std::size_t>(b.rows()), static_cast<std::size_t>(b.cols()),
                                    std::vector<double>(d.data(), d.data() + d.size()));
        ASSERT_EQ(f.amplitudes.size(), static_cast<std::size_t>(m));
        for (Index j = 0; j < m; ++j) {
            EXPECT_NEAR(f.amplitudes[static_cast<std::size_t>(j)], plain.x[static_cast<std::size_t>(j)], 1e-7) << j;
        }
        std::vector<double> free_fit;
        // The requested baseline goes first, as in e, so one index addresses a column and its
        // coefficient in the checks below. When the baseline is doubled, f.offset carries the
        // whole constant and the kernel's copy must be zero.
        if (c.offset) free_fit.push_back(f.offset);
        free_fit.insert(free_fit.end(), f.extra.begin(), f.extra.end());
        ASSERT_EQ(free_fit.size(), static_cast<std::size_t>(e.cols()));
        for (Index q = 0; q < p; ++q) {
            const double pq = plain.x[static_cast<std::size_t>(m + q)] - plain.x[static_cast<std::size_t>(m + p + q)];
            EXPECT_NEAR(free_fit[static_cast<std::size_t>(q)], pq, 1e-7) << q;
        }
        if (doubled) EXPECT_EQ(free_fit.back(), 0.0); // the kernel's copy of the baseline
        // fit and chisqr are what they say.
        VectorXd model = k * Eigen::Map<const VectorXd>(f.amplitudes.data(), m);
        for (Index q = 0; q < e.cols(); ++q) model += free_fit[static_cast<std::size_t>(q)] * e.col(q);
        double chi = 0.0;
        for (Index i = 0; i < n; ++i) {
            EXPECT_NEAR(f.fit[static_cast<std::size_t>(i)], model(i), 1e-12);
            chi += std::pow(w(i) * (model(i) - y(i)), 2);
        }
        EXPECT_NEAR(f.chisqr, chi, 1e-12 + 1e-9 * chi);
    }
}

// The exponential kernel through the kernel entry points gives what the time-based ones give,
// bit for bit, searched α and batch alike.
TEST(SpectrumKernels, ExponentialKernelMatchesTheTimeBasedEntryPoints) {
    const auto t = geomspace(0.01, 20.0, 60);
    const auto tau = sp::default_decay_times(t, 30);
    std::vector<double> y(t.size());
    for (std::size_t i = 0; i < t.size(); ++i) {
        y[i] = std::exp(-t[i] / 0.3) + 0.5 * std::exp(-t[i] / 4.0) + 0.1 + 1e-3 * std::sin(5.0 * static_cast<double>(i));
    }
    sp::SpectrumOptions o;
    o.offset = true;
    // The L-curve criterion contains NaN, which is unequal to itself, so further down just the
    // lengths of the criterion vectors are compared and the chosen α stands for the search.
    o.rule = sp::AlphaRule::lcurve;
    const sp::ExponentialKernel k(t);
    const auto a = sp::decay_spectrum(t, y, tau, {}, o);
    const auto b = sp::decay_spectrum(k, y, tau, {}, o);
    EXPECT_EQ(a.amplitudes, b.amplitudes);
    EXPECT_EQ(a.fit, b.fit);
    EXPECT_EQ(a.offset, b.offset);
    EXPECT_EQ(a.criterion.size(), b.criterion.size());
    EXPECT_EQ(a.alpha, b.alpha);
    // The same curve twice, end to end, makes the smallest batch that goes through the shared
    // search.
    std::vector<double> two = y;
    two.insert(two.end(), y.begin(), y.end());
    const auto ba = sp::decay_spectra(t, two, 2, tau, {}, o, true, 1);
    const auto bb = sp::decay_spectra(k, two, 2, tau, {}, o, true, 1);
    EXPECT_EQ(ba.amplitudes, bb.amplitudes);
    EXPECT_EQ(ba.alpha, bb.alpha);
    EXPECT_EQ(ba.offset, bb.offset);
}


// The compression merges blocks of rows; whatever the shape, the compressed problem must be
// the full one: ‖Aa − b‖² = ‖S·Vᵀa − Uᵀb‖² + rest for any a, b, and S the leading singular
// values of A.
struct CompressionCase {
    std::string name;
    MatrixXd a;
};

std::vector<CompressionCase> compression_cases() {
    // The sizes give matrices of 3000×200, 40×400 and, since each frequency yields a real and an
    // imaginary row, 1400×200.
    std::vector<double> t_long(3000), t_short(40), omega(700), tau(200), tau_wide(400);
    for (std::size_t i = 0; i < t_long.size(); ++i) t_long[i] = 0.01 * static_cast<double>(i);
    for (std::size_t i = 0; i < t_short.size(); ++i) t_short[i] = 0.5 * static_cast<double>(i);
    for (std::size_t i = 0; i < omega.size(); ++i) omega[i] = std::pow(10.0, -3.0 + 6e-3 * static_cast<double>(i));
    for (std::size_t j = 0; j < tau.size(); ++j) tau[j] = std::pow(10.0, -2.0 + 0.02 * static_cast<double>(j));
    for (std::size_t j = 0; j < tau_wide.size(); ++j) tau_wide[j] = std::pow(10.0, -2.0 + 0.01 * static_cast<double>(j));
    // MatrixXd::Random draws from std::rand, so seeding here makes the random case the same in
    // each run.
    std::srand(7);
    return {
        {"tall_exponential", sp::ExponentialKernel(t_long).matrix(tau)},
        {"wide_exponential", sp::ExponentialKernel(t_short).matrix(tau_wide)},
        {"debye_many_blocks", sp::DebyeKernel(omega).matrix(tau)},
        {"full_rank_random", MatrixXd::Random(500, 60)},
        {"zero", MatrixXd::Zero(300, 20)},
    };
}

class CompressionShapes : public ::testing::TestWithParam<CompressionCase> {};

TEST_P(CompressionShapes, CompressedProblemIsTheFullOne) {
    const MatrixXd& a = GetParam().a;
    const sp::Compression c(a);
    // The reference comes from decomposing the full matrix in one go. Its singular values are
    // sorted from largest to smallest, so sv(0) sets the scale for the tolerances.
    const VectorXd sv = Eigen::BDCSVD<MatrixXd>(a).singularValues();
    ASSERT_LE(c.rank(), sv.size());
    // The zero matrix may compress to rank 0, which leaves nothing to decompose.
    if (c.rank() > 0) {
        const VectorXd got = Eigen::BDCSVD<MatrixXd>(c.s_vt()).singularValues();
        for (Index i = 0; i < c.rank(); ++i) EXPECT_NEAR(got(i), sv(i), 1e-12 * sv(0)) << i;
    }
    // Whatever the compression dropped must be negligible next to the largest singular value. This
    // catches a rank cut too low, which the comparison of the kept values above would miss. For
    // the zero matrix it reads 0 ≤ 0.
    for (Index i = c.rank(); i < sv.size(); ++i) EXPECT_LE(sv(i), 1e-13 * sv(0)) << i;
    std::srand(11);
    for (int trial = 0; trial < 3; ++trial) {
        const VectorXd x = VectorXd::Random(a.cols());
        // The first term lies in the column space of a, and the random second term in general does
        // not when a is tall. That leaves a part of b that no x can fit, which must then appear in
        // p.rest.
        const VectorXd b = a * VectorXd::Random(a.cols()) + VectorXd::Random(a.rows());
        const sp::Compression::Projected p = c.project(b);
        const double full = (a * x - b).squaredNorm();
        const double compressed = (c.s_vt() * x - p.b).squaredNorm() + p.rest;
        // By the triangle inequality ‖Ax − b‖ is at most sv(0)·‖x‖ + ‖b‖. Rounding errors grow
        // with these terms, not with their difference, so the tolerance is tied to this bound
        // instead of the residual.
        const double scale = std::pow(sv(0) * x.norm() + b.norm(), 2);
        EXPECT_NEAR(compressed, full, 1e-12 * scale);
    }
}

INSTANTIATE_TEST_SUITE_P(SpectrumKernels, CompressionShapes,
                         ::testing::ValuesIn(compression_cases()),
                         [](const auto& info) { return info.param.name; });

TEST(SpectrumKernels, CompressionStopsOnRequest) {
    sorvane::RunControl ctl;
    ctl.stop = true;
    // The matrix is valid and the flag is already set, so the constructor itself has to check it
    // and throw, and no half-built compression can be used.
    EXPECT_THROW(sp::Compression(MatrixXd::Ones(300, 10), &ctl), sorvane::Interrupted);
}

} // namespace
