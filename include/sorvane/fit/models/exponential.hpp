#pragma once
// Fits of sums of exponentials, y(t) = Σ_k A_k·e^(−r_k·t) [+ c], without a starting guess:
// variable projection over the log-rates from deterministic starts, the number of terms
// chosen by an information criterion, Gaussian (optionally weighted) or Poisson noise, and
// the covariance of every parameter with the derived lifetime figures.

#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sorvane/fit/engine/fixed.hpp"
#include "sorvane/fit/engine/noise.hpp"
#include "sorvane/fit/engine/pipeline.hpp"
#include "sorvane/fit/engine/result.hpp"
#include "sorvane/fit/engine/select.hpp"
#include "sorvane/fit/engine/starts.hpp"
#include "sorvane/fit/engine/varpro.hpp"
#include "sorvane/parallel/runner.hpp"

namespace sorvane::fit {

// The model Σ_k A_k·e^(−r_k·τ) [+ c] on shifted times τ = t − t0 ≥ 0: free terms first
// (parameters θ_k = ln r_k), then terms with fixed rates, then the constant.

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

    // Amplitudes (referring to t0 before the first sample) and the constant the caller fixed.
    void set_fixed(FixedCoefficients fixed, double t0) {
        coefficients_.set(std::move(fixed), free_, fixed_rates_, offset_, t0);
    }
    bool known_columns(const Vector& theta, std::vector<unsigned char>& known) const override {
        return coefficients_.known(theta, columns(), known);
    }
    Index known_count() const override { return coefficients_.count(); }

    const Vector& tau() const { return tau_; }

private:
    // On evenly spaced times the columns come in blocks of block_ samples: e^(−r·τ_b) at the
    // block's first sample times e^(−r·j·h) for its j-th, two vector exponentials per block
    // and per offset instead of one per sample (empty anchors_: not evenly spaced).
    void exp_column(double rate, double lg, double* col, double* d) const;
    Vector anchors_; // τ of every block's first sample
    Vector offsets_; // j·h, j < block_
    Index block_ = 0;
    mutable Vector anchor_values_, offset_values_;

    Vector tau_;
    Index free_;
    Index fixed_;
    std::vector<double> fixed_rates_;
    bool offset_;
    std::vector<DerivativeColumn> structure_;
    TermCoefficients coefficients_;
};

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
    // Amplitudes fixed by rank in ascending decay time (NaN: free; needs a fixed number of
    // terms), and a fixed constant (NaN: free; needs offset).
    std::vector<double> fixed_amplitudes;
    double fixed_offset = std::numeric_limits<double>::quiet_NaN();
    int max_iterations = 200;
    // A fixed number of terms on a long evenly sampled record (kCompressFrom samples or more,
    // Gaussian noise, no fixed amplitude or constant) is searched on bin means and polished
    // on the full data; false searches the full data.
    bool compress = true;
};

// Samples from which a fit is searched on bin means, and their most bins.
constexpr long kCompressFrom = 2048;
constexpr long kCompressBins = 512;

// The result of a fit of a sum of exponential terms (plain or through an instrument).
struct ExpFitResult : FitReport {
    // Components sorted by ascending decay time.
    std::vector<double> amplitudes, amplitudes_stderr;
    std::vector<double> rates, rates_stderr;
    std::vector<double> decay_times, decay_times_stderr;
    std::vector<bool> rate_fixed;
    double offset = 0, offset_stderr = 0;
    // The covariance is of (A_1..A_K, r_1..r_K[, c]); a fixed rate has zero covariance and
    // NaN correlations.
    std::vector<double> fractions, fractions_stderr;
    double mean_decay_time_amplitude = 0, mean_decay_time_amplitude_stderr = 0;
    double mean_decay_time_intensity = 0, mean_decay_time_intensity_stderr = 0;
    int n_components = 0;
};

// Fractions, amplitude- and intensity-weighted mean decay times and their errors from the
// reported amplitudes, rates and covariance (its first 2K rows/columns); fills `out`.
void fill_lifetime_figures(ExpFitResult& out, bool determined);

// How the terms of a fitted model map to the reported parameters: free terms, then fixed
// rates, then the constant in the linear parameters; θ holds the free log-rates and, when
// `shift` is set, an IRF shift in bins (reported × shift_unit). The model's amplitudes are
// those at t0; the reported ones at t = 0.
struct TermsLayout {
    Index free_terms = 0;
    const std::vector<double>* fixed = nullptr;
    const FixedCoefficients* coefficients = nullptr; // fixed amplitudes and constant
    bool offset = false;
    double t0 = 0;
    bool shift = false;
    double shift_unit = 1;
};

// Fills out's scores, parameters sorted by ascending decay time, their covariance and the
// lifetime figures from the chosen fit; returns whether the covariance is determined.
bool report_terms(const TermSolver& solver, TermFit& f, const NoiseModel& noise,
                  const Vector& y, const TermsLayout& layout, ExpFitResult& out);

// Appends "a rate sits at its bound" when a free reported rate is at one of the bounds.
void note_rate_bounds(ExpFitResult& out, double bound_lo, double bound_hi);

// A fit without a decay (constant or zero data) and one without a usable candidate: their
// figures NaN.
void mark_terms_no_signal(ExpFitResult& out, const Vector& y, bool offset, std::size_t samples);
void mark_terms_failed(ExpFitResult& out, const std::vector<FitCandidate>& cands, int nfev,
                       std::size_t samples);

// Appends the remark on an undetermined covariance, which comes last in a message.
void note_covariance(ExpFitResult& out, bool determined);

// The one-curve fit. t and y of equal length (any order, finite), sigma as in the options.
// Throws std::invalid_argument for unusable input (too few samples, non-finite values,
// negative counts under Poisson noise, inconsistent options); a fit that cannot be made
// returns with success = false and a message. Polls ctl and throws Interrupted.
// `grid`, when given, is start_grid_for(t, options): many curves on the same samples share
// it instead of each factorising its own, with the same result.
ExpFitResult fit_exponentials(const std::vector<double>& t, const std::vector<double>& y,
                              const ExpFitOptions& options, const RunControl* ctl = nullptr,
                              const StartGrid* grid = nullptr);

// The start grid of exponential columns e^(−r·τ) on samples τ (ascending, ≥ 0) with
// weights w, over rates [r_lo, r_hi].
StartGrid exponential_grid(const Vector& tau, const Vector& w, bool offset, double r_lo,
                           double r_hi);

// The start grid fit_exponentials builds for samples t under these options (σ from the
// options), for many curves on the same samples to share; null when it depends on the data
// (Poisson noise).
std::unique_ptr<StartGrid> start_grid_for(const std::vector<double>& t,
                                          const ExpFitOptions& options);

} // namespace sorvane::fit
