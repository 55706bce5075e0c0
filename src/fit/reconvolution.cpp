// Reconvolution fits: the one-curve fit through the instrument with its starts (the start
// grid and where the IRF acts), choice of the number of terms, Poisson likelihood and
// covariance (parameters, shift and the derived lifetimes), and the batch.

#include "sorvane/fit/reconvolution.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>

#include "sorvane/spectrum.hpp"

namespace sorvane::fit {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

} // namespace

ResponseCurve prepare_response_curve(const std::vector<double>& t, const std::vector<double>& y,
                                     const ReconvolutionOptions& ro, bool plain_allowed) {
    const ExpFitOptions& o = ro.fit;
    ResponseCurve c;
    const std::size_t n = t.size();
    if (y.size() != n) {
        throw std::invalid_argument("t and y differ in length");
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(t[i]) || !std::isfinite(y[i])) {
            throw std::invalid_argument("t and y must be finite");
        }
    }
    c.poisson = o.noise == Noise::poisson;
    c.offset = o.offset;
    if (c.poisson && !o.sigma.empty()) {
        throw std::invalid_argument("sigma cannot be given with Poisson noise");
    }
    if (!o.sigma.empty() && o.sigma.size() != 1 && o.sigma.size() != n) {
        throw std::invalid_argument("sigma must hold one value or one per sample");
    }
    for (double s : o.sigma) {
        if (!(s > 0.0) || !std::isfinite(s)) {
            throw std::invalid_argument("sigma must be positive and finite");
        }
    }
    if (!(ro.period >= 0.0) || !std::isfinite(ro.period)) {
        throw std::invalid_argument("period must be finite and >= 0");
    }
    c.n = static_cast<Index>(n);
    c.y.resize(c.n);
    c.w.resize(c.n);
    for (std::size_t i = 0; i < n; ++i) {
        c.y(static_cast<Index>(i)) = y[i];
        const double s = o.sigma.empty() ? 1.0 : o.sigma[o.sigma.size() == 1 ? 0 : i];
        c.w(static_cast<Index>(i)) = 1.0 / s;
        if (c.poisson && y[i] < 0.0) {
            throw std::invalid_argument("counts must be >= 0 under Poisson noise");
        }
    }
    c.sigma_known = !o.sigma.empty();
    c.setup.period = ro.period;
    double span = 0.0;
    double min_gap = kInf;
    if (!ro.irf.empty()) {
        c.width = uniform_bin_width(t, "reconvolution");
        if (ro.irf.size() != n) {
            throw std::invalid_argument("the IRF must have one value per bin (" + std::to_string(n) +
                                        "), got " + std::to_string(ro.irf.size()));
        }
        double sum = 0.0;
        for (double v : ro.irf) {
            if (!std::isfinite(v)) {
                throw std::invalid_argument("the IRF must be finite");
            }
            sum += v;
        }
        if (!(sum > 0.0)) {
            throw std::invalid_argument("the IRF must have a positive sum");
        }
        span = c.width * static_cast<double>(n);
        min_gap = c.width;
        if (ro.period > 0.0 && !(ro.period >= span * (1.0 - 1e-6))) {
            throw std::invalid_argument("the period must be at least the span of the bins (" +
                                        std::to_string(span) + ")");
        }
        c.setup.response = ro.response ? ro.response : make_response(ro.irf, c.width, ro.period);
        c.setup.bin_width = c.width;
        c.fit_shift = ro.fit_shift;
        const double most = c.setup.response->max_shift();
        const double limit = std::min(most, ro.max_shift_bins > 0.0
                                                ? ro.max_shift_bins
                                                : std::max(2.0, static_cast<double>(n) / 8.0));
        c.shift0 = ro.shift / c.width;
        if (!std::isfinite(c.shift0) || std::abs(c.shift0) > most) {
            throw std::invalid_argument("the IRF shift must stay within a quarter of the bins (" +
                                        std::to_string(most * c.width) + ")");
        }
        if (c.fit_shift) {
            c.shift_lo = std::min(-limit, c.shift0);
            c.shift_hi = std::max(limit, c.shift0);
        }
    } else {
        if (!(ro.period > 0.0) && !plain_allowed) {
            throw std::invalid_argument("without an IRF the model needs a period");
        }
        std::vector<double> ts(t);
        std::sort(ts.begin(), ts.end(), [](double a, double b) { return a < b; });
        if (n == 0 || ts.front() < 0.0) {
            throw std::invalid_argument("without an IRF, t is the time since the pulse: t >= 0");
        }
        if (ro.period > 0.0 && ts.back() > ro.period * (1.0 + 1e-9)) {
            throw std::invalid_argument("with a period and no IRF, t is the time since the pulse: "
                                        "0 <= t <= period");
        }
        for (std::size_t i = 1; i < n; ++i) {
            const double gap = ts[i] - ts[i - 1];
            if (gap > 0.0) {
                min_gap = std::min(min_gap, gap);
            }
        }
        span = ts.back() - ts.front();
        if (!(span > 0.0)) {
            throw std::invalid_argument("t must span an interval (all times are equal)");
        }
        c.setup.t = t;
    }
    c.grid_lo = 0.3 / span;
    c.grid_hi = std::max((ro.irf.empty() ? 1.0 : 3.0) / min_gap, 4.0 * c.grid_lo);
    c.bound_lo = o.rate_min > 0.0 ? o.rate_min : 1e-3 / span;
    c.bound_hi = o.rate_max > 0.0 && std::isfinite(o.rate_max) ? o.rate_max : 30.0 / min_gap;
    if (!(c.bound_hi > c.bound_lo)) {
        throw std::invalid_argument("the rate bounds leave no room");
    }
    c.grid_lo = std::clamp(c.grid_lo, c.bound_lo, c.bound_hi);
    c.grid_hi = std::clamp(c.grid_hi, c.bound_lo, c.bound_hi);
    if (!(c.grid_hi > c.grid_lo)) {
        c.grid_hi = c.bound_hi;
        c.grid_lo = c.bound_lo;
    }
    if (!o.fixed_rates.empty()) {
        int nfree = 0;
        for (double r : o.fixed_rates) {
            if (std::isnan(r)) {
                ++nfree;
            } else if (!(r > 0.0) || !std::isfinite(r)) {
                throw std::invalid_argument("fixed rates must be positive and finite");
            } else {
                c.fixed.push_back(r);
            }
        }
        c.free_terms_fixed_k = nfree;
    }
    if (c.poisson) {
        for (Index i = 0; i < c.n; ++i) {
            c.log_factorials += std::lgamma(c.y(i) + 1.0);
        }
    }
    return c;
}

FitScores score_response_fit(const ResponseCurve& c, const Vector& mu, int k_params) {
    return fit_scores(c.y, c.w, mu, c.poisson, c.sigma_known, k_params, &c.log_factorials);
}

