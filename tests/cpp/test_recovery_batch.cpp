// Batches of recovery curves: every curve as its one-curve fit for one and two threads,
// failures kept to their curve, input errors and the stop flag.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <stdexcept>
#include <vector>

#include "sorvane/fit/drivers/recovery_batch.hpp"

namespace {

using sorvane::fit::BatchInput;
using sorvane::fit::CurveStatus;
using sorvane::fit::Noise;
using sorvane::fit::RecoveryBatchResult;
using sorvane::fit::RecoveryKind;
using sorvane::fit::RecoveryOptions;

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool same(double a, double b) { return a == b || (std::isnan(a) && std::isnan(b)); }

struct Data {
    std::vector<double> t, y, sigma;
    std::size_t n = 0, curves = 0;
    BatchInput input() const {
        BatchInput in;
        in.t = t.data();
        in.n = n;
        in.y = y.data();
        in.curves = curves;
        in.sigma = sigma.empty() ? nullptr : sigma.data();
        in.sigma_size = sigma.size();
        return in;
    }
};

// One recovery per curve (T1 from 0.2 to 1.5, M from 0.5 to 1.5) with efficiency c, as
// Gaussian values, counts (scaled by 400) or magnitudes.
Data recoveries(std::size_t curves, double c, int mode, unsigned seed) {
    Data d;
    d.n = 20;
    d.curves = curves;
    for (std::size_t i = 0; i < d.n; ++i) {
        d.t.push_back(0.02 * std::pow(1.35, static_cast<double>(i)));
    }
    std::mt19937_64 gen(seed);
    std::uniform_real_distribution<double> t1s(0.2, 1.5), ms(0.5, 1.5);
    std::normal_distribution<double> noise(0.0, 0.01);
    for (std::size_t k = 0; k < curves; ++k) {
        const double t1 = t1s(gen), m = ms(gen);
        for (double ti : d.t) {
            const double mu = m * (1.0 - c * std::exp(-ti / t1));
            if (mode == 1) {
                std::poisson_distribution<int> p(400.0 * mu);
                d.y.push_back(p(gen));
            } else {
                const double v = mu + noise(gen);
                d.y.push_back(mode == 2 ? std::abs(v) : v);
            }
        }
    }
    return d;
}

struct Case {
    const char* name;
    RecoveryKind kind;
    int mode; // 0 Gaussian, 1 counts, 2 magnitudes
    int n_components;
    bool per_curve_sigma;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class RecoveryBatchEqualsSingle : public ::testing::TestWithParam<Case> {};

TEST_P(RecoveryBatchEqualsSingle, EveryCurveAsAloneForOneAndTwoThreads) {
    const Case& k = GetParam();
    const double c = k.kind == RecoveryKind::saturation ? 1.0 : k.kind == RecoveryKind::free ? 1.8 : 2.0;
    Data d = recoveries(6, c, k.mode, 11);
    if (k.per_curve_sigma) {
        for (std::size_t i = 0; i < d.n * d.curves; ++i) {
            d.sigma.push_back(0.01 + 1e-4 * static_cast<double>(i % 7));
        }
    }
    d.y[3] = kNaN; // left out of the first curve's fit
    RecoveryOptions o;
    o.kind = k.kind;
    o.n_components = k.n_components;
    o.max_components = 2;
    o.noise = k.mode == 1 ? Noise::poisson : Noise::gaussian;
    o.magnitude = k.mode == 2;
    const RecoveryBatchResult one = sorvane::fit::fit_recovery_batch(d.input(), o, 1);
    const RecoveryBatchResult two = sorvane::fit::fit_recovery_batch(d.input(), o, 2);
    ASSERT_EQ(one.width, static_cast<std::size_t>(k.n_components < 0 ? 2 : k.n_components));
    for (std::size_t curve = 0; curve < d.curves; ++curve) {
        RecoveryOptions oc = o;
        std::vector<double> tc, yc;
        for (std::size_t i = 0; i < d.n; ++i) {
            const double v = d.y[curve * d.n + i];
            if (std::isfinite(v)) {
                tc.push_back(d.t[i]);
                yc.push_back(v);
                if (k.per_curve_sigma) oc.sigma.push_back(d.sigma[curve * d.n + i]);
            }
        }
        const auto s = sorvane::fit::fit_recovery(tc, yc, oc);
        ASSERT_TRUE(s.success) << s.message;
        EXPECT_EQ(one.success[curve], 1);
        EXPECT_EQ(one.status[curve], 0);
        EXPECT_EQ(one.flags[curve], sorvane::fit::curve_flags(s));
        EXPECT_EQ(one.n_components[curve], s.n_components);
        EXPECT_EQ(one.nfev[curve], s.nfev);
        EXPECT_EQ(one.flipped_samples[curve], s.flipped_samples);
        for (auto [batch, single] : {std::pair{&one.chisqr, s.chisqr}, {&one.bic, s.bic},
                                     {&one.efficiency, s.efficiency},
                                     {&one.efficiency_stderr, s.efficiency_stderr},
                                     {&one.equilibrium, s.equilibrium},
                                     {&one.null_time, s.null_time}}) {
            EXPECT_TRUE(same((*batch)[curve], single)) << (*batch)[curve] << " vs " << single;
        }
        for (std::size_t j = 0; j < one.width; ++j) {
            const std::size_t u = curve * one.width + j;
            const bool has = j < s.t1.size();
            EXPECT_TRUE(same(one.t1[u], has ? s.t1[j] : kNaN));
            EXPECT_TRUE(same(one.t1_stderr[u], has ? s.t1_stderr[j] : kNaN));
            EXPECT_TRUE(same(one.amplitudes[u], has ? s.amplitudes[j] : kNaN));
            EXPECT_TRUE(same(one.fractions[u], has ? s.fractions[j] : kNaN));
        }
    }
    // The thread count changes nothing.
    for (std::size_t u = 0; u < one.t1.size(); ++u) {
        EXPECT_TRUE(same(one.t1[u], two.t1[u]));
        EXPECT_TRUE(same(one.amplitudes_stderr[u], two.amplitudes_stderr[u]));
    }
    EXPECT_EQ(one.nfev, two.nfev);
    EXPECT_EQ(one.status, two.status);
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, RecoveryBatchEqualsSingle,
    ::testing::Values(Case{"saturation_auto", RecoveryKind::saturation, 0, -1, false},
                      Case{"inversion_one_term_per_curve_sigma", RecoveryKind::inversion, 0, 1, true},
                      Case{"inversion_magnitude", RecoveryKind::inversion, 2, 1, false},
                      Case{"free_efficiency", RecoveryKind::free, 0, 1, false},
                      Case{"saturation_counts", RecoveryKind::saturation, 1, 1, false}),
    [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(RecoveryBatchFailures, StayWithTheirCurve) {
    Data d = recoveries(5, 1.0, 1, 5);
    for (std::size_t i = 0; i < d.n; ++i) {
        d.y[1 * d.n + i] = kNaN;                     // no finite sample
        d.y[2 * d.n + i] = 7.0;                      // constant
        d.y[3 * d.n + i] = i < 18 ? kNaN : d.y[3 * d.n + i]; // two samples left
    }
    d.y[4 * d.n + 5] = -1.0; // a negative count
    RecoveryOptions o;
    o.n_components = 1;
    o.noise = Noise::poisson;
    const RecoveryBatchResult r = sorvane::fit::fit_recovery_batch(d.input(), o, 2);
    const std::vector<CurveStatus> want{CurveStatus::ok, CurveStatus::no_data, CurveStatus::no_signal,
                                        CurveStatus::too_few_samples, CurveStatus::invalid};
    for (std::size_t c = 0; c < d.curves; ++c) {
        EXPECT_EQ(r.status[c], static_cast<int>(want[c])) << "curve " << c;
        EXPECT_EQ(r.success[c], c == 0 ? 1 : 0);
        EXPECT_EQ(std::isnan(r.t1[c]), c != 0);
        EXPECT_EQ(std::isnan(r.equilibrium[c]), c != 0);
    }
}

TEST(RecoveryBatchInputErrors, Throw) {
    Data d = recoveries(2, 2.0, 0, 1);
    RecoveryOptions o;
    o.kind = RecoveryKind::free;
    o.offset = true; // the offset would absorb the efficiency
    EXPECT_THROW(sorvane::fit::fit_recovery_batch(d.input(), o, 1), std::invalid_argument);
    o = RecoveryOptions{};
    o.magnitude = true;
    o.noise = Noise::poisson;
    EXPECT_THROW(sorvane::fit::fit_recovery_batch(d.input(), o, 1), std::invalid_argument);
    o = RecoveryOptions{};
    d.t[0] = -0.1;
    EXPECT_THROW(sorvane::fit::fit_recovery_batch(d.input(), o, 1), std::invalid_argument);
    d.t[0] = 0.02;
    d.sigma = {0.1, 0.2}; // neither one, one per sample nor one per value
    EXPECT_THROW(sorvane::fit::fit_recovery_batch(d.input(), o, 1), std::invalid_argument);
}

TEST(RecoveryBatchStop, FlagEndsTheBatch) {
    const Data d = recoveries(40, 2.0, 0, 2);
    sorvane::RunControl ctl;
    ctl.stop = true;
    EXPECT_THROW(sorvane::fit::fit_recovery_batch(d.input(), RecoveryOptions{}, 2, &ctl),
                 sorvane::Interrupted);
}

} // namespace
