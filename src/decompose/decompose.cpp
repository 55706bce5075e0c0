#include "sorvane/decompose/decompose.hpp"

#include <cstddef>
#include <limits>
#include <stdexcept>

#include "sorvane/decompose/components.hpp"
#include "sorvane/decompose/amplitude_refinement.hpp"
#include "sorvane/decompose/ridges.hpp"
#include "sorvane/decompose/wavelet.hpp"

namespace sorvane {

namespace {

std::vector<ExponentialComponent> run_decompose(const std::vector<double>& t,
                                                const std::vector<double>& f,
                                                const DecomposeConfig& cfg,
                                                std::size_t max_refined, const RunControl* ctl) {
    if (t.size() < 4 || f.size() != t.size()) {
        throw std::invalid_argument("sorvane::decompose: need at least 4 (t,f) pairs");
    }
    for (double ti : t) {
        if (ti <= 0.0) throw std::domain_error("sorvane::decompose: all t values must be > 0");
    }
    // The resampling interpolates in t: unordered times would give a meaningless result.
    // Equal neighbours are fine (their zero gap is never divided by).
    for (std::size_t i = 0; i + 1 < t.size(); ++i) {
        if (t[i + 1] < t[i]) {
            throw std::invalid_argument("sorvane::decompose: t must be in ascending order");
        }
    }
    if (cfg.n_log_points < 0 || cfg.n_scales < 0) throw std::length_error("vector");
    // Fewer than 3 grid points can hold no peak; skip the transform altogether.
    if (cfg.n_log_points < 3 || cfg.n_scales == 0) return {};

    check_stop(ctl);
    const WaveletPlane plane = build_wavelet_plane(t, f, cfg, ctl);
    if (plane.max_abs == 0.0) return {};

    const double noise = wavelet_noise_level(plane.coeffs, cfg.noise_sigma);
    const auto peaks = find_scale_peaks(plane, cfg.ridge_threshold);
    const auto ridges = link_ridges(plane, peaks, cfg.min_ridge_len);
    std::vector<ExponentialComponent> components =
        ridge_components(plane, ridges, noise, cfg.snr_threshold);
    sort_by_significance(components);
    check_stop(ctl);
    if (!cfg.disable_als && components.size() > max_refined) {
        throw TooManyComponents(components.size());
    }
    if (!cfg.disable_als) refine_als(components, t, f, ctl);
    sort_by_significance(components);
    if (cfg.use_aic && components.size() >= 2) {
        components.resize(select_model_order(components, t, f));
    }
    return components;
}

} // namespace

std::vector<ExponentialComponent> decompose(const std::vector<double>& t,
                                            const std::vector<double>& f,
                                            const DecomposeConfig& cfg,
                                            const RunControl* ctl) {
    return run_decompose(t, f, cfg, std::numeric_limits<std::size_t>::max(), ctl);
}

std::vector<ExponentialComponent> decompose_bounded(const std::vector<double>& t,
                                                    const std::vector<double>& f,
                                                    const DecomposeConfig& cfg,
                                                    std::size_t max_refined,
                                                    const RunControl* ctl) {
    return run_decompose(t, f, cfg, max_refined, ctl);
}

} // namespace sorvane