namespace {

// The start grid: columns of the model at grid rates and the start shift, weighted, with the
// constant projected out when there is one.
class StartGrid {
public:
    StartGrid(const ResponseCurve& c, const ResponseModel& probe, const Vector& w, double shift)
        : w_(w) {
        const double spacing = std::log(2.0) / 2.0;
        const double lo = std::log(c.grid_lo);
        const auto g = static_cast<Index>(
            std::min(64.0, std::max(4.0, std::ceil((std::log(c.grid_hi) - lo) / spacing) + 1.0)));
        log_rates_.resize(static_cast<std::size_t>(g));
        for (Index j = 0; j < g; ++j) {
            log_rates_[static_cast<std::size_t>(j)] = lo + spacing * static_cast<double>(j);
        }
        auto make = [&] {
            Matrix cols(c.n, g);
            for (Index j = 0; j < g; ++j) {
                probe.column(std::exp(log_rates_[static_cast<std::size_t>(j)]), shift,
                             cols.col(j).data());
            }
            return cols;
        };
        const ResponseShift* response = c.setup.response.get();
        columns_ = response != nullptr
                       ? response->start_columns({shift, lo, static_cast<double>(g),
                                                  c.setup.period, c.setup.bin_width},
                                                 make)
                       : std::make_shared<const Matrix>(make());
        // Kept as the flat column-major array the NNLS takes.
        weighted_.assign(columns_->data(), columns_->data() + columns_->size());
        Eigen::Map<Matrix> wc(weighted_.data(), c.n, g);
        wc.array().colwise() *= w.array();
        if (c.offset) {
            unit_ = w / w.norm();
            wc -= unit_ * (unit_.transpose() * wc);
        }
    }

    const std::vector<double>& log_rates() const { return log_rates_; }
    const Matrix& columns() const { return *columns_; }

    // Non-negative grid amplitudes minimising ‖w∘(y − B·x − c)‖ (the constant free).
    std::vector<double> spectrum(const Vector& y) const {
        Vector z = w_.cwiseProduct(y);
        if (unit_.size() > 0) {
            z -= unit_ * unit_.dot(z);
        }
        const std::vector<double> d(z.data(), z.data() + z.size());
        return sorvane::spectrum::nnls(weighted_, static_cast<std::size_t>(z.size()), log_rates_.size(), d).x;
    }

private:
    Vector w_;
    Vector unit_;
    std::vector<double> log_rates_;
    std::shared_ptr<const Matrix> columns_;
    std::vector<double> weighted_;
};

// Adds the grid rate whose column, beside the given terms, lowers the weighted residual most.
void add_best_rate(const ResponseCurve& c, const StartGrid& grid, const Vector& w,
                   std::vector<double>& log_rates) {
    const auto& lr = grid.log_rates();
    const double spacing = lr.size() > 1 ? lr[1] - lr[0] : 1.0;
    auto nearest = [&](double x) {
        const double pos = std::clamp((x - lr.front()) / spacing, 0.0,
                                      static_cast<double>(lr.size() - 1));
        return static_cast<Index>(std::lround(pos));
    };
    const auto nfree = static_cast<Index>(log_rates.size());
    const auto nfix = static_cast<Index>(c.fixed.size());
    const Index m = nfree + nfix + (c.offset ? 1 : 0);
    Matrix a(c.n, std::max<Index>(m, 1));
    a.setZero();
    for (Index k = 0; k < nfree; ++k) {
        a.col(k) = grid.columns().col(nearest(log_rates[static_cast<std::size_t>(k)]));
    }
    for (Index k = 0; k < nfix; ++k) {
        a.col(nfree + k) = grid.columns().col(nearest(std::log(c.fixed[static_cast<std::size_t>(k)])));
    }
    if (c.offset) {
        a.col(m - 1).setOnes();
    }
    a.array().colwise() *= w.array();
    TallQR qr(c.n, a.cols());
    qr.compute(a, true);
    Vector qy = w.cwiseProduct(c.y);
    qr.apply_qt(qy);
    const Index used = m > 0 ? m : 0;
    const Index rest = c.n - used;
    double best_score = -1.0;
    double best_rate = kNaN;
    Vector col(c.n);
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
        best_rate = lr.empty() ? 0.0 : lr.front() - spacing;
    }
    log_rates.push_back(best_rate);
}

// Where a curve rises most steeply: the largest difference of its [1 2 1]-smoothed values
// two bins apart (round the circle under a pulse train).
Index steepest_rise(const double* v, Index n, bool wrap) {
    auto at = [&](Index i) {
        if (i < 0 || i >= n) {
            if (!wrap) {
                return v[std::clamp<Index>(i, 0, n - 1)];
            }
            i = ((i % n) + n) % n;
        }
        return v[i];
    };
    auto smooth = [&](Index i) { return at(i - 1) + 2.0 * at(i) + at(i + 1); };
    Index best = 0;
    double best_rise = -kInf;
    for (Index i = 0; i < n; ++i) {
        const double rise = smooth(i + 1) - smooth(i - 1);
        if (rise > best_rise) {
            best_rise = rise;
            best = i;
        }
    }
    return best;
}

// Sums over the bins for whole-bin moves of grid columns, weighted by w².
struct MoveSums {
    MoveSums(const ResponseCurve& c, const Vector& w)
        : w2(w.cwiseProduct(w)), w2y(w2.cwiseProduct(c.y)), s11(w2.sum()), s1y(w2y.sum()) {}
    Vector w2, w2y;
    double s11, s1y;
};

// What fitting `col` moved by `move` whole bins (with the constant, when fitted) takes off the
// weighted squares of y: bins moved in from outside are empty, or wrap round under a pulse
// train. Three dot products; −∞ when the column is empty there.
double move_gain(const ResponseCurve& c, const MoveSums& ms, const Vector& col,
                 const Vector& sq, Index move) {
    const Index n = c.n;
    if (move <= -n || move >= n) {
        return -kInf;
    }
    const bool wrap = c.setup.period > 0.0;
    const Vector& w2 = ms.w2;
    const Vector& w2y = ms.w2y;
    // Bin i reads column bin i − move; the bins that would read outside [0, n) read round
    // the circle under a pulse train, and nothing otherwise.
    double scc, sc1, scy;
    if (move >= 0) {
        const Index len = n - move;
        scc = w2.tail(len).dot(sq.head(len));
        sc1 = w2.tail(len).dot(col.head(len));
        scy = w2y.tail(len).dot(col.head(len));
        if (wrap && move > 0) {
            scc += w2.head(move).dot(sq.tail(move));
            sc1 += w2.head(move).dot(col.tail(move));
            scy += w2y.head(move).dot(col.tail(move));
        }
    } else {
        const Index len = n + move;
        scc = w2.head(len).dot(sq.tail(len));
        sc1 = w2.head(len).dot(col.tail(len));
        scy = w2y.head(len).dot(col.tail(len));
        if (wrap) {
            scc += w2.tail(-move).dot(sq.head(-move));
            sc1 += w2.tail(-move).dot(col.head(-move));
            scy += w2y.tail(-move).dot(col.head(-move));
        }
    }
    if (c.offset) {
        const double det = scc * ms.s11 - sc1 * sc1;
        if (!(det > 0.0)) {
            return -kInf;
        }
        return (ms.s11 * scy * scy - 2.0 * sc1 * scy * ms.s1y + scc * ms.s1y * ms.s1y) / det;
    }
    return scc > 0.0 ? scy * scy / scc : -kInf;
}

