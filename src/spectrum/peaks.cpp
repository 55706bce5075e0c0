// Peaks of a decay-time distribution: split at local minima, shallow splits undone,
// moments in ln τ and the width at half maximum of the density.

#include <cmath>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "sorvane/spectrum/peaks.hpp"
#include "sorvane/spectrum/regularised.hpp" // log_cell_widths

namespace sorvane::spectrum {

namespace {

struct Segment {
    std::size_t first;
    std::size_t last;
};

double segment_max(const std::vector<double>& a, const Segment& s) {
    double m = a[s.first];
    for (std::size_t j = s.first + 1; j <= s.last; ++j) {
        if (a[j] > m) m = a[j];
    }
    return m;
}

// Where the density falls to `half` walking from `peak` by `dir` (±1) inside [first, last],
// linearly interpolated in ln τ; the segment's end when it stays above.
double half_crossing(const std::vector<double>& u, const std::vector<double>& dens, std::size_t peak,
                     std::size_t first, std::size_t last, int dir, double half) {
    std::size_t j = peak;
    for (;;) {
        if ((dir < 0 && j == first) || (dir > 0 && j == last)) {
            return u[j];
        }
        const std::size_t next = dir < 0 ? j - 1 : j + 1;
        if (dens[next] < half) {
            const double f = (dens[j] - half) / (dens[j] - dens[next]);
            return u[j] + f * (u[next] - u[j]);
        }
        j = next;
    }
}

} // namespace

SpectrumPeaks spectrum_peaks(const std::vector<double>& tau, const std::vector<double>& amplitudes,
                             double prominence, double min_area) {
    const std::size_t m = tau.size();
    if (m == 0 || amplitudes.size() != m) {
        throw std::invalid_argument(
            "sorvane::spectrum_peaks: tau and amplitudes must have the same, non-zero length");
    }
    for (std::size_t j = 0; j < m; ++j) {
        if (!(tau[j] > 0.0) || !std::isfinite(tau[j]) || !std::isfinite(amplitudes[j]) ||
            (j > 0 && !(tau[j] > tau[j - 1]))) {
            throw std::invalid_argument("sorvane::spectrum_peaks: tau must be positive and "
                                        "increasing, the amplitudes finite");
        }
    }
    // Negative values (other distributions than the solver's) count as zero.
    std::vector<double> a(m);
    double total = 0.0;
    for (std::size_t j = 0; j < m; ++j) {
        a[j] = amplitudes[j] > 0.0 ? amplitudes[j] : 0.0;
        total += a[j];
    }
    SpectrumPeaks out;
    if (!(total > 0.0)) {
        return out;
    }

    // Local minima, each strictly below at least one neighbour: the ends of a run of zeros
    // split, its inside does not.
    std::vector<Segment> segs;
    std::size_t start = 0;
    for (std::size_t j = 1; j + 1 < m; ++j) {
        if (a[j] <= a[j - 1] && a[j] <= a[j + 1] && (a[j] < a[j - 1] || a[j] < a[j + 1])) {
            segs.push_back({start, j});
            start = j;
        }
    }
    segs.push_back({start, m - 1});

    // Undo splits whose valley is shallow against the lower neighbouring maximum, the
    // shallowest first (the first of equals), until every valley is deep enough.
    std::vector<double> maxima(segs.size());
    for (std::size_t i = 0; i < segs.size(); ++i) maxima[i] = segment_max(a, segs[i]);
    for (;;) {
        std::size_t best = segs.size();
        double best_ratio = 0.0;
        for (std::size_t i = 0; i + 1 < segs.size(); ++i) {
            const double low = std::fmin(maxima[i], maxima[i + 1]);
            if (!(low > 0.0)) continue;
            const double ratio = a[segs[i].last] / low;
            if (ratio > 1.0 - prominence && (best == segs.size() || ratio > best_ratio)) {
                best = i;
                best_ratio = ratio;
            }
        }
        if (best == segs.size()) break;
        segs[best].last = segs[best + 1].last;
        maxima[best] = std::fmax(maxima[best], maxima[best + 1]);
        segs.erase(segs.begin() + static_cast<std::ptrdiff_t>(best) + 1);
        maxima.erase(maxima.begin() + static_cast<std::ptrdiff_t>(best) + 1);
    }

    std::vector<double> u(m);
    for (std::size_t j = 0; j < m; ++j) u[j] = std::log(tau[j]);
    const std::vector<double> widths = log_cell_widths(tau);
    std::vector<double> dens(m);
    for (std::size_t j = 0; j < m; ++j) dens[j] = a[j] / widths[j];

    for (const Segment& s : segs) {
        // A valley point is shared half and half with the neighbouring peak.
        const auto weight = [&](std::size_t j) {
            const bool shared = (j == s.first && j != 0) || (j == s.last && j + 1 != m);
            return shared ? 0.5 * a[j] : a[j];
        };
        double area = 0.0;
        double mean = 0.0;
        for (std::size_t j = s.first; j <= s.last; ++j) {
            area += weight(j);
            mean += weight(j) * u[j];
        }
        if (!(area > 0.0) || area <= min_area * total) continue;
        mean /= area;
        double var = 0.0;
        for (std::size_t j = s.first; j <= s.last; ++j) {
            const double du = u[j] - mean;
            var += weight(j) * du * du;
        }
        std::size_t top = s.first;
        for (std::size_t j = s.first + 1; j <= s.last; ++j) {
            if (dens[j] > dens[top]) top = j;
        }
        const double half = 0.5 * dens[top];
        const double lo = half_crossing(u, dens, top, s.first, s.last, -1, half);
        const double hi = half_crossing(u, dens, top, s.first, s.last, 1, half);
        out.position.push_back(std::exp(mean));
        out.width.push_back(hi - lo);
        out.area.push_back(area);
        out.mean_log_tau.push_back(mean);
        out.std_log_tau.push_back(std::sqrt(var / area));
        out.first.push_back(s.first);
        out.last.push_back(s.last);
    }
    return out;
}

} // namespace sorvane::spectrum
