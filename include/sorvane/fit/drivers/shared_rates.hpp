#pragma once
// The global fit with shared decay times over curves held in chunks (on the workers of a
// cluster, say), without ever gathering them. Each evaluation of the Levenberg–Marquardt loop
// asks every chunk for its share at the log-rates: the K × K triangular factor of its curves'
// stacked Jacobian blocks, its projected residual and its cost. The shares are combined by
// one QR in the chunks' order, whatever order they were computed in, and the loop, starts,
// choice of K and report are those of fit_shared_rates: the decay times equal the in-memory
// fit's up to rounding. The per-curve amplitudes are then computed chunk by chunk.
// Gaussian noise only: Poisson noise reweights every curve between loops.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sorvane/fit/drivers/batch.hpp"

namespace sorvane::fit {

// One chunk's share at given log-rates.
struct SharedRateShare {
    std::size_t rows = 0;   // rows of r: K, or 0 for a chunk without a curve in the fit
    std::vector<double> r;  // rows × K, row-major, upper triangular
    std::vector<double> z;  // rows
    double cost = 0;
    bool finite = true;
};

// Which curves of a chunk take part in a K-term fit.
struct SharedRateCount {
    std::size_t curves = 0;              // of the chunk
    std::size_t included = 0;            // in the fit
    long long samples = 0;               // usable samples of the included curves
    std::vector<std::int64_t> whole;     // included curves with every sample usable
    std::int64_t most = -1;              // the first included curve with the most usable samples
    std::size_t most_samples = 0;
};

SharedRateCount shared_rate_count(const BatchInput& chunk, const ExpFitOptions& options, int k);

// The share of a chunk for K = log_rates.size() terms. Throws Interrupted on ctl's stop flag.
SharedRateShare shared_rate_share(const BatchInput& chunk, const ExpFitOptions& options,
                                  const std::vector<double>& log_rates, RunControl* ctl = nullptr);

// What the fit asks of the chunks (in a fixed order).
class SharedRateChunks {
public:
    virtual ~SharedRateChunks() = default;
    virtual std::vector<SharedRateCount> counts(int k) = 0;
    // The curves at these indices (counted over the chunks in order): their values, and their
    // σ rows when σ is per curve.
    virtual void rows(const std::vector<std::int64_t>& indices, std::vector<double>& y,
                      std::vector<double>& sigma) = 0;
    virtual std::vector<SharedRateShare> shares(const std::vector<double>& log_rates) = 0;
};

// The chosen fit, for the per-curve report of each chunk.
struct SharedRateFit {
    BatchResult figures;              // no curves: the shared figures and the fit's message
    int k = 0;                        // terms (of the last K tried when no fit was usable)
    std::vector<double> log_rates;    // model order
    std::vector<double> covariance;   // of the log-rates, K × K
    double scale = 1.0;               // s² of the per-curve errors
    bool ok = false;                  // converged, not degenerate: curves get amplitudes
    bool failed = false;              // no usable fit at all
    int nfev = 0;
};

// The global fit of the chunks' curves at the times `layout.t` (layout.n of them). layout's
// σ is the σ shared by the curves (none, one value or one per sample); sigma_per_curve: each
// curve has its own (the chunks hold it). Throws std::invalid_argument as fit_shared_rates
// does, and for Poisson noise.
SharedRateFit fit_shared_rates_chunked(const BatchInput& layout, bool sigma_per_curve,
                                       const ExpFitOptions& options, SharedRateChunks& chunks,
                                       RunControl* ctl = nullptr);

// The per-curve results of a chunk's curves from the chosen fit (width: columns of the
// per-component arrays); its total_chisqr is the sum over the chunk's curves.
BatchResult shared_rate_report(const BatchInput& chunk, const ExpFitOptions& options,
                               const SharedRateFit& fit, std::size_t width,
                               RunControl* ctl = nullptr);

} // namespace sorvane::fit
