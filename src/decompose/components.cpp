#include "sorvane/decompose/components.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>

namespace sorvane {

namespace {

constexpr double kPi = 3.14159265358979323846;

// Strict sign changes of row[j−1]·row[j] for lo+1 <= j <= hi−1, with the window of half-width
// V = ⌊2·a/dx⌋ (at most 20) around p clipped to the row.
int count_crossings(const std::vector<double>& row, std::int64_t p, double a, double dx) {
    double half = 2.0 * (a / dx);
    // Clamped in floating point first: a/dx is infinite or NaN when the grid has no width.
    if (!(half > 0.0)) half = 0.0;
    if (half > 20.0) half = 20.0;
    const std::int64_t v = static_cast<std::int64_t>(half);
    const std::int64_t lo = std::max<std::int64_t>(p - v, 0);
    const std::int64_t hi = std::min<std::int64_t>(p + v, static_cast<std::int64_t>(row.size()));
    int crossings = 0;
    for (std::int64_t j = lo + 1; j <= hi - 1; ++j) {
        const auto k = static_cast<std::size_t>(j);
        if (row[k - 1] * row[k] < 0.0) ++crossings;
    }
    return crossings;
}

} // namespace

std::vector<ExponentialComponent> ridge_components(const WaveletPlane& plane,
                                                   const std::vector<Ridge>& ridges,
                                                   double noise, double snr_threshold) {
    const std::size_t n = plane.x.size();
    const double dx = n >= 2 ? plane.x[1] - plane.x[0] : std::numeric_limits<double>::quiet_NaN();
    std::vector<ExponentialComponent> components;
    double total = 0.0;
    for (const Ridge& ridge : ridges) {
        const std::int32_t l = ridge.peak_scale;
        const std::int32_t p = ridge.peak_position;
        if (l < 0 || static_cast<std::size_t>(l) >= plane.scales.size() ||
            static_cast<std::size_t>(l) >= plane.coeffs.size() || p < 0 ||
            static_cast<std::size_t>(p) >= n ||
            static_cast<std::size_t>(p) >= plane.coeffs[static_cast<std::size_t>(l)].size()) {
            throw std::out_of_range("sorvane::ridge_components: ridge maximum outside the plane");
        }
        const double a = plane.scales[static_cast<std::size_t>(l)];
        const double log_time = plane.x[static_cast<std::size_t>(p)];
        const double decay_time = std::exp(log_time);
        const double amplitude = ridge.peak_magnitude * a;
        if (amplitude < noise * snr_threshold) continue;

        const int crossings =
            count_crossings(plane.coeffs[static_cast<std::size_t>(l)], p, a, dx);
        ExponentialComponent c;
        c.amplitude = amplitude;
        c.rate = decay_time > 0.0 ? 1.0 / decay_time : 0.0;
        c.decay_time = decay_time;
        c.frequency = crossings >= 2 ? static_cast<double>(crossings) * kPi / (2.0 * a) : 0.0;
        c.phase = 0.0;
        c.significance = amplitude;
        c.log_time = log_time;
        components.push_back(c);
        total += amplitude;
    }
    if (total > 0.0) {
        for (ExponentialComponent& c : components) c.significance /= total;
    }
    return components;
}

} // namespace sorvane
