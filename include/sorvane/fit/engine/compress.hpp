#pragma once
// A long record compressed to the means of consecutive bins of samples, on which the search of
// a fixed number of terms runs before the full data polish its optimum. A family offers it
// (Family::compression) when its model has an exact binned form: the mean of the model over a
// bin, not its value at the bin's centre, so the compressed optimum lies within a small
// fraction of a standard error of the full one and the polish takes a few steps.

#include <memory>
#include <optional>

#include "sorvane/fit/engine/noise.hpp"
#include "sorvane/fit/engine/pipeline.hpp"

namespace sorvane::fit {

// Bins of `count` consecutive samples on evenly spaced times (the last bin may hold fewer).
struct EvenBins {
    Vector first;   // τ of each bin's first sample
    Vector counts;  // samples per bin
    Vector y;       // mean of y over the bin
    Vector w;       // 1/σ of that mean: count/√Σσ_i²
    double h = 0;   // the spacing of the samples
    Index count = 0;
};

// Samples per bin that bring n samples to at most max_bins bins.
Index bin_width(Index n, Index max_bins);

// The bins of `width` samples of (τ, y) with square-root weights w, when τ starts at 0 and is
// evenly spaced to rounding (the tolerance of the block exponentials); nothing otherwise.
std::optional<EvenBins> even_bins(const Vector& tau, const Vector& y, const Vector& w,
                                  Index width);

// What the pipeline runs the compressed search on: the family whose solvers fit the bin means,
// and the setup over those means (Gaussian noise, σ known as on the full data).
struct Compression {
    std::unique_ptr<Family> family;
    Vector y, w;
    NoiseModel noise;
    PipelineSetup setup;
};

// Fills c.noise and c.setup from c.y, c.w and the full setup's options (c.family is the
// caller's).
void settle_compression(Compression& c, const PipelineSetup& full, bool sigma_known);

} // namespace sorvane::fit
