/*
 * Scores a least-squares fit from its residual sum of squares with a penalty on the parameter
 * count, and estimates white-noise sigma from steps between neighbouring samples.
 */
#include "sorvane/utils/stats.hpp"

#include <algorithm>
#include <cmath>
#include <utility>

#include "sorvane/utils/ordering.hpp"

namespace sorvane {

namespace {

constexpr double kUndefined = 1e30;
// 0.6745·√2 rounded to double: the MAD-to-sigma factor for differences of white noise.
constexpr double kMadScale = 0.9538870478206527;

} // namespace

double aic(double rss, std::int32_t n, std::int32_t k) {
    // A zero rss would send the logarithm to minus infinity and win every comparison, so 1e30 is
    // returned instead.
    if (rss <= 0.0 || n <= 0) return kUndefined;
    const double nd = static_cast<double>(n);
    const double kd = static_cast<double>(k);
    return std::fma(nd, std::log(rss / nd), kd + kd);
}

double bic(double rss, std::int32_t n, std::int32_t k) {
    if (rss <= 0.0 || n <= 0) return kUndefined;
    const double nd = static_cast<double>(n);
    const double penalty = std::log(nd) * static_cast<double>(k);
    return std::fma(nd, std::log(rss / nd), penalty);
}

double estimate_noise(const std::vector<double>& f) {
    const std::size_t n = f.size();
    if (n < 2) return 0.0;
    std::vector<double> d(n - 1);
    // Differencing cancels a slowly varying signal: f = {1, 1.5, 1} gives d = {0.5, 0.5} and about
    // 0.524.
    for (std::size_t i = 0; i + 1 < n; ++i) d[i] = std::fabs(f[i + 1] - f[i]);
    return upper_median(std::move(d)) / kMadScale;
}

} // namespace sorvane
