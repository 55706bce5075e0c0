#pragma once
// Local maxima of the wavelet magnitude along each scale, chained across scales into ridges.

#include <cstdint>
#include <utility>
#include <vector>

#include "sorvane/decompose/wavelet.hpp"

namespace sorvane {

struct ScalePeak {
    std::int32_t position = 0; // grid position j, 1 <= j <= n−2
    double magnitude = 0.0;    // |coeffs[l][j]|
};

struct Ridge {
    std::vector<std::pair<std::int32_t, std::int32_t>> points; // (scale index, position)
    double peak_magnitude = 0.0;
    std::int32_t peak_scale = 0;
    std::int32_t peak_position = 0;
};

// One ascending sequence of peaks per scale row: interior positions strictly above the left
// neighbour, at least the right neighbour, and strictly above max_abs·ridge_threshold.
std::vector<std::vector<ScalePeak>> find_scale_peaks(const WaveletPlane& plane,
                                                     double ridge_threshold);

// Ridges started by each peak of the last scale row, extended row by row towards row 0 to the
// nearest peak less than 4 positions away (ties to the lower position); a row without such a
// peak ends the ridge. Ridges shorter than min_ridge_len are dropped. Throws
// std::invalid_argument when peaks does not hold one sequence per scale of the plane.
std::vector<Ridge> link_ridges(const WaveletPlane& plane,
                               const std::vector<std::vector<ScalePeak>>& peaks,
                               std::int32_t min_ridge_len);

} // namespace sorvane
