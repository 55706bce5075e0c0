// Reconvolution: the binned convolution against direct quadrature of the continuous one, the
// periodic pulse train against an explicit sum of pulses, derivatives against differences,
// the cubic shift of the IRF, and fits of noiseless and counted histograms.

#include <gtest/gtest.h>

#include "case_names.hpp"

#include <algorithm>
#include <cmath>
#include <random>
#include <stdexcept>
#include <vector>

#include "sorvane/fit/models/reconvolution.hpp"

namespace {

using sorvane::fit::convolve_exponential;
using sorvane::fit::fit_reconvolution;
using sorvane::fit::Index;
using sorvane::fit::ReconvolutionOptions;
using sorvane::fit::ResponseShift;

constexpr double kPi = 3.141592653589793238462643383279502884;

// Mean over [a, b] of f by 5-point Gauss–Legendre on 32 pieces.
template <typename F>
double mean_over(F f, double a, double b) {
    const double s1 = std::sqrt(5.0 - 2.0 * std::sqrt(10.0 / 7.0)) / 3.0;
    const double s2 = std::sqrt(5.0 + 2.0 * std::sqrt(10.0 / 7.0)) / 3.0;
    const double w0 = 128.0 / 225.0;
    const double w1 = (322.0 + 13.0 * std::sqrt(70.0)) / 900.0;
    const double w2 = (322.0 - 13.0 * std::sqrt(70.0)) / 900.0;
    const int pieces = 32;
    const double h = (b - a) / pieces;
    double sum = 0.0;
    for (int p = 0; p < pieces; ++p) {
        const double c = a + (p + 0.5) * h;
        const double r = 0.5 * h;
        sum += r * (w0 * f(c) + w1 * (f(c - r * s1) + f(c + r * s1)) +
                    w2 * (f(c - r * s2) + f(c + r * s2)));
    }
    return sum / (b - a);
}

// The response at time t (in bins) to impulses e_j at the bin centres j + 1/2, decaying at
// rate x per bin, summed over `pulses` pulses `period` bins apart.
double response(const std::vector<double>& e, double x, double t, double period, int pulses) {
    double s = 0.0;
    for (int m = 0; m < pulses; ++m) {
        const double tm = t + m * period;
        for (std::size_t j = 0; j < e.size(); ++j) {
            const double at = static_cast<double>(j) + 0.5;
            if (tm > at) {
                s += e[j] * std::exp(-x * (tm - at));
            }
        }
    }
    return s;
}

std::vector<double> gaussian_irf(int n, double centre, double sd) {
    std::vector<double> irf(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        // Counts of the bin: the difference of the normal CDF across it.
        const double a = (i - centre) / (sd * std::sqrt(2.0));
        const double b = (i + 1 - centre) / (sd * std::sqrt(2.0));
        irf[static_cast<std::size_t>(i)] = 0.5 * (std::erf(b) - std::erf(a));
    }
    return irf;
}

struct ConvCase {
    double x;      // rate × bin width
    double period; // bins; 0: one pulse
};

std::string describe(const ConvCase& c) {
    return c.period > 0 ? case_names::label("x", c.x, "period", c.period)
                        : case_names::label("x", c.x) + ", one pulse";
}
void PrintTo(const ConvCase& c, std::ostream* os) { *os << describe(c); }

class BinnedConvolution : public ::testing::TestWithParam<ConvCase> {};

TEST_P(BinnedConvolution, MatchesQuadratureOfTheContinuousResponse) {
    const ConvCase cs = GetParam();
    const int n = 40;
    std::vector<double> e = gaussian_irf(n, 8.3, 1.7);
    e[30] += 0.2; // a late spike: wraps only through the pulse train
    std::vector<double> col(n);
    const Index length = cs.period > 0 ? static_cast<Index>(std::floor(cs.period)) : n;
    std::vector<double> ext(static_cast<std::size_t>(length), 0.0);
    std::copy(e.begin(), e.end(), ext.begin());
    convolve_exponential(ext.data(), length, n, cs.x, cs.period, col.data(), nullptr);
    // Enough pulses that the rest is below 1e-16 of the first.
    const int pulses = cs.period > 0 ? static_cast<int>(40.0 / (cs.x * cs.period)) + 2 : 1;
    for (int i = 0; i < n; ++i) {
        const double ref = mean_over(
            [&](double t) { return response(e, cs.x, t, cs.period, pulses); }, i, i + 1.0);
        EXPECT_NEAR(col[static_cast<std::size_t>(i)], ref, 1e-12 * std::max(1.0, std::abs(ref)))
            << "bin " << i;
    }
}

INSTANTIATE_TEST_SUITE_P(Rates, BinnedConvolution,
                         ::testing::Values(ConvCase{1e-4, 0}, ConvCase{0.03, 0}, ConvCase{0.7, 0},
                                           ConvCase{1.3, 0}, ConvCase{25.0, 0},
                                           ConvCase{0.02, 40.0}, ConvCase{0.2, 40.0},
                                           ConvCase{0.05, 55.0}, ConvCase{3.0, 40.0}),
                         case_names::Described{});

TEST(BinnedConvolution, DerivativesMatchDifferences) {
    const int n = 32;
    const std::vector<double> irf = gaussian_irf(n, 6.0, 1.5);
    for (double period : {0.0, 32.0, 45.5}) {
        for (double x : {0.004, 0.3, 0.999, 1.001, 4.0}) {
            for (double shift : {-1.3, 0.0, 0.4, 2.75}) {
                const Index length = period > 0 ? static_cast<Index>(std::floor(period)) : n;
                const Index circle = period > 0 ? length : 0;
                const ResponseShift shifter(irf, length, circle);
                std::vector<double> e(length), de(length), col(n), dl(n), ds(n);
                shifter.apply(shift, e.data(), de.data(), nullptr, nullptr);
                convolve_exponential(e.data(), length, n, x, period, col.data(), dl.data(),
                                     de.data(), ds.data());
                auto at = [&](double xx, double ss) {
                    std::vector<double> ee(length), cc(n);
                    shifter.apply(ss, ee.data(), nullptr, nullptr, nullptr);
                    convolve_exponential(ee.data(), length, n, xx, period, cc.data(), nullptr);
                    return cc;
                };
                const double h = 1e-6;
                const auto up = at(x * std::exp(h), shift);
                const auto down = at(x * std::exp(-h), shift);
                const auto right = at(x, shift + h);
                const auto left = at(x, shift - h);
                for (int i = 0; i < n; ++i) {
                    const auto u = static_cast<std::size_t>(i);
                    EXPECT_NEAR(dl[u], (up[u] - down[u]) / (2 * h), 1e-7 * (1.0 + std::abs(col[u])))
                        << "x " << x << " period " << period << " bin " << i;
                    EXPECT_NEAR(ds[u], (right[u] - left[u]) / (2 * h), 1e-7)
                        << "x " << x << " shift " << shift << " bin " << i;
                }
            }
        }
    }
}

// The IRF at the bin centres (unit sum) of a Gaussian at c with s.d. sd, in bins.
double centre_value(int i, double c, double sd) {
    const double z = (i + 0.5 - c) / sd;
    return std::exp(-0.5 * z * z) / (sd * std::sqrt(2.0 * kPi));
}

TEST(ResponseShift, TheHistogramReadAtTheBinCentresMovedByAnyShift) {
    const int n = 48;
    const std::vector<double> irf = gaussian_irf(n, 20.0, 2.0);
    std::vector<double> out(n), whole(n), slope(n);
    const ResponseShift line(irf, n, 0);
    for (double s : {0.0, 3.0, 0.5, -0.27, 1.8}) {
        line.apply(s, out.data(), nullptr, slope.data(), nullptr);
        for (int i = 0; i < n; ++i) {
            EXPECT_NEAR(out[static_cast<std::size_t>(i)], centre_value(i, 20.0 + s, 2.0), 1e-9)
                << "shift " << s << " bin " << i;
            // The slope is −de/dn of the band-limited excitation.
            const double z = (i + 0.5 - 20.0 - s) / 2.0;
            EXPECT_NEAR(slope[static_cast<std::size_t>(i)], centre_value(i, 20.0 + s, 2.0) * z / 2.0,
                        1e-9);
        }
    }
    // Whole bins move the values exactly.
    line.apply(0.0, whole.data(), nullptr, nullptr, nullptr);
    line.apply(3.0, out.data(), nullptr, nullptr, nullptr);
    for (int i = 3; i < n; ++i) {
        EXPECT_NEAR(out[static_cast<std::size_t>(i)], whole[static_cast<std::size_t>(i - 3)], 1e-15);
    }
    // On a circle of 52 bins, a response near the end comes back at the start; the sum of
    // the excitation is 1 (the IRF is normalised).
    const std::vector<double> late = gaussian_irf(n, 37.0, 2.0);
    const ResponseShift circle(late, 52, 52);
    std::vector<double> wrapped(52);
    circle.apply(12.0, wrapped.data(), nullptr, nullptr, nullptr);
    double b = 0.0;
    for (int i = 0; i < 52; ++i) {
        b += wrapped[static_cast<std::size_t>(i)];
        const double expected = centre_value(i, 49.0, 2.0) + centre_value(i + 52, 49.0, 2.0);
        EXPECT_NEAR(wrapped[static_cast<std::size_t>(i)], expected, 1e-6) << "bin " << i;
    }
    EXPECT_NEAR(b, 1.0, 1e-12);
}

// (Gaussian of unit area, s.d. sd) ⊛ e^(−x·u) for u ≥ 0, at distance z from its centre, all
// in bins: the exponentially modified Gaussian.
double emg(double z, double sd, double x) {
    const double b = (sd * x - z / sd) / std::sqrt(2.0);
    if (b > 25.0) {
        // erfc(b)·e^(b²) by its asymptotic series.
        const double erfcx = (1.0 - 0.5 / (b * b) + 0.75 / (b * b * b * b)) / (b * std::sqrt(kPi));
        return 0.5 * std::exp(-z * z / (2.0 * sd * sd)) * erfcx;
    }
    if (b > 0.0) {
        return 0.5 * std::exp(-z * z / (2.0 * sd * sd) + b * b) * std::erfc(b);
    }
    return 0.5 * std::exp(0.5 * sd * sd * x * x - x * z) * std::erfc(b);
}

TEST(ResponseModel, MatchesTheExactConvolutionOfAGaussianIrf) {
    // The bins of a Gaussian IRF (s.d. 2.2 bins) and of its exact convolution with each decay
    // over a pulse train one window long: the model from the IRF's histogram comes within
    // 3e-4 of the peak (2e-3 for a decay time of one bin).
    const int n = 128;
    const double sd = 2.2;
    const double c = 30.3;
    const std::vector<double> irf = gaussian_irf(n, c, sd);
    sorvane::fit::ResponseSetup setup;
    setup.response = sorvane::fit::make_response(irf, 1.0, n);
    setup.bin_width = 1.0;
    setup.period = n;
    for (double tau : {1.0, 4.0, 20.0, 100.0}) {
        const double x = 1.0 / tau;
        const sorvane::fit::ResponseModel model(setup, 0, {x}, false, false, 0.0);
        sorvane::fit::Matrix basis(n, 1);
        model.evaluate(sorvane::fit::Vector(0), basis, nullptr);
        const int pulses = static_cast<int>(40.0 * tau / n) + 2;
        double peak = 0.0;
        double worst = 0.0;
        for (int i = 0; i < n; ++i) {
            const double truth = mean_over(
                [&](double t) {
                    double v = 0.0;
                    for (int m = 0; m < pulses; ++m) {
                        v += emg(t + m * n - c, sd, x);
                    }
                    return v;
                },
                i, i + 1.0);
            peak = std::max(peak, truth);
            worst = std::max(worst, std::abs(basis(i, 0) - truth));
        }
        EXPECT_LT(worst, (tau == 1.0 ? 2e-3 : 3e-4) * peak) << "tau " << tau;
    }
}

// A histogram by the model itself: bins of width dt from 0, the IRF a Gaussian at `centre`,
// terms (A, τ), constant background, pulses `period` apart (0: one). The IRF handed to the
// fit sits `given_shift` earlier.
struct Histogram {
    std::vector<double> t, mean, irf_given;
};

Histogram make_histogram(int n, double dt, double centre, double fwhm, const std::vector<double>& amps,
                         const std::vector<double>& taus, double background, double period,
                         double given_shift) {
    Histogram h;
    const double sd = fwhm / 2.3548200450309493 / dt;
    sorvane::fit::ResponseSetup setup;
    setup.response = sorvane::fit::make_response(gaussian_irf(n, centre / dt, sd), dt, period);
    setup.bin_width = dt;
    setup.period = period;
    std::vector<double> rates;
    for (double tau : taus) {
        rates.push_back(1.0 / tau);
    }
    const sorvane::fit::ResponseModel model(setup, 0, rates, false, false, 0.0);
    sorvane::fit::Matrix basis(n, static_cast<Index>(rates.size()));
    model.evaluate(sorvane::fit::Vector(0), basis, nullptr);
    h.irf_given = gaussian_irf(n, (centre - given_shift) / dt, sd);
    h.t.resize(static_cast<std::size_t>(n));
    h.mean.assign(static_cast<std::size_t>(n), background);
    for (int i = 0; i < n; ++i) {
        h.t[static_cast<std::size_t>(i)] = (i + 0.5) * dt;
        for (std::size_t k = 0; k < amps.size(); ++k) {
            h.mean[static_cast<std::size_t>(i)] += amps[k] * basis(i, static_cast<Index>(k));
        }
    }
    return h;
}

TEST(FitReconvolution, NoiselessHistogramGivesTheParametersAndShiftBack) {
    const double period = 12.5;
    const Histogram h = make_histogram(256, period / 256, 1.5, 0.3, {3000.0, 1000.0}, {0.4, 3.0},
                                       5.0, period, 0.05);
    for (bool periodic : {true, false}) {
        ReconvolutionOptions o;
        o.irf = h.irf_given;
        o.period = periodic ? period : 0.0;
        o.fit.n_components = 2;
        o.fit.offset = true;
        const auto r = fit_reconvolution(h.t, h.mean, o);
        if (!periodic) {
            // Without the pulse train the 3 ns tail entering the window has no place.
            EXPECT_GT(r.rss, 1.0);
            continue;
        }
        ASSERT_TRUE(r.success) << r.message;
        EXPECT_NEAR(r.decay_times[0], 0.4, 1e-7);
        EXPECT_NEAR(r.decay_times[1], 3.0, 1e-7);
        EXPECT_NEAR(r.amplitudes[0], 3000.0, 1e-5);
        EXPECT_NEAR(r.amplitudes[1], 1000.0, 1e-5);
        EXPECT_NEAR(r.offset, 5.0, 1e-6);
        EXPECT_NEAR(r.irf_shift, 0.05, 1e-9);
        EXPECT_TRUE(r.shift_fitted);
        EXPECT_EQ(r.n_parameters, 6u);
    }
}

// An IRF recorded many bins from where it acts: a start at the given shift ends in a term
// far shorter than a bin standing in for the misplaced IRF, so the fit must first find where
// the IRF acts over the whole allowed range.
TEST(FitReconvolution, ShiftOfManyBinsWithTheNumberOfTermsFixed) {
    const double period = 12.5;
    for (double given : {0.3, 0.6, 1.0}) {
        const Histogram h = make_histogram(256, period / 256, 1.6, 0.25, {3000.0, 2000.0},
                                           {0.5, 2.5}, 5.0, period, given);
        ReconvolutionOptions o;
        o.irf = h.irf_given;
        o.period = period;
        o.fit.n_components = 2;
        o.fit.offset = true;
        const auto r = fit_reconvolution(h.t, h.mean, o);
        ASSERT_TRUE(r.success) << r.message;
        EXPECT_NEAR(r.decay_times[0], 0.5, 1e-6) << "shift " << given;
        EXPECT_NEAR(r.decay_times[1], 2.5, 1e-6) << "shift " << given;
        EXPECT_NEAR(r.irf_shift, given, 1e-8) << "shift " << given;
    }
}

TEST(FitReconvolution, CountedHistogramWithinItsErrors) {
    const double period = 12.5;
    const Histogram h = make_histogram(256, period / 256, 1.4, 0.22, {1.0}, {2.0}, 0.0, period,
                                       0.04);
    double peak = 0.0;
    for (double v : h.mean) {
        peak = std::max(peak, v);
    }
    std::mt19937_64 rng(5);
    std::vector<double> counts(h.mean.size());
    for (std::size_t i = 0; i < counts.size(); ++i) {
        std::poisson_distribution<long> pd(1e4 * h.mean[i] / peak + 3.0);
        counts[i] = static_cast<double>(pd(rng));
    }
    ReconvolutionOptions o;
    o.irf = h.irf_given;
    o.period = period;
    o.fit.noise = sorvane::fit::Noise::poisson;
    o.fit.offset = true;
    const auto r = fit_reconvolution(h.t, counts, o);
    ASSERT_TRUE(r.success) << r.message;
    ASSERT_EQ(r.n_components, 1);
    EXPECT_LT(std::abs(r.decay_times[0] - 2.0), 3 * r.decay_times_stderr[0]);
    EXPECT_LT(std::abs(r.irf_shift - 0.04), 0.025);
    EXPECT_LT(std::abs(r.offset - 3.0), 3 * r.offset_stderr);
}

TEST(FitReconvolution, FixedShiftAndPointSamplesWithAPeriod) {
    const double period = 10.0;
    const Histogram h = make_histogram(100, 0.1, 1.0, 0.2, {500.0}, {1.5}, 0.0, period, 0.0);
    ReconvolutionOptions o;
    o.irf = h.irf_given;
    o.period = period;
    o.fit_shift = false;
    o.fit.n_components = 1;
    const auto r = fit_reconvolution(h.t, h.mean, o);
    EXPECT_FALSE(r.shift_fitted);
    EXPECT_EQ(r.n_parameters, 2u);
    EXPECT_NEAR(r.decay_times[0], 1.5, 1e-7);
    // Without an IRF: e^(−t/τ)/(1 − e^(−T/τ)) at the sample times.
    std::vector<double> t, y;
    for (int i = 0; i < 50; ++i) {
        t.push_back(0.2 * i);
        y.push_back(7.0 * std::exp(-t.back() / 20.0) / (1.0 - std::exp(-period / 20.0)));
    }
    ReconvolutionOptions p;
    p.period = period;
    p.fit.n_components = 1;
    const auto s = fit_reconvolution(t, y, p);
    EXPECT_NEAR(s.decay_times[0], 20.0, 1e-6);
    EXPECT_NEAR(s.amplitudes[0], 7.0, 1e-6);
}

TEST(FitReconvolution, UnusableInputThrows) {
    std::vector<double> t = {0.0, 1.0, 2.0, 3.5, 4.0, 5.0, 6.0, 7.0};
    std::vector<double> y(8, 1.0);
    y[0] = 2.0;
    ReconvolutionOptions o;
    o.irf.assign(8, 1.0);
    EXPECT_THROW(fit_reconvolution(t, y, o), std::invalid_argument); // not uniform
    t[3] = 3.0;
    o.irf.assign(7, 1.0);
    EXPECT_THROW(fit_reconvolution(t, y, o), std::invalid_argument); // IRF length
    o.irf.assign(8, 1.0);
    o.period = 5.0;
    EXPECT_THROW(fit_reconvolution(t, y, o), std::invalid_argument); // period < span
    o.period = 0.0;
    o.irf.assign(8, 0.0);
    EXPECT_THROW(fit_reconvolution(t, y, o), std::invalid_argument); // empty IRF
    ReconvolutionOptions p; // neither IRF nor period
    EXPECT_THROW(fit_reconvolution(t, y, p), std::invalid_argument);
}

} // namespace

