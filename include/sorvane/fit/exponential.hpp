#pragma once
// Fits of sums of exponentials, y(t) = Σ_k A_k·e^(−r_k·t) [+ c], without a starting guess:
// variable projection over the log-rates from deterministic starts, the number of terms
// chosen by an information criterion, Gaussian (optionally weighted) or Poisson noise, and
// the covariance of every parameter with the derived lifetime figures.

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "sorvane/fit/varpro.hpp"
#include "sorvane/parallel.hpp"

namespace sorvane::fit {

// The model Σ_k A_k·e^(−r_k·τ) [+ c] on shifted times τ = t − t0 ≥ 0: free terms first
// (parameters θ_k = ln r_k), then terms with fixed rates, then the constant.
// Two of the first free_terms log-rates within 0.1 % of each other, or within 10 % with
// amplitudes that cancel: terms the data cannot hold apart.
bool merged_rates(const Vector& theta, const Vector& linear, Index free_terms);

class ExponentialModel : public SeparableModel {
public:
    ExponentialModel(Vector tau, Index free_terms, std::vector<double> fixed_rates, bool offset);

    Index samples() const override { return tau_.size(); }
    Index columns() const override { return free_ + fixed_ + (offset_ ? 1 : 0); }
    Index parameters() const override { return free_; }
    const std::vector<DerivativeColumn>& derivative_structure() const override {
        return structure_;
    }
    void evaluate(const Vector& theta, Matrix& basis, Matrix* derivatives) const override;
    // Two free rates within 0.1 % of each other, or within 10 % with amplitudes that cancel
    // to a tenth of the larger.
    bool degenerate(const Vector& theta, const Vector& linear) const override;

