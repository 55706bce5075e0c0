#pragma once
// Deterministic starts of the fits of sums of decaying terms, for every family alike: a grid
// of log-rates with the family's columns on it, the non-negative spectrum of the data on that
// grid (the spectrum engine's active-set NNLS), rates read off it as clusters, and the growth
// of a K-term start from the (K−1)-term optimum by the grid rate that adds most.

#include <array>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "sorvane/fit/engine/separable.hpp"
#include "sorvane/fit/engine/householder.hpp"

namespace sorvane::fit {

// The log-rates of a start grid over [r_lo, r_hi]: six points a decade (a factor √2), close
// enough for every term to have a neighbour on the grid; 4 to 64 points.
std::vector<double> grid_log_rates(double r_lo, double r_hi);

// A family's columns on the grid with the data's weights, factorised once, so that every
// spectrum on the same samples and weights (the curves of a batch) costs one small NNLS.
class StartGrid {
public:
    // columns: the unweighted column of each grid rate (samples × grid points); w: the
    // square roots of the weights; offset: a free constant beside the grid columns. A grid
    // that many curves share (shared) is factorised once, so that each spectrum is an NNLS
    // on its small triangular factor; one used once is solved on its weighted columns, which
    // spares the factorisation.
    StartGrid(std::vector<double> log_rates, std::shared_ptr<const Matrix> columns,
              const Vector& w, bool offset, bool shared = true);

    const std::vector<double>& log_rates() const { return log_rates_; }
    double spacing() const;
    const Matrix& columns() const { return *columns_; }
    const Vector& weights() const { return w_; }

    // Non-negative amplitudes on the grid (the constant, when present, is free and not
    // returned) minimising ‖w∘(y − B·x − c)‖.
    std::vector<double> spectrum(const Vector& y) const;
    // The same, of −y when y's spectrum is empty (a signal falling below its background or
    // negative overall).
    std::vector<double> signed_spectrum(const Vector& y) const;

private:
    Vector w_;
    bool offset_;
    std::vector<double> log_rates_;
    std::shared_ptr<const Matrix> columns_;
    TallQR qr_;
    bool shared_;
    // Shared: the triangular factor of the grid columns after the constant. Else: the
    // weighted columns with the constant projected out.
    std::vector<double> r22_;
    Index r22_rows_ = 0;
    Vector unit_; // w/‖w‖, the constant's direction, when not shared
};

// Start-grid columns shared by the curves of a batch on the same samples and response,
// each made once by the first curve that needs it; a few dozen keys are kept, beyond that
// each call makes its own. Threads share one cache.
class StartColumnCache {
public:
    using Key = std::array<double, 5>;
    std::shared_ptr<const Matrix> get(const Key& key, const std::function<Matrix()>& make);

private:
    std::mutex mutex_;
    std::vector<std::pair<Key, std::shared_ptr<const Matrix>>> columns_;
};

// Rates (ascending log) to start a K-term fit from, read off a non-negative spectrum:
// clusters of adjacent grid points, the weakest absorbed into a neighbour while there are
// more than K, empty rates (NaN) where there are fewer.
std::vector<double> starts_from_spectrum(const std::vector<double>& log_rates,
                                         const std::vector<double>& spectrum, int k);

// Clusters in a spectrum (the terms it shows).
int spectrum_clusters(const std::vector<double>& log_rates, const std::vector<double>& spectrum);

// Adds to log_rates the grid rate whose column, beside `existing` (the unweighted columns of
// the terms chosen so far, fixed-rate terms and the constant), lowers the weighted residual
// of y most; grid rates within 3/4 of a grid step of a chosen one are passed over.
void add_best_rate(const StartGrid& grid, Matrix existing, const Vector& y,
                   std::vector<double>& log_rates);

// The data's spectrum on a start grid, and the starting log-rates of every candidate read
// off it: the caller's own (initial, when K of them), the spectrum's clusters completed by
// the best grid rates, and the (K−1)-term optimum grown by one rate (`grown`, when given;
// else, when the spectrum does not show exactly K clusters, its K−1 clusters grown).
// `existing` gives the unweighted columns for a set of log-rates (see add_best_rate). Each
// start ascending.
class SpectrumStarts {
public:
    SpectrumStarts(const StartGrid& grid, const Vector& y, std::vector<double> initial_log_rates);

    const StartGrid& grid() const { return *grid_; }

    template <typename Existing>
    std::vector<Vector> rates(int k, const std::vector<double>* grown, const Vector& y,
                              const Existing& existing) const;

private:
    const StartGrid* grid_;
    std::vector<double> spectrum_;
    int clusters_ = 0;
    std::vector<double> initial_;
};

// Ascending copy.
Vector sorted_vector(std::vector<double> v);

// Starts that differ from every earlier one by more than tol in some coordinate.
std::vector<Vector> distinct_starts(const std::vector<Vector>& starts, double tol);

// ---------------------------------------------------------------------------------------------

template <typename Existing>
std::vector<Vector> SpectrumStarts::rates(int k, const std::vector<double>* grown, const Vector& y,
                                          const Existing& existing) const {
    const StartGrid& grid = *grid_;
    std::vector<Vector> starts;
    auto complete = [&](std::vector<double> s) {
        while (static_cast<int>(s.size()) < k) {
            add_best_rate(grid, existing(s), y, s);
        }
        return sorted_vector(std::move(s));
    };
    auto clusters_of = [&](int k) {
        std::vector<double> s = starts_from_spectrum(grid.log_rates(), spectrum_, k);
        std::vector<double> kept;
        for (double x : s) {
            if (x == x) {
                kept.push_back(x);
            }
        }
        return kept;
    };
    if (static_cast<int>(initial_.size()) == k) {
        starts.push_back(sorted_vector(initial_));
    }
    std::vector<double> s1 = clusters_of(k);
    // Exactly K clusters in the spectrum: their centres are the start.
    const bool clean = static_cast<int>(s1.size()) == k && clusters_ == k;
    starts.push_back(complete(std::move(s1)));
    // Growing the previous optimum by one rate reaches terms of either sign.
    if (grown != nullptr) {
        std::vector<double> s2 = *grown;
        add_best_rate(grid, existing(s2), y, s2);
        starts.push_back(sorted_vector(std::move(s2)));
    } else if (k > 1 && !clean) {
        starts.push_back(complete(clusters_of(k - 1)));
    }
    return starts;
}

} // namespace sorvane::fit
