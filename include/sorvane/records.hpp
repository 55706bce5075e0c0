#pragma once
// Plain value records shared by the numerical code and the Python layer.
// They validate nothing: each operation that reads a field decides what a value means.

#include <cstdint>
#include <string>

namespace sorvane {

// Settings of the adaptive Gauss–Kronrod quadrature of the forward transform.
struct TransformConfig {
    double tol = 1e-10;           // absolute tolerance of each breakpoint interval
    double rel_tol = 1e-8;        // relative tolerance
    std::int32_t max_levels = 20; // bisection depth limit
    double t_max = 1e6;           // nominal end of the time range
};

// Settings of the exponential-component decomposition.
struct DecomposeConfig {
    std::string wavelet = "mexh"; // informational only: the transform is always the Mexican hat
    std::int32_t n_scales = 64;
    double scale_min = 0.5;
    double scale_max = 4.0;
    std::int32_t n_log_points = 512;
    double ridge_threshold = 0.05;
    std::int32_t min_ridge_len = 4;
    double noise_sigma = -1.0; // negative: estimate from the wavelet coefficients
    double snr_threshold = 3.0;
    bool use_aic = true;
    bool disable_als = false;
};

// One exponential or oscillatory-exponential mode: A·e^(−rate·t)·cos(frequency·t + phase).
struct ExponentialComponent {
    double amplitude = 0.0;
    double rate = 0.0;
    double decay_time = 0.0;
    double frequency = 0.0; // angular, radians per unit of t
    double phase = 0.0;
    double significance = 0.0;
    double log_time = 0.0;
};

} // namespace sorvane
