// Recovery curves of a batch fitted on their own on the worker threads, each exactly as
// fit_recovery fits it alone.

#include "sorvane/fit/drivers/recovery_batch.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

namespace sorvane::fit {

namespace {

// Fits a recovery model to each curve of a batch in parallel and gathers the results in flat
// arrays indexed by curve. The options and times shared by the batch are checked first, and bad
// ones throw; then the arrays are filled with NaN and zeros, and tasks of a few curves filter a
// curve's usable samples, call fit_recovery and copy its figures out. Since a curve's results go
// only to its own slots, the tasks share the output without a lock. A curve that cannot be fitted
// gets a status and keeps its NaN figures instead of stopping the batch.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Curves per task: small, so a few slow curves (magnitude data fit one split per polarity)
// do not leave a worker idle at the end.
constexpr std::size_t kCurvesPerTask = 8;

// Samples the one-curve fit needs for its terms with one degree of freedom left.
std::size_t needed_samples(const RecoveryOptions& o) {
    const std::size_t off = o.offset ? 1 : 0;
    const std::size_t extra = o.kind == RecoveryKind::free ? 1 : 0;
    // The automatic choice is handled before the cast below, which would turn -1 into a huge
    // unsigned count.
    if (o.n_components < 0) {
        return 3 + off + extra; // one term and a residual
    }
    // Two parameters per term, the optional extras and one spare sample: two terms with an offset
    // and the free kind need 4 + 1 + 1 + 1 = 7.
    return 2 * static_cast<std::size_t>(o.n_components) + off + extra + 1;
}

// Fills every slot with its failure value up front, so a curve that is skipped needs only its
// status written. Term j of curve c lies at c * width + j: with width 3, term 1 of curve 2 is at
// 7.
void allocate(RecoveryBatchResult& out, std::size_t curves, std::size_t width) {
    out.curves = curves;
    out.width = width;
    for (auto* v : {&out.amplitudes, &out.amplitudes_stderr, &out.t1, &out.t1_stderr,
                    &out.fractions, &out.fractions_stderr}) {
        v->assign(curves * width, kNaN);
    }
    for (auto* v : {&out.efficiency, &out.efficiency_stderr, &out.offset, &out.offset_stderr,
                    &out.equilibrium, &out.equilibrium_stderr, &out.null_time,
                    &out.null_time_stderr, &out.chisqr, &out.redchi, &out.bic}) {
        v->assign(curves, kNaN);
    }
    out.n_components.assign(curves, 0);
    out.nfev.assign(curves, 0);
    out.flipped_samples.assign(curves, 0);
    out.status.assign(curves, static_cast<std::int32_t>(CurveStatus::ok));
    out.success.assign(curves, 0);
    out.flags.assign(curves, 0);
}

// Row c from one curve's fit: status, flags and nfev always, the figures when it succeeded.
void store(RecoveryBatchResult& out, std::size_t c, const RecoveryResult& r) {
    out.nfev[c] = r.nfev;
    out.status[c] = static_cast<std::int32_t>(r.status);
    out.flags[c] = curve_flags(r);
    if (!r.success) {
        return;
    }
    // The automatic choice can settle on fewer terms than the row holds, and the rest of the row
    // then stays NaN. With width 4, a two-term fit of curve 3 fills slots 12 and 13 and leaves 14
    // and 15.
    const std::size_t k = std::min(out.width, r.amplitudes.size());
    const std::size_t row = c * out.width;
    for (std::size_t j = 0; j < k; ++j) {
        out.amplitudes[row + j] = r.amplitudes[j];
        out.amplitudes_stderr[row + j] = r.amplitudes_stderr[j];
        out.t1[row + j] = r.t1[j];
        out.t1_stderr[row + j] = r.t1_stderr[j];
        out.fractions[row + j] = r.fractions[j];
        out.fractions_stderr[row + j] = r.fractions_stderr[j];
    }
    out.success[c] = 1;
    out.n_components[c] = r.n_components;
    out.flipped_samples[c] = r.flipped_samples;
    out.efficiency[c] = r.efficiency;
    out.efficiency_stderr[c] = r.efficiency_stderr;
    out.offset[c] = r.offset;
    out.offset_stderr[c] = r.offset_stderr;
    out.equilibrium[c] = r.equilibrium;
    out.equilibrium_stderr[c] = r.equilibrium_stderr;
    out.null_time[c] = r.null_time;
    out.null_time_stderr[c] = r.null_time_stderr;
    out.chisqr[c] = r.chisqr;
    out.redchi[c] = r.redchi;
    out.bic[c] = r.bic;
}

} // namespace

RecoveryBatchResult fit_recovery_batch(const BatchInput& in, const RecoveryOptions& options,
                                       int threads, RunControl* ctl) {
    check_batch_input(in, options.noise == Noise::poisson);
    check_recovery_options(options);
    if (options.n_components < -1) {
        throw std::invalid_argument("n_components must be >= 0, or -1 for the automatic choice");
    }
    if (options.n_components < 0 && options.max_components < 1) {
        throw std::invalid_argument("max_components must be >= 1");
    }
    const std::size_t n = in.n;
    for (std::size_t i = 0; i < n; ++i) {
        if (in.t[i] < 0.0) {
            throw std::invalid_argument("recovery times must be >= 0");
        }
    }
    // In the automatic case the number of terms can differ between curves, so each row is made
    // wide enough for the largest number allowed.
    const std::size_t width = static_cast<std::size_t>(
        options.n_components < 0 ? options.max_components : options.n_components);
    RecoveryBatchResult out;
    allocate(out, in.curves, width);
    const std::size_t need = needed_samples(options);
    parallel_for(
        in.curves, resolve_threads(threads), kCurvesPerTask,
        [&](std::size_t begin, std::size_t end) {
            // Each task works on its own copy of the options, because sigma is rewritten for every
            // curve.
            RecoveryOptions oc = options;
            std::vector<double> tc, yc;
            tc.reserve(n);
            yc.reserve(n);
            for (std::size_t c = begin; c < end; ++c) {
                const double* row = in.y + c * n;
                tc.clear();
                yc.clear();
                oc.sigma.clear();
                for (std::size_t i = 0; i < n; ++i) {
                    if (usable_sample(in, c, i)) {
                        tc.push_back(in.t[i]);
                        yc.push_back(row[i]);
                        // A sigma per sample is filtered together with its sample, so that it
                        // stays aligned with tc and yc. A single shared value is set after the
                        // loop instead.
                        if (in.sigma_size > 1) {
                            oc.sigma.push_back(sigma_at(in, c, i));
                        }
                    }
                }
                if (in.sigma_size == 1) {
                    oc.sigma.assign(1, in.sigma[0]);
                }
                // Must come before the minmax_element step, whose iterators cannot be dereferenced
                // for an empty vector.
                if (tc.empty()) {
                    out.status[c] = static_cast<std::int32_t>(CurveStatus::no_data);
                    continue;
                }
                const auto [lo, hi] = std::minmax_element(tc.begin(), tc.end());
                // Enough samples are still no use when all of them lie at one time, so a positive
                // span is required too.
                if (tc.size() < need || !(*hi > *lo)) {
                    out.status[c] = static_cast<std::int32_t>(CurveStatus::too_few_samples);
                    continue;
                }
                // Only std::invalid_argument becomes a status; other exceptions leave the task.
                // The fit returns before store runs, so a throwing fit leaves the curve's figures
                // as allocate set them.
                try {
                    store(out, c, fit_recovery(tc, yc, oc, ctl));
                } catch (const std::invalid_argument&) {
                    // Negative counts under Poisson noise, negative magnitudes.
                    out.status[c] = static_cast<std::int32_t>(CurveStatus::invalid);
                }
            }
        },
        ctl);
    return out;
}

} // namespace sorvane::fit
