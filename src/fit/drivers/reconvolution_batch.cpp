// Curves of a batch fitted on their own through the instrument, on the worker threads: one
// IRF shared by all (its response and start-grid columns prepared once) or one per curve.

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <vector>

#include "sorvane/fit/drivers/batch.hpp"

namespace sorvane::fit {

namespace {

// Checks the batch's shapes, sizes the result arrays, then splits the curves into ranges for the
// worker threads. Each range works on its own copy of the options and passes its curves one at a
// time to fit_reconvolution, writing only to the slots of its own curve index. A curve that can't
// be fitted gets a status and the loop moves on, while bad arguments for the whole batch throw
// before any fitting starts.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

} // namespace

ReconvolutionBatchResult fit_reconvolution_batch(const BatchInput& in, const double* irfs,
                                                 std::size_t irf_rows,
                                                 const ReconvolutionOptions& options, int threads,
                                                 RunControl* ctl) {
    const std::size_t n = in.n;
    if (n == 0 || in.t == nullptr || (in.curves > 0 && in.y == nullptr)) {
        throw std::invalid_argument("no samples");
    }
    if (irfs == nullptr || (irf_rows != 1 && irf_rows != in.curves)) {
        throw std::invalid_argument("give one IRF, or one per curve");
    }
    const std::size_t s = in.sigma_size;
    // With 3 curves of 256 samples, sizes 0, 1, 256 and 768 pass.
    if (s != 0 && s != 1 && s != n && s != n * in.curves) {
        throw std::invalid_argument("sigma must hold one value, one per sample or one per sample "
                                    "of every curve");
    }
    const std::vector<double> t(in.t, in.t + n);
    const double width = uniform_bin_width(t, "reconvolution");
    const ExpFitOptions& o = options.fit;
    // Result slots per curve: fixed rates take precedence, then a non-negative n_components, then
    // max_components. The clamp to 0 matters because a negative value cast to size_t would become
    // huge.
    std::size_t terms = static_cast<std::size_t>(std::max(o.max_components, 0));
    if (!o.fixed_rates.empty()) {
        terms = o.fixed_rates.size();
    } else if (o.n_components >= 0) {
        terms = static_cast<std::size_t>(o.n_components);
    }
    ReconvolutionBatchResult out;
    allocate_batch(out, in.curves, terms);
    // NaN stays in place for curves that are skipped or whose fit does not succeed.
    out.irf_shift.assign(in.curves, kNaN);
    out.irf_shift_stderr.assign(in.curves, kNaN);
    // One IRF for all: its response is prepared once and shared by the threads.
    std::shared_ptr<const ResponseShift> shared;
    std::shared_ptr<StartColumnCache> columns;
    if (irf_rows == 1 && in.curves > 0) {
        shared = make_response(std::vector<double>(irfs, irfs + n), width, options.period);
        columns = std::make_shared<StartColumnCache>();
    }
    parallel_for(
        in.curves, resolve_threads(threads), 4,
        [&](std::size_t begin, std::size_t end) {
            // The copy is per range because sigma and irf are overwritten for each curve; the two
            // shared pointers still refer to the same objects in every range.
            ReconvolutionOptions oc = options;
            oc.response = shared;
            oc.start_columns = columns;
            std::vector<double> yc(n);
            for (std::size_t c = begin; c < end; ++c) {
                const double* row = in.y + c * n;
                bool finite = true;
                bool any = false;
                for (std::size_t i = 0; i < n; ++i) {
                    yc[i] = row[i];
                    finite = finite && std::isfinite(row[i]);
                    any = any || std::isfinite(row[i]);
                }
                // Tested before the finite check, since a row with no finite value would otherwise
                // be reported as invalid instead of no_data.
                if (!any) {
                    out.status[c] = static_cast<std::int32_t>(CurveStatus::no_data);
                    continue;
                }
                if (!finite) {
                    // The convolution needs every bin.
                    out.status[c] = static_cast<std::int32_t>(CurveStatus::invalid);
                    continue;
                }
                // Size 0 matches no branch, so the sigma already in the caller's options stays in
                // force.
                if (s == 1) {
                    oc.fit.sigma.assign(1, in.sigma[0]);
                } else if (s == n) {
                    oc.fit.sigma.assign(in.sigma, in.sigma + n);
                } else if (s > 1) {
                    // For n = 256 and c = 2 this copies elements 512 to 767.
                    oc.fit.sigma.assign(in.sigma + c * n, in.sigma + (c + 1) * n);
                }
                if (!shared) {
                    oc.irf.assign(irfs + c * n, irfs + (c + 1) * n);
                } else {
                    oc.irf.assign(irfs, irfs + n);
                }
                ReconvolutionResult r;
                // Only invalid_argument is turned into a status for this curve; other exceptions
                // leave the loop.
                try {
                    r = fit_reconvolution(t, yc, oc, ctl);
                } catch (const std::invalid_argument&) {
                    out.status[c] = static_cast<std::int32_t>(CurveStatus::invalid);
                    continue;
                }
                store_fit(out, c, r);
                if (r.success) {
                    out.irf_shift[c] = r.irf_shift;
                    out.irf_shift_stderr[c] = r.irf_shift_stderr;
                }
            }
        },
        ctl);
    return out;
}

} // namespace sorvane::fit
