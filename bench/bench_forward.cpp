// Kernels of the forward transform: one Gauss–Kronrod rule application and a full F(s).

#include <benchmark/benchmark.h>

#include <cmath>

#include "sorvane/transform/forward.hpp"

namespace {

void BM_GaussKronrodRule(benchmark::State& state) {
    const sorvane::ComplexIntegrand g = [](double t) {
        return std::exp(sorvane::Complex(-t, -0.5 * t));
    };
    for (auto _ : state) benchmark::DoNotOptimize(sorvane::gauss_kronrod_rule(g, 0.0, 1.0));
}
BENCHMARK(BM_GaussKronrodRule);

void BM_ForwardExponential(benchmark::State& state) {
    const sorvane::RealFunction f = [](double t) { return std::exp(-2.0 * t); };
    const sorvane::TransformConfig cfg;
    for (auto _ : state) benchmark::DoNotOptimize(sorvane::forward(f, {1.0, 3.0}, cfg));
}
BENCHMARK(BM_ForwardExponential);

} // namespace
