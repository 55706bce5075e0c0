#include "sorvane/decompose/ridges.hpp"

#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <stdexcept>

namespace sorvane {

std::vector<std::vector<ScalePeak>> find_scale_peaks(const WaveletPlane& plane,
                                                     double ridge_threshold) {
    std::vector<std::vector<ScalePeak>> peaks(plane.coeffs.size());
    const double threshold = plane.max_abs * ridge_threshold;
    for (std::size_t l = 0; l < plane.coeffs.size(); ++l) {
        const std::vector<double>& row = plane.coeffs[l];
        if (row.size() <= 2) continue;
        for (std::size_t j = 1; j + 1 < row.size(); ++j) {
            const double c = std::fabs(row[j]);
            // Comparisons with NaN are false, so a NaN magnitude is never a peak.
            if (c > std::fabs(row[j - 1]) && c >= std::fabs(row[j + 1]) && c > threshold) {
                peaks[l].push_back({static_cast<std::int32_t>(j), c});
            }
        }
    }
    return peaks;
}

std::vector<Ridge> link_ridges(const WaveletPlane& plane,
                               const std::vector<std::vector<ScalePeak>>& peaks,
                               std::int32_t min_ridge_len) {
    if (peaks.size() != plane.scales.size()) {
        throw std::invalid_argument("sorvane::link_ridges: need one peak sequence per scale");
    }
    std::vector<Ridge> ridges;
    if (peaks.empty()) return ridges;
    const std::size_t last = peaks.size() - 1;
    for (const ScalePeak& start : peaks[last]) {
        Ridge ridge;
        ridge.points.emplace_back(static_cast<std::int32_t>(last), start.position);
        ridge.peak_magnitude = start.magnitude;
        ridge.peak_scale = static_cast<std::int32_t>(last);
        ridge.peak_position = start.position;
        std::int64_t current = start.position;
        for (std::size_t s = last; s-- > 0;) {
            const ScalePeak* best = nullptr;
            std::int64_t best_distance = 4; // only distances 0..3 link
            for (const ScalePeak& p : peaks[s]) {
                const std::int64_t distance = std::llabs(p.position - current);
                if (distance < best_distance) { // strict: on a tie the earlier (lower) peak stays
                    best = &p;
                    best_distance = distance;
                }
            }
            if (best == nullptr) break;
            ridge.points.emplace_back(static_cast<std::int32_t>(s), best->position);
            if (best->magnitude > ridge.peak_magnitude) {
                ridge.peak_magnitude = best->magnitude;
                ridge.peak_scale = static_cast<std::int32_t>(s);
                ridge.peak_position = best->position;
            }
            current = best->position;
        }
        if (static_cast<std::int64_t>(ridge.points.size()) >= min_ridge_len) {
            ridges.push_back(std::move(ridge));
        }
    }
    return ridges;
}

} // namespace sorvane
