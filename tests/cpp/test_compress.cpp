// The search on bin means of a long record: the binned model against direct sums over the
// samples, the bins themselves, and fits searched on bins against fits searched on the full
// data.

#include <gtest/gtest.h>

#include "case_names.hpp"

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "sorvane/fit/engine/compress.hpp"
#include "sorvane/fit/models/binned.hpp"
#include "sorvane/fit/models/exponential.hpp"

namespace {

using sorvane::fit::EvenBins;
using sorvane::fit::Index;
using sorvane::fit::Matrix;
using sorvane::fit::Vector;

// 1001 samples 0.01 apart in bins of 16: the last bin holds 9.
EvenBins bins_of(const Vector& y, const Vector& w) {
    // The time grid is sized from y, so w must have the same length.
    const Index n = y.size();
    Vector tau(n);
    for (Index i = 0; i < n; ++i) {
        tau(i) = 0.01 * static_cast<double>(i);
    }
    // The optional is dereferenced unchecked, which holds because the times built here start at
    // zero and are evenly spaced.
    return *sorvane::fit::even_bins(tau, y, w, 16);
}

TEST(EvenBins, MeansAndWeightsOfEachBinAndOnlyOnEvenTimes) {
    const Index n = 1001;
    Vector y(n), w(n), tau(n);
    for (Index i = 0; i < n; ++i) {
        y(i) = std::sin(0.3 * static_cast<double>(i));
        w(i) = 1.0 / (0.5 + 0.001 * static_cast<double>(i));
        tau(i) = 0.01 * static_cast<double>(i);
    }
    // 62 full bins cover 992 samples, which leaves 9 for bin 62.
    const EvenBins b = bins_of(y, w);
    ASSERT_EQ(b.y.size(), 63);
    EXPECT_EQ(b.counts(62), 9.0);
    for (Index k : {Index{0}, Index{30}, Index{62}}) {
        const Index lo = 16 * k;
        const Index hi = std::min(n, lo + 16);
        double mean = 0.0, var = 0.0;
        for (Index i = lo; i < hi; ++i) {
            mean += y(i) / static_cast<double>(hi - lo);
            // The weights are inverse standard deviations, so a mean of m samples has variance
            // Σσ²/m². The bin's value is still the plain mean, although the weights vary within
            // the bin.
            var += 1.0 / (w(i) * w(i)) / static_cast<double>((hi - lo) * (hi - lo));
        }
        EXPECT_NEAR(b.y(k), mean, 1e-14);
        EXPECT_NEAR(b.w(k), 1.0 / std::sqrt(var), 1e-12 * b.w(k));
        EXPECT_DOUBLE_EQ(b.first(k), tau(lo));
    }
    // A shift of one sample by 1e-6, a ten-thousandth of the spacing, is enough for the bins to be
    // refused.
    tau(500) += 1e-6;
    EXPECT_FALSE(sorvane::fit::even_bins(tau, y, w, 16).has_value());
    // The same expression as in the loop restores the sample exactly, so the next refusal comes
    // only from the shifted start: evenly spaced times must also begin at zero.
    tau(500) = 0.01 * 500;
    EXPECT_FALSE(sorvane::fit::even_bins(tau.array() + 1.0, y, w, 16).has_value());
}

// Each column is the mean of e^(−r·τ) over the bin's samples, summed directly; its derivative
// in ln r matches a central difference. Rates from far below to far above one per bin.
TEST(BinnedExponentialModel, ColumnsAreBinMeansOfTheSamples) {
    const Index n = 1001;
    const EvenBins b = bins_of(Vector::Zero(n), Vector::Ones(n));
    const std::vector<double> rates{0.05, 3.0, 400.0};
    // Two free rates come from theta as logarithms and the third is fixed. The basis columns are
    // therefore the two free terms, the fixed term and the offset, while deriv has columns for the
    // free rates only.
    sorvane::fit::BinnedExponentialModel model(b, 2, {rates[2]}, true);
    Vector theta(2);
    theta << std::log(rates[0]), std::log(rates[1]);
    Matrix basis(b.y.size(), 4), deriv(b.y.size(), 2);
    model.evaluate(theta, basis, &deriv);
    for (Index k = 0; k < b.y.size(); ++k) {
        const Index lo = 16 * k;
        const Index hi = std::min(n, lo + 16);
        for (Index j = 0; j < 3; ++j) {
            double mean = 0.0;
            for (Index i = lo; i < hi; ++i) {
                mean += std::exp(-rates[static_cast<std::size_t>(j)] * 0.01 * static_cast<double>(i));
            }
            mean /= static_cast<double>(hi - lo);
            // The fixed rate of 400 makes terms vanish quickly: bin 11 starts at e^(−704), about
            // 2e-306, where a purely relative tolerance would be too fine for the numbers left.
            // The absolute 1e-300 covers that range.
            EXPECT_NEAR(basis(k, j), mean, 1e-13 * mean + 1e-300) << "bin " << k << " term " << j;
        }
        // The mean of a constant is exactly one in every bin, including the short last one.
        EXPECT_EQ(basis(k, 3), 1.0);
    }
    const double step = 1e-6;
    for (Index j = 0; j < 2; ++j) {
        Vector up = theta, down = theta;
        up(j) += step;
        down(j) -= step;
        Matrix bu(b.y.size(), 4), bd(b.y.size(), 4);
        // The derivative output is optional; a null pointer asks for the basis alone.
        model.evaluate(up, bu, nullptr);
        model.evaluate(down, bd, nullptr);
        const Vector fd = (bu.col(j) - bd.col(j)) / (2.0 * step);
        // The error is measured against the column's largest derivative, because entries in the
        // far tail are too small for an entry-by-entry relative check.
        EXPECT_LT((fd - deriv.col(j)).cwiseAbs().maxCoeff(), 1e-7 * deriv.col(j).cwiseAbs().maxCoeff());
    }
}

// The decay times must be listed in ascending order: the last one sets the length of the record
// and is the one held fixed.
struct SearchCase {
    const char* name;
    std::vector<double> taus;
    bool offset;
    bool sigma_per_sample;
    bool even;
    bool fixed_rate; // the longest decay time given
};

void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.name; }

