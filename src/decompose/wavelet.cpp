#include "sorvane/decompose/wavelet.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <utility>

#include "sorvane/utils/log_plane.hpp"
#include "sorvane/utils/ordering.hpp"

namespace sorvane {

namespace {

// Adds Σ_k g_k·w[n−1+j−k] to s[j] for every j, k ascending, so each coefficient keeps the
// order of the plain sum. Eight k at a time: one pass over s per eight kernel rows, and the
// loop over j is a set of independent sums that the compiler vectorises without reordering.
void accumulate_offsets(const double* g, const double* w, double* s, std::size_t n) {
    std::size_t k = 0;
    for (; k + 8 <= n; k += 8) {
        const double g0 = g[k], g1 = g[k + 1], g2 = g[k + 2], g3 = g[k + 3];
        const double g4 = g[k + 4], g5 = g[k + 5], g6 = g[k + 6], g7 = g[k + 7];
        const double* w0 = w + (n - 1 - k); // row of offset j − k; row k + i starts i earlier
        const double *w1 = w0 - 1, *w2 = w0 - 2, *w3 = w0 - 3;
        const double *w4 = w0 - 4, *w5 = w0 - 5, *w6 = w0 - 6, *w7 = w0 - 7;
        for (std::size_t j = 0; j < n; ++j) {
            double acc = s[j];
            acc = acc + g0 * w0[j];
            acc = acc + g1 * w1[j];
            acc = acc + g2 * w2[j];
            acc = acc + g3 * w3[j];
            acc = acc + g4 * w4[j];
            acc = acc + g5 * w5[j];
            acc = acc + g6 * w6[j];
            acc = acc + g7 * w7[j];
            s[j] = acc;
        }
    }
    for (; k < n; ++k) {
        const double gk = g[k];
        const double* wk = w + (n - 1 - k);
        for (std::size_t j = 0; j < n; ++j) s[j] = s[j] + gk * wk[j];
    }
}

} // namespace

std::vector<double> log_scale_ladder(std::int32_t n_scales, double scale_min, double scale_max) {
    if (n_scales < 0) throw std::length_error("vector");
    const double log_min = std::log(scale_min);
    const double delta = std::log(scale_max) - log_min;
    const double denom = static_cast<double>(n_scales - 1);
    std::vector<double> scales(static_cast<std::size_t>(n_scales));
    for (std::int32_t k = 0; k < n_scales; ++k) {
        scales[static_cast<std::size_t>(k)] =
            std::exp(log_min + (static_cast<double>(k) * delta) / denom);
    }
    return scales;
}

WaveletTransform mexican_hat_transform(const std::vector<double>& x, const std::vector<double>& g,
                                       const std::vector<double>& scales,
                                       const RunControl* ctl) {
    if (x.size() != g.size()) {
        throw std::invalid_argument("sorvane::mexican_hat_transform: x and g must have the same size");
    }
    const std::size_t n = x.size();
    WaveletTransform out;
    out.coeffs.assign(scales.size(), std::vector<double>(n, 0.0));
    if (n < 3) return out;

    const double dx = x[1] - x[0];
    // kernel[n−1+d] = ψ(d·dx/a) for d = −(n−1)..n−1; ψ is even, so one exponential per |d|.
    std::vector<double> kernel(2 * n - 1);
    std::vector<double> sums(n);
    double max_abs = 0.0;
    for (std::size_t l = 0; l < scales.size(); ++l) {
        check_stop(ctl); // one scale costs n² multiply-adds
        const double a = scales[l];
        for (std::size_t d = 0; d < n; ++d) {
            const double u = (static_cast<double>(d) * dx) / a;
            const double u2 = u * u;
            const double psi = (1.0 - u2) * std::exp(-u2 / 2.0);
            kernel[n - 1 + d] = psi;
            kernel[n - 1 - d] = psi;
        }
        std::fill(sums.begin(), sums.end(), 0.0);
        accumulate_offsets(g.data(), kernel.data(), sums.data(), n);

        const double norm = 1.0 / std::sqrt(a);
        std::vector<double>& row = out.coeffs[l];
        for (std::size_t j = 0; j < n; ++j) {
            row[j] = dx * (norm * sums[j]);
            const double mag = std::fabs(row[j]);
            if (max_abs < mag) max_abs = mag;
        }
    }
    out.max_abs = max_abs;
    return out;
}

WaveletPlane build_wavelet_plane(const std::vector<double>& t, const std::vector<double>& f,
                                 const DecomposeConfig& cfg, const RunControl* ctl) {
    WaveletPlane plane;
    auto resampled = to_log_plane(t, f, cfg.n_log_points);
    plane.x = std::move(resampled.first);
    plane.g = std::move(resampled.second);
    plane.scales = log_scale_ladder(cfg.n_scales, cfg.scale_min, cfg.scale_max);
    WaveletTransform transform = mexican_hat_transform(plane.x, plane.g, plane.scales, ctl);
    plane.coeffs = std::move(transform.coeffs);
    plane.max_abs = transform.max_abs;
    return plane;
}

double wavelet_noise_level(const std::vector<std::vector<double>>& coeffs, double noise_sigma) {
    if (!(noise_sigma < 0.0)) return noise_sigma;
    if (coeffs.empty() || coeffs.front().empty()) return 0.0;
    std::vector<double> mags(coeffs.front().size());
    std::transform(coeffs.front().begin(), coeffs.front().end(), mags.begin(),
                   [](double c) { return std::fabs(c); });
    return upper_median(std::move(mags)) / 0.6745;
}

} // namespace sorvane