// The whole-bin move (among `moves`, from the curve's shift start) and the column of `cols`
// (every stride-th) that together best fit y. Returns {move, column}.
std::pair<Index, Index> best_whole_move(const ResponseCurve& c, const MoveSums& ms,
                                        const Matrix& cols, Index stride,
                                        const std::vector<Index>& moves) {
    double best_gain = -kInf;
    std::pair<Index, Index> best{0, 0};
    Vector col(c.n), sq(c.n);
    for (Index k = 0; k < cols.cols(); k += stride) {
        col = cols.col(k);
        sq = col.array().square().matrix();
        for (const Index move : moves) {
            const double gain = move_gain(c, ms, col, sq, move);
            if (gain > best_gain) {
                best_gain = gain;
                best = {move, k};
            }
        }
    }
    return best;
}

struct TermFit {
    Vector theta;  // free log-rates, then the shift (bins) when fitted
    Vector linear; // amplitudes of free, then fixed terms, then the constant
    Vector mu;
    Vector w;
    double cost = kInf;
    Index rank = 0;
    bool converged = false;
    bool finite = false;
    int nfev = 0;
    bool usable = false;
    std::string note;
    Matrix jacobian; // ∂μ/∂(linear, θ) at the optimum, when the Poisson refinement left it
    Matrix cov; // the parameters' covariance, once made (cov_made), when determined (cov_ok)
    bool cov_made = false;
    bool cov_ok = false;
};

} // namespace

PoissonFit poisson_refine(const SeparableModel& model, const Vector& y, const Vector& theta0,
                          const Vector& linear0, const Vector& lower, const Vector& upper,
                          int max_iterations, const RunControl* ctl) {
    const Index n = y.size();
    const Index m = model.columns();
    const Index p = model.parameters();
    const Index q = m + p;
    const auto& structure = model.derivative_structure();
    Matrix basis(n, m);
    Matrix deriv(n, static_cast<Index>(structure.size()));
    Matrix jac(n, q);
    PoissonFit out;
    const double ymax = std::max(y.maxCoeff(), 1e-300);
    const double floor = 1e-10 * ymax;
    // The deviance with the mean held at the floor from below: a weighted least-squares
    // start can dip to zero or below somewhere (a background fitted a little negative), and
    // the likelihood then climbs out of it instead of failing at once.
    // Bins without counts add μ alone: their y·log(y/μ) is 0.
    const Eigen::ArrayXd y_pos = y.array().max(0.0);
    const Eigen::ArrayXd y_or_one = (y.array() > 0.0).select(y.array(), 1.0);
    auto deviance = [&](const Vector& mu) {
        if (!mu.allFinite()) {
            return kInf;
        }
        const Eigen::ArrayXd me = mu.array().max(floor);
        return 2.0 * (y_pos * (y_or_one / me).log() - (y.array() - me)).sum();
    };
    auto valid = [&](const Vector& mu) {
        for (Index i = 0; i < n; ++i) {
            if (mu(i) < 0.0 || (y(i) > 0.0 && !(mu(i) > 0.0))) {
                return false;
            }
        }
        return true;
    };
    // The model and its Jacobian in (linear, θ) at x. Trial points take the Jacobian too:
    // near the optimum almost every trial is accepted, and its Jacobian is the next one's.
    auto evaluate = [&](const Vector& x, Vector& mean, Matrix& jx) {
        const Vector th = x.tail(p);
        model.evaluate(th, basis, &deriv);
        ++out.nfev;
        mean.noalias() = basis * x.head(m);
        jx.leftCols(m) = basis;
        jx.rightCols(p).setZero();
        for (std::size_t d = 0; d < structure.size(); ++d) {
            jx.col(m + structure[d].parameter) +=
                x(structure[d].column) * deriv.col(static_cast<Index>(d));
        }
    };
    Vector x(q);
    x.head(m) = linear0;
    x.tail(p) = theta0;
    Vector mu(n), mu_new(n), w(n), r(n), x_new(q), diag = Vector::Zero(q);
    Matrix jac_new(n, q);
    evaluate(x, mu, jac);
    double dev = deviance(mu);
    if (!std::isfinite(dev)) {
        out.finite = false;
        return out;
    }
    Matrix a(n, q);
    Matrix h(q, q), hd(q, q);
    Vector grad(q), t(q);
    Eigen::LLT<Matrix> llt(q);
    double lambda = -1.0;
    for (int it = 0; it < max_iterations; ++it) {
        check_stop(ctl);
        for (Index i = 0; i < n; ++i) {
            w(i) = 1.0 / std::sqrt(std::max(mu(i), floor));
            r(i) = w(i) * (y(i) - mu(i));
        }
        a = jac;
        a.array().colwise() *= w.array();
        for (Index k = 0; k < q; ++k) {
            const bool at_bound = k >= m && (x(k) <= lower(k - m) || x(k) >= upper(k - m)) &&
                                  ((x(k) <= lower(k - m)) == (a.col(k).dot(r) < 0.0));
            if (at_bound) {
                a.col(k).setZero(); // held at its bound by the descent direction
            }
            diag(k) = std::max(diag(k), a.col(k).norm());
            if (diag(k) > 0.0) {
                a.col(k) /= diag(k);
            }
        }
        grad.noalias() = a.transpose() * r;
        const double rnorm = r.norm();
        if (rnorm == 0.0 || grad.cwiseAbs().maxCoeff() <= 1e-12 * rnorm) {
            out.converged = true;
            break;
        }
        // Gauss–Newton on the normal equations of the scaled Jacobian: the gradient is
        // exact, so their rounding slows the last steps at worst and never moves the
        // optimum, and a q × q factorisation per damping value costs nothing beside the
        // model. Steps that fail, or a matrix that is not positive definite, raise the
        // damping.
        h.setZero();
        h.selfadjointView<Eigen::Lower>().rankUpdate(a.transpose());
        h = h.selfadjointView<Eigen::Lower>();
        const double scale = std::max(h.diagonal().maxCoeff(), 1e-300);
        if (lambda < 0.0) {
            // It starts next to the optimum (the weighted least-squares fit): Gauss–Newton
            // steps, damped only when one fails. Correlated decay terms leave curvatures
            // far below the largest, which any fixed damping would slow down.
            lambda = 1e-16 * scale;
        }
        bool accepted = false;
        bool stalled = false;
        for (int inner = 0; inner < 30; ++inner) {
            hd = h;
            hd.diagonal().array() += lambda;
            llt.compute(hd);
            if (llt.info() != Eigen::Success) {
                lambda = std::max(lambda * 10.0, 1e-12 * scale);
                continue;
            }
            t = llt.solve(grad);
            if (!t.allFinite()) {
                lambda = std::max(lambda * 10.0, 1e-12 * scale);
                continue;
            }
            // Predicted fall of the deviance (≈ the weighted squares near the optimum).
            const double predicted = 2.0 * t.dot(grad) - t.dot(h * t);
            // Deviance differences are χ² units whatever the counts: a step that would gain
            // 1e-9 moves the parameters by 3e-5 of their standard errors.
            if (predicted <= 1e-9) {
                stalled = true;
                break;
            }
            for (Index k = 0; k < q; ++k) {
                const double d = diag(k) > 0.0 ? diag(k) : 1.0;
                x_new(k) = x(k) + t(k) / d;
                if (k >= m) {
                    x_new(k) = std::clamp(x_new(k), lower(k - m), upper(k - m));
                }
            }
            double xs = 0.0;
            double ss = 0.0;
            for (Index k = 0; k < q; ++k) {
                const double d = diag(k) > 0.0 ? diag(k) : 1.0;
                xs += (d * x(k)) * (d * x(k));
                ss += (d * (x_new(k) - x(k))) * (d * (x_new(k) - x(k)));
            }
            if (std::sqrt(ss) <= 1e-12 * (std::sqrt(xs) + 1e-12)) {
                stalled = true;
                break;
            }
            evaluate(x_new, mu_new, jac_new);
            const double dev_new = deviance(mu_new);
            if (dev_new < dev) {
                const double drop = dev - dev_new;
                x = x_new;
                mu.swap(mu_new);
                jac.swap(jac_new);
                dev = dev_new;
                lambda = std::max(lambda / 10.0, 1e-300);
                accepted = true;
                if (drop <= 1e-9) {
                    stalled = true;
                }
                break;
            }
            lambda = std::max(lambda * 10.0, 1e-12 * scale);
        }
        if (!accepted || stalled) {
            out.converged = true;
            break;
        }
    }
    if (!valid(mu)) {
        // No positive mean reached where counts were seen: not a Poisson fit.
        out.finite = false;
        return out;
    }
    out.theta = x.tail(p);
    out.linear = x.head(m);
    out.mu = mu;
    out.jacobian = std::move(jac);
    for (Index i = 0; i < n; ++i) {
        w(i) = 1.0 / std::sqrt(std::max(mu(i), floor));
    }
    out.w = w;
    return out;
}

