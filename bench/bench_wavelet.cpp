// The log-plane Mexican-hat transform at the default sizes (512 grid points, 64 scales):
// the offset-table kernel against the plain triple loop, and the whole decompose call.

#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "sorvane/decompose/decompose.hpp"
#include "sorvane/utils/log_plane.hpp"
#include "sorvane/decompose/wavelet.hpp"
#include "reference_wavelet.hpp"

namespace {

struct Sample {
    std::vector<double> t, f;
};

// N = 1000 log-spaced samples of a three-exponential decay.
Sample three_exponentials() {
    Sample s;
    for (int i = 0; i < 1000; ++i) {
        const double t = 1e-3 * std::pow(1e6, i / 999.0);
        s.t.push_back(t);
        s.f.push_back(1.0 * std::exp(-t / 0.01) + 0.6 * std::exp(-t / 1.0) +
                      0.3 * std::exp(-t / 100.0));
    }
    return s;
}

using sorvane_reference::literal_transform;

void BM_MexicanHatFast(benchmark::State& state) {
    const Sample s = three_exponentials();
    const auto xg = sorvane::to_log_plane(s.t, s.f, 512);
    const auto scales = sorvane::log_scale_ladder(64, 0.5, 4.0);
    for (auto _ : state) {
        benchmark::DoNotOptimize(sorvane::mexican_hat_transform(xg.first, xg.second, scales));
    }
}
BENCHMARK(BM_MexicanHatFast)->Unit(benchmark::kMillisecond);

void BM_MexicanHatLiteral(benchmark::State& state) {
    const Sample s = three_exponentials();
    const auto xg = sorvane::to_log_plane(s.t, s.f, 512);
    const auto scales = sorvane::log_scale_ladder(64, 0.5, 4.0);
    for (auto _ : state) benchmark::DoNotOptimize(literal_transform(xg.first, xg.second, scales));
}
BENCHMARK(BM_MexicanHatLiteral)->Unit(benchmark::kMillisecond);

void BM_DecomposeDefaults(benchmark::State& state) {
    const Sample s = three_exponentials();
    const sorvane::DecomposeConfig cfg;
    for (auto _ : state) benchmark::DoNotOptimize(sorvane::decompose(s.t, s.f, cfg));
}
BENCHMARK(BM_DecomposeDefaults)->Unit(benchmark::kMillisecond);

} // namespace
