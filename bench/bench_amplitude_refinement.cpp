// Amplitude fits where one rate changes (plain refit vs the incremental fit) and the ALS
// refinement (incremental vs one plain fit per trial rate).

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include "sorvane/decompose/amplitude_refinement.hpp"

namespace {

struct Samples {
    std::vector<double> t, f;
};

Samples three_exponentials(int n) {
    Samples s;
    for (int i = 0; i < n; ++i) {
        const double t = 0.005 * std::pow(1e5, static_cast<double>(i) / (n - 1));
        s.t.push_back(t);
        s.f.push_back(std::exp(-t / 0.1) + 0.6 * std::exp(-t / 2.0) + 0.3 * std::exp(-t / 50.0) +
                      1e-3 * std::sin(7.0 * i));
    }
    return s;
}

std::vector<double> rates_for(int k) {
    std::vector<double> r;
    for (int j = 0; j < k; ++j) r.push_back(10.0 * std::pow(0.1, j));
    return r;
}

// One trial: change the last rate, refit.
void BM_FitOneRateChanged_Plain(benchmark::State& state) {
    const Samples s = three_exponentials(static_cast<int>(state.range(0)));
    std::vector<double> rates = rates_for(static_cast<int>(state.range(1)));
    double trial = 0.3;
    for (auto _ : state) {
        trial = trial < 3.0 ? trial * 1.01 : 0.3;
        rates.back() = trial;
        benchmark::DoNotOptimize(sorvane::fit_amplitudes(s.t, s.f, rates).rss);
    }
}
BENCHMARK(BM_FitOneRateChanged_Plain)->ArgsProduct({{1000, 10000}, {1, 3, 5}});

void BM_FitOneRateChanged_Incremental(benchmark::State& state) {
    const Samples s = three_exponentials(static_cast<int>(state.range(0)));
    const std::vector<double> rates = rates_for(static_cast<int>(state.range(1)));
    sorvane::IncrementalFit fit(s.t, s.f, rates);
    double trial = 0.3;
    for (auto _ : state) {
        trial = trial < 3.0 ? trial * 1.01 : 0.3;
        fit.set_rate(rates.size() - 1, trial);
        benchmark::DoNotOptimize(fit.rss());
    }
}
BENCHMARK(BM_FitOneRateChanged_Incremental)->ArgsProduct({{1000, 10000}, {1, 3, 5}});

std::vector<sorvane::ExponentialComponent> start_components(int k) {
    std::vector<sorvane::ExponentialComponent> cs(k);
    const std::vector<double> r = {13.0, 0.65, 0.026, 0.004, 1.5};
    for (int j = 0; j < k; ++j) {
        cs[j].amplitude = 1.0;
        cs[j].rate = r[j];
    }
    return cs;
}

void BM_RefineAls(benchmark::State& state) {
    const Samples s = three_exponentials(static_cast<int>(state.range(0)));
    const auto start = start_components(static_cast<int>(state.range(1)));
    for (auto _ : state) {
        auto cs = start;
        sorvane::refine_als(cs, s.t, s.f);
        benchmark::DoNotOptimize(cs.data());
    }
}
BENCHMARK(BM_RefineAls)->ArgsProduct({{1000}, {1, 3, 5}})->Unit(benchmark::kMillisecond);

// The same refinement with every trial a complete plain fit through rate_cost.
void BM_RefineAls_PlainFits(benchmark::State& state) {
    const Samples s = three_exponentials(static_cast<int>(state.range(0)));
    const auto start = start_components(static_cast<int>(state.range(1)));
    for (auto _ : state) {
        auto cs = start;
        for (int sweep = 0; sweep < 3; ++sweep) {
            for (std::size_t j = 0; j < cs.size(); ++j) {
                const double r0 = cs[j].rate > 0.0 ? cs[j].rate : 0.1;
                double lo = std::max(0.25 * r0, 1e-12), hi = 4.0 * r0;
                for (int step = 0; step < 40; ++step) {
                    const double d = (hi - lo) / 3.0;
                    if (sorvane::rate_cost(cs, j, lo + d, s.t, s.f) <
                        sorvane::rate_cost(cs, j, hi - d, s.t, s.f)) {
                        hi -= d;
                    } else {
                        lo += d;
                    }
                }
                cs[j].rate = (hi + lo) * 0.5;
            }
            std::vector<double> rates;
            for (const auto& c : cs) rates.push_back(c.rate);
            const auto fit = sorvane::fit_amplitudes(s.t, s.f, rates);
            for (std::size_t k = 0; k < cs.size(); ++k) cs[k].amplitude = fit.amplitudes[k];
        }
        benchmark::DoNotOptimize(cs.data());
    }
}
BENCHMARK(BM_RefineAls_PlainFits)->ArgsProduct({{1000}, {1, 3, 5}})->Unit(benchmark::kMillisecond);

} // namespace
