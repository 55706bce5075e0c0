#pragma once
// Forward Laplace transform F(s) = ∫₀^∞ f(t) e^(−st) dt of a real function by adaptive
// 15-point Gauss–Kronrod quadrature over a geometric ladder of breakpoints.

#include <array>
#include <complex>
#include <cstdint>
#include <functional>
#include <vector>

#include "sorvane/records.hpp"

namespace sorvane {

using Complex = std::complex<double>;
using RealFunction = std::function<double(double)>;
using ComplexIntegrand = std::function<Complex(double)>;

// The 15-point Kronrod rule on [−1, 1] with its embedded 7-point Gauss rule.
namespace gauss_kronrod15 {

// Order: 0, +x1, −x1, …, +x7, −x7 with 0 < x1 < … < x7 < 1.
inline constexpr std::array<double, 15> abscissae = {
    0.0,
    0.207784955007898467600689403773245, -0.207784955007898467600689403773245,
    0.405845151377397166906606412076961, -0.405845151377397166906606412076961,
    0.586087235467691130294144845693013, -0.586087235467691130294144845693013,
    0.741531185599394439863864773280788, -0.741531185599394439863864773280788,
    0.864864423359769072789712788640926, -0.864864423359769072789712788640926,
    0.949107912342758524526189684047851, -0.949107912342758524526189684047851,
    0.991455371120812639206854697526329, -0.991455371120812639206854697526329,
};

inline constexpr std::array<double, 15> kronrod_weights = {
    0.209482141084727828012999174891714,
    0.204432940075298892414161999234649, 0.204432940075298892414161999234649,
    0.190350578064785409913256402421014, 0.190350578064785409913256402421014,
    0.169004726639267902826583426598550, 0.169004726639267902826583426598550,
    0.140653259715525918745189590510238, 0.140653259715525918745189590510238,
    0.104790010322250183839876322541518, 0.104790010322250183839876322541518,
    0.063092092629978553290700663189204, 0.063092092629978553290700663189204,
    0.022935322010529224963732008058970, 0.022935322010529224963732008058970,
};

// Gauss weights of the abscissae 0, ±x2, ±x4, ±x6, in that order.
inline constexpr std::array<double, 7> gauss_weights = {
    0.417959183673469387755102040816327,
    0.381830050505118944950369775488975, 0.381830050505118944950369775488975,
    0.279705391489276667901467771423780, 0.279705391489276667901467771423780,
    0.129484966168869693270611432679082, 0.129484966168869693270611432679082,
};

// Index into `abscissae` of each Gauss point, in the order of `gauss_weights`.
inline constexpr std::array<int, 7> gauss_nodes = {0, 3, 4, 7, 8, 11, 12};

} // namespace gauss_kronrod15

// One Kronrod/Gauss pair over [a, b]: K is the 15-point result, G the 7-point one.
struct RulePair {
    Complex kronrod;
    Complex gauss;
};

// Applies the rule once to g over [a, b] (15 evaluations of g, in the stored order).
RulePair gauss_kronrod_rule(const ComplexIntegrand& g, double a, double b);

// Recursive bisection of [a, b] until the Kronrod–Gauss distance passes tol (halved per
// level) or rel_tol, depth reaches max_levels, or the interval cannot be split further.
Complex integrate_interval(const ComplexIntegrand& g, std::int32_t depth, std::int32_t max_levels,
                           double a, double b, double tol, double rel_tol);

// Sorted, duplicate-free breakpoints for characteristic time tau and range end t_max.
// tau must be positive (forward guarantees it): the ladder tau·4^k of a tau <= 0 never
// reaches t_max.
std::vector<double> breakpoint_ladder(double tau, double t_max);

// F(s). Throws std::domain_error when Re(s) < 0 and std::invalid_argument when
// cfg.t_max is not finite; returns 0 without calling f when |s| is infinite (also when it
// overflows from finite parts); exceptions thrown by f pass through.
Complex forward(const RealFunction& f, Complex s, const TransformConfig& cfg);

} // namespace sorvane
