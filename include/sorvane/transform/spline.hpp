#pragma once
// Forward transform of sampled data through a natural cubic spline held constant outside
// the sampled range.

#include <cstdint>
#include <vector>

#include "sorvane/transform/forward.hpp"
#include "sorvane/records.hpp"

namespace sorvane {

// S(τ) = a[i] + b[i]·u + c[i]·u² + d[i]·u³ with u = τ − x[i] on segment i. Built by
// build_natural_spline, which guarantees n = x.size() ≥ 2, a and c of size n, b and d of
// size n − 1; evaluation relies on that. Evaluation is a pure read that allocates nothing,
// so one spline may be evaluated from many threads at once.
struct CubicSpline {
    std::vector<double> x; // knots (the sample times)
    std::vector<double> a; // values at the knots
    std::vector<double> b; // per segment
    std::vector<double> c; // per knot, zero at both ends
    std::vector<double> d; // per segment

    // a[0] at or below the first knot, the last value at or above the last knot.
    double operator()(double tau) const;
};

// Natural spline (zero second derivative at both ends) through (t[i], f[i]). Throws
// std::invalid_argument when t has fewer than 2 elements or f a different length; times
// are taken as given (a repeated time gives non-finite coefficients).
CubicSpline build_natural_spline(const std::vector<double>& t, const std::vector<double>& f);

// F(s) of the spline through the samples for every element of s_vals, in order, on worker
// threads (see forward_batch). Throws std::invalid_argument for fewer than 2 samples, for t
// and f of different lengths, and for times that are not finite and strictly increasing,
// in that order and before any thread starts.
std::vector<Complex> forward_discrete(const std::vector<double>& t, const std::vector<double>& f,
                                      const std::vector<Complex>& s_vals,
                                      const TransformConfig& cfg);

// The same with the hardware-thread count given by the caller.
std::vector<Complex> forward_discrete(const std::vector<double>& t, const std::vector<double>& f,
                                      const std::vector<Complex>& s_vals,
                                      const TransformConfig& cfg, unsigned hardware_threads);

} // namespace sorvane
