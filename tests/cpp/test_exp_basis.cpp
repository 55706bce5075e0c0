// The fit models' exponential columns at every instruction-set level this CPU runs: each
// level's exponential within 2 ulp of std::exp (so any two levels within 4 ulp), the ln r
// derivative formed exactly from the column, results independent of array length and
// alignment, the choice of level, and the models built on the kernel.

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "case_names.hpp"
#include "sorvane/fit/models/exp_basis.hpp"
#include "sorvane/fit/models/exponential.hpp"

namespace {

using sorvane::fit::simd::Level;
namespace simd = sorvane::fit::simd;

std::int64_t ordered(double d) {
    std::int64_t i;
    std::memcpy(&i, &d, sizeof i);
    return i < 0 ? std::numeric_limits<std::int64_t>::min() - i : i;
}

std::int64_t ulps(double a, double b) {
    const std::int64_t d = ordered(a) - ordered(b);
    return d < 0 ? -d : d;
}

// e^x through the kernel (r = −1 at t = x, so −r·t = x exactly).
std::vector<double> kernel_exp(Level level, const std::vector<double>& x) {
    std::vector<double> out(x.size());
    simd::exp_column(level, -1.0, 1.0, 0.0, x.data(), x.size(), out.data(), nullptr);
    return out;
}

class EveryLevel : public ::testing::TestWithParam<Level> {};

TEST_P(EveryLevel, ExponentialWithinTwoUlpOfStdExp) {
    std::mt19937_64 rng(271828);
    std::uniform_real_distribution<double> wide(-745.0, 709.7);
    std::uniform_real_distribution<double> narrow(-2.0, 2.0);
    std::vector<double> x;
    for (int i = 0; i < 100000; ++i) {
        x.push_back(wide(rng));
        x.push_back(narrow(rng));
    }
    const std::vector<double> got = kernel_exp(GetParam(), x);
    std::int64_t worst = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double want = std::exp(x[i]);
        // Subnormal results carry fewer bits: compare them absolutely.
        if (want < 2.3e-308) {
            EXPECT_NEAR(got[i], want, 1e-322) << x[i];
        } else {
            worst = std::max(worst, ulps(got[i], want));
        }
    }
    EXPECT_LE(worst, 2);
}

TEST_P(EveryLevel, SpecialValues) {
    const double inf = std::numeric_limits<double>::infinity();
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::vector<double> x{0.0,    -0.0,   -inf,    inf,      709.78, 709.79, 710.0,
                                -745.2, -746.0, -1000.0, -1e300, 1e300,  nan,    -708.5};
    const std::vector<double> got = kernel_exp(GetParam(), x);
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double want = std::exp(x[i]);
        if (std::isnan(want)) {
            EXPECT_TRUE(std::isnan(got[i])) << x[i];
        } else if (std::isinf(want)) {
            EXPECT_EQ(got[i], want) << x[i];
        } else if (want < 2.3e-308) {
            EXPECT_NEAR(got[i], want, 1e-322) << x[i];
        } else {
            EXPECT_LE(ulps(got[i], want), 2) << x[i];
        }
    }
}

// Decay columns as the models form them: scaled columns with the derivative of the scale,
// times that are not multiples of the vector width, and arrays at every offset. Each sample
// must get the same arithmetic wherever it sits.
TEST_P(EveryLevel, ColumnsAndDerivativesIndependentOfLengthAndAlignment) {
    const double r = 0.8, g = 1.25, lg = -0.3;
    std::vector<double> t(257);
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = 0.04 * static_cast<double>(i) + 0.001;
    std::vector<double> col(t.size()), d(t.size());
    simd::exp_column(GetParam(), r, g, lg, t.data(), t.size(), col.data(), d.data());
    for (std::size_t i = 0; i < t.size(); ++i) {
        const double rt = r * t[i];
        EXPECT_LE(ulps(col[i], g * std::exp(-rt)), 3) << i;
        EXPECT_EQ(d[i], (lg - rt) * col[i]) << i;
    }
    for (std::size_t offset : {0, 1, 3}) {
        for (std::size_t n : {0, 1, 2, 3, 5, 7, 8, 9, 15, 17, 100}) {
            std::vector<double> c2(n + offset, -1.0), d2(n + offset, -1.0);
            simd::exp_column(GetParam(), r, g, lg, t.data() + offset, n, c2.data() + offset,
                             d2.data() + offset);
            for (std::size_t i = 0; i < n; ++i) {
                EXPECT_EQ(c2[offset + i], col[offset + i]) << n << " " << offset << " " << i;
                EXPECT_EQ(d2[offset + i], d[offset + i]) << n << " " << offset << " " << i;
            }
            for (std::size_t i = 0; i < offset; ++i) EXPECT_EQ(c2[i], -1.0); // untouched
        }
    }
}

// Any two levels agree within 4 ulp on a model's columns (each is within 2 ulp of std::exp).
TEST_P(EveryLevel, AgreesWithTheActiveLevelWithinFourUlp) {
    std::vector<double> t(256);
    for (std::size_t i = 0; i < t.size(); ++i) t[i] = 10.0 * static_cast<double>(i) / 255.0;
    for (double r : {0.01, 0.5, 3.0, 80.0}) {
        std::vector<double> a(t.size()), b(t.size()), da(t.size()), db(t.size());
        simd::exp_column(GetParam(), r, 1.0, 0.0, t.data(), t.size(), a.data(), da.data());
        simd::exp_column(simd::active_level(), r, 1.0, 0.0, t.data(), t.size(), b.data(),
                         db.data());
        for (std::size_t i = 0; i < t.size(); ++i) {
            EXPECT_LE(ulps(a[i], b[i]), 4) << r << " " << t[i];
            if (b[i] > 2.3e-308) EXPECT_LE(ulps(da[i], db[i]), 4) << r << " " << t[i];
        }
    }
}

