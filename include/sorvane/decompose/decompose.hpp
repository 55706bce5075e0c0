#pragma once
// The two decompositions of a sampled signal into exponential components.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include "sorvane/parallel/runner.hpp"
#include "sorvane/records.hpp"

namespace sorvane {

// With ctl, the long loops poll its stop flag and throw Interrupted when it is set.

// Wavelet-ridge decomposition, sorted by descending significance.
std::vector<ExponentialComponent> decompose(const std::vector<double>& t,
                                            const std::vector<double>& f,
                                            const DecomposeConfig& cfg,
                                            const RunControl* ctl = nullptr);

// Thrown by decompose_bounded when more components reach the refinement than it allows.
class TooManyComponents : public std::runtime_error {
public:
    explicit TooManyComponents(std::size_t found)
        : std::runtime_error("too many components for the refinement"), count(found) {}
    std::size_t count;
};

// decompose, except that when the refinement is on (not cfg.disable_als) and more than
// max_refined components reach it, TooManyComponents is thrown instead of refining them:
// the refinement's cost grows as the fourth power of their number. Otherwise the result is
// decompose's.
std::vector<ExponentialComponent> decompose_bounded(const std::vector<double>& t,
                                                    const std::vector<double>& f,
                                                    const DecomposeConfig& cfg,
                                                    std::size_t max_refined,
                                                    const RunControl* ctl = nullptr);

// Iterative deflation over a log grid of candidate rates, sorted by descending significance.
std::vector<ExponentialComponent> decompose_deflate(const std::vector<double>& t,
                                                    const std::vector<double>& f,
                                                    const DecomposeConfig& cfg,
                                                    std::int32_t max_components,
                                                    double energy_tol,
                                                    const RunControl* ctl = nullptr);

} // namespace sorvane
