#pragma once
// Numerical inverse Laplace transforms in double precision: the fixed Talbot contour
// (Abate–Valkó), de Hoog–Knight–Stokes' accelerated Fourier series, Abate–Whitt's Euler
// summation of the Fourier series, and Gaver–Stehfest.
//
// Every method is scale-free: for a time t it samples F at nodes x_k / t, where the x_k
// depend only on the method and its number of terms. So the work splits in three steps that
// a caller may run apart: the nodes of every t, the values of F at all of them (computed by
// the caller, possibly in one vectorised call), and the combination of each t's values.

#include <complex>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "sorvane/parallel/runner.hpp"

namespace sorvane {

enum class InverseMethod { talbot, dehoog, euler, stehfest };

// "talbot", "dehoog", "euler" or "stehfest"; std::invalid_argument for any other name.
InverseMethod parse_inverse_method(const std::string& name);
const char* inverse_method_name(InverseMethod method);

// The number of nodes per time point used when the caller leaves it open: the measured
// optimum (Talbot, Stehfest) or the smallest count that meets the method's target on steps
// and oscillations (de Hoog, Euler).
int default_inverse_terms(InverseMethod method);

// Allowed node counts per time point: talbot 2–200; dehoog odd 3–401 (2M+1 Fourier terms);
// euler 3–10001; stehfest even 2–18. Throws std::invalid_argument("terms ...") otherwise.
void check_inverse_terms(InverseMethod method, int terms);

// A method's nodes and weights for t = 1.
struct InverseRule {
    InverseMethod method = InverseMethod::talbot;
    // F is sampled at nodes[k] / t.
    std::vector<std::complex<double>> nodes;
    // Linear methods (all but de Hoog): f(t) = Re Σ_k weights[k]·F(nodes[k] / t) / t.
    std::vector<std::complex<double>> weights;
    // de Hoog: the series variable z = e^(iπ/scale) and the factor e^(γt)/scale, so that
    // f(t) = factor / t · Re(continued fraction of the series in z).
    std::complex<double> z{0.0, 0.0};
    double factor = 0.0;

    std::size_t terms() const { return nodes.size(); }
};

// Checks terms (see check_inverse_terms) and builds the rule.
InverseRule make_inverse_rule(InverseMethod method, int terms);

// The nodes of times t[0..n) written time-major to out[0 .. n·terms): out[i·terms + k] =
// nodes[k] / t[i]. A time that is not finite and > 0 gets NaN nodes.
void inverse_nodes_into(const InverseRule& rule, const double* t, std::size_t n,
                        std::complex<double>* out);

// f(t[i]) for i in [0, n) from values[i·terms + k] = F(nodes[k] / t[i]). A time whose values
// include a NaN or infinite part gets NaN, as does a time that is not finite and > 0.
// Returns the number of times made NaN by their values.
std::size_t inverse_combine_into(const InverseRule& rule, const double* t, std::size_t n,
                                 const std::complex<double>* values, double* out);

// The two steps over whole arrays on `threads` workers (1: the calling thread), polling
// ctl's stop flag between chunks. values must hold t.size()·rule.terms() elements
// (std::invalid_argument otherwise); `poisoned`, when given, receives the count of times
// made NaN by their values.
std::vector<std::complex<double>> inverse_nodes(const InverseRule& rule,
                                                const std::vector<double>& t,
                                                unsigned threads = 1, RunControl* ctl = nullptr);
std::vector<double> inverse_combine(const InverseRule& rule, const std::vector<double>& t,
                                    const std::vector<std::complex<double>>& values,
                                    std::size_t* poisoned = nullptr, unsigned threads = 1,
                                    RunControl* ctl = nullptr);

// The whole inversion for a callable of one complex argument (terms ≤ 0: the default).
std::vector<double> invert_laplace(
    const std::function<std::complex<double>(std::complex<double>)>& F,
    const std::vector<double>& t, InverseMethod method, int terms = 0);

// The Gaver–Stehfest weights V_1 … V_n (n even, 2–18) as exact integers over (n/2)!,
// rounded once to double: V_k = (−1)^(k+n/2) Σ_j j^(n/2+1)·C(2j, j)·C(j, k−j)·C(n/2, j) / (n/2)!
// over j from ⌊(k+1)/2⌋ to min(k, n/2). Index 0 holds V_1.
std::vector<double> stehfest_weights(int n);

} // namespace sorvane