bool model_covariance(const SeparableModel& model, const Vector& theta, const Vector& linear,
                      const Vector& w, double scale, Matrix& cov) {
    const Index n = model.samples();
    const Index m = model.columns();
    const Index p = model.parameters();
    const Index q = m + p;
    if (q == 0 || n - q <= 0) {
        cov = Matrix::Constant(q, q, kNaN);
        return false;
    }
    const auto& structure = model.derivative_structure();
    Matrix basis(n, m);
    Matrix deriv(n, static_cast<Index>(structure.size()));
    model.evaluate(theta, basis, &deriv);
    Matrix jac = Matrix::Zero(n, q);
    jac.leftCols(m) = basis;
    for (std::size_t d = 0; d < structure.size(); ++d) {
        jac.col(m + structure[d].parameter) +=
            linear(structure[d].column) * deriv.col(static_cast<Index>(d));
    }
    return jacobian_covariance(std::move(jac), w, scale, cov);
}

bool jacobian_covariance(Matrix jac, const Vector& w, double scale, Matrix& cov) {
    const Index n = jac.rows();
    const Index q = jac.cols();
    cov = Matrix::Constant(q, q, kNaN);
    if (q == 0 || n - q <= 0) {
        return false;
    }
    jac.array().colwise() *= w.array();
    Vector scl(q);
    for (Index j = 0; j < q; ++j) {
        scl(j) = jac.col(j).norm();
        if (!(scl(j) > 0.0)) {
            scl(j) = 1.0;
        }
    }
    jac = jac * scl.cwiseInverse().asDiagonal();
    TallQR qr(n, q);
    qr.compute(jac, false, 0.0);
    const Matrix r = qr.r();
    Eigen::JacobiSVD<Matrix> svd(r, Eigen::ComputeFullV);
    const Vector s = svd.singularValues();
    const double tol = 1e-13 * s(0) * static_cast<double>(std::max(n, q));
    if (!s.allFinite() || !(s(q - 1) > tol)) {
        return false;
    }
    const Matrix vs = svd.matrixV() * s.cwiseInverse().asDiagonal();
    cov = scale * (scl.cwiseInverse().asDiagonal() * (vs * vs.transpose()) *
                   scl.cwiseInverse().asDiagonal());
    return true;
}

namespace {

bool solver_converged(VarProStatus s) {
    return s != VarProStatus::max_iterations && s != VarProStatus::non_finite;
}

class TermFitter {
public:
    TermFitter(const ResponseCurve& c, int free_terms, bool fit_shift)
        : c_(c), model_(c.setup, free_terms, c.fixed, c.offset, fit_shift, c.shift0),
          solver_(model_), lower_(model_.parameters()), upper_(model_.parameters()) {
        for (Index k = 0; k < free_terms; ++k) {
            lower_(k) = std::log(c.bound_lo);
            upper_(k) = std::log(c.bound_hi);
        }
        if (model_.parameters() > free_terms) {
            lower_(free_terms) = c.shift_lo;
            upper_(free_terms) = c.shift_hi;
        }
    }

    const ResponseModel& model() const { return model_; }
    const Vector& lower() const { return lower_; }
    const Vector& upper() const { return upper_; }

    double projected_cost(const Vector& theta, const Vector& w) {
        const VarProResult r =
            solver_.project(c_.y, w, theta.cwiseMax(lower_).cwiseMin(upper_));
        return std::isfinite(r.cost) ? r.cost : kInf;
    }

    TermFit run(const std::vector<Vector>& starts, const Vector& w, const VarProOptions& opt,
                const RunControl* ctl) {
        TermFit best;
        std::vector<std::pair<double, std::size_t>> order;
        for (std::size_t i = 0; i < starts.size(); ++i) {
            const Vector s0 = starts[i].cwiseMax(lower_).cwiseMin(upper_);
            const VarProResult r = solver_.project(c_.y, w, s0);
            ++best.nfev;
            order.emplace_back(std::isfinite(r.cost) ? r.cost : kInf, i);
        }
        std::stable_sort(order.begin(), order.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& entry : order) {
            VarProOptions o = opt;
            o.abandon_cost = best.finite ? best.cost * (1.0 + 1e-3) : kInf;
            const VarProResult r =
                solver_.solve(c_.y, w, starts[entry.second], lower_, upper_, o, ctl);
            best.nfev += r.nfev;
            if (r.status == VarProStatus::non_finite || r.status == VarProStatus::abandoned ||
                !std::isfinite(r.cost)) {
                continue;
            }
            if (r.cost < best.cost) {
                best.theta = r.theta;
                best.linear = r.linear;
                best.cost = r.cost;
                best.rank = r.rank;
                best.converged = solver_converged(r.status);
                best.finite = true;
            }
            // With the noise known, a converged fit whose χ² is within three standard
            // deviations of its degrees of freedom explains the data: no other start can
            // do significantly better, and the remaining starts are not run.
            if (best.finite && best.converged && (c_.sigma_known || c_.poisson)) {
                const double dof = static_cast<double>(c_.n - model_.columns() -
                                                       model_.parameters());
                if (dof > 0.0 && best.cost <= dof + 3.0 * std::sqrt(2.0 * dof)) {
                    break;
                }
            }
        }
        if (best.finite) {
            best.w = w;
            best.mu = mu(best.theta, best.linear);
        }
        return best;
    }

    // Poisson maximum likelihood from the weighted least-squares optimum.
    void reweight(TermFit& f, const VarProOptions& opt, const RunControl* ctl) {
        PoissonFit pf = poisson_refine(model_, c_.y, f.theta, f.linear, lower_, upper_,
                                       opt.max_iterations, ctl);
        f.nfev += pf.nfev;
        if (!pf.finite) {
            f.finite = false;
            return;
        }
        // The rank of the weighted columns at the optimum, as a projection finds it.
        const Matrix weighted = pf.w.asDiagonal() * pf.jacobian.leftCols(model_.columns());
        TallQR qr(c_.n, weighted.cols());
        qr.compute(weighted, true);
        f.theta = pf.theta;
        f.linear = pf.linear;
        f.rank = qr.rank();
        f.w = pf.w;
        f.mu = pf.mu;
        f.cost = pf.w.cwiseProduct(c_.y - pf.mu).squaredNorm();
        f.converged = pf.converged;
        f.jacobian = std::move(pf.jacobian);
    }

