// Starts of the fits: the grid, its spectrum and the rates read off it.

#include "sorvane/fit/engine/starts.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <utility>

#include "sorvane/spectrum/nnls.hpp"

namespace sorvane::fit {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

bool same_start(const Vector& a, const Vector& b, double tol) {
    if (a.size() != b.size()) {
        return false;
    }
    for (Index k = 0; k < a.size(); ++k) {
        if (std::abs(a(k) - b(k)) > tol) {
            return false;
        }
    }
    return true;
}

} // namespace

std::vector<double> grid_log_rates(double r_lo, double r_hi) {
    if (!(r_lo > 0.0) || !(r_hi > r_lo)) {
        throw std::invalid_argument("start grid: need 0 < r_lo < r_hi");
    }
    const double spacing = std::log(2.0) / 2.0;
    const double lo = std::log(r_lo);
    const auto g = static_cast<Index>(
        std::min(64.0, std::max(4.0, std::ceil((std::log(r_hi) - lo) / spacing) + 1.0)));
    std::vector<double> out(static_cast<std::size_t>(g));
    for (Index j = 0; j < g; ++j) {
        out[static_cast<std::size_t>(j)] = lo + spacing * static_cast<double>(j);
    }
    return out;
}

StartGrid::StartGrid(std::vector<double> log_rates, std::shared_ptr<const Matrix> columns,
                     const Vector& w, bool offset, bool shared)
    : w_(w), offset_(offset), log_rates_(std::move(log_rates)), columns_(std::move(columns)),
      shared_(shared) {
    const Index n = columns_->rows();
    const Index g = columns_->cols();
    if (!shared) {
        // Kept as the flat column-major array the NNLS takes.
        r22_.assign(columns_->data(), columns_->data() + columns_->size());
        r22_rows_ = n;
        Eigen::Map<Matrix> wc(r22_.data(), n, g);
        wc.array().colwise() *= w.array();
        if (offset) {
            unit_ = w / w.norm();
            wc -= unit_ * (unit_.transpose() * wc);
        }
        return;
    }
    const Index off = offset ? 1 : 0;
    Matrix dict(n, g + off);
    if (offset) {
        dict.col(0) = w;
    }
    dict.rightCols(g) = w.asDiagonal() * *columns_;
    // Neighbouring grid columns are nearly parallel: no pivoting, and no column counts as
    // dependent, so that the triangular factor keeps the grid's order.
    qr_.resize(n, g + off);
    qr_.compute(dict, false, 0.0);
    const Index side = std::min(n, g + off);
    // The rows below the constant's row hold the grid columns with the constant projected out.
    r22_rows_ = side - off;
    const Matrix r22 = qr_.r().block(off, off, r22_rows_, g);
    r22_.assign(r22.data(), r22.data() + r22.size());
}

double StartGrid::spacing() const {
    return log_rates_.size() > 1 ? log_rates_[1] - log_rates_[0] : 1.0;
}

std::vector<double> StartGrid::spectrum(const Vector& y) const {
    Vector z = w_.cwiseProduct(y);
    if (!shared_) {
        if (unit_.size() > 0) {
            z -= unit_ * unit_.dot(z);
        }
        const std::vector<double> d(z.data(), z.data() + z.size());
        return spectrum::nnls(r22_, static_cast<std::size_t>(r22_rows_), log_rates_.size(), d).x;
    }
    qr_.apply_qt(z);
    const Index off = offset_ ? 1 : 0;
    const std::vector<double> rhs(z.data() + off, z.data() + off + r22_rows_);
    return spectrum::nnls(r22_, static_cast<std::size_t>(r22_rows_), log_rates_.size(), rhs).x;
}

std::vector<double> StartGrid::signed_spectrum(const Vector& y) const {
    std::vector<double> sp = spectrum(y);
    double sum = 0.0;
    for (double x : sp) {
        sum += x;
    }
    return sum > 0.0 ? sp : spectrum(-y);
}

