#include "sorvane/fitting.hpp"

#include <stdexcept>

namespace sorvane {

// Placeholders until the fitting tools land.
std::vector<double> solve_linear_system(std::vector<std::vector<double>>, std::vector<double>) {
    throw std::logic_error("solve_linear_system: not implemented yet");
}
AmplitudeFit fit_amplitudes(const std::vector<double>&, const std::vector<double>&,
                            const std::vector<double>&) {
    throw std::logic_error("fit_amplitudes: not implemented yet");
}
double rate_cost(const std::vector<ExponentialComponent>&, std::size_t, double,
                 const std::vector<double>&, const std::vector<double>&) {
    throw std::logic_error("rate_cost: not implemented yet");
}
void refine_als(std::vector<ExponentialComponent>&, const std::vector<double>&,
                const std::vector<double>&) {
    throw std::logic_error("refine_als: not implemented yet");
}

} // namespace sorvane
