// Checks of one curve and the rate range its sampling resolves.

#include "sorvane/fit/engine/data.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace sorvane::fit {

// Checks one curve's input, derives the range of rates its sampling can resolve, and separates
// fixed rates from free ones; bad input throws std::invalid_argument. check_curve compares the
// lengths before it indexes y by t's positions. An empty sigma is accepted, and a single value is
// enough for all samples.
void check_curve(const std::vector<double>& t, const std::vector<double>& y,
                 const std::vector<double>& sigma, bool poisson) {
    const std::size_t n = t.size();
    if (y.size() != n) {
        throw std::invalid_argument("t and y differ in length");
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(t[i]) || !std::isfinite(y[i])) {
            throw std::invalid_argument("t and y must be finite");
        }
    }
    if (poisson && !sigma.empty()) {
        throw std::invalid_argument("sigma cannot be given with Poisson noise");
    }
    if (!sigma.empty() && sigma.size() != 1 && sigma.size() != n) {
        throw std::invalid_argument("sigma must hold one value or one per sample");
    }
    for (double s : sigma) {
        if (!(s > 0.0) || !std::isfinite(s)) {
            throw std::invalid_argument("sigma must be positive and finite");
        }
    }
    if (poisson) {
        for (double v : y) {
            if (v < 0.0) {
                throw std::invalid_argument("counts must be >= 0 under Poisson noise");
            }
        }
    }
}

RateRange rate_range(double span, double min_gap, double grid_top, double rate_min,
                     double rate_max) {
    RateRange r;
    r.grid_lo = 0.3 / span;
    r.grid_hi = std::max(grid_top / min_gap, 4.0 * r.grid_lo);
    r.bound_lo = rate_min > 0.0 ? rate_min : 1e-3 / span;
    r.bound_hi = rate_max > 0.0 && std::isfinite(rate_max) ? rate_max : 30.0 / min_gap;
    if (!(r.bound_hi > r.bound_lo)) {
        throw std::invalid_argument("the rate bounds leave no room");
    }
    r.grid_lo = std::clamp(r.grid_lo, r.bound_lo, r.bound_hi);
    r.grid_hi = std::clamp(r.grid_hi, r.bound_lo, r.bound_hi);
    // Given bounds that lie wholly outside the natural grid clamp both its ends to one value; the
    // grid then takes the full bounded range.
    if (!(r.grid_hi > r.grid_lo)) {
        r.grid_hi = r.bound_hi;
        r.grid_lo = r.bound_lo;
    }
    return r;
}

int split_fixed_rates(const std::vector<double>& given, std::vector<double>& fixed) {
    int nfree = 0;
    for (double r : given) {
        // NaN marks a free rate: {NaN, 2, NaN} returns 2 and appends the rate 2 to fixed, which is
        // not cleared first.
        if (std::isnan(r)) {
            ++nfree;
        } else if (!(r > 0.0) || !std::isfinite(r)) {
            throw std::invalid_argument("fixed rates must be positive and finite");
        } else {
            fixed.push_back(r);
        }
    }
    return nfree;
}

} // namespace sorvane::fit
