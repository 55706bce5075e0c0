#pragma once
// Closed-form Laplace transform of the natural cubic spline through sampled data, over the
// range and with the extension the quadrature of forward.hpp uses: no quadrature error, no
// bisection, a cost linear in the number of samples for each frequency.

#include <vector>

#include "sorvane/transform/forward.hpp"
#include "sorvane/parallel/runner.hpp"
#include "sorvane/transform/spline.hpp"

namespace sorvane {

// Start of the integration range for a given t_max: min(1e-15, t_max), where the breakpoint
// ladder of forward() starts.
double spline_laplace_start(double t_max);

// End of the integration range at s: max(t_max, τ) with τ = 1/|s| (τ = 1 for s = 0, and the
// largest finite double when 1/|s| overflows).
double spline_laplace_end(Complex s, double t_max);

// ∫ S(t)·e^(−st) dt from spline_laplace_start(t_max) to spline_laplace_end(s, t_max), S the
// spline held at its first value below the first knot and at its last value above the last
// one. Each knot interval is integrated exactly: a power series in z = s·h where |z| < 1 (no
// cancellation), the moment recurrence elsewhere. The result is finite for every finite s
// with Re(s) >= 0 and a spline with finite coefficients; 0 when |s| is infinite, as in
// forward(). Expects t_max > 0 and Re(s) >= 0 (spline_laplace checks them).
Complex spline_laplace_at(const CubicSpline& spline, Complex s, double t_max,
                          const RunControl* ctl = nullptr);

// spline_laplace_at for every element of s_vals, in order, spread over `threads` workers
// (one frequency per chunk) by parallel_for; every worker polls ctl. Throws, before any
// work: std::invalid_argument when t_max is not finite and positive or an s has a NaN part,
// std::domain_error when an s has Re(s) < 0.
std::vector<Complex> spline_laplace(const CubicSpline& spline, const std::vector<Complex>& s_vals,
                                    double t_max, unsigned threads = 1, RunControl* ctl = nullptr);

// The spline through (t, f), then spline_laplace. Throws std::invalid_argument for fewer than
// 2 samples, t and f of different lengths, or times that are not finite and strictly
// increasing, before the checks of spline_laplace.
std::vector<Complex> laplace_sampled(const std::vector<double>& t, const std::vector<double>& f,
                                     const std::vector<Complex>& s_vals, double t_max,
                                     unsigned threads = 1, RunControl* ctl = nullptr);

} // namespace sorvane
