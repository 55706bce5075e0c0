#include "sorvane/decompose.hpp"

#include <stdexcept>

namespace sorvane {

// Placeholder until the deflation driver lands.
std::vector<ExponentialComponent> decompose_deflate(const std::vector<double>&,
                                                    const std::vector<double>&,
                                                    const DecomposeConfig&, std::int32_t, double) {
    throw std::logic_error("decompose_deflate: not implemented yet");
}

} // namespace sorvane
