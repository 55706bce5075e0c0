// Exponential fits: the variable-projection engine, the starts, the NIST Lanczos problems,
// weights, Poisson maximum likelihood, fixed rates, covariance and input errors.

#include <gtest/gtest.h>

#include "case_names.hpp"

#include <algorithm>
#include <limits>
#include <cmath>
#include <numeric>
#include <random>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "sorvane/fit/models/exponential.hpp"
#include "sorvane/fit/engine/varpro.hpp"

namespace {

using sorvane::fit::ExpFitOptions;
using sorvane::fit::ExpFitResult;
using sorvane::fit::fit_exponentials;

// NIST Statistical Reference Datasets, nonlinear regression, Lanczos1, Lanczos2 and Lanczos3
// (NIST/ITL StRD, https://www.itl.nist.gov/div898/strd/nls/nls_main.shtml; data from
// Lanczos, C. (1956), Applied Analysis, pp. 272-280). x = 0, 0.05, ..., 1.15.
const std::vector<double> kLanczos1 = {
    2.513400000000E+00, 2.044333373291E+00, 1.668404436564E+00, 1.366418021208E+00,
    1.123232487372E+00, 9.268897180037E-01, 7.679338563728E-01, 6.388775523106E-01,
    5.337835317402E-01, 4.479363617347E-01, 3.775847884350E-01, 3.197393199326E-01,
    2.720130773746E-01, 2.324965529032E-01, 1.996589546065E-01, 1.722704126914E-01,
    1.493405660168E-01, 1.300700206922E-01, 1.138119324644E-01, 1.000415587559E-01,
    8.833209084540E-02, 7.833544019350E-02, 6.976693743449E-02, 6.239312536719E-02};
const std::vector<double> kLanczos2 = {
    2.51340E+00, 2.04433E+00, 1.66840E+00, 1.36642E+00, 1.12323E+00, 9.26890E-01,
    7.67934E-01, 6.38878E-01, 5.33784E-01, 4.47936E-01, 3.77585E-01, 3.19739E-01,
    2.72013E-01, 2.32497E-01, 1.99659E-01, 1.72270E-01, 1.49341E-01, 1.30070E-01,
    1.13812E-01, 1.00042E-01, 8.83321E-02, 7.83354E-02, 6.97669E-02, 6.23931E-02};
const std::vector<double> kLanczos3 = {
    2.5134, 2.0443, 1.6684, 1.3664, 1.1232, 0.9269, 0.7679, 0.6389, 0.5338, 0.4479, 0.3776, 0.3197,
    0.2720, 0.2325, 0.1997, 0.1723, 0.1493, 0.1301, 0.1138, 0.1000, 0.0883, 0.0783, 0.0698, 0.0624};

struct Certified {
    const std::vector<double>* y;
    double b[6]; // b1..b6 of b1·e^(−b2·x) + b3·e^(−b4·x) + b5·e^(−b6·x)
    double rss;
};

const Certified kCertified[] = {
    {&kLanczos1,
     {9.5100000027E-02, 1.0000000001E+00, 8.6070000013E-01, 3.0000000002E+00, 1.5575999998E+00,
      5.0000000001E+00},
     1.4307867721E-25},
    {&kLanczos2,
     {9.6251029939E-02, 1.0057332849E+00, 8.6424689056E-01, 3.0078283915E+00, 1.5529016879E+00,
      5.0028798100E+00},
     2.2299428125E-11},
    {&kLanczos3,
     {8.6816414977E-02, 9.5498101505E-01, 8.4400777463E-01, 2.9515951832E+00, 1.5825685901E+00,
      4.9863565084E+00},
     1.6117193594E-08},
};

std::vector<double> lanczos_x() {
    std::vector<double> x(24);
    for (std::size_t i = 0; i < x.size(); ++i) {
        x[i] = 0.05 * static_cast<double>(i);
    }
    return x;
}

class Lanczos : public ::testing::TestWithParam<int> {};

TEST_P(Lanczos, CertifiedValuesWithThreeTerms) {
    const Certified& c = kCertified[GetParam()];
    ExpFitOptions o;
    o.n_components = 3;
    const ExpFitResult r = fit_exponentials(lanczos_x(), *c.y, o);
    ASSERT_TRUE(r.success) << r.message;
    ASSERT_EQ(r.n_components, 3);
    // Sorted by decay time: the fastest (b6) first.
    const double amp[3] = {c.b[4], c.b[2], c.b[0]};
    const double rate[3] = {c.b[5], c.b[3], c.b[1]};
    for (int k = 0; k < 3; ++k) {
        EXPECT_NEAR(r.amplitudes[k], amp[k], 1e-6 * std::abs(amp[k])) << "amplitude " << k;
        EXPECT_NEAR(r.rates[k], rate[k], 1e-6 * rate[k]) << "rate " << k;
    }
    if (GetParam() > 0) {
        EXPECT_NEAR(r.rss, c.rss, 1e-4 * c.rss);
    } else {
        EXPECT_LT(r.rss, 1e-22);
    }
}

INSTANTIATE_TEST_SUITE_P(NistStrd, Lanczos, ::testing::Values(0, 1, 2),
                         [](const auto& info) {
                             return "Lanczos" + std::to_string(info.param + 1);
                         });

// --- the tall QR ---------------------------------------------------------------------------

using sorvane::fit::Index;
using sorvane::fit::Matrix;
using sorvane::fit::TallQR;
using sorvane::fit::Vector;

struct QrCase {
    Index rows, cols;
    bool pivot;
    bool duplicate; // last column repeats the first
};

std::string describe(const QrCase& c) {
    return case_names::label("rows", c.rows, "cols", c.cols) + (c.pivot ? ", pivoted" : "") +
           (c.duplicate ? ", duplicate column" : "");
}
void PrintTo(const QrCase& c, std::ostream* os) { *os << describe(c); }

class TallQrTest : public ::testing::TestWithParam<QrCase> {};

TEST_P(TallQrTest, FactorsAndReportsRank) {
    const QrCase c = GetParam();
    std::mt19937_64 gen(42);
    std::uniform_real_distribution<double> u(-1.0, 1.0);
    Matrix a(c.rows, c.cols);
    for (Index j = 0; j < c.cols; ++j) {
        for (Index i = 0; i < c.rows; ++i) {
            a(i, j) = std::exp(-0.1 * static_cast<double>((j + 1) * i)) + 1e-3 * u(gen);
        }
    }
    if (c.duplicate) {
        a.col(c.cols - 1) = a.col(0);
    }
    TallQR qr(c.rows, c.cols);
    qr.compute(a, c.pivot);
    EXPECT_EQ(qr.rank(), c.duplicate ? c.cols - 1 : c.cols);
    // Q·R reproduces the (permuted) columns.
    for (Index j = 0; j < c.cols; ++j) {
        Vector col = Vector::Zero(c.rows);
        col.head(c.cols) = qr.r().col(j);
        qr.apply_q(col);
        const Index src = qr.permutation()(j);
        EXPECT_LT((col - a.col(src)).norm(), 1e-12 * a.norm()) << "column " << j;
    }
    // Q is orthogonal: Qᵀ undoes Q and keeps norms.
    Vector x(c.rows);
    for (Index i = 0; i < c.rows; ++i) {
        x(i) = u(gen);
    }
    Vector y = x;
    qr.apply_qt(y);
    EXPECT_NEAR(y.norm(), x.norm(), 1e-12 * x.norm());
    qr.apply_q(y);
    EXPECT_LT((y - x).norm(), 1e-12 * x.norm());
}

INSTANTIATE_TEST_SUITE_P(Shapes, TallQrTest,
                         ::testing::Values(QrCase{50, 3, true, false}, QrCase{50, 3, false, false},
                                           QrCase{40, 5, true, true}, QrCase{7, 7, true, false}),
                         case_names::Described{});

// --- behaviour of the fit -----------------------------------------------------------------

std::vector<double> two_term(const std::vector<double>& t, double noise, unsigned seed) {
    std::mt19937_64 gen(seed);
    std::normal_distribution<double> nd(0.0, noise);
    std::vector<double> y(t.size());
    for (std::size_t i = 0; i < t.size(); ++i) {
        y[i] = 1.0 * std::exp(-20.0 * t[i]) + 0.5 * std::exp(-0.5 * t[i]) + nd(gen);
    }
    return y;
}

std::vector<double> linspace(double a, double b, int n) {
    std::vector<double> t(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        t[static_cast<std::size_t>(i)] = a + (b - a) * i / (n - 1);
    }
    return t;
}

TEST(Fit, SameOptimumFromEveryStart) {
    const auto t = linspace(0.0, 10.0, 256);
    const auto y = two_term(t, 1e-3, 1);
    ExpFitOptions o;
    o.n_components = 2;
    const ExpFitResult automatic = fit_exponentials(t, y, o);
    for (const std::vector<double>& start : {std::vector<double>{20.0, 0.5},
                                             std::vector<double>{3.0, 0.1},
                                             std::vector<double>{200.0, 2.0}}) {
        o.initial_rates = start;
        const ExpFitResult r = fit_exponentials(t, y, o);
        for (int k = 0; k < 2; ++k) {
            EXPECT_NEAR(r.rates[k], automatic.rates[k], 1e-8 * automatic.rates[k]);
            EXPECT_NEAR(r.amplitudes[k], automatic.amplitudes[k], 1e-8);
        }
        EXPECT_NEAR(r.chisqr, automatic.chisqr, 1e-12 * automatic.chisqr);
    }
}

TEST(Fit, StopFlagInterrupts) {
    const auto t = linspace(0.0, 10.0, 256);
    const auto y = two_term(t, 1e-3, 2);
    sorvane::RunControl ctl;
    ctl.stop.store(true);
    EXPECT_THROW(fit_exponentials(t, y, ExpFitOptions{}, &ctl), sorvane::Interrupted);
}

TEST(Fit, ConstantSignalIsNotAFit) {
    const auto t = linspace(0.0, 1.0, 20);
    for (double level : {0.0, 3.0}) {
        const ExpFitResult r = fit_exponentials(t, std::vector<double>(20, level), ExpFitOptions{});
        EXPECT_FALSE(r.success);
        EXPECT_EQ(r.status, sorvane::fit::FitStatus::no_signal);
        EXPECT_EQ(r.n_components, 0);
        EXPECT_FALSE(r.message.empty());
    }
}

struct BadInput {
    const char* what;
    std::vector<double> t, y;
    ExpFitOptions options;
};

void PrintTo(const BadInput& c, std::ostream* os) { *os << c.what; }

ExpFitOptions with(int k, bool offset = false) {
    ExpFitOptions o;
    o.n_components = k;
    o.offset = offset;
    return o;
}

ExpFitOptions poisson_with_sigma() {
    ExpFitOptions o;
    o.noise = sorvane::fit::Noise::poisson;
    o.sigma = {1.0};
    return o;
}

const double kNaN = std::numeric_limits<double>::quiet_NaN();

class BadInputTest : public ::testing::TestWithParam<BadInput> {};

TEST_P(BadInputTest, Throws) {
    const BadInput& c = GetParam();
    EXPECT_THROW(fit_exponentials(c.t, c.y, c.options), std::invalid_argument) << c.what;
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, BadInputTest,
    ::testing::Values(
        BadInput{"length", {0, 1, 2, 3}, {1, 2, 3}, ExpFitOptions{}},
        BadInput{"non-finite", {0, 1, 2, 3}, {1, 2, kNaN, 3}, ExpFitOptions{}},
        BadInput{"equal times", {1, 1, 1, 1}, {4, 3, 2, 1}, ExpFitOptions{}},
        BadInput{"too few for K", {0, 1, 2, 3}, {4, 3, 2, 1}, with(2)},
        BadInput{"K = 0 without offset", {0, 1, 2, 3, 4}, {5, 4, 3, 2, 1}, with(0)},
        BadInput{"sigma with Poisson", {0, 1, 2, 3, 4}, {5, 4, 3, 2, 1}, poisson_with_sigma()}),
    [](const auto& info) { return case_names::identifier(info.param.what); });

} // namespace

