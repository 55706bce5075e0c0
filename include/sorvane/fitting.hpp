#pragma once
// Least-squares amplitude fits on a basis of pure exponentials e^(−rate·t), the dense
// solver behind them, and the alternating least-squares refinement of rates and amplitudes.

#include <cstddef>
#include <vector>

#include "sorvane/records.hpp"

namespace sorvane {

struct AmplitudeFit {
    std::vector<double> amplitudes; // one per rate, in the order of the rates
    double rss = 0.0;               // Σ_i (f_i − Σ_k amplitude_k·e^(−rate_k·t_i))²
};

// Gauss–Jordan elimination with partial pivoting; a column whose best pivot is below 1e-15
// is skipped. Never throws for singular systems.
std::vector<double> solve_linear_system(std::vector<std::vector<double>> g, std::vector<double> h);

// Fit over the N = t.size() samples; f must hold at least N values.
AmplitudeFit fit_amplitudes(const std::vector<double>& t, const std::vector<double>& f,
                            const std::vector<double>& rates);

// rss of the fit on the components' rates with rate j replaced by r.
double rate_cost(const std::vector<ExponentialComponent>& components, std::size_t j, double r,
                 const std::vector<double>& t, const std::vector<double>& f);

// Three sweeps of ternary searches on the non-oscillatory rates, each followed by a joint
// amplitude fit; significances become |amplitude| shares. Changes the components in place.
void refine_als(std::vector<ExponentialComponent>& components, const std::vector<double>& t,
                const std::vector<double>& f);

} // namespace sorvane
