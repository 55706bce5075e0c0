// Spline evaluation and the threaded sampled-data transform at one and two worker threads.

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "sorvane/transform/spline.hpp"

namespace {

// e^(−t)·cos(3t) sampled at n points on [0, 30].
struct Samples {
    std::vector<double> t, f;
    explicit Samples(std::size_t n) {
        for (std::size_t i = 0; i < n; ++i) {
            const double x = 30.0 * static_cast<double>(i) / static_cast<double>(n - 1);
            t.push_back(x);
            f.push_back(std::exp(-x) * std::cos(3.0 * x));
        }
    }
};

// 256 frequencies, Re(s) from 0.1 to 10, Im(s) from 0 to 50.
std::vector<sorvane::Complex> frequencies() {
    std::vector<sorvane::Complex> s;
    for (int i = 0; i < 256; ++i) {
        s.emplace_back(0.1 + 9.9 * (i % 16) / 15.0, 50.0 * (i / 16) / 15.0);
    }
    return s;
}

void BM_SplineEvaluate(benchmark::State& state) {
    const Samples data(static_cast<std::size_t>(state.range(0)));
    const sorvane::CubicSpline spline = sorvane::build_natural_spline(data.t, data.f);
    double tau = 0.0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(spline(tau));
        tau += 0.0137;
        if (tau > 30.0) tau -= 30.0;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SplineEvaluate)->Arg(1000)->Arg(100000);

void BM_BuildNaturalSpline(benchmark::State& state) {
    const Samples data(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) benchmark::DoNotOptimize(sorvane::build_natural_spline(data.t, data.f));
}
BENCHMARK(BM_BuildNaturalSpline)->Arg(1000)->Arg(100000);

// Args: knots, worker threads.
void BM_ForwardDiscrete(benchmark::State& state) {
    const Samples data(static_cast<std::size_t>(state.range(0)));
    const auto s = frequencies();
    const sorvane::TransformConfig cfg;
    const auto workers = static_cast<unsigned>(state.range(1));
    for (auto _ : state) {
        benchmark::DoNotOptimize(sorvane::forward_discrete(data.t, data.f, s, cfg, workers));
    }
}
BENCHMARK(BM_ForwardDiscrete)
    ->Args({1000, 1})
    ->Args({1000, 2})
    ->Args({100000, 1})
    ->Args({100000, 2})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

} // namespace
