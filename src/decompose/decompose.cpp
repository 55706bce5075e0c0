#include "sorvane/decompose.hpp"

#include <stdexcept>

namespace sorvane {

// Placeholder until the wavelet-ridge driver lands.
std::vector<ExponentialComponent> decompose(const std::vector<double>&, const std::vector<double>&,
                                            const DecomposeConfig&) {
    throw std::logic_error("decompose: not implemented yet");
}

} // namespace sorvane
