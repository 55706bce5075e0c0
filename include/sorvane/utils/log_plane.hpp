#pragma once
// Resampling of (t, f) onto a grid uniform in x = ln t, and a suggested analysis range.

#include <cstdint>
#include <utility>
#include <vector>

namespace sorvane {

// Returns (x_grid, f_tilde) with n points from ln t[0] to ln t[m−1] and f_tilde = τ·f̂(τ),
// f̂ the linear interpolant in t held constant beyond the ends. Throws std::invalid_argument
// for an empty t or unequal lengths and std::length_error ("vector") for a negative n.
std::pair<std::vector<double>, std::vector<double>> to_log_plane(const std::vector<double>& t,
                                                                 const std::vector<double>& f,
                                                                 std::int32_t n);

// (0.1·lo, 10·hi) over the samples whose |f| exceeds 1 % of the signed maximum of f.
// Throws std::invalid_argument for an empty t or an f shorter than t.
std::pair<double, double> suggest_log_range(const std::vector<double>& t,
                                            const std::vector<double>& f);

} // namespace sorvane
