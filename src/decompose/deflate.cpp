#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "sorvane/decompose/components.hpp"
#include "sorvane/decompose/decompose.hpp"
#include "sorvane/decompose/amplitude_refinement.hpp"

namespace sorvane {

namespace {

constexpr int kCandidates = 100;

bool near_accepted(double candidate, const std::vector<double>& rates) {
    for (double r : rates) {
        if (std::fabs(candidate - r) / r < 0.05) return true;
    }
    return false;
}

// Residual energy of the pure-exponential model over the N = t.size() samples.
double residual_energy(const std::vector<ExponentialComponent>& components,
                       const std::vector<double>& t, const std::vector<double>& f) {
    double e = 0.0;
    for (std::size_t i = 0; i < t.size(); ++i) {
        double model = 0.0;
        for (const ExponentialComponent& c : components) {
            model += c.amplitude * std::exp(-(c.rate * t[i]));
        }
        const double r = f[i] - model;
        e += r * r;
    }
    return e;
}

} // namespace

CandidateChoice best_candidate(const std::vector<double>& t, const std::vector<double>& f,
                               const std::vector<double>& rates,
                               const std::vector<double>& candidates, double energy,
                               const RunControl* ctl) {
    CandidateChoice choice;
    choice.rss = energy;
    // Only the candidate's rate differs between the trial fits, so the accepted rates' columns
    // and normal-equation entries are computed once per scan.
    std::vector<double> trial = rates;
    trial.push_back(0.0);
    IncrementalFit scan(t, f, std::move(trial), ctl);
    const std::size_t last = rates.size();
    for (double c : candidates) {
        if (near_accepted(c, rates)) continue;
        check_stop(ctl);
        scan.set_rate(last, c);
        const double rss = scan.rss();
        if (rss < choice.rss) {
            choice.rss = rss;
            choice.rate = c;
        }
    }
    return choice;
}

std::vector<ExponentialComponent> decompose_deflate(const std::vector<double>& t,
                                                    const std::vector<double>& f,
                                                    const DecomposeConfig& cfg,
                                                    std::int32_t max_components,
                                                    double energy_tol,
                                                    const RunControl* ctl) {
    // The fits read f at every sample index of t.
    if (f.size() < t.size() || (t.empty() && !f.empty())) {
        throw std::invalid_argument(
            "sorvane::decompose_deflate: f must have at least as many values as t");
    }
    const int budget = max_components >= 1 ? max_components : 5;
    const double tol = energy_tol > 0.0 ? energy_tol : 1e-6; // NaN also takes the default
    if (f.empty()) return {};

    double e0 = 0.0;
    for (double v : f) e0 += v * v;
    if (e0 < 1e-30) return {};

    double t_min = t[0];
    double t_max = t[0];
    for (double v : t) {
        if (v < t_min) t_min = v;
        if (v > t_max) t_max = v;
    }
    const double rate_lo = std::max(0.25 / t_max, 1e-6);
    const double threshold = tol * e0;
    if (e0 < threshold) return {};

    // A non-positive time makes candidates NaN, infinite or negative: a NaN fit never compares
    // below the energy, an infinite rate's column vanishes and leaves the fit as it was, and a
    // negative winner ends the loop like no winner. Unordered times only matter through the
    // extremes found above.
    const double ratio = (4.0 / t_min) / rate_lo;
    std::vector<double> candidates(kCandidates);
    for (int i = 0; i < kCandidates; ++i) {
        candidates[i] = rate_lo * std::pow(ratio, static_cast<double>(i) / 99.0);
    }

    std::vector<double> rates;
    std::vector<ExponentialComponent> current;
    double energy = e0;
    int k = 0;
    while (true) {
        check_stop(ctl);
        const CandidateChoice choice = best_candidate(t, f, rates, candidates, energy, ctl);
        const double best = choice.rss;
        const double chosen = choice.rate;
        if (chosen < 0.0 || energy - best < 0.02 * energy) break;

        rates.push_back(chosen);
        const AmplitudeFit fit = fit_amplitudes(t, f, rates, ctl);
        std::vector<ExponentialComponent> next(rates.size());
        for (std::size_t j = 0; j < rates.size(); ++j) {
            ExponentialComponent& c = next[j];
            const double r = rates[j];
            c.amplitude = fit.amplitudes[j];
            c.rate = r;
            c.decay_time = r > 0.0 ? 1.0 / r : 0.0;
            c.frequency = 0.0;
            c.phase = 0.0;
            c.significance = std::fabs(c.amplitude);
            c.log_time = c.decay_time > 0.0 ? std::log(c.decay_time) : 0.0;
        }
        refine_als(next, t, f, ctl);
        for (std::size_t j = 0; j < next.size(); ++j) rates[j] = next[j].rate;
        energy = residual_energy(next, t, f);
        current = std::move(next);
        ++k;
        if (!(k < budget && energy >= threshold)) break;
    }

    if (current.empty()) return {};
    double s = 0.0;
    for (const ExponentialComponent& c : current) s += std::fabs(c.amplitude);
    if (s < 1e-15) return {};
    for (ExponentialComponent& c : current) c.significance = std::fabs(c.amplitude) / s;
    sort_by_significance(current);
    if (cfg.use_aic && current.size() >= 2) {
        current.resize(select_model_order(current, t, f));
    }
    return current;
}

} // namespace sorvane
