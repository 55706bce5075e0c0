#pragma once
// The covariance of a fit's parameters at its optimum and its publication: the linearised
// (JᵀJ)⁻¹ of the weighted Jacobian, taken to the reported parameters by their derivative
// matrix, and flattened with its correlations for the results.

#include <cstddef>
#include <vector>

#include "sorvane/fit/engine/separable.hpp"

namespace sorvane::fit {

// Covariance of (linear parameters, then θ) at an optimum, scale·(JᵀJ)⁻¹ of the weighted
// Jacobian by the SVD of its triangular factor (columns equilibrated); false, with NaN,
// when the data leave the parameters undetermined.
// `held` (flags over the parameters, optional) marks fixed ones: zero rows and columns.
bool model_covariance(const SeparableModel& model, const Vector& theta, const Vector& linear,
                      const Vector& w, double scale, Matrix& cov,
                      const std::vector<unsigned char>* held = nullptr);

// The same from the unweighted Jacobian ∂μ/∂(linear, θ) at the optimum.
bool jacobian_covariance(Matrix jacobian, const Vector& w, double scale, Matrix& cov,
                         const std::vector<unsigned char>* held = nullptr);

// g·cov·gᵀ, the covariance of reported parameters whose derivatives in the internal ones
// are the rows of g; NaN throughout when the internal one is not determined.
Matrix reported_covariance(const Matrix& g, const Matrix& internal, bool determined);

// Row-major covariance and correlation (1 on the diagonal, NaN where a variance is zero).
void publish_covariance(const Matrix& cov, std::vector<double>& covariance,
                        std::vector<double>& correlation);

// √(gᵀ·cov·g) of one derived quantity with gradient g, or NaN when not determined.
double propagated_error(const Matrix& cov, const Vector& gradient, bool determined);

} // namespace sorvane::fit
