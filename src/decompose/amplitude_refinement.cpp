#include "sorvane/decompose/amplitude_refinement.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

namespace sorvane {

namespace {

constexpr double kPivotFloor = 1e-15;
// Samples between two polls of the stop flag in the sample loops.
constexpr std::size_t kPollMask = (1u << 12) - 1;

double basis_value(double rate, double t) { return std::exp(-(rate * t)); }

void require_samples(const std::vector<double>& t, const std::vector<double>& f,
                     const char* message) {
    if (f.size() < t.size()) throw std::invalid_argument(message);
}

// Gauss–Jordan elimination on a k × (k + 1) row-major augmented matrix; the solution ends up
// in the last column. A column whose best pivot is below the floor is left as it is.
void gauss_jordan(double* m, std::size_t k) {
    const std::size_t w = k + 1;
    for (std::size_t c = 0; c < k; ++c) {
        std::size_t p = c;
        double best = std::fabs(m[c * w + c]);
        for (std::size_t l = c + 1; l < k; ++l) {
            const double v = std::fabs(m[l * w + c]);
            if (v > best) { // strict: on equal magnitude the lower row stays
                best = v;
                p = l;
            }
        }
        if (best < kPivotFloor) continue;
        if (p != c) std::swap_ranges(m + c * w, m + c * w + w, m + p * w);
        double* row = m + c * w;
        const double pivot = row[c];
        for (std::size_t e = c; e < w; ++e) row[e] /= pivot;
        for (std::size_t l = 0; l < k; ++l) {
            if (l == c) continue;
            double* other = m + l * w;
            const double factor = other[c];
            for (std::size_t e = c; e < w; ++e) other[e] -= factor * row[e];
        }
    }
}

} // namespace

std::vector<double> solve_linear_system(std::vector<std::vector<double>> g, std::vector<double> h) {
    const std::size_t k = g.size();
    if (h.size() != k) {
        throw std::invalid_argument("sorvane::solve_linear_system: h must have one value per row");
    }
    std::vector<double> m(k * (k + 1));
    for (std::size_t r = 0; r < k; ++r) {
        if (g[r].size() != k) {
            throw std::invalid_argument("sorvane::solve_linear_system: G must be square");
        }
        std::copy(g[r].begin(), g[r].end(), m.begin() + static_cast<std::ptrdiff_t>(r * (k + 1)));
        m[r * (k + 1) + k] = h[r];
    }
    gauss_jordan(m.data(), k);
    std::vector<double> x(k);
    for (std::size_t r = 0; r < k; ++r) x[r] = m[r * (k + 1) + k];
    return x;
}

AmplitudeFit fit_amplitudes(const std::vector<double>& t, const std::vector<double>& f,
                            const std::vector<double>& rates, const RunControl* ctl) {
    require_samples(t, f, "sorvane::fit_amplitudes: f must have at least as many values as t");
    const std::size_t n = t.size();
    const std::size_t k = rates.size();

    std::vector<std::vector<double>> g(k, std::vector<double>(k, 0.0));
    std::vector<double> h(k, 0.0);
    std::vector<double> basis(n * k); // sample i's basis values at [i·k, (i+1)·k)
    for (std::size_t i = 0; i < n; ++i) {
        if ((i & kPollMask) == 0) check_stop(ctl);
        double* phi = basis.data() + i * k;
        for (std::size_t a = 0; a < k; ++a) phi[a] = basis_value(rates[a], t[i]);
        for (std::size_t a = 0; a < k; ++a) {
            for (std::size_t b = a; b < k; ++b) g[a][b] += phi[a] * phi[b];
            h[a] += f[i] * phi[a];
        }
    }
    // The products are symmetric, so the mirrored entries hold the same sums.
    for (std::size_t a = 0; a < k; ++a) {
        for (std::size_t b = 0; b < a; ++b) g[a][b] = g[b][a];
    }

    AmplitudeFit out;
    out.amplitudes = solve_linear_system(std::move(g), std::move(h));
    double rss = 0.0;
    for (std::size_t i = 0; i < n; ++i) {
        double model = 0.0;
        const double* phi = basis.data() + i * k;
        for (std::size_t a = 0; a < k; ++a) model += out.amplitudes[a] * phi[a];
        const double r = f[i] - model;
        rss += r * r;
    }
    out.rss = rss;
    return out;
}

IncrementalFit::IncrementalFit(const std::vector<double>& t, const std::vector<double>& f,
                               std::vector<double> rates, const RunControl* ctl)
    : t_(t), f_(f), n_(t.size()), rates_(std::move(rates)) {
    require_samples(t, f, "sorvane::IncrementalFit: f must have at least as many values as t");
    const std::size_t k = rates_.size();
    basis_.assign(k * n_, 0.0);
    gram_.assign(k * k, 0.0);
    rhs_.assign(k, 0.0);
    work_.assign(k * (k + 1), 0.0);
    amps_.assign(k, 0.0);
    model_.assign(n_, 0.0);
    for (std::size_t j = 0; j < k; ++j) {
        check_stop(ctl);
        double* col = basis_.data() + j * n_;
        for (std::size_t i = 0; i < n_; ++i) col[i] = basis_value(rates_[j], t_[i]);
    }
    // Row by row; update_column(j) fills entries (j, b) and (b, j) for every b, so filling the
    // rows in order fills the whole matrix.
    for (std::size_t j = 0; j < k; ++j) {
        check_stop(ctl);
        update_column(j);
    }
}

void IncrementalFit::set_rate(std::size_t j, double rate) {
    if (j >= rates_.size()) throw std::out_of_range("sorvane::IncrementalFit: rate index out of range");
    rates_[j] = rate;
    double* col = basis_.data() + j * n_;
    for (std::size_t i = 0; i < n_; ++i) col[i] = basis_value(rate, t_[i]);
    update_column(j);
}

namespace {

// Sums Σ_i v[i]·cols[g][i] for G columns at once, each in sample order. Local accumulators
// stay in registers and give G independent add chains per sample.
template <std::size_t G>
void accumulate_products(const double* v, const double* const* cols, std::size_t n, double* out) {
    double acc[G] = {};
    for (std::size_t i = 0; i < n; ++i) {
        const double x = v[i];
        for (std::size_t g = 0; g < G; ++g) acc[g] += x * cols[g][i];
    }
    for (std::size_t g = 0; g < G; ++g) out[g] = acc[g];
}

} // namespace

// Entries (j, b), (b, j) and h[j], each a plain sum over the samples in index order.
void IncrementalFit::update_column(std::size_t j) {
    const std::size_t k = rates_.size();
    const double* cj = basis_.data() + j * n_;
    // The k basis columns and then f; the products are those of fit_amplitudes up to the
    // order of the two factors, which does not change a product.
    std::vector<const double*>& cols = column_ptrs_;
    cols.resize(k + 1);
    for (std::size_t b = 0; b < k; ++b) cols[b] = basis_.data() + b * n_;
    cols[k] = f_.data();
    double* sums = work_.data(); // scratch: at least k + 1 entries
    for (std::size_t b = 0; b <= k; b += 4) {
        switch (std::min<std::size_t>(4, k + 1 - b)) {
        case 1: accumulate_products<1>(cj, cols.data() + b, n_, sums + b); break;
        case 2: accumulate_products<2>(cj, cols.data() + b, n_, sums + b); break;
        case 3: accumulate_products<3>(cj, cols.data() + b, n_, sums + b); break;
        default: accumulate_products<4>(cj, cols.data() + b, n_, sums + b); break;
        }
    }
    for (std::size_t b = 0; b < k; ++b) {
        gram_[j * k + b] = sums[b];
        gram_[b * k + j] = sums[b];
    }
    rhs_[j] = sums[k];
}

double IncrementalFit::solve_and_rss(std::vector<double>* amplitudes) {
    const std::size_t k = rates_.size();
    const std::size_t w = k + 1;
    for (std::size_t r = 0; r < k; ++r) {
        std::copy(gram_.begin() + static_cast<std::ptrdiff_t>(r * k),
                  gram_.begin() + static_cast<std::ptrdiff_t>(r * k + k),
                  work_.begin() + static_cast<std::ptrdiff_t>(r * w));
        work_[r * w + k] = rhs_[r];
    }
    gauss_jordan(work_.data(), k);
    for (std::size_t r = 0; r < k; ++r) amps_[r] = work_[r * w + k];

    // Column by column, so each sample still adds its terms in rate order from 0.0.
    std::fill(model_.begin(), model_.end(), 0.0);
    for (std::size_t a = 0; a < k; ++a) {
        const double amp = amps_[a];
        const double* col = basis_.data() + a * n_;
        for (std::size_t i = 0; i < n_; ++i) model_[i] += amp * col[i];
    }
    double rss = 0.0;
    for (std::size_t i = 0; i < n_; ++i) {
        const double r = f_[i] - model_[i];
        rss += r * r;
    }
    if (amplitudes != nullptr) *amplitudes = amps_;
    return rss;
}

AmplitudeFit IncrementalFit::fit() {
    AmplitudeFit out;
    out.rss = solve_and_rss(&out.amplitudes);
    return out;
}

double IncrementalFit::rss() { return solve_and_rss(nullptr); }

double rate_cost(const std::vector<ExponentialComponent>& components, std::size_t j, double r,
                 const std::vector<double>& t, const std::vector<double>& f) {
    if (j >= components.size()) {
        throw std::out_of_range("sorvane::rate_cost: component index out of range");
    }
    std::vector<double> rates(components.size());
    for (std::size_t k = 0; k < components.size(); ++k) rates[k] = components[k].rate;
    rates[j] = r;
    return fit_amplitudes(t, f, rates).rss;
}

void refine_als(std::vector<ExponentialComponent>& components, const std::vector<double>& t,
                const std::vector<double>& f, const RunControl* ctl) {
    if (components.empty()) return;
    const std::size_t k = components.size();
    std::vector<double> rates(k);
    for (std::size_t j = 0; j < k; ++j) rates[j] = components[j].rate;
    // Every trial is rate_cost with one rate replaced, so one incremental fit serves them all.
    IncrementalFit fit(t, f, std::move(rates), ctl);

    for (int sweep = 0; sweep < 3; ++sweep) {
        for (std::size_t j = 0; j < k; ++j) {
            ExponentialComponent& c = components[j];
            if (c.frequency != 0.0) continue;
            const double r0 = c.rate > 0.0 ? c.rate : 0.1; // NaN also restarts from 0.1
            double lo = std::max(0.25 * r0, 1e-12);
            double hi = 4.0 * r0;
            for (int step = 0; step < 40; ++step) {
                check_stop(ctl); // each step refits twice: O(samples · components)
                const double d = (hi - lo) / 3.0;
                const double m1 = lo + d;
                const double m2 = hi - d;
                fit.set_rate(j, m1);
                const double c1 = fit.rss();
                fit.set_rate(j, m2);
                const double c2 = fit.rss();
                if (c1 < c2) {
                    hi = m2;
                } else {
                    lo = m1;
                }
            }
            c.rate = (hi + lo) * 0.5;
            fit.set_rate(j, c.rate);
        }
        const AmplitudeFit res = fit.fit();
        for (std::size_t j = 0; j < k; ++j) {
            ExponentialComponent& c = components[j];
            c.amplitude = res.amplitudes[j];
            if (c.rate > 0.0) {
                c.decay_time = 1.0 / c.rate;
                c.log_time = std::log(1.0 / c.rate);
            } else {
                c.decay_time = std::numeric_limits<double>::infinity();
                c.log_time = -std::numeric_limits<double>::infinity();
            }
        }
    }

    double s = 0.0;
    for (const ExponentialComponent& c : components) s += std::fabs(c.amplitude);
    if (s > 0.0) {
        for (ExponentialComponent& c : components) c.significance = std::fabs(c.amplitude) / s;
    }
}

} // namespace sorvane
