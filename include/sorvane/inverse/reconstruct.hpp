#pragma once
// Evaluation of a component list in the time domain and in the Laplace domain.

#include <complex>
#include <cstddef>
#include <vector>

#include "sorvane/records.hpp"

namespace sorvane {

// One component at time t: A·e^(−rate·t), times cos(frequency·t + phase) when frequency ≠ 0.
double component_value(const ExponentialComponent& c, double t);

// f(t) = Σ_k component_value(c_k, t) for every t, terms added in list order.
std::vector<double> reconstruct(const std::vector<ExponentialComponent>& components,
                                const std::vector<double>& t_eval);

// The same sum written into out[0..n) for the n times at t, with the arithmetic of
// reconstruct, so both give identical values.
void reconstruct_into(const std::vector<ExponentialComponent>& components, const double* t,
                      std::size_t n, double* out);

// F(s) = Σ_k A_k / (s + rate_k − i·frequency_k); a pole closer than 1e-30 contributes nothing.
std::vector<std::complex<double>> reconstruct_laplace(
    const std::vector<ExponentialComponent>& components,
    const std::vector<std::complex<double>>& s_eval);

} // namespace sorvane