    Vector mu(const Vector& theta, const Vector& linear) const {
        Matrix basis(c_.n, model_.columns());
        model_.evaluate(theta, basis, nullptr);
        return basis * linear;
    }

private:
    const ResponseCurve& c_;
    ResponseModel model_;
    VarProSolver solver_;
    Vector lower_, upper_;
};

int parameter_count(const ResponseModel& model) {
    return static_cast<int>(model.columns() + model.parameters());
}

// A term whose area is within one standard error of zero, or parameters the data leave
// open: the candidate explains noise, not a decay.
std::string significance(const ResponseCurve& c, const ResponseModel& model, TermFit& f) {
    const int dof = static_cast<int>(c.n) - parameter_count(model);
    double scale = 1.0;
    if (!c.sigma_known && !c.poisson) {
        scale = dof > 0 ? score_response_fit(c, f.mu, 0).chisqr / dof : kNaN;
    }
    // Kept for the report, which needs the same matrix.
    f.cov_made = true;
    f.cov_ok = f.jacobian.size() > 0
                   ? jacobian_covariance(f.jacobian, f.w, scale, f.cov)
                   : model_covariance(model, f.theta, f.linear, f.w, scale, f.cov);
    if (!f.cov_ok) {
        return "parameters not determined";
    }
    const Matrix& cov = f.cov;
    // A term counts by its photons, the area A/r, not by its height: the height of a decay
    // much shorter than a bin trades against its rate, while their ratio is well measured.
    const Index m = model.columns();
    const Index nfree = m - (c.offset ? 1 : 0) - static_cast<Index>(c.fixed.size());
    for (Index j = 0; j < nfree; ++j) {
        const double a = f.linear(j);
        const double rel = cov(j, j) / (a * a) - 2.0 * cov(j, m + j) / a + cov(m + j, m + j);
        if (!(rel < 1.0)) {
            return "insignificant term";
        }
    }
    return "";
}

Vector sorted_vector(std::vector<double> v) {
    std::sort(v.begin(), v.end(), [](double a, double b) { return a < b; });
    Vector out(static_cast<Index>(v.size()));
    for (std::size_t i = 0; i < v.size(); ++i) {
        out(static_cast<Index>(i)) = v[i];
    }
    return out;
}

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

// Fills the reported parameters (A by ascending decay time, r, c, shift in units of t), their
// covariance and the derived figures.
void report(const ResponseCurve& c, const ResponseModel& model, const TermFit& f,
            ReconvolutionResult& out) {
    const Index m = model.columns();
    const Index nfix = static_cast<Index>(c.fixed.size());
    const bool off = c.offset;
    const Index k = m - (off ? 1 : 0);
    const Index nfree = k - nfix;
    const bool shift = model.parameters() > nfree;
    const int q = parameter_count(model);
    const FitScores sc = score_response_fit(c, f.mu, q);
    const int dof = static_cast<int>(c.n) - q;
    out.rss = sc.rss;
    out.chisqr = sc.chisqr;
    out.redchi = dof > 0 ? sc.chisqr / dof : kNaN;
    out.aic = sc.aic;
    out.aicc = sc.aicc;
    out.bic = sc.bic;
    out.log_likelihood = -0.5 * sc.m2ll;
    out.dof = dof;
    out.n_free_parameters = q;
    out.covariance_scaled = !c.sigma_known && !c.poisson;
    Matrix cov_q;
    bool determined;
    if (f.cov_made) {
        cov_q = f.cov;
        determined = f.cov_ok;
    } else {
        determined = model_covariance(model, f.theta, f.linear, f.w,
                                      out.covariance_scaled ? out.redchi : 1.0, cov_q);
    }

    std::vector<double> rate(static_cast<std::size_t>(k));
    for (Index j = 0; j < k; ++j) {
        rate[static_cast<std::size_t>(j)] =
            j < nfree ? std::exp(f.theta(j)) : c.fixed[static_cast<std::size_t>(j - nfree)];
    }
    std::vector<Index> ord(static_cast<std::size_t>(k));
    std::iota(ord.begin(), ord.end(), Index{0});
    std::stable_sort(ord.begin(), ord.end(), [&](Index a, Index b) {
        return rate[static_cast<std::size_t>(a)] > rate[static_cast<std::size_t>(b)];
    });
    const Index np = 2 * k + (off ? 1 : 0) + (shift ? 1 : 0);
    Matrix g = Matrix::Zero(np, m + model.parameters()); // ∂(reported)/∂(internal)
    out.amplitudes.resize(static_cast<std::size_t>(k));
    out.rates.resize(static_cast<std::size_t>(k));
    out.rate_fixed.resize(static_cast<std::size_t>(k));
    for (Index i = 0; i < k; ++i) {
        const Index j = ord[static_cast<std::size_t>(i)];
        const auto u = static_cast<std::size_t>(i);
        out.amplitudes[u] = f.linear(j);
        out.rates[u] = rate[static_cast<std::size_t>(j)];
        out.rate_fixed[u] = j >= nfree;
        g(i, j) = 1.0;
        if (j < nfree) {
            g(k + i, m + j) = out.rates[u];
        }
    }
    if (off) {
        g(2 * k, m - 1) = 1.0;
    }
    if (shift) {
        g(np - 1, m + nfree) = c.width;
    }
    Matrix cov = determined ? Matrix(g * cov_q * g.transpose()) : Matrix::Constant(np, np, kNaN);
    for (Index i = 0; i < k; ++i) {
        if (out.rate_fixed[static_cast<std::size_t>(i)]) {
            cov.row(k + i).setZero();
            cov.col(k + i).setZero();
        }
    }
    out.n_components = static_cast<int>(k);
    out.n_parameters = static_cast<std::size_t>(np);
    out.amplitudes_stderr.resize(static_cast<std::size_t>(k));
    out.rates_stderr.resize(static_cast<std::size_t>(k));
    out.decay_times.resize(static_cast<std::size_t>(k));
    out.decay_times_stderr.resize(static_cast<std::size_t>(k));
    for (Index i = 0; i < k; ++i) {
        const auto u = static_cast<std::size_t>(i);
        out.amplitudes_stderr[u] = std::sqrt(cov(i, i));
        out.rates_stderr[u] = std::sqrt(cov(k + i, k + i));
        out.decay_times[u] = 1.0 / out.rates[u];
        out.decay_times_stderr[u] = out.rates_stderr[u] / (out.rates[u] * out.rates[u]);
    }
    out.offset = off ? f.linear(m - 1) : 0.0;
    out.offset_stderr = off ? std::sqrt(cov(2 * k, 2 * k)) : 0.0;
    out.shift_fitted = shift;
    out.irf_shift = model.shift_at(f.theta) * c.width;
    out.irf_shift_stderr = shift ? std::sqrt(cov(np - 1, np - 1)) : 0.0;
    if (!model.has_irf()) {
        out.irf_shift = 0.0;
        out.irf_shift_stderr = kNaN;
    }
    out.covariance.assign(static_cast<std::size_t>(np * np), 0.0);
    out.correlation.assign(static_cast<std::size_t>(np * np), 0.0);
    for (Index a = 0; a < np; ++a) {
        for (Index b = 0; b < np; ++b) {
            const auto u = static_cast<std::size_t>(a * np + b);
            out.covariance[u] = cov(a, b);
            const double den = std::sqrt(cov(a, a) * cov(b, b));
            out.correlation[u] = a == b && den > 0.0 ? 1.0 : (den > 0.0 ? cov(a, b) / den : kNaN);
        }
    }
    fill_lifetime_figures(out, determined);
    out.model.assign(f.mu.data(), f.mu.data() + f.mu.size());
    if (!determined) {
        out.message += out.message.empty() ? "" : "; ";
        out.message += dof > 0 ? "the data do not determine every parameter: the covariance is undefined"
                               : "no degrees of freedom left: the covariance is undefined";
    }
}

} // namespace

