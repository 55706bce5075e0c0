#include "sorvane/evaluate/exp_kernel.hpp"

#include <algorithm>

namespace sorvane {

namespace {

// Blocks short enough to stay in L1 while every component is added in.
constexpr std::size_t kBlock = 512;

// Built for the widest vector unit the processor has, chosen when the library loads.
__attribute__((target_clones("avx512f", "avx2", "default"))) void
exp_sum_block(const double* amplitudes, const double* rates, std::size_t k, const double* t,
              std::size_t n, double* out) {
    for (std::size_t i = 0; i < n; ++i) out[i] = 0.0;
    for (std::size_t j = 0; j < k; ++j) {
        const double a = amplitudes[j];
        const double r = rates[j];
        for (std::size_t i = 0; i < n; ++i) {
            out[i] += a * exp_vectorizable(-(r * t[i]));
        }
    }
}

} // namespace

void exp_sum_into(const double* amplitudes, const double* rates, std::size_t k, const double* t,
                  std::size_t n, double* out) {
    for (std::size_t b = 0; b < n; b += kBlock) {
        exp_sum_block(amplitudes, rates, k, t + b, std::min(kBlock, n - b), out + b);
    }
}

} // namespace sorvane