    const Vector& tau() const { return tau_; }

private:
    Vector tau_;
    Index free_;
    Index fixed_;
    std::vector<double> fixed_rates_;
    bool offset_;
    std::vector<DerivativeColumn> structure_;
};

enum class Noise : int { gaussian = 0, poisson = 1 };
enum class Criterion : int { bic = 0, aicc = 1, aic = 2 };

struct ExpFitOptions {
    int n_components = -1; // −1: chosen by the criterion
    int max_components = 4;
    // Empty: unknown noise (unit weights, covariance scaled by the reduced χ²); one value:
    // the same σ for every sample; else one σ per sample.
    std::vector<double> sigma;
    Noise noise = Noise::gaussian;
    bool offset = false;
    Criterion criterion = Criterion::bic;
    // When not empty, the number of terms; NaN entries are free, others fix that rate.
    std::vector<double> fixed_rates;
    // Bounds on the free rates; 0 and +inf mean the range the sampling resolves.
    double rate_min = 0.0;
    double rate_max = 0.0;
    // A start for a fixed number of terms (free rates only), tried beside the automatic ones.
    std::vector<double> initial_rates;
    int max_iterations = 200;
};

struct FitCandidate {
    int n_components = 0;
    double rss = 0;    // Σ (y − model)², unweighted
    double chisqr = 0; // weighted (Gaussian) or Pearson's (Poisson) χ²
    double aic = 0;
    double aicc = 0;
    double bic = 0;
    bool usable = true; // false: degenerate (merged rates, cancelling terms) or failed
    bool converged = true;
    bool chosen = false;
    int nfev = 0;
    std::string note;
};

// The candidate the criterion prefers among the usable ones (the fewer terms on ties), a
// converged one before any that ran out of iterations; -1 when none is usable. A constant
// alone (no terms) is chosen only when some fit with terms was finite to compare it with and
// none halved its χ²: otherwise the fits with terms failed, and the data are not shown to be
// flat.
int choose_candidate(const std::vector<FitCandidate>& cands, Criterion criterion);

struct FitScores {
    double rss = 0, chisqr = 0, m2ll = 0, aic = 0, aicc = 0, bic = 0;
};

// rss, χ² (weighted by w, or Pearson's under Poisson noise), −2 ln L (Gaussian with σ known
// or profiled out, or Poisson) and the criteria for k_params parameters, of the model mu
// against y.
// log_factorials, when given, is Σ ln(y!) (the same for every model of one curve).
FitScores fit_scores(const Vector& y, const Vector& w, const Vector& mu, bool poisson,
                     bool sigma_known, int k_params, const double* log_factorials = nullptr);

enum class FitStatus : int {
    ok = 0,
    not_converged = 1,
    no_signal = 2, // constant or all-zero data
    failed = 3,    // no start gave a finite fit
};

struct ExpFitResult {
    // Components sorted by ascending decay time.
    std::vector<double> amplitudes, amplitudes_stderr;
    std::vector<double> rates, rates_stderr;
    std::vector<double> decay_times, decay_times_stderr;
    std::vector<bool> rate_fixed;
    double offset = 0, offset_stderr = 0;
    // Covariance and correlation of (A_1..A_K, r_1..r_K[, c]), row-major; a fixed rate has
    // zero covariance and NaN correlations.
    std::vector<double> covariance, correlation;
    std::size_t n_parameters = 0; // side of the matrices
    std::vector<double> fractions, fractions_stderr;
    double mean_decay_time_amplitude = 0, mean_decay_time_amplitude_stderr = 0;
    double mean_decay_time_intensity = 0, mean_decay_time_intensity_stderr = 0;
    double rss = 0, chisqr = 0, redchi = 0, aic = 0, aicc = 0, bic = 0;
    double log_likelihood = 0; // Gaussian: up to a constant when σ is unknown
    int n_components = 0;
    int n_free_parameters = 0;
    int dof = 0;
    int nfev = 0;
    bool covariance_scaled = false; // scaled by the reduced χ²
    std::vector<FitCandidate> candidates;
    std::vector<double> model; // fitted values, in the order of the input samples
    FitStatus status = FitStatus::ok;
    bool success = true;
    std::string message;
};

// Fractions, amplitude- and intensity-weighted mean decay times and their errors from the
// reported amplitudes, rates and covariance (its first 2K rows/columns); fills `out`.
void fill_lifetime_figures(ExpFitResult& out, bool determined);

// The candidate to report: choose_candidate's, or with the number of terms fixed the one fit
// even when degenerate (then `note` says so) rather than none; -1 when there is none.
int choose_reported(const std::vector<FitCandidate>& cands, Criterion criterion, bool fixed_k,
                    std::string& note);

// Sets the status of a reported fit and returns its message: converged or not, how the
// number of terms was chosen, `note`, and a free rate at its bound.
std::string settle_status(ExpFitResult& out, bool converged, const ExpFitOptions& o,
                          bool fixed_k, const std::string& note, double bound_lo,
                          double bound_hi);

// A fit with no candidate to report: failed, its figures NaN, the candidates kept.
void mark_failed(ExpFitResult& out, const std::vector<FitCandidate>& cands, int nfev,
                 std::size_t samples);

// The one-curve fit. t and y of equal length (any order, finite), sigma as in the options.
// Throws std::invalid_argument for unusable input (too few samples, non-finite values,
// negative counts under Poisson noise, inconsistent options); a fit that cannot be made
// returns with success = false and a message. Polls ctl and throws Interrupted.
// `dictionary`, when given, is start_dictionary_for(t, options): many curves on the same
// samples share it instead of each factorising its own, with the same result.
class StartDictionary;
ExpFitResult fit_exponentials(const std::vector<double>& t, const std::vector<double>& y,
                              const ExpFitOptions& options, const RunControl* ctl = nullptr,
                              const StartDictionary* dictionary = nullptr);

// The log-rate grid of the starts with its weighted dictionary factorised once, so that
// many curves on the same samples share it (batch fits).
class StartDictionary {
public:
    // tau ascending, ≥ 0; w the square roots of the weights; rates in [r_lo, r_hi].
    StartDictionary(const Vector& tau, const Vector& w, bool offset, double r_lo, double r_hi);

    const std::vector<double>& log_rates() const { return log_rates_; }
    // Unweighted column e^(−r_j·τ) of every grid rate.
    const Matrix& columns() const { return columns_; }

    // Non-negative amplitudes on the grid (the constant, when present, is free and not
    // returned) minimising ‖w∘(y − B·x − c)‖.
    std::vector<double> spectrum(const Vector& y) const;

private:
    Vector w_;
    bool offset_;
    std::vector<double> log_rates_;
    TallQR qr_;
    Matrix columns_;
    Matrix r22_; // triangular factor of the exponential columns after the constant
};

// The start dictionary fit_exponentials builds for samples t under these options (σ from
// the options); null when it depends on the data (Poisson noise).
std::unique_ptr<StartDictionary> start_dictionary_for(const std::vector<double>& t,
                                                      const ExpFitOptions& options);

// Rates (ascending log) to start a K-term fit from, read off a non-negative spectrum:
// clusters of adjacent grid points, the weakest absorbed into a neighbour while there are
// more than K, empty rates (NaN) where there are fewer.
std::vector<double> starts_from_spectrum(const std::vector<double>& log_rates,
                                         const std::vector<double>& spectrum, int k);

} // namespace sorvane::fit