std::vector<double> starts_from_spectrum(const std::vector<double>& log_rates,
                                         const std::vector<double>& spectrum, int k) {
    struct Cluster {
        double weight;
        double centre;
    };
    std::vector<double> out(static_cast<std::size_t>(std::max(k, 0)),
                            std::numeric_limits<double>::quiet_NaN());
    if (k <= 0 || spectrum.empty()) {
        return out;
    }
    double top = 0.0;
    for (double x : spectrum) {
        top = std::max(top, x);
    }
    if (!(top > 0.0)) {
        return out;
    }
    // Entries below a thousandth of the largest are noise of the solve.
    std::vector<Cluster> clusters;
    bool open = false;
    for (std::size_t j = 0; j < spectrum.size() && j < log_rates.size(); ++j) {
        const double x = spectrum[j];
        if (x > 1e-3 * top) {
            if (!open) {
                clusters.push_back({0.0, 0.0});
                open = true;
            }
            clusters.back().weight += x;
            clusters.back().centre += x * log_rates[j];
        } else {
            open = false;
        }
    }
    for (auto& c : clusters) {
        c.centre /= c.weight;
    }
    while (clusters.size() > static_cast<std::size_t>(k)) {
        std::size_t weakest = 0;
        for (std::size_t i = 1; i < clusters.size(); ++i) {
            if (clusters[i].weight < clusters[weakest].weight) {
                weakest = i;
            }
        }
        std::size_t into;
        if (weakest == 0) {
            into = 1;
        } else if (weakest + 1 == clusters.size()) {
            into = weakest - 1;
        } else {
            const double left = clusters[weakest].centre - clusters[weakest - 1].centre;
            const double right = clusters[weakest + 1].centre - clusters[weakest].centre;
            into = left <= right ? weakest - 1 : weakest + 1;
        }
        Cluster& dst = clusters[into];
        const Cluster& src = clusters[weakest];
        const double w = dst.weight + src.weight;
        dst.centre = (dst.weight * dst.centre + src.weight * src.centre) / w;
        dst.weight = w;
        clusters.erase(clusters.begin() + static_cast<std::ptrdiff_t>(weakest));
    }
    for (std::size_t i = 0; i < clusters.size(); ++i) {
        out[i] = clusters[i].centre;
    }
    return out;
}

SpectrumStarts::SpectrumStarts(const StartGrid& grid, const Vector& y,
                               std::vector<double> initial_log_rates)
    : grid_(&grid), spectrum_(grid.signed_spectrum(y)),
      clusters_(spectrum_clusters(grid.log_rates(), spectrum_)),
      initial_(std::move(initial_log_rates)) {}

std::shared_ptr<const Matrix> StartColumnCache::get(const Key& key,
                                                   const std::function<Matrix()>& make) {
    {
        const std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& g : columns_) {
            if (g.first == key) {
                return g.second;
            }
        }
    }
    // Made outside the lock: two threads may both make the same grid, identically.
    auto made = std::make_shared<const Matrix>(make());
    const std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& g : columns_) {
        if (g.first == key) {
            return g.second;
        }
    }
    if (columns_.size() < 32) {
        columns_.emplace_back(key, made);
    }
    return made;
}

int spectrum_clusters(const std::vector<double>& log_rates, const std::vector<double>& spectrum) {
    int clusters = 0;
    for (double c : starts_from_spectrum(log_rates, spectrum, static_cast<int>(log_rates.size()))) {
        clusters += std::isnan(c) ? 0 : 1;
    }
    return clusters;
}

void add_best_rate(const StartGrid& grid, Matrix existing, const Vector& y,
                   std::vector<double>& log_rates) {
    const auto& lr = grid.log_rates();
    const double spacing = grid.spacing();
    const Vector& w = grid.weights();
    const Index n = y.size();
    const Index m = existing.cols();
    existing.array().colwise() *= w.array();
    TallQR qr(n, m);
    Vector qy = w.cwiseProduct(y);
    if (m > 0) {
        qr.compute(existing, true);
        qr.apply_qt(qy);
    }
    const Index rest = n - m;
    double best_score = -1.0;
    double best_rate = kNaN;
    Vector col(n);
    for (std::size_t j = 0; j < lr.size(); ++j) {
        bool near = false;
        for (double x : log_rates) {
            near = near || std::abs(x - lr[j]) < 0.75 * spacing;
        }
        if (near) {
            continue;
        }
        col = w.cwiseProduct(grid.columns().col(static_cast<Index>(j)));
        if (m > 0) {
            qr.apply_qt(col);
        }
        const double nn = col.tail(rest).squaredNorm();
        if (!(nn > 0.0)) {
            continue;
        }
        const double dot = col.tail(rest).dot(qy.tail(rest));
        const double sc = dot * dot / nn;
        if (sc > best_score) {
            best_score = sc;
            best_rate = lr[j];
        }
    }
    if (std::isnan(best_rate)) {
        // Every grid rate is taken: one step below the grid.
        best_rate = lr.empty() ? 0.0 : lr.front() - spacing;
    }
    log_rates.push_back(best_rate);
}

Vector sorted_vector(std::vector<double> v) {
    std::sort(v.begin(), v.end(), [](double a, double b) { return a < b; });
    Vector out(static_cast<Index>(v.size()));
    for (std::size_t i = 0; i < v.size(); ++i) {
        out(static_cast<Index>(i)) = v[i];
    }
    return out;
}

std::vector<Vector> distinct_starts(const std::vector<Vector>& starts, double tol) {
    std::vector<Vector> distinct;
    for (const Vector& s : starts) {
        bool seen = false;
        for (const Vector& d : distinct) {
            seen = seen || same_start(s, d, tol);
        }
        if (!seen) {
            distinct.push_back(s);
        }
    }
    return distinct;
}

} // namespace sorvane::fit
