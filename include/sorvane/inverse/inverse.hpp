#pragma once
// Approximate inverse Laplace transform by the Gaver–Stehfest formula (at most 18 terms),
// sampling F only on the positive real axis.

#include <cstdint>
#include <functional>
#include <vector>

#include "sorvane/transform/forward.hpp"
#include "sorvane/records.hpp"

namespace sorvane {

using ComplexFunction = std::function<Complex(Complex)>;

// Effective number of terms for a requested N: min(N, 18), raised to the next even number.
// Negative for N ≤ −2.
std::int32_t stehfest_terms(std::int32_t n);

// The Stehfest weights V[1 … ne] (index 0 unused, so the result has ne + 1 elements),
// summed in log space so that no factorial is formed. Throws std::length_error("vector")
// for a negative ne.
std::vector<double> stehfest_coefficients(std::int32_t ne);

// f(t) for every element of t_eval, in order: 0.0 for t ≤ 0 (F not called), otherwise
// (ln 2 / t)·Σ V[k]·Re F(k·ln 2 / t). sigma, b and cfg are accepted and ignored. Throws
// std::length_error("vector") for N ≤ −2 before F is called; exceptions of F pass through.
std::vector<double> inverse_weeks(const ComplexFunction& F, const std::vector<double>& t_eval,
                                  double sigma, double b, std::int32_t N,
                                  const TransformConfig& cfg);

} // namespace sorvane
