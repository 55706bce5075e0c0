#pragma once
// Many exponential fits on the same samples at once. Two kinds:
//  - independent fits: every curve fitted on the worker threads exactly as the one-curve fit
//    fits it alone, a curve that cannot be fitted marked with a reason and left out;
//  - the global fit: one set of decay times shared by every curve, with per-curve amplitudes
//    (and backgrounds), by variable projection over the shared log-rates.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "sorvane/fit/models/exponential.hpp"
#include "sorvane/fit/models/reconvolution.hpp"
#include "sorvane/parallel/runner.hpp"

namespace sorvane::fit {

// Why a curve has no fit. The order is part of the Python layer's contract.
enum class CurveStatus : int {
    ok = 0,
    not_converged = 1,   // the iterations ran out (the curve's parameters are NaN)
    no_signal = 2,       // constant or all-zero samples
    failed = 3,          // no start gave a finite fit, or the global fit failed
    too_few_samples = 4, // too few finite samples for the model
    no_data = 5,         // no finite sample at all
    invalid = 6,         // unusable values (negative counts under Poisson noise, ...)
};

// Remarks on a curve's fit, one bit each: the fixed remarks of a single fit's message, in
// the order of the Python layer's remark table (its warnings read them from these bits).
enum CurveFlag : std::uint16_t {
    flag_not_converged = 1U << 0,
    flag_rate_at_bound = 1U << 1,
    flag_shift_at_bound = 1U << 2,
    flag_beta_at_bound = 1U << 3,
    flag_decay_time_at_bound = 1U << 4,
    flag_covariance_undefined = 1U << 5,
    flag_kept_by_evidence = 1U << 6,
    flag_area_undetermined = 1U << 7,
    flag_degenerate_fit = 1U << 8,
    flag_shared_rates_merged = 1U << 9, // the global fit's own remark: never a curve's
    flag_amplitude_not_finite = 1U << 10,
    flag_beyond_data = 1U << 11,
    flag_one_sample = 1U << 12,
};

// The flags of one fit: from its status and the fixed texts its message is composed of
// (the report keeps no other record of them).
std::uint16_t curve_flags(const FitReport& r);

// A read-only view of the input: `curves` rows of `n` samples, row-major. sigma holds
// nothing, one value, one per sample (shared by the curves) or curves × n values.
struct BatchInput {
    const double* t = nullptr;
    std::size_t n = 0;
    const double* y = nullptr;
    std::size_t curves = 0;
    const double* sigma = nullptr;
    std::size_t sigma_size = 0;
};

// Throws std::invalid_argument for input no curve could be fitted from: no samples, times
// not finite or all equal, a σ layout that is none of those above, σ ≤ 0, σ with Poisson
// noise.
void check_batch_input(const BatchInput& input, bool poisson);

// σ of sample i of curve c, or NaN when none was given.
double sigma_at(const BatchInput& input, std::size_t c, std::size_t i);

// Whether sample i of curve c takes part in its fit: a finite value and (when given) σ.
bool usable_sample(const BatchInput& input, std::size_t c, std::size_t i);

struct BatchResult {
    std::size_t curves = 0;
    std::size_t width = 0; // columns of the per-component arrays (NaN past a curve's terms)
    // curves × width, row-major, components in ascending decay time.
    std::vector<double> amplitudes, amplitudes_stderr, rates, rates_stderr, decay_times,
        decay_times_stderr;
    // One value per curve.
    std::vector<double> offset, offset_stderr, chisqr, redchi, bic, mean_decay_time_amplitude,
        mean_decay_time_intensity;
    std::vector<std::int32_t> n_components, nfev, status;
    std::vector<std::uint8_t> success;
    std::vector<std::uint16_t> flags; // CurveFlag bits, 0 for curves without a fit

    // The global fit only: the shared decay times (ascending) with their standard errors
    // and covariance (of the rates, row-major), and figures of the whole fit.
    bool shared = false;
    std::vector<double> shared_rates, shared_rates_stderr, shared_decay_times,
        shared_decay_times_stderr, shared_rate_covariance;
    double total_chisqr = 0, total_redchi = 0, total_bic = 0;
    long long total_dof = 0;
    int iterations = 0;
    bool converged = false;
    std::string message;
};

// Sizes a result for `curves` curves of up to `width` terms: NaN figures, status ok, no
// flags, no success.
void allocate_batch(BatchResult& out, std::size_t curves, std::size_t width);

// Row c of the result from one curve's fit (its status, flags and nfev always, the figures
// when it succeeded).
void store_fit(BatchResult& out, std::size_t c, const ExpFitResult& r);

// Fits every curve on its own. Non-finite samples of a curve are left out of its fit; a
// curve without a usable fit gets NaN parameters, success = 0 and its status. Curves with
// every sample finite share the start dictionary when their weights do not depend on the
// data (Gaussian noise, sigma shared by the curves), so each curve's result equals
// fit_exponentials on that curve alone, bit for bit, for any thread count. threads ≤ 0: the
// automatic count. Throws std::invalid_argument for inconsistent options or sample times,
// Interrupted when ctl's stop flag is set.
BatchResult fit_exponentials_batch(const BatchInput& input, const ExpFitOptions& options,
                                   int threads, RunControl* ctl = nullptr);

// The global fit: K decay times shared by all curves (n_components ≥ 1, or −1 to choose K in
// 1 … max_components by the criterion on all curves together), per-curve amplitudes and,
// with options.offset, per-curve backgrounds. Gaussian noise by least squares, Poisson noise
// by maximum likelihood (iteratively reweighted). Curves with too few finite samples are left
// out with their status. Results do not depend on the thread count. `done` of ctl counts the
// evaluations of the model over all curves.
BatchResult fit_shared_rates(const BatchInput& input, const ExpFitOptions& options, int threads,
                             RunControl* ctl = nullptr);

// Every curve of a batch fitted on its own through the instrument, on the worker threads,
// each exactly as fit_reconvolution fits it alone. irfs holds one IRF (irf_rows = 1, shared
// by the curves, prepared once) or one per curve (irf_rows = curves), n values each; the
// options' irf is ignored. A curve with a non-finite sample, or that cannot be fitted, gets
// NaN parameters and its status. `done` of ctl counts finished curves.
struct ReconvolutionBatchResult : BatchResult {
    std::vector<double> irf_shift, irf_shift_stderr; // one per curve, in units of t
};
ReconvolutionBatchResult fit_reconvolution_batch(const BatchInput& input, const double* irfs,
                                                 std::size_t irf_rows,
                                                 const ReconvolutionOptions& options, int threads,
                                                 RunControl* ctl = nullptr);

} // namespace sorvane::fit