INSTANTIATE_TEST_SUITE_P(SimdLevels, EveryLevel, ::testing::ValuesIn(simd::available_levels()),
                         [](const ::testing::TestParamInfo<Level>& info) {
                             return std::string(simd::level_name(info.param));
                         });

TEST(SimdChoice, AvailableLevelsAscendAndIncludeTheActiveOne) {
    const std::vector<Level> levels = simd::available_levels();
    ASSERT_FALSE(levels.empty());
    for (std::size_t i = 1; i < levels.size(); ++i) EXPECT_LT(levels[i - 1], levels[i]);
    bool found = false;
    for (Level l : levels) found = found || l == simd::active_level();
    EXPECT_TRUE(found);
}

struct ChoiceCase {
    const char* name;
    const char* request;
    std::vector<Level> available;
    Level want;
};

class SimdRequest : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(SimdRequest, PicksTheWidestLevelAllowed) {
    const ChoiceCase& c = GetParam();
    EXPECT_EQ(simd::choose_level(c.request, c.available), c.want);
}

const std::vector<Level> kAll{Level::baseline, Level::avx2, Level::avx512};

INSTANTIATE_TEST_SUITE_P(
    Requests, SimdRequest,
    ::testing::Values(ChoiceCase{"unset", nullptr, kAll, Level::avx512},
                      ChoiceCase{"unknown", "fastest", kAll, Level::avx512},
                      ChoiceCase{"baseline", "baseline", kAll, Level::baseline},
                      ChoiceCase{"avx2", "avx2", kAll, Level::avx2},
                      ChoiceCase{"avx512_on_an_avx2_cpu", "avx512",
                                 {Level::baseline, Level::avx2}, Level::avx2},
                      ChoiceCase{"avx2_on_an_older_cpu", "avx2", {Level::baseline},
                                 Level::baseline}),
    [](const ::testing::TestParamInfo<ChoiceCase>& info) {
        return case_names::identifier(info.param.name);
    });

// The exponential model's basis and derivatives against std::exp: free terms (parameters
// ln r), fixed rates, the constant column, at the active level; on unevenly spaced times
// (one vector exponential per sample, within 2 ulp) and on evenly spaced ones (block anchors
// times offsets, within (8 + 10·r·max τ) ulp: the exponentials' 2 ulp each and the
// rounding of the times, up to 4 ulp of max τ, that the blocks take as exact steps).
struct ModelCase {
    const char* name;
    std::vector<double> free_rates, fixed_rates;
    bool offset;
};

class ExponentialModelBasis
    : public ::testing::TestWithParam<std::tuple<ModelCase, bool>> {};

TEST_P(ExponentialModelBasis, MatchesStdExpAndItsLogRateDerivative) {
    const ModelCase& c = std::get<0>(GetParam());
    const bool even = std::get<1>(GetParam());
    const sorvane::fit::Index n = 203;
    sorvane::fit::Vector tau(n);
    for (sorvane::fit::Index i = 0; i < n; ++i) {
        // Uneven: every third step 10 % longer.
        tau(i) = 0.05 * static_cast<double>(i) + (even ? 0.0 : 0.005 * static_cast<double>(i / 3));
    }
    const double tau_max = tau(n - 1);
    const auto nf = static_cast<sorvane::fit::Index>(c.free_rates.size());
    const sorvane::fit::ExponentialModel model(tau, nf, c.fixed_rates, c.offset);
    sorvane::fit::Vector theta(nf);
    for (sorvane::fit::Index k = 0; k < nf; ++k) {
        theta(k) = std::log(c.free_rates[static_cast<std::size_t>(k)]);
    }
    sorvane::fit::Matrix basis(n, model.columns()), deriv(n, nf);
    basis.setConstant(-7.0);
    model.evaluate(theta, basis, &deriv);
    for (sorvane::fit::Index k = 0; k < model.columns(); ++k) {
        const bool constant = c.offset && k == model.columns() - 1;
        const double r = k < nf ? std::exp(theta(k))
                                : (constant ? 0.0 : c.fixed_rates[static_cast<std::size_t>(k - nf)]);
        for (sorvane::fit::Index i = 0; i < n; ++i) {
            const double want = std::exp(-r * tau(i));
            if (constant) {
                EXPECT_EQ(basis(i, k), 1.0);
                continue;
            }
            if (even) {
                const double bound = (8.0 + 10.0 * r * tau_max) *
                                     std::numeric_limits<double>::epsilon() * want;
                EXPECT_LE(std::abs(basis(i, k) - want),
                          std::max(bound, std::numeric_limits<double>::denorm_min()))
                    << k << " " << i;
            } else {
                EXPECT_LE(ulps(basis(i, k), want), 2) << k << " " << i;
            }
            if (k < nf) EXPECT_EQ(deriv(i, k), (-r * tau(i)) * basis(i, k)) << k << " " << i;
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Terms, ExponentialModelBasis,
    ::testing::Combine(::testing::Values(ModelCase{"one_free", {0.7}, {}, false},
                                         ModelCase{"two_free_offset", {0.3, 4.0}, {}, true},
                                         ModelCase{"free_and_fixed", {1.5}, {0.2, 9.0}, true},
                                         ModelCase{"fast_rate_underflows", {2000.0}, {}, false}),
                       ::testing::Bool()),
    [](const ::testing::TestParamInfo<std::tuple<ModelCase, bool>>& info) {
        return std::string(std::get<0>(info.param).name) +
               (std::get<1>(info.param) ? "_even" : "_uneven");
    });

} // namespace
