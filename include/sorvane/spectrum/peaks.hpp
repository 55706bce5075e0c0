#pragma once
// Peaks of a decay-time distribution.

#include <cstddef>
#include <vector>

namespace sorvane::spectrum {

struct SpectrumPeaks {
    std::vector<double> position;     // exp(mean_log_tau)
    std::vector<double> width;        // full width at half maximum of the density, in ln τ
    std::vector<double> area;         // sum of the peak's amplitudes
    std::vector<double> mean_log_tau; // amplitude-weighted mean of ln τ
    std::vector<double> std_log_tau;  // amplitude-weighted standard deviation of ln τ
    std::vector<std::size_t> first, last; // grid indices the peak spans (inclusive)
};

// Peaks split at local minima of the amplitudes. A split whose valley is higher than
// (1 − prominence) times the lower of its two maxima is undone, shallowest first, so that
// ripples do not cut a peak. A valley point is shared half and half by its two peaks, so
// the areas add up to the total. Peaks with an area at most min_area times the total are
// left out. Throws std::invalid_argument on sizes that differ or fewer than 1 point.
SpectrumPeaks spectrum_peaks(const std::vector<double>& tau, const std::vector<double>& amplitudes,
                             double prominence = 0.1, double min_area = 0.0);

} // namespace sorvane::spectrum
