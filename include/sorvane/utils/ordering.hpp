#pragma once
// Orderings that stay well defined when values are NaN, shared by every sort and selection
// in the core.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <vector>

namespace sorvane {

// Ascending, with every NaN after every number and all NaNs equivalent: a strict weak
// ordering whatever the values.
inline bool nan_last_less(double a, double b) {
    if (std::isnan(a)) return false;
    if (std::isnan(b)) return true;
    return a < b;
}

// The element at index size/2 of the values sorted by nan_last_less (the upper of the two
// middle elements for an even count). Selection gives the same element as a full sort.
// Requires at least one value.
inline double upper_median(std::vector<double> values) {
    const auto mid = values.begin() + static_cast<std::ptrdiff_t>(values.size() / 2);
    std::nth_element(values.begin(), mid, values.end(), nan_last_less);
    return *mid;
}

} // namespace sorvane