class CompressedSearch : public ::testing::TestWithParam<SearchCase> {};

// The fit searched on bin means ends at the full data's optimum: decay times within 0.01
// standard errors of the search on every sample, χ² no higher.
TEST_P(CompressedSearch, ReachesTheFullDataOptimum) {
    const SearchCase& c = GetParam();
    // The fixed seed gives both fits in a case the same reproducible noise.
    std::mt19937 gen(7);
    std::normal_distribution<double> gauss(0.0, 1.0);
    std::uniform_real_distribution<double> jitter(0.0, 1.0);
    const int n = 6000;
    // Six of the longest decay times let the slowest term fall to e^(−6), about 0.25 % of its
    // start; for {0.5, 3.0} the record is 18 long.
    const double span = 6.0 * c.taus.back();
    std::vector<double> t(n), y(n), sigma;
    for (int i = 0; i < n; ++i) {
        // Uneven: the gaps grow along the record.
        const double u = static_cast<double>(i) / (n - 1);
        // The factor u(0.5 + 0.5u) still ends at one, so both grids have the same span, while its
        // slope rises from 0.5 to 1.5 and the gaps grow about threefold.
        t[static_cast<std::size_t>(i)] = span * (c.even ? u : u * (0.5 + 0.5 * u));
    }
    for (int i = 0; i < n; ++i) {
        const double ti = t[static_cast<std::size_t>(i)];
        double v = c.offset ? 0.2 : 0.0;
        for (std::size_t k = 0; k < c.taus.size(); ++k) {
            v += (1.0 + 0.5 * static_cast<double>(k)) * std::exp(-ti / c.taus[k]);
        }
        // Per-sample deviations lie between 0.005 and 0.025. With a common deviation the sigma
        // list stays empty, so the fit is not told the 0.01.
        const double s = c.sigma_per_sample ? 0.005 + 0.02 * jitter(gen) : 0.01;
        if (c.sigma_per_sample) {
            sigma.push_back(s);
        }
        y[static_cast<std::size_t>(i)] = v + s * gauss(gen);
    }
    sorvane::fit::ExpFitOptions o;
    o.n_components = static_cast<int>(c.taus.size());
    o.offset = c.offset;
    o.sigma = sigma;
    if (c.fixed_rate) {
        // NaN marks a rate as free and a number holds it: {0.5, 3.0} becomes {NaN, 1/3}. The count
        // is set to −1 here, yet one decay time per list entry is still expected back.
        o.fixed_rates.assign(c.taus.size(), std::numeric_limits<double>::quiet_NaN());
        o.fixed_rates.back() = 1.0 / c.taus.back();
        o.n_components = -1;
    }
    // Both fits get the same data and options; only compress differs, left at its default for the
    // first run.
    const auto binned = sorvane::fit::fit_exponentials(t, y, o);
    o.compress = false;
    const auto full = sorvane::fit::fit_exponentials(t, y, o);
    ASSERT_TRUE(full.success) << full.message;
    ASSERT_TRUE(binned.success) << binned.message;
    ASSERT_EQ(binned.decay_times.size(), c.taus.size());
    for (std::size_t k = 0; k < c.taus.size(); ++k) {
        // The added 1e-12 keeps some tolerance for rounding even when the standard error is zero.
        EXPECT_NEAR(binned.decay_times[k], full.decay_times[k],
                    0.01 * full.decay_times_stderr[k] + 1e-12)
            << "term " << k;
    }
    // The bound is one-sided, so a search on bins that finds a lower χ² also passes.
    EXPECT_LE(binned.chisqr, full.chisqr * (1.0 + 1e-9));
    // The degrees of freedom must not depend on how the search was done: counting bins instead of
    // samples would change them.
    EXPECT_EQ(binned.dof, full.dof);
}

INSTANTIATE_TEST_SUITE_P(
    Fits, CompressedSearch,
    ::testing::Values(SearchCase{"one_term", {1.0}, false, false, true, false},
                      SearchCase{"two_terms", {0.5, 3.0}, false, false, true, false},
                      SearchCase{"three_terms", {0.2, 1.0, 5.0}, false, false, true, false},
                      SearchCase{"offset", {0.5, 3.0}, true, false, true, false},
                      SearchCase{"sigma_per_sample", {0.5, 3.0}, false, true, true, false},
                      SearchCase{"fixed_rate", {0.5, 3.0}, false, false, true, true},
                      SearchCase{"uneven_times", {0.5, 3.0}, false, false, false, false}),
    [](const ::testing::TestParamInfo<SearchCase>& info) {
        return case_names::identifier(info.param.name);
    });

} // namespace