namespace {

// Fits of one, two, … up to kf free terms with the shift, each started from the last with the
// grid rate that adds most and the last one's shift: the path the automatic choice takes.
// Poisson noise refines the last. nfev counts them all.
TermFit build_up(const ResponseCurve& c, const StartGrid& grid, const Vector& w0, int kf,
                 double shift_start, const VarProOptions& first, const VarProOptions& vopt,
                 const RunControl* ctl) {
    TermFit prev;
    int nfev = 0;
    for (int k = 1; k <= kf; ++k) {
        TermFitter fitter(c, k, true);
        std::vector<double> rates;
        double shift = shift_start;
        if (prev.finite) {
            rates.assign(prev.theta.data(), prev.theta.data() + (k - 1));
            shift = prev.theta(k - 1);
        }
        add_best_rate(c, grid, w0, rates);
        Vector st = sorted_vector(rates);
        st.conservativeResize(k + 1);
        st(k) = shift;
        TermFit f = fitter.run({st}, w0, first, ctl);
        if (f.finite && c.poisson && k == kf) {
            fitter.reweight(f, vopt, ctl);
        }
        nfev += f.nfev;
        prev = std::move(f);
        if (!prev.finite) {
            break;
        }
    }
    prev.nfev = nfev;
    return prev;
}

} // namespace

