// Kernels of the component evaluation: 10^6 time points x 5 components, and the Laplace sum.

#include <benchmark/benchmark.h>

#include <complex>
#include <vector>

#include "sorvane/inverse/reconstruct.hpp"

namespace {

std::vector<sorvane::ExponentialComponent> five_modes() {
    const double modes[5][4] = {{1.0, 0.5, 0.0, 0.0},  {0.7, 2.0, 0.0, 0.0}, {-0.3, 0.05, 0.0, 0.0},
                                {0.5, 1.0, 3.0, 0.2},  {0.2, 0.1, 0.7, -1.0}};
    std::vector<sorvane::ExponentialComponent> out(5);
    for (int k = 0; k < 5; ++k) {
        out[k].amplitude = modes[k][0];
        out[k].rate = modes[k][1];
        out[k].frequency = modes[k][2];
        out[k].phase = modes[k][3];
    }
    return out;
}

void BM_Reconstruct(benchmark::State& state) {
    const auto components = five_modes();
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    std::vector<double> t(n);
    for (std::size_t i = 0; i < n; ++i) t[i] = 50.0 * static_cast<double>(i) / static_cast<double>(n - 1);
    for (auto _ : state) benchmark::DoNotOptimize(sorvane::reconstruct(components, t));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_Reconstruct)->Arg(1000000)->Unit(benchmark::kMillisecond);

void BM_ReconstructLaplace(benchmark::State& state) {
    const auto components = five_modes();
    const std::size_t n = static_cast<std::size_t>(state.range(0));
    std::vector<std::complex<double>> s(n);
    for (std::size_t i = 0; i < n; ++i) s[i] = {0.1, 0.01 * static_cast<double>(i)};
    for (auto _ : state) benchmark::DoNotOptimize(sorvane::reconstruct_laplace(components, s));
    state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(n));
}
BENCHMARK(BM_ReconstructLaplace)->Arg(1000000)->Unit(benchmark::kMillisecond);

} // namespace
