#include "sorvane/components.hpp"

#include <stdexcept>

namespace sorvane {

// Placeholders until the ordering and model-order tools land.
void sort_by_significance(std::vector<ExponentialComponent>&) {
    throw std::logic_error("sort_by_significance: not implemented yet");
}
std::size_t select_model_order(const std::vector<ExponentialComponent>&, const std::vector<double>&,
                               const std::vector<double>&) {
    throw std::logic_error("select_model_order: not implemented yet");
}

} // namespace sorvane