ReconvolutionResult fit_reconvolution(const std::vector<double>& t, const std::vector<double>& y,
                                      const ReconvolutionOptions& ro, const RunControl* ctl) {
    const ExpFitOptions& o = ro.fit;
    const ResponseCurve c = prepare_response_curve(t, y, ro, false);
    const int off = c.offset ? 1 : 0;
    const bool fixed_k = !o.fixed_rates.empty() || o.n_components >= 0;
    int k_lo, k_hi;
    if (!o.fixed_rates.empty()) {
        k_lo = k_hi = c.free_terms_fixed_k;
        if (o.n_components >= 0 && o.n_components != static_cast<int>(o.fixed_rates.size())) {
            throw std::invalid_argument("n_components differs from the number of decay times");
        }
    } else if (o.n_components >= 0) {
        k_lo = k_hi = o.n_components;
        if (o.n_components == 0 && !c.offset) {
            throw std::invalid_argument("zero components needs the offset");
        }
    } else {
        if (o.max_components < 1) {
            throw std::invalid_argument("max_components must be >= 1");
        }
        k_lo = c.offset ? 0 : 1;
        k_hi = o.max_components;
    }
    const auto nfix = static_cast<int>(c.fixed.size());
    const int sh = c.fit_shift ? 1 : 0;
    if (fixed_k) {
        const int needed = 2 * k_hi + nfix + off + sh + 1;
        if (static_cast<int>(c.n) < needed) {
            throw std::invalid_argument("too few samples: " + std::to_string(c.n) + " for " +
                                        std::to_string(needed - 1) + " parameters");
        }
    } else {
        const int room = static_cast<int>(c.n) - off - nfix - sh - 1;
        k_hi = std::min(k_hi, room / 2);
        if (k_hi < std::max(k_lo, 1)) {
            throw std::invalid_argument("too few samples: " + std::to_string(c.n) +
                                        " cannot hold one exponential term");
        }
    }

    ReconvolutionResult out;
    const double ymax = c.y.maxCoeff();
    const double ymin = c.y.minCoeff();
    if (ymax == ymin) {
        out.status = FitStatus::no_signal;
        out.success = false;
        out.message = ymax == 0.0 ? "all samples are zero: there is no decay to fit"
                                  : "the signal is constant: there is no decay to fit";
        out.offset = c.offset ? ymax : 0.0;
        out.offset_stderr = kNaN;
        out.model.assign(t.size(), c.offset ? ymax : 0.0);
        out.rss = (c.y.array() - (c.offset ? ymax : 0.0)).square().sum();
        out.chisqr = out.redchi = out.aic = out.aicc = out.bic = kNaN;
        out.mean_decay_time_amplitude = out.mean_decay_time_intensity = kNaN;
        out.mean_decay_time_amplitude_stderr = out.mean_decay_time_intensity_stderr = kNaN;
        out.irf_shift = c.shift0 * c.width;
        return out;
    }

    VarProOptions vopt;
    vopt.max_iterations = o.max_iterations;
    Vector w0 = c.w;
    if (c.poisson) {
        for (Index i = 0; i < c.n; ++i) {
            w0(i) = 1.0 / std::sqrt(std::max(c.y(i), 1.0));
        }
    }
    const ResponseModel probe(c.setup, 0, {}, false, false, c.shift0);
    // The spectrum of the decay on the start grid at a shift (of −y when y falls overall).
    auto spectrum_at = [&](const StartGrid& g) {
        std::vector<double> sp = g.spectrum(c.y);
        double sum = 0.0;
        for (double x : sp) {
            sum += x;
        }
        return sum > 0.0 ? sp : g.spectrum(-c.y);
    };
    auto grid = std::make_unique<StartGrid>(c, probe, w0, c.shift0);
    const double spacing = grid->log_rates().size() > 1
                               ? grid->log_rates()[1] - grid->log_rates()[0]
                               : 1.0;
    // Where the IRF acts: the weighted residual of a one-term model (the grid rate and whole
    // move that fit best) at that move and one and two bins either side, and the vertex of
    // the parabola through the best and its neighbours. Every candidate then
    // starts there, with its grid spectrum made within a quarter bin of it: a start a bin or
    // more off can end in a decay time shorter than a bin that stands in for the misplaced
    // IRF.
    double shift_start = c.shift0;
    int locate_nfev = 0;
    if (c.fit_shift && k_hi + nfix > 0) {
        const int kf = nfix > 0 ? 0 : 1;
        // First in whole bins over the allowed range: the column moved by whole bins, fitted
        // with the constant by weighted least squares, costs O(bins) per move.
        // The moves tried: a few bins about the given shift and about where the data's
        // steepest rise says the IRF acts, against a grid column's. Every fourth grid rate
        // takes part: the rate that fits best at the given shift can be far off when the
        // IRF is many bins away. The same sums about the best move give the parabola below.
        double centre = c.shift0;
        const double steps[5] = {-2.0, -1.0, 0.0, 1.0, 2.0};
        double cost[5];
        if (kf == 1) {
            const bool wrap = c.setup.period > 0.0;
            const Index mid = grid->columns().cols() / 2;
            const Index lead = steepest_rise(c.y.data(), c.n, wrap) -
                               steepest_rise(grid->columns().col(mid).data(), c.n, wrap);
            const auto lo = static_cast<Index>(std::ceil(c.shift_lo - c.shift0));
            const auto hi = static_cast<Index>(std::floor(c.shift_hi - c.shift0));
            std::vector<Index> moves;
            for (const Index around : {Index{0}, lead}) {
                for (Index d = -3; d <= 3; ++d) {
                    const Index mv = around + d;
                    if (mv >= lo && mv <= hi &&
                        std::find(moves.begin(), moves.end(), mv) == moves.end()) {
                        moves.push_back(mv);
                    }
                }
            }
            const MoveSums ms(c, w0);
            const auto [move, k] = best_whole_move(c, ms, grid->columns(), 4, moves);
            centre = c.shift0 + static_cast<double>(move);
            const Vector col = grid->columns().col(k);
            const Vector sq = col.array().square().matrix();
            for (int i = 0; i < 5; ++i) {
                const Index mv = move + static_cast<Index>(steps[i]);
                cost[i] = mv >= lo && mv <= hi ? -move_gain(c, ms, col, sq, mv) : kInf;
            }
        } else {
            // Fixed decay times only: their projection at each move.
            TermFitter locate(c, 0, true);
            for (int i = 0; i < 5; ++i) {
                Vector st(1);
                st(0) = std::clamp(centre + steps[i], c.shift_lo, c.shift_hi);
                cost[i] = locate.projected_cost(st, w0);
                ++locate_nfev;
            }
        }
        int best = 2;
        for (int i = 0; i < 5; ++i) {
            if (cost[i] < cost[best]) {
                best = i;
            }
        }
        shift_start = std::clamp(centre + steps[best], c.shift_lo, c.shift_hi);
        if (best > 0 && best < 4 && std::isfinite(cost[best - 1]) && std::isfinite(cost[best + 1])) {
            const double curv = cost[best - 1] - 2.0 * cost[best] + cost[best + 1];
            if (curv > 0.0) {
                const double v = 0.5 * (cost[best - 1] - cost[best + 1]) / curv;
                shift_start = std::clamp(shift_start + std::clamp(v, -1.0, 1.0), c.shift_lo,
                                         c.shift_hi);
            }
        }
        // The grid moves in half bins, so that the curves of a batch share a few grids.
        const double grid_shift = c.shift0 + 0.5 * std::round(2.0 * (shift_start - c.shift0));
        if (grid_shift != c.shift0) {
            grid = std::make_unique<StartGrid>(c, probe, w0, grid_shift);
        }
    }
    const std::vector<double> spec = spectrum_at(*grid);
    int clusters = 0;
    for (double x : starts_from_spectrum(grid->log_rates(), spec,
                                         static_cast<int>(grid->log_rates().size()))) {
        clusters += std::isnan(x) ? 0 : 1;
    }

    std::vector<TermFit> fits;
    std::vector<FitCandidate> cands;
    std::vector<std::unique_ptr<TermFitter>> fitters;
    for (int kf = k_lo; kf <= k_hi; ++kf) {
        check_stop(ctl);
        // The shift moves exponential terms only: a background alone has none to move.
        const bool with_shift = c.fit_shift && kf + nfix > 0;
        fitters.push_back(std::make_unique<TermFitter>(c, kf, with_shift));
        TermFitter& fitter = *fitters.back();
        std::vector<std::vector<double>> rate_starts;
        if (kf > 0) {
            if (static_cast<int>(o.initial_rates.size()) == kf) {
                std::vector<double> lr;
                for (double r : o.initial_rates) {
                    lr.push_back(std::log(r));
                }
                rate_starts.push_back(lr);
            }
            std::vector<double> s1 = starts_from_spectrum(grid->log_rates(), spec, kf);
            s1.erase(std::remove_if(s1.begin(), s1.end(), [](double x) { return std::isnan(x); }),
                     s1.end());
            const bool clean = static_cast<int>(s1.size()) == kf && clusters == kf;
            while (static_cast<int>(s1.size()) < kf) {
                add_best_rate(c, *grid, w0, s1);
            }
            rate_starts.push_back(s1);
            if (!fits.empty() && fits.back().finite && kf > 1) {
                const TermFit& prev = fits.back();
                std::vector<double> s2(prev.theta.data(), prev.theta.data() + (kf - 1));
                add_best_rate(c, *grid, w0, s2);
                rate_starts.push_back(s2);
            } else if (kf > 1 && !clean) {
                std::vector<double> s2 = starts_from_spectrum(grid->log_rates(), spec, kf - 1);
                s2.erase(std::remove_if(s2.begin(), s2.end(), [](double x) { return std::isnan(x); }),
                         s2.end());
                while (static_cast<int>(s2.size()) < kf) {
                    add_best_rate(c, *grid, w0, s2);
                }
                rate_starts.push_back(s2);
            }
        } else {
            rate_starts.emplace_back();
        }
        std::vector<Vector> starts;
        for (auto& rs : rate_starts) {
            Vector s = sorted_vector(rs);
            if (with_shift) {
                s.conservativeResize(s.size() + 1);
                // The previous candidate's shift, when there is one, is the better guess.
                const bool prev = !fits.empty() && fits.back().finite &&
                                  fits.back().theta.size() == static_cast<Index>(kf);
                s(s.size() - 1) = prev ? fits.back().theta(kf - 1) : shift_start;
            }
            bool seen = false;
            for (const Vector& d : starts) {
                seen = seen || same_start(s, d, 0.25 * spacing);
            }
            if (!seen) {
                starts.push_back(s);
            }
        }
        // Under Poisson noise the weighted least squares is only the start of the likelihood.
        VarProOptions first = vopt;
        if (c.poisson) {
            first.ftol = 1e-4;
            first.xtol = 1e-3;
            first.gtol = 1e-3;
        }
        TermFit f = fitter.run(starts, w0, first, ctl);
        if (f.finite && c.poisson) {
            fitter.reweight(f, vopt, ctl);
        }
        // With the number of terms fixed there is no smaller candidate to start from. When
        // the noise is known and the fit does not explain the data, it may sit in the false
        // optimum of a term far shorter than a bin standing in for a misplaced IRF: build up
        // from one term as the automatic choice does, and keep the better fit.
        if (fixed_k && with_shift && kf > 1 && f.finite && (c.sigma_known || c.poisson)) {
            const int k = parameter_count(fitter.model());
            const double dof = static_cast<double>(c.n - k);
            const FitScores s0 = score_response_fit(c, f.mu, k);
            if (dof > 0.0 && s0.chisqr > dof + 3.0 * std::sqrt(2.0 * dof)) {
                TermFit up = build_up(c, *grid, w0, kf, shift_start, first, vopt, ctl);
                f.nfev += up.nfev;
                if (up.finite && score_response_fit(c, up.mu, k).m2ll < s0.m2ll) {
                    up.nfev = f.nfev;
                    f = std::move(up);
                }
            }
        }
        f.usable = f.finite;
        if (f.finite) {
            if (f.rank < fitter.model().columns()) {
                f.note = "terms not independent";
            } else if (fitter.model().degenerate(f.theta, f.linear)) {
                f.note = "near-equal rates with cancelling amplitudes";
            } else if (kf > 0) {
                f.note = significance(c, fitter.model(), f);
            }
            if (fixed_k && f.note == "insignificant term") {
                // The number of terms was asked for: the fit stands, with the warning.
                f.note = "a term's area is not determined";
            } else if (!f.note.empty()) {
                f.usable = false;
            } else if (!f.converged) {
                f.note = "did not converge";
            }
        } else {
            f.note = "no finite fit";
        }
        FitCandidate cand;
        cand.n_components = kf + nfix;
        cand.usable = f.usable;
        cand.converged = f.converged;
        cand.note = f.note;
        cand.nfev = f.nfev;
        if (f.finite) {
            const FitScores s = score_response_fit(c, f.mu, parameter_count(fitter.model()));
            cand.rss = s.rss;
            cand.chisqr = s.chisqr;
            cand.aic = s.aic;
            cand.aicc = s.aicc;
            cand.bic = s.bic;
        } else {
            cand.rss = cand.chisqr = cand.aic = cand.aicc = cand.bic = kNaN;
        }
        cands.push_back(cand);
        fits.push_back(std::move(f));
    }

    int total_nfev = locate_nfev;
    for (const auto& f : fits) {
        total_nfev += f.nfev;
    }
    // The area test cannot tell a term far shorter than a bin (its height and rate trade
    // against the shift) from noise; the likelihood can. Strong evidence, a criterion lower
    // by more than 10 than every usable candidate's, keeps such a term.
    if (!fixed_k) {
        auto value = [&](const FitCandidate& cd) {
            return o.criterion == Criterion::bic    ? cd.bic
                   : o.criterion == Criterion::aicc ? cd.aicc
                                                    : cd.aic;
        };
        double best_usable = kInf;
        for (const auto& cd : cands) {
            if (cd.usable) {
                best_usable = std::min(best_usable, value(cd));
            }
        }
        // In order of terms, each against the best so far: an extra term needs the same
        // evidence again.
        for (auto& cd : cands) {
            if (!cd.usable && cd.note == "insignificant term" && value(cd) < best_usable - 10.0) {
                cd.usable = true;
                cd.note = "a term's area is not determined; kept by strong evidence";
                best_usable = value(cd);
            }
        }
    }
    std::string merged_note;
    const int chosen = choose_reported(cands, o.criterion, fixed_k, merged_note);
    if (chosen >= 0 && cands[static_cast<std::size_t>(chosen)].note.rfind("a term's area", 0) == 0) {
        merged_note = cands[static_cast<std::size_t>(chosen)].note;
    }
    if (chosen < 0) {
        mark_failed(out, cands, total_nfev, t.size());
        out.irf_shift = c.shift0 * c.width;
        return out;
    }
    cands[static_cast<std::size_t>(chosen)].chosen = true;
    const TermFit& f = fits[static_cast<std::size_t>(chosen)];
    const TermFitter& fitter = *fitters[static_cast<std::size_t>(chosen)];
    report(c, fitter.model(), f, out);
    out.candidates = cands;
    out.nfev = total_nfev;
    std::string msg = settle_status(out, f.converged, o, fixed_k, merged_note, c.bound_lo,
                                    c.bound_hi);
    if (out.shift_fitted) {
        const double s = out.irf_shift / c.width;
        if (s <= c.shift_lo + 1e-9 || s >= c.shift_hi - 1e-9) {
            msg += "; the IRF shift sits at its bound";
        }
    }
    out.message = out.message.empty() ? msg : msg + "; " + out.message;
    return out;
}

