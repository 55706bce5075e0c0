#pragma once
// Many recovery curves on the same sampling at once (a T1 map, one inversion-recovery curve
// per voxel; a rack of samples): every curve fitted on the worker threads exactly as the
// one-curve recovery fit fits it alone, a curve that cannot be fitted marked with a reason and
// left out while the batch goes on.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sorvane/fit/drivers/batch.hpp"
#include "sorvane/fit/models/recovery.hpp"
#include "sorvane/parallel/runner.hpp"

namespace sorvane::fit {

struct RecoveryBatchResult {
    std::size_t curves = 0;
    std::size_t width = 0; // columns of the per-term arrays (NaN past a curve's terms)
    // curves × width, row-major, terms in ascending T1.
    std::vector<double> amplitudes, amplitudes_stderr, t1, t1_stderr, fractions,
        fractions_stderr;
    // One value per curve.
    std::vector<double> efficiency, efficiency_stderr, offset, offset_stderr, equilibrium,
        equilibrium_stderr, null_time, null_time_stderr, chisqr, redchi, bic;
    std::vector<std::int32_t> n_components, nfev, flipped_samples, status; // CurveStatus
    std::vector<std::uint8_t> success;
    std::vector<std::uint16_t> flags; // CurveFlag bits of each fit's message
};

// Fits every row of the input on its own with fit_recovery (input.t the times since the
// preparation, ≥ 0). The non-finite samples of a curve (value or σ) are left out of its fit;
// a curve without a usable fit gets NaN figures, success = 0 and its status (no finite
// sample, too few, constant, negative counts or magnitudes, no fit, not converged). The
// options' sigma is ignored: σ comes with the input. Results do not depend on the thread
// count (threads ≤ 0: the automatic count). Throws std::invalid_argument for options or
// times that no curve could be fitted with, Interrupted when ctl's stop flag is set; `done`
// of ctl counts finished curves.
RecoveryBatchResult fit_recovery_batch(const BatchInput& input, const RecoveryOptions& options,
                                       int threads, RunControl* ctl = nullptr);

} // namespace sorvane::fit
