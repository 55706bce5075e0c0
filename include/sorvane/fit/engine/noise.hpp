#pragma once
// Noise models of the fit engine: Gaussian with σ given, Gaussian with σ unknown (profiled
// out, covariance scaled by the reduced χ²), Poisson counts, and Rician magnitudes (the
// modulus of a signal under complex Gaussian noise of known σ). Each gives the weights of
// the least-squares starts, the scores of a fitted model (χ², −2 ln L and the information
// criteria) and, for Poisson counts and Rician magnitudes, the maximum-likelihood refinement
// of a least-squares optimum.

#include <vector>

#include "sorvane/fit/engine/separable.hpp"
#include "sorvane/parallel/runner.hpp"

namespace sorvane::fit {

enum class Noise : int { gaussian = 0, poisson = 1, rician = 2 };

struct FitScores {
    double rss = 0, chisqr = 0, m2ll = 0, aic = 0, aicc = 0, bic = 0;
};

// rss, χ² (weighted by w, or Pearson's under Poisson noise), −2 ln L (Gaussian with σ known
// or profiled out, or Poisson) and the criteria for k_params parameters, of the model mu
// against y. log_factorials, when given, is Σ ln(y!) (the same for every model of one curve).
FitScores fit_scores(const Vector& y, const Vector& w, const Vector& mu, bool poisson,
                     bool sigma_known, int k_params, const double* log_factorials = nullptr);

// The noise of one curve: its kind, the weights 1/σ (ones when σ is unknown or the noise is
// Poisson) and what the scores need of the data.
class NoiseModel {
public:
    NoiseModel() = default;
    // Rician noise needs σ and magnitudes ≥ 0 (std::invalid_argument otherwise).
    NoiseModel(Noise kind, bool sigma_known, Vector w, const Vector& y);

    bool poisson() const { return kind_ == Noise::poisson; }
    bool rician() const { return kind_ == Noise::rician; }
    bool sigma_known() const { return sigma_known_; }
    // The covariance is scaled by the reduced χ² when nothing fixes the noise level.
    bool scaled() const { return !sigma_known_ && kind_ != Noise::poisson; }
    // Weights from the noise alone, 1/σ or ones.
    const Vector& w() const { return w_; }
    // Weights of the least-squares starts: 1/σ, or Neyman's 1/√max(y, 1) for counts.
    Vector start_weights(const Vector& y) const;
    FitScores score(const Vector& y, const Vector& mu, int k_params) const;

private:
    Noise kind_ = Noise::gaussian;
    bool sigma_known_ = false;
    Vector w_;
    double log_factorials_ = 0; // Σ ln(y!) under Poisson noise
    double saturated_ = 0;      // Σ ln p(m | μ̂) of the saturated model under Rician noise
};

struct PoissonFit {
    Vector theta, linear, mu, w; // w: 1/√μ at the optimum
    Matrix jacobian;             // ∂μ/∂(linear, θ) at the optimum, unweighted
    bool converged = false;
    bool finite = true;
    bool zero_mean = false; // not finite: the model is zero (or below) where counts were seen
    int nfev = 0;
};

// Poisson maximum likelihood over all parameters (the linear ones and θ in [lower, upper])
// by Fisher scoring with Levenberg–Marquardt damping: the Gauss–Newton step of least squares
// weighted by 1/μ at the current μ, accepted when the deviance falls. Its fixed point is the
// score equations Σ (y/μ − 1)·∂μ/∂p = 0, the point reweighted variable projection converges
// to, reached in a few evaluations instead of one projection solve per reweighting.
PoissonFit poisson_refine(const SeparableModel& model, const Vector& y, const Vector& theta,
                          const Vector& linear, const Vector& lower, const Vector& upper,
                          int max_iterations, const RunControl* ctl);

// The Rice law of a magnitude m ≥ 0 about a signal μ under complex Gaussian noise of
// standard deviation σ per channel:
//     p(m | μ, σ) = m/σ² · exp(−(m² + μ²)/(2σ²)) · I₀(mμ/σ²).
// It depends on |μ| alone, so a signed model (an inversion recovery through its null) fits
// magnitudes as they are.

// ln I₀(z) and I₁(z)/I₀(z), to rounding for every real z: the power series below 30, the
// large-argument expansion of e^(−z)·I_ν(z) above (no overflow for any z).
double log_bessel_i0(double z);
double bessel_ratio(double z);

// ln p(m | μ, σ); −∞ at m = 0 (the density vanishes there).
double rice_log_density(double m, double mu, double sigma);

// ∂ ln p / ∂μ = (m·I₁/I₀(mμ/σ²) − μ)/σ².
double rice_score(double m, double mu, double sigma);

// The Fisher information of μ at μ/σ = snr, times σ²: E[(σ·∂ ln p/∂μ)²], 0 at snr = 0 (the
// law is flat in μ there) and → 1 for a strong signal (the Gaussian limit). By quadrature of
// the expectation over the Rice law up to snr 20, by its large-signal expansion beyond.
double rice_information(double snr);

// E[m | μ, σ] = σ·√(π/2)·L_{1/2}(−μ²/(2σ²)), the mean magnitude: σ·√(π/2) at μ = 0 (the
// Rayleigh law), |μ| + σ²/(2|μ|) + … for a strong signal.
double rice_mean(double mu, double sigma);

// The μ ≥ 0 of largest likelihood for one magnitude: 0 when m² ≤ 2σ², else the root of
// μ = m·I₁/I₀(mμ/σ²).
double rice_saturated_mean(double m, double sigma);

struct RicianFit {
    Vector theta, linear, mu, w; // w: √(Fisher information) per sample at the optimum
    Matrix jacobian;             // ∂μ/∂(linear, θ) at the optimum, unweighted
    bool converged = false;
    bool finite = true;
    int nfev = 0;
};

// Rician maximum likelihood over all parameters by Fisher scoring with Levenberg–Marquardt
// damping, from a least-squares optimum: the same loop as the Poisson refinement, with the
// exact score Σ (m·I₁/I₀ − μ)/σ² ·∂μ/∂p and the per-sample Rician information as weights.
// The magnitudes are |y| (a magnitude fit's polarity-restored data give the same law).
// sigma holds one value per sample.
RicianFit rician_refine(const SeparableModel& model, const Vector& y, const Vector& sigma,
                        const Vector& theta, const Vector& linear, const Vector& lower,
                        const Vector& upper, int max_iterations, const RunControl* ctl);

} // namespace sorvane::fit
