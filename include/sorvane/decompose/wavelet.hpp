#pragma once
// Mexican-hat wavelet analysis of a signal in the log-time plane: g(x) = t·f(t) at t = eˣ on a
// uniform grid in x, transformed on a geometric ladder of scales.

#include <cstdint>
#include <vector>

#include "sorvane/parallel/runner.hpp"
#include "sorvane/records.hpp"

namespace sorvane {

struct WaveletPlane {
    std::vector<double> x;                   // grid x_i = ln T_i, n points
    std::vector<double> g;                   // g_i = T_i·f̂(T_i)
    std::vector<double> scales;              // a_0 = scale_min .. a_(m−1) = scale_max
    std::vector<std::vector<double>> coeffs; // m rows of n coefficients
    double max_abs = 0.0;                    // largest |coefficient|; NaN never counts
};

struct WaveletTransform {
    std::vector<std::vector<double>> coeffs;
    double max_abs = 0.0;
};

// a_k = exp(ln a_min + (k·Δ)/(m − 1)), Δ = ln a_max − ln a_min. m = 1 gives one NaN scale.
// Throws std::length_error ("vector") for a negative m.
std::vector<double> log_scale_ladder(std::int32_t n_scales, double scale_min, double scale_max);

// coeffs[l][j] = dx·((1/√a_l)·Σ_k g_k·ψ((x_k − x_j)/a_l)), ψ(u) = (1 − u²)e^(−u²/2),
// dx = x_1 − x_0, summed over every grid point. The grid is taken as uniform, so the kernel
// depends only on k − j and is tabulated once per scale. With fewer than 3 grid points no
// coefficient is computed (no peak could exist): the rows hold zeros and max_abs is 0.
// Throws std::invalid_argument when x and g differ in length. With ctl, its stop flag is
// polled before each scale (Interrupted).
WaveletTransform mexican_hat_transform(const std::vector<double>& x, const std::vector<double>& g,
                                       const std::vector<double>& scales,
                                       const RunControl* ctl = nullptr);

// Log-plane resampling with cfg.n_log_points points, the ladder of cfg, then the transform.
// Expects the checks of decompose on t and f to have passed. Throws std::length_error
// ("vector") for a negative n_log_points or n_scales. ctl as in mexican_hat_transform.
WaveletPlane build_wavelet_plane(const std::vector<double>& t, const std::vector<double>& f,
                                 const DecomposeConfig& cfg, const RunControl* ctl = nullptr);

// noise_sigma when it is >= 0; otherwise the upper median of |row 0| divided by 0.6745
// (NaN magnitudes order after every number). 0 when there is no coefficient at all.
double wavelet_noise_level(const std::vector<std::vector<double>>& coeffs, double noise_sigma);

} // namespace sorvane
