#pragma once
// Synthetic test signals and reproducible Gaussian white noise. Every function returns a new
// sequence with one value per input element.

#include <cstdint>
#include <vector>

namespace sorvane {

// amplitude where t >= t0, else 0.0 (a NaN t gives 0.0).
std::vector<double> gen_step(const std::vector<double>& t, double t0 = 1.0,
                             double amplitude = 1.0);

// cos(omega·t + phi)·(e^(t·(−rate))·amplitude); omega in radians per unit time.
std::vector<double> gen_damped_sine(const std::vector<double>& t, double amplitude = 1.0,
                                    double rate = 0.5, double omega = 2.0, double phi = 0.0);

// Σ_j amplitudes[j]·e^(t·(−rates[j])), summed in pair order. Throws std::invalid_argument when
// the two parameter sequences differ in length (checked before anything else).
std::vector<double> gen_exp_sum(const std::vector<double>& t, const std::vector<double>& amplitudes,
                                const std::vector<double>& rates);

// amplitude/√t where t > 0, else 0.0.
std::vector<double> gen_diffusion(const std::vector<double>& t, double amplitude = 1.0);

// f + sigma·z with z standard normal deviates from an MT19937 engine seeded with `seed`, or
// with one value of the system random device ("/dev/urandom") when seed < 0. The uniform
// variate and the polar method are written out here so that one seed gives the same noise
// with every standard library.
std::vector<double> add_noise(const std::vector<double>& f, double sigma,
                              std::int32_t seed = -1);

} // namespace sorvane