namespace {

// Columns and derivatives (ln r, shift) of one free rate at `shift` bins.
struct Columns {
    sorvane::fit::Matrix basis, derivatives;
};

Columns columns_of(const sorvane::fit::ResponseSetup& setup, double rate, double shift) {
    const sorvane::fit::ResponseModel model(setup, 1, {}, false, true, shift);
    const Index n = model.samples();
    Columns c{sorvane::fit::Matrix(n, 1), sorvane::fit::Matrix(n, 2)};
    sorvane::fit::Vector theta(2);
    theta << std::log(rate), shift;
    model.evaluate(theta, c.basis, &c.derivatives);
    return c;
}

} // namespace

TEST(ResponseModel, ALongCircleHeldCompactlyGivesTheFullCircle) {
    // 2600.5 bins between pulses (past 4 transform lengths of a 64-bin window): the compact
    // circle against the full one, for both readings of the IRF, with their derivatives.
    const int n = 64;
    std::vector<double> one(n, 0.0);
    one[3] = 1.0;
    for (const auto& irf : {gaussian_irf(n, 5.3, 2.0), one}) {
        for (const double x : {0.002, 0.05, 1.0}) {
            for (const double shift : {-2.4, 0.0, 0.7}) {
                Columns got, want;
                for (const bool compact : {true, false}) {
                    sorvane::fit::ResponseSetup s;
                    sorvane::fit::ResponseOptions o;
                    o.compact = compact;
                    s.response = sorvane::fit::make_response(irf, 1.0, 2600.5, o);
                    s.bin_width = 1.0;
                    s.period = 2600.5;
                    EXPECT_EQ(s.response->gap() > 0, compact);
                    (compact ? got : want) = columns_of(s, x, shift);
                }
                const double top = want.basis.cwiseAbs().maxCoeff();
                EXPECT_LT((got.basis - want.basis).cwiseAbs().maxCoeff(), 1e-13 * top);
                for (int k = 0; k < 2; ++k) {
                    const double dtop = want.derivatives.col(k).cwiseAbs().maxCoeff();
                    EXPECT_LT((got.derivatives.col(k) - want.derivatives.col(k)).cwiseAbs().maxCoeff(),
                              1e-12 * std::max(dtop, top))
                        << "x " << x << " shift " << shift << " derivative " << k;
                }
            }
        }
    }
}

