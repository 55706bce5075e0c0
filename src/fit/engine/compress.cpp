// Compression of a long, evenly sampled record to bin means.

#include "sorvane/fit/engine/compress.hpp"

#include <cmath>
#include <limits>

namespace sorvane::fit {

// Shortens a long, evenly sampled curve to bin means with matching weights. bin_width rounds up so
// that no more than max_bins bins result: 10000 samples for 512 bins give a width of 20, so 500
// bins. Without a positive max_bins the width is n, which even_bins refuses because it wants at
// least two full bins. settle_compression then points a copy of the full setup at the shortened
// data.
Index bin_width(Index n, Index max_bins) {
    return max_bins > 0 ? (n + max_bins - 1) / max_bins : n;
}

std::optional<EvenBins> even_bins(const Vector& tau, const Vector& y, const Vector& w,
                                  Index width) {
    const Index n = tau.size();
    if (width < 2 || n < 2 * width || tau(0) != 0.0 || y.size() != n || w.size() != n) {
        return std::nullopt;
    }
    const double span = tau(n - 1);
    const double h = span / static_cast<double>(n - 1);
    const double tol = 4.0 * std::numeric_limits<double>::epsilon() * span;
    if (!(span > 0.0)) {
        return std::nullopt;
    }
    for (Index i = 0; i < n; ++i) {
        // The negated comparison rejects NaN times as well as uneven ones.
        if (!(std::abs(tau(i) - static_cast<double>(i) * h) <= tol)) {
            return std::nullopt;
        }
    }
    EvenBins b;
    const Index nb = (n + width - 1) / width;
    b.first.resize(nb);
    b.counts.resize(nb);
    b.y.resize(nb);
    b.w.resize(nb);
    b.h = h;
    b.count = width;
    const bool unit = (w.array() == 1.0).all(); // σ unknown
    for (Index k = 0; k < nb; ++k) {
        const Index lo = k * width;
        const Index len = std::min(width, n - lo);
        double sy = 0.0;
        double var = unit ? static_cast<double>(len) : 0.0; // Σσ_i²
        for (Index i = lo; i < lo + len; ++i) {
            sy += y(i);
        }
        for (Index i = lo; i < lo + len && !unit; ++i) {
            var += 1.0 / (w(i) * w(i));
        }
        const auto c = static_cast<double>(len);
        b.first(k) = static_cast<double>(lo) * h;
        b.counts(k) = c;
        b.y(k) = sy / c;
        // The weight is one over the mean's σ, √var / c: four samples of unit weight give 4 / √4 =
        // 2.
        b.w(k) = c / std::sqrt(var);
    }
    return b;
}

void settle_compression(Compression& c, const PipelineSetup& full, bool sigma_known) {
    c.noise = NoiseModel(Noise::gaussian, sigma_known, c.w, c.y);
    c.setup = full;
    // The setup points into c itself, so c must stay in place while the setup is used.
    c.setup.y = &c.y;
    c.setup.noise = &c.noise;
    c.setup.w0 = &c.w;
}

} // namespace sorvane::fit
