#pragma once
// What every fit checks of one curve and derives from its sampling: the input checks, the
// range of rates the sampling resolves (the start grid's and the bounds'), and the decay
// times fixed by the caller.

#include <vector>

namespace sorvane::fit {

// Equal lengths, finite values, σ (none, one, or one per sample; positive and finite; not
// with Poisson noise) and non-negative counts under Poisson noise. Throws
// std::invalid_argument.
void check_curve(const std::vector<double>& t, const std::vector<double>& y,
                 const std::vector<double>& sigma, bool poisson);

struct RateRange {
    double grid_lo = 0, grid_hi = 0;   // rates of the start grid
    double bound_lo = 0, bound_hi = 0; // bounds of the free rates
};

// From a decay time of one gap (grid_top gaps for the grid) to a few spans, within the
// caller's bounds (0 or ∞: none). Throws std::invalid_argument when the bounds leave no room.
RateRange rate_range(double span, double min_gap, double grid_top, double rate_min,
                     double rate_max);

// The given decay rates split into fixed ones (appended to `fixed`) and free ones (NaN);
// returns the number of free ones. Throws std::invalid_argument for a fixed rate that is not
// positive and finite.
int split_fixed_rates(const std::vector<double>& given, std::vector<double>& fixed);

} // namespace sorvane::fit
