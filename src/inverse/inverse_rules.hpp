#pragma once
// Rule builders and the de Hoog continued fraction, shared by the files of the numerical
// inverse; not part of the public headers.

#include <complex>
#include <cstddef>

#include "sorvane/inverse/laplace_inverse.hpp"

namespace sorvane::inverse_detail {

InverseRule talbot_rule(int terms);
InverseRule dehoog_rule(int terms);
InverseRule euler_rule(int terms);
InverseRule stehfest_rule(int terms);

// Re of the accelerated series a_0/2 + Σ_{k≥1} a_k z^k from its 2M+1 coefficients (a[0]
// as sampled, not yet halved), through the quotient-difference continued fraction with de
// Hoog's remainder estimate. Falls back to the plain partial sum when the continued
// fraction breaks down (a zero coefficient or a zero difference). a must be finite.
double dehoog_series(const std::complex<double>* a, std::size_t count, std::complex<double> z);

// Re Σ_k w[k]·v[k], each product and the running sum carried with their rounding errors
// (fused multiply–add and two-sum), so the sum is as accurate as if formed in twice the
// working precision and rounded once.
double compensated_dot_real(const std::complex<double>* w, const std::complex<double>* v,
                            std::size_t count);

} // namespace sorvane::inverse_detail
