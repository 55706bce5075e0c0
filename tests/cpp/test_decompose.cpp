#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <vector>

#include "sorvane/decompose/components.hpp"
#include "sorvane/decompose/decompose.hpp"
#include "sorvane/decompose/amplitude_refinement.hpp"
#include "sorvane/decompose/ridges.hpp"
#include "sorvane/decompose/wavelet.hpp"

namespace {

using sorvane::ExponentialComponent;
using Components = std::vector<ExponentialComponent>;

bool same(const Components& a, const Components& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        const ExponentialComponent &x = a[i], &y = b[i];
        if (x.amplitude != y.amplitude || x.rate != y.rate || x.decay_time != y.decay_time ||
            x.frequency != y.frequency || x.phase != y.phase ||
            x.significance != y.significance || x.log_time != y.log_time) {
            return false;
        }
    }
    return true;
}

// The refinement searches the rates in list order, so the list must be sorted before it runs,
// sorted again after it, and only then cut by the model order. The signal gives several ridges
// whose order (by position) is not their order by significance.
TEST(Decompose, SortsRefinesSortsThenCutsToModelOrder) {
    std::vector<double> t, f;
    for (int i = 0; i < 1000; ++i) {
        t.push_back(1e-3 * std::pow(1e6, i / 999.0));
        f.push_back(2.0 * std::exp(-t.back() / 0.05) + std::exp(-t.back() / 2.0) +
                    1e-3 * std::sin(37.0 * i));
    }
    sorvane::DecomposeConfig cfg;
    cfg.scale_min = 0.2;
    cfg.scale_max = 1.0;
    cfg.use_aic = false;

    const sorvane::WaveletPlane plane = sorvane::build_wavelet_plane(t, f, cfg);
    const double noise = sorvane::wavelet_noise_level(plane.coeffs, cfg.noise_sigma);
    const auto ridges =
        sorvane::link_ridges(plane, sorvane::find_scale_peaks(plane, cfg.ridge_threshold),
                             cfg.min_ridge_len);
    const Components raw = sorvane::ridge_components(plane, ridges, noise, cfg.snr_threshold);
    Components sorted = raw;
    sorvane::sort_by_significance(sorted);
    ASSERT_GE(raw.size(), 3u);
    ASSERT_FALSE(same(raw, sorted)); // otherwise the first sort would go unchecked

    cfg.disable_als = true;
    EXPECT_TRUE(same(sorvane::decompose(t, f, cfg), sorted));

    Components refined = sorted;
    sorvane::refine_als(refined, t, f);
    sorvane::sort_by_significance(refined);
    cfg.disable_als = false;
    EXPECT_TRUE(same(sorvane::decompose(t, f, cfg), refined));

    cfg.use_aic = true;
    const Components cut(refined.begin(),
                         refined.begin() + static_cast<std::ptrdiff_t>(
                                               sorvane::select_model_order(refined, t, f)));
    EXPECT_TRUE(same(sorvane::decompose(t, f, cfg), cut));
}

} // namespace