ReconvolutionBatchResult fit_reconvolution_batch(const BatchInput& in, const double* irfs,
                                                 std::size_t irf_rows,
                                                 const ReconvolutionOptions& options, int threads,
                                                 RunControl* ctl) {
    const std::size_t n = in.n;
    if (n == 0 || in.t == nullptr || (in.curves > 0 && in.y == nullptr)) {
        throw std::invalid_argument("no samples");
    }
    if (irfs == nullptr || (irf_rows != 1 && irf_rows != in.curves)) {
        throw std::invalid_argument("give one IRF, or one per curve");
    }
    const std::size_t s = in.sigma_size;
    if (s != 0 && s != 1 && s != n && s != n * in.curves) {
        throw std::invalid_argument("sigma must hold one value, one per sample or one per sample "
                                    "of every curve");
    }
    const std::vector<double> t(in.t, in.t + n);
    const double width = uniform_bin_width(t, "reconvolution");
    const ExpFitOptions& o = options.fit;
    std::size_t terms = static_cast<std::size_t>(std::max(o.max_components, 0));
    if (!o.fixed_rates.empty()) {
        terms = o.fixed_rates.size();
    } else if (o.n_components >= 0) {
        terms = static_cast<std::size_t>(o.n_components);
    }
    ReconvolutionBatchResult out;
    allocate_batch(out, in.curves, terms);
    out.irf_shift.assign(in.curves, kNaN);
    out.irf_shift_stderr.assign(in.curves, kNaN);
    // One IRF for all: its response is prepared once and shared by the threads.
    std::shared_ptr<const ResponseShift> shared;
    if (irf_rows == 1 && in.curves > 0) {
        shared = make_response(std::vector<double>(irfs, irfs + n), width, options.period);
    }
    parallel_for(
        in.curves, resolve_threads(threads), 4,
        [&](std::size_t begin, std::size_t end) {
            ReconvolutionOptions oc = options;
            oc.response = shared;
            std::vector<double> yc(n);
            for (std::size_t c = begin; c < end; ++c) {
                const double* row = in.y + c * n;
                bool finite = true;
                bool any = false;
                for (std::size_t i = 0; i < n; ++i) {
                    yc[i] = row[i];
                    finite = finite && std::isfinite(row[i]);
                    any = any || std::isfinite(row[i]);
                }
                if (!any) {
                    out.status[c] = static_cast<std::int32_t>(CurveStatus::no_data);
                    continue;
                }
                if (!finite) {
                    // The convolution needs every bin.
                    out.status[c] = static_cast<std::int32_t>(CurveStatus::invalid);
                    continue;
                }
                if (s == 1) {
                    oc.fit.sigma.assign(1, in.sigma[0]);
                } else if (s == n) {
                    oc.fit.sigma.assign(in.sigma, in.sigma + n);
                } else if (s > 1) {
                    oc.fit.sigma.assign(in.sigma + c * n, in.sigma + (c + 1) * n);
                }
                if (!shared) {
                    oc.irf.assign(irfs + c * n, irfs + (c + 1) * n);
                } else {
                    oc.irf.assign(irfs, irfs + n);
                }
                ReconvolutionResult r;
                try {
                    r = fit_reconvolution(t, yc, oc, ctl);
                } catch (const std::invalid_argument&) {
                    out.status[c] = static_cast<std::int32_t>(CurveStatus::invalid);
                    continue;
                }
                store_fit(out, c, r);
                if (r.success) {
                    out.irf_shift[c] = r.irf_shift;
                    out.irf_shift_stderr[c] = r.irf_shift_stderr;
                }
            }
        },
        ctl);
    return out;
}

} // namespace sorvane::fit
