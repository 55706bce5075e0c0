// The stop flag inside the decompositions' long loops, and the bounded ridge decomposition:
// a set flag ends every stage with Interrupted, an idle one changes no bit of any result, and
// the bound refuses only what it must.

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "sorvane/decompose/decompose.hpp"
#include "sorvane/decompose/amplitude_refinement.hpp"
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

// Three decays with a little deterministic noise: several ridges, several deflation terms.
struct Signal {
    std::vector<double> t, f;
    Signal() {
        for (int i = 0; i < 600; ++i) {
            t.push_back(1e-3 * std::pow(1e5, i / 599.0));
            f.push_back(2.0 * std::exp(-t.back() / 0.02) + std::exp(-t.back() / 0.7) +
                        0.5 * std::exp(-t.back() / 20.0) + 1e-4 * std::sin(37.0 * i));
        }
    }
};

sorvane::DecomposeConfig ridge_config() {
    sorvane::DecomposeConfig cfg;
    cfg.scale_min = 0.2;
    cfg.scale_max = 1.0;
    cfg.use_aic = false;
    return cfg;
}

struct Stage {
    std::string name;
    std::function<void(const sorvane::RunControl*)> run;
};

std::vector<Stage> stages(const Signal& s) {
    const sorvane::DecomposeConfig cfg = ridge_config();
    const Components start = [&] {
        sorvane::DecomposeConfig raw = cfg;
        raw.disable_als = true;
        return sorvane::decompose(s.t, s.f, raw);
    }();
    return {
        {"decompose", [&s, cfg](const sorvane::RunControl* c) { sorvane::decompose(s.t, s.f, cfg, c); }},
        {"decompose_bounded",
         [&s, cfg](const sorvane::RunControl* c) { sorvane::decompose_bounded(s.t, s.f, cfg, 64, c); }},
        {"decompose_deflate",
         [&s, cfg](const sorvane::RunControl* c) { sorvane::decompose_deflate(s.t, s.f, cfg, 5, 1e-9, c); }},
        {"build_wavelet_plane",
         [&s, cfg](const sorvane::RunControl* c) { sorvane::build_wavelet_plane(s.t, s.f, cfg, c); }},
        {"refine_als",
         [&s, start](const sorvane::RunControl* c) {
             Components work = start;
             sorvane::refine_als(work, s.t, s.f, c);
         }},
        {"best_candidate",
         [&s](const sorvane::RunControl* c) { sorvane::best_candidate(s.t, s.f, {1.0}, {0.1, 5.0, 40.0}, 1e9, c); }},
        {"fit_amplitudes",
         [&s](const sorvane::RunControl* c) { sorvane::fit_amplitudes(s.t, s.f, {1.0, 10.0}, c); }},
        {"IncrementalFit", [&s](const sorvane::RunControl* c) { sorvane::IncrementalFit(s.t, s.f, {1.0}, c); }},
    };
}

TEST(DecomposeControl, SetStopFlagEndsEveryStage) {
    const Signal s;
    sorvane::RunControl stopped;
    stopped.stop.store(true);
    for (const Stage& stage : stages(s)) {
        EXPECT_THROW(stage.run(&stopped), sorvane::Interrupted) << stage.name;
        EXPECT_NO_THROW(stage.run(nullptr)) << stage.name;
    }
}

// Polling reads the flag and nothing else: with an idle flag every field of every component
// is the same bit for bit, for both methods and with and without the refinement.
TEST(DecomposeControl, IdleFlagChangesNoResult) {
    const Signal s;
    sorvane::RunControl idle;
    sorvane::DecomposeConfig cfg = ridge_config();
    for (bool als_off : {false, true}) {
        cfg.disable_als = als_off;
        const Components plain = sorvane::decompose(s.t, s.f, cfg);
        ASSERT_GE(plain.size(), 2u) << als_off;
        EXPECT_TRUE(same(sorvane::decompose(s.t, s.f, cfg, &idle), plain)) << als_off;
        EXPECT_TRUE(same(sorvane::decompose_bounded(s.t, s.f, cfg, plain.size() + 10, &idle), plain));
    }
    const Components deflated = sorvane::decompose_deflate(s.t, s.f, cfg, 5, 1e-9);
    ASSERT_GE(deflated.size(), 2u);
    EXPECT_TRUE(same(sorvane::decompose_deflate(s.t, s.f, cfg, 5, 1e-9, &idle), deflated));
    const auto plane = sorvane::build_wavelet_plane(s.t, s.f, cfg);
    const auto polled = sorvane::build_wavelet_plane(s.t, s.f, cfg, &idle);
    EXPECT_EQ(polled.coeffs, plane.coeffs);
}

// The bound counts the components that reach the refinement: exactly those the unrefined
// decomposition lists when no model order cuts them.
TEST(DecomposeControl, BoundRefusesOnlyMoreComponentsThanItAllows) {
    const Signal s;
    sorvane::DecomposeConfig cfg = ridge_config();
    cfg.disable_als = true;
    const std::size_t reaching = sorvane::decompose(s.t, s.f, cfg).size();
    ASSERT_GE(reaching, 2u);
    // Without the refinement nothing is refused.
    EXPECT_TRUE(same(sorvane::decompose_bounded(s.t, s.f, cfg, 0), sorvane::decompose(s.t, s.f, cfg)));
    cfg.disable_als = false;
    EXPECT_TRUE(same(sorvane::decompose_bounded(s.t, s.f, cfg, reaching), sorvane::decompose(s.t, s.f, cfg)));
    try {
        sorvane::decompose_bounded(s.t, s.f, cfg, reaching - 1);
        FAIL() << "no TooManyComponents";
    } catch (const sorvane::TooManyComponents& e) {
        EXPECT_EQ(e.count, reaching);
    }
    // The checks on the input come first, with decompose's own messages.
    EXPECT_THROW(sorvane::decompose_bounded({1.0, 2.0}, {1.0, 2.0}, cfg, 0), std::invalid_argument);
}

} // namespace
