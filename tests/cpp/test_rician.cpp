// The Rice law of magnitude data: the Bessel functions it rests on, its density, score,
// information and mean against closed forms and quadrature, and the maximum-likelihood
// refinement against its score equations.

#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <vector>

#include "sorvane/fit/engine/noise.hpp"
#include "sorvane/fit/models/exponential.hpp"

namespace {

namespace fit = sorvane::fit;
using fit::Index;
using fit::Vector;

constexpr double kPi = 3.14159265358979323846;

// Simpson's rule of f over [a, b] with n (even) intervals.
template <class F>
double simpson(F f, double a, double b, int n) {
    const double h = (b - a) / n;
    double s = f(a) + f(b);
    for (int i = 1; i < n; ++i) {
        s += (i % 2 == 1 ? 4.0 : 2.0) * f(a + h * i);
    }
    return s * h / 3.0;
}

// Closed values, both sides of the switch from the series to the large-argument expansion,
// and the large-argument limits; I₀ is even and I₁/I₀ odd.
TEST(RiceBessel, ClosedValuesAndLimits) {
    EXPECT_EQ(fit::log_bessel_i0(0.0), 0.0);
    EXPECT_EQ(fit::bessel_ratio(0.0), 0.0);
    EXPECT_NEAR(fit::log_bessel_i0(1.0), std::log(1.2660658777520084), 1e-15);
    EXPECT_NEAR(fit::bessel_ratio(1.0), 0.5651591039924851 / 1.2660658777520084, 1e-15);
    EXPECT_NEAR(fit::log_bessel_i0(-1.0), fit::log_bessel_i0(1.0), 0.0);
    EXPECT_NEAR(fit::bessel_ratio(-1.0), -fit::bessel_ratio(1.0), 0.0);
    // Continuous across the switch at 30 to rounding.
    const double below = std::nextafter(30.0, 0.0);
    EXPECT_NEAR(fit::log_bessel_i0(below), fit::log_bessel_i0(30.0), 1e-13 * 30.0);
    EXPECT_NEAR(fit::bessel_ratio(below), fit::bessel_ratio(30.0), 1e-14);
    // ln I₀ ~ z − ½ ln(2πz) + 1/(8z) + 1/(16z²), I₁/I₀ ~ 1 − 1/(2z) − 1/(8z²) − 1/(8z³) far
    // out, no overflow.
    for (double z : {1e4, 1e8, 1e300}) {
        const double u = 1.0 / z;
        EXPECT_NEAR(fit::log_bessel_i0(z) /
                        (z - 0.5 * std::log(2.0 * kPi * z) + u * (0.125 + u / 16.0)),
                    1.0, 1e-15);
        EXPECT_NEAR(fit::bessel_ratio(z), 1.0 - u * (0.5 + u * (0.125 + u * 0.125)), 1e-15);
    }
}

// d ln I₀ / dz = I₁/I₀ everywhere: the two functions agree with each other at every
// argument (central differences of the logarithm, step scaled to the argument).
TEST(RiceBessel, RatioIsTheDerivativeOfTheLogarithm) {
    for (double z : {0.01, 0.7, 3.0, 12.0, 29.0, 31.0, 80.0, 700.0, 5000.0}) {
        const double h = 1e-4 * std::max(z, 1.0);
        const double d = (fit::log_bessel_i0(z + h) - fit::log_bessel_i0(z - h)) / (2.0 * h);
        EXPECT_NEAR(d, fit::bessel_ratio(z), 1e-8) << "z = " << z;
    }
}

struct LawCase {
    const char* name;
    double mu, sigma;
};

void PrintTo(const LawCase& c, std::ostream* os) { *os << c.name; }

class RiceLawTest : public ::testing::TestWithParam<LawCase> {};

// The density integrates to one, its mean is rice_mean, the score is the μ-derivative of
// the log-density and the information is −E[∂score/∂μ]: each by quadrature or finite
// differences independent of the code's own quadrature.
TEST_P(RiceLawTest, DensityMeanScoreAndInformation) {
    const auto [name, mu, sigma] = GetParam();
    const double lo = std::max(0.0, std::abs(mu) - 12.0 * sigma);
    const double hi = std::abs(mu) + 12.0 * sigma;
    auto density = [&](double m) { return m > 0.0 ? std::exp(fit::rice_log_density(m, mu, sigma)) : 0.0; };
    EXPECT_NEAR(simpson(density, lo, hi, 4000), 1.0, 1e-9);
    const double mean = simpson([&](double m) { return m * density(m); }, lo, hi, 4000);
    EXPECT_NEAR(fit::rice_mean(mu, sigma) / mean, 1.0, 1e-9);
    const double h = 1e-5 * sigma;
    for (double m : {0.3 * sigma, std::abs(mu) + 0.5 * sigma, std::abs(mu) + 3.0 * sigma}) {
        const double d =
            (fit::rice_log_density(m, mu + h, sigma) - fit::rice_log_density(m, mu - h, sigma)) /
            (2.0 * h);
        EXPECT_NEAR(fit::rice_score(m, mu, sigma) * sigma, d * sigma, 1e-6) << "m = " << m;
    }
    const double curvature = simpson(
        [&](double m) {
            const double ds =
                (fit::rice_score(m, mu + h, sigma) - fit::rice_score(m, mu - h, sigma)) / (2.0 * h);
            return -ds * density(m);
        },
        lo, hi, 4000);
    EXPECT_NEAR(fit::rice_information(mu / sigma), curvature * sigma * sigma, 1e-5);
}

INSTANTIATE_TEST_SUITE_P(
    Laws, RiceLawTest,
    ::testing::Values(LawCase{"rayleigh", 0.0, 1.0}, LawCase{"weak", 0.5, 2.0},
                      LawCase{"near_floor", 1.5, 1.0}, LawCase{"snr_5", 5.0, 1.0},
                      LawCase{"snr_60_scaled", 6e3, 1e2}, LawCase{"negative_mu", -3.0, 1.0}),
    [](const auto& info) { return std::string(info.param.name); });

// μ = 0 is the Rayleigh law m/σ²·e^(−m²/(2σ²)) with mean σ√(π/2) and no information about μ.
TEST(RiceLaw, ZeroSignalIsRayleigh) {
    const double sigma = 1.7;
    for (double m : {0.1, 1.0, 2.5, 9.0}) {
        const double rayleigh = std::log(m / (sigma * sigma)) - m * m / (2.0 * sigma * sigma);
        EXPECT_NEAR(fit::rice_log_density(m, 0.0, sigma), rayleigh, 1e-14);
        EXPECT_EQ(fit::rice_score(m, 0.0, sigma), 0.0);
    }
    EXPECT_NEAR(fit::rice_mean(0.0, sigma), sigma * std::sqrt(0.5 * kPi), 1e-14);
    EXPECT_EQ(fit::rice_information(0.0), 0.0);
    EXPECT_NEAR(fit::rice_information(200.0), 1.0, 1e-4);
    // The quadrature hands over to the large-signal expansion without a step.
    EXPECT_NEAR(fit::rice_information(std::nextafter(20.0, 0.0)),
                fit::rice_information(std::nextafter(20.0, 21.0)), 2e-9);
}

// The saturated mean: 0 up to m = √2·σ, the root of the score above.
TEST(RiceLaw, SaturatedMeanSolvesTheScore) {
    EXPECT_EQ(fit::rice_saturated_mean(1.4, 1.0), 0.0);
    for (double m : {1.5, 2.0, 5.0, 80.0}) {
        const double mu = fit::rice_saturated_mean(m, 1.0);
        EXPECT_GT(mu, 0.0);
        EXPECT_NEAR(fit::rice_score(m, mu, 1.0), 0.0, 1e-9) << "m = " << m;
    }
}

// Magnitudes of a decay whose tail sinks into the noise: the refinement reaches a point where
// every score equation holds, and the Rician scores rank it above the start.
TEST(RicianRefine, SolvesTheScoreEquations) {
    const Index n = 120;
    Vector tau(n), y(n);
    std::mt19937_64 rng(5);
    std::normal_distribution<double> g(0.0, 1.0);
    for (Index i = 0; i < n; ++i) {
        tau(i) = 0.1 * static_cast<double>(i);
        const double s = 20.0 * std::exp(-tau(i) / 2.0);
        y(i) = std::hypot(s + g(rng), g(rng));
    }
    const fit::ExponentialModel model(tau, 1, {}, false);
    Vector theta(1), linear(1), lower(1), upper(1), sigma = Vector::Ones(n);
    theta << std::log(1.0 / 2.6); // a start on the slow side, as a Gaussian fit ends
    linear << 19.0;
    lower << -10.0;
    upper << 10.0;
    const auto rf = fit::rician_refine(model, y, sigma, theta, linear, lower, upper, 200, nullptr);
    ASSERT_TRUE(rf.finite);
    EXPECT_TRUE(rf.converged);
    // The score s and the Fisher information F of (amplitude, log-rate): the Newton step
    // left, sᵀF⁻¹s, would lower −2 ln L by a negligible amount.
    Vector score = Vector::Zero(2);
    fit::Matrix info = fit::Matrix::Zero(2, 2);
    for (Index i = 0; i < n; ++i) {
        const Vector row = rf.jacobian.row(i).transpose();
        score += fit::rice_score(y(i), rf.mu(i), 1.0) * row;
        info += fit::rice_information(rf.mu(i)) * row * row.transpose();
    }
    EXPECT_LT(score.dot(info.ldlt().solve(score)), 1e-8);
    const fit::NoiseModel noise(fit::Noise::rician, true, Vector::Ones(n), y);
    Vector start(n);
    for (Index i = 0; i < n; ++i) {
        start(i) = linear(0) * std::exp(-std::exp(theta(0)) * tau(i));
    }
    EXPECT_LT(noise.score(y, rf.mu, 2).m2ll, noise.score(y, start, 2).m2ll);
    EXPECT_NEAR(1.0 / std::exp(rf.theta(0)), 2.0, 0.3);
}

// Rician noise needs σ and magnitudes ≥ 0.
TEST(RicianNoise, RefusesWhatIsNotMagnitudeData) {
    Vector y(3);
    y << 1.0, 2.0, 3.0;
    EXPECT_THROW(fit::NoiseModel(fit::Noise::rician, false, Vector::Ones(3), y),
                 std::invalid_argument);
    y(1) = -0.5;
    EXPECT_THROW(fit::NoiseModel(fit::Noise::rician, true, Vector::Ones(3), y),
                 std::invalid_argument);
}

} // namespace
