#pragma once
// Fits of sums of exponentials through the instrument (fit/instrument/response.hpp): the
// exponential family on the histogram's bins with the IRF's shift as one more nonlinear
// parameter, single pulse or a pulse train, and without an IRF under a pulse train.

#include <cstddef>
#include <limits>
#include <memory>
#include <vector>

#include "sorvane/fit/engine/data.hpp"
#include "sorvane/fit/engine/noise.hpp"
#include "sorvane/fit/engine/starts.hpp"
#include "sorvane/fit/instrument/response.hpp"
#include "sorvane/fit/models/exponential.hpp"
#include "sorvane/parallel/runner.hpp"

namespace sorvane::fit {

struct ReconvolutionOptions {
    ExpFitOptions fit;       // terms, noise, σ, offset, criterion, fixed rates, bounds
    std::vector<double> irf; // one per bin; empty: point samples (then period must be > 0)
    double period = 0;       // 0: one pulse
    bool fit_shift = true;
    double shift = 0; // units of t: the fixed shift, or where a fitted one starts
    // Bound of a fitted |shift| in bins; 0: an eighth of the bins (at least 2). Every shift
    // stays within a quarter of the bins.
    double max_shift_bins = 0;
    // make_response(irf, Δ, period) made once for many fits of curves on the same bins;
    // null: each fit makes its own. The result is the same.
    std::shared_ptr<const ResponseShift> response;
    // Start-grid columns shared by the curves of a batch through that response; null: each
    // fit makes its own. The result is the same.
    std::shared_ptr<StartColumnCache> start_columns;
};

struct ReconvolutionResult : ExpFitResult {
    // Parameters and covariance: (A_1..A_K, r_1..r_K[, c][, shift]).
    double irf_shift = 0;
    double irf_shift_stderr = std::numeric_limits<double>::quiet_NaN();
    bool shift_fitted = false;
};

// The one-curve fit of a sum of exponentials through the instrument: the number of terms,
// starts, noise models and result as fit_exponentials, plus the IRF shift. With an IRF, t
// must be the uniform ascending bin centres and the IRF one value per bin. Throws
// std::invalid_argument for unusable input; polls ctl.
ReconvolutionResult fit_reconvolution(const std::vector<double>& t, const std::vector<double>& y,
                                      const ReconvolutionOptions& options,
                                      const RunControl* ctl = nullptr);

// ---------------------------------------------------------------------------------------------
// Shared by the fits through the instrument (this one and the stretched exponential).

// A curve ready for such a fit: data, noise, the response it went through, bounds.
struct ResponseCurve {
    Vector y;
    Index n = 0;
    NoiseModel noise;
    ResponseSetup setup;
    bool offset = false;
    bool fit_shift = false;
    std::vector<double> fixed; // fixed rates
    int free_given = 0;        // with fixed rates given: the number of free terms
    FixedCoefficients coefficients; // fixed amplitudes and constant
    std::vector<double> initial_log_rates;
    RateRange rates;
    double shift0 = 0;                 // bins
    double shift_lo = 0, shift_hi = 0; // bins
    double width = 1; // Δ (1 without an IRF: shifts are not used)
    std::shared_ptr<StartColumnCache> start_columns;
};

// Checks and prepares the input (the options' fit part gives σ, noise, offset, rate bounds
// and fixed rates). plain_allowed: without an IRF, a single pulse is allowed too (t ≥ 0 from
// the pulse). Throws std::invalid_argument for unusable input.
ResponseCurve prepare_response_curve(const std::vector<double>& t, const std::vector<double>& y,
                                     const ReconvolutionOptions& options, bool plain_allowed);

} // namespace sorvane::fit