TEST(ResponseModel, PiecewiseReadingDerivativesMatchDifferences) {
    // A two-bin IRF, read as constant within its bins, on both sides of whole-bin shifts (at a
    // whole bin the two branches of the formula agree to rounding only, which a difference
    // quotient with a tiny step magnifies).
    const int n = 48;
    std::vector<double> irf(n, 0.0);
    irf[6] = 0.4;
    irf[7] = 0.6;
    sorvane::fit::ResponseSetup s;
    s.response = sorvane::fit::make_response(irf, 1.0, 50.0);
    ASSERT_TRUE(s.response->piecewise());
    s.bin_width = 1.0;
    s.period = 50.0;
    for (const double x : {0.03, 0.8, 6.0}) {
        for (const double shift : {-0.97, -0.55, 0.03, 0.25, 1.02}) {
            const Columns c = columns_of(s, x, shift);
            const double h = 1e-6;
            const Columns up_r = columns_of(s, x * std::exp(h), shift);
            const Columns dn_r = columns_of(s, x * std::exp(-h), shift);
            const Columns up_s = columns_of(s, x, shift + h);
            const Columns dn_s = columns_of(s, x, shift - h);
            const double top = c.basis.cwiseAbs().maxCoeff();
            EXPECT_LT(((up_r.basis - dn_r.basis) / (2 * h) - c.derivatives.col(0)).cwiseAbs().maxCoeff(),
                      1e-7 * top) << "x " << x << " shift " << shift;
            EXPECT_LT(((up_s.basis - dn_s.basis) / (2 * h) - c.derivatives.col(1)).cwiseAbs().maxCoeff(),
                      1e-6 * top) << "x " << x << " shift " << shift;
        }
    }
}
