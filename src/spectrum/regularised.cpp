// Regularised non-negative spectra on any kernel: the α search on the kernel compressed by
// its SVD (one warm-started active-set solve per α on the compressed, augmented system), the
// choice of α, and the reported solution on the full system.

#include "sorvane/spectrum/regularised.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "sorvane/spectrum/nnls.hpp"

namespace sorvane::spectrum {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// L-curve corners are looked for where the residual norm is within this factor of the
// smallest on the grid: a second bend of the curve where over-smoothing sets in is not the
// corner between fitting noise and smoothing.
constexpr double kCornerResidualFactor = 3.0;
// GCV ≈ (rss/N)·(1 + 2·df/N): one effective parameter moves it by a factor of about
// 1 + 2/N. Under the constraint the free set gains and loses whole columns as α moves, so
// df jitters by about one and smaller differences of GCV are noise: among the α whose GCV
// is within this resolution of the minimum, the largest (the smoothest solution) is taken.
constexpr double kGcvResolution = 2.0;
// Morozov's safety factor on the residual norm: the residual may exceed the noise's norm by
// this much (the usual choice between 1 and 2, near its lower end so that little signal
// goes into the residual).
constexpr double kDiscrepancyFactor = 1.1;
// Points where the curve barely moves (both norms frozen) have no meaningful curvature.
constexpr double kCornerMinSpeed = 1e-3;
// A free column whose weighted part outside the span of the earlier free columns is below
// this fraction of its norm adds nothing to the fit (a baseline asked for twice).
constexpr double kDependentFreeColumn = 1e-12;

void require(bool ok, const char* message) {
    if (!ok) {
        throw std::invalid_argument(message);
    }
}

void check_times(const std::vector<double>& t) {
    require(std::all_of(t.begin(), t.end(), [](double v) { return std::isfinite(v) && v >= 0.0; }),
            "sorvane::decay_spectrum: t must be finite and >= 0");
}

// Everything but the sample points: n rows per curve.
void check_rest(std::size_t n, std::size_t y_size, std::size_t curves, const Grid& tau,
                const std::vector<double>& weights, const SpectrumOptions& options) {
    const auto finite = [](double v) { return std::isfinite(v); };
    require(curves == 0 || y_size / curves == n,
            "sorvane::decay_spectrum: y must hold one value per sample for every curve");
    require(y_size == curves * n,
            "sorvane::decay_spectrum: y must hold one value per sample for every curve");
    for (const auto& axis : tau.axes) {
        require(axis.size() >= 3, "sorvane::decay_spectrum: needs at least 3 decay times");
        for (std::size_t j = 0; j < axis.size(); ++j) {
            require(std::isfinite(axis[j]) && axis[j] > 0.0 && (j == 0 || axis[j] > axis[j - 1]),
                    "sorvane::decay_spectrum: tau must be finite, positive and strictly increasing");
        }
    }
    require(weights.empty() || weights.size() == n || weights.size() == curves * n,
            "sorvane::decay_spectrum: weights must be empty, one per sample, or one per sample "
            "of every curve");
    require(std::all_of(weights.begin(), weights.end(),
                        [](double v) { return std::isfinite(v) && v > 0.0; }),
            "sorvane::decay_spectrum: weights must be finite and > 0");
    require(std::isfinite(options.noise_variance) && options.noise_variance >= 0.0,
            "sorvane::decay_spectrum: noise_variance must be finite and >= 0");
    if (options.rule == AlphaRule::fixed) {
        require(std::isfinite(options.alpha) && options.alpha >= 0.0,
                "sorvane::decay_spectrum: alpha must be finite and >= 0");
    } else if (!options.alphas.empty()) {
        require(options.alphas.size() >= (options.rule == AlphaRule::lcurve ? 3u : 1u),
                "sorvane::decay_spectrum: the L-curve needs at least 3 alphas");
        for (std::size_t i = 0; i < options.alphas.size(); ++i) {
            const double a = options.alphas[i];
            require(finite(a) && a > 0.0 && (i == 0 || a > options.alphas[i - 1]),
                    "sorvane::decay_spectrum: alphas must be finite, positive and strictly "
                    "increasing");
        }
    }
}

void check_kernel(const Kernel& kernel, std::size_t y_size, std::size_t curves, const Grid& tau,
                  const std::vector<double>& weights, const SpectrumOptions& options) {
    require(kernel.rows() >= 2, "sorvane::decay_spectrum: needs at least 2 samples");
    require(tau.axes.size() == kernel.dimensions(),
            "sorvane::decay_spectrum: tau must have one axis per dimension of the kernel");
    check_rest(kernel.rows(), y_size, curves, tau, weights, options);
    require(curves == 0 || tau.size() <= std::numeric_limits<std::size_t>::max() / curves,
            "sorvane::decay_spectrum: the result size overflows");
}

void check_finite_y(const std::vector<double>& y) {
    require(std::all_of(y.begin(), y.end(), [](double v) { return std::isfinite(v); }),
            "sorvane::decay_spectrum: y must be finite");
}

std::vector<std::size_t> axis_sizes(const Grid& tau) {
    std::vector<std::size_t> s;
    for (const auto& a : tau.axes) s.push_back(a.size());
    return s;
}

// Second differences along every axis of (0, a, 0), one block of rows per axis: the
// distribution is pulled to zero at the ends of the grid, where the data hardly constrain
// it, and L has full rank.
Matrix penalty_matrix(const std::vector<std::size_t>& sizes, SpectrumPenalty penalty) {
    Index m = 1;
    for (const std::size_t s : sizes) m *= static_cast<Index>(s);
    if (penalty == SpectrumPenalty::identity) {
        return Matrix::Identity(m, m);
    }
    const auto axes = static_cast<Index>(sizes.size());
    Matrix l = Matrix::Zero(axes * m, m);
    Index stride = m;
    for (Index k = 0; k < axes; ++k) {
        const auto mk = static_cast<Index>(sizes[static_cast<std::size_t>(k)]);
        stride /= mk;
        for (Index j = 0; j < m; ++j) {
            const Index p = (j / stride) % mk;
            const Index row = k * m + j;
            l(row, j) = -2.0;
            if (p > 0) l(row, j - stride) = 1.0;
            if (p + 1 < mk) l(row, j + stride) = 1.0;
        }
    }
    return l;
}

// The weighted problem of one weight vector. PWK is kept for the reported solves; for an α
// search it is also compressed by its SVD. P is the projection that removes the best fit of
// the free columns (the baseline and the kernel's extra columns; identity without any), so
// that ‖P(WKa − Wy)‖ is the residual with those columns at their best for each a.
struct Weighted {
    Index n = 0, m = 0;
    Matrix k;          // N × M, unweighted
    Vector w;          // weights
    Matrix pa;         // P·W·K
    Matrix e;          // free columns, unweighted: the baseline first, then the kernel's
    // W·e orthogonalised (Gram–Schmidt, not normalised) for the columns kept, with
    // W·e_kept[s] = v[s] + Σ_{q<s} coupling(q, s)·v[q].
    std::vector<Index> kept;
    std::vector<Vector> v;
    Matrix coupling;
    SpectrumPenalty penalty = SpectrumPenalty::curvature;
    bool one_axis = true;
    double norm = 0.0; // ‖WK‖_F
    Matrix l;          // penalty, (axes · M) × M
    std::optional<Compression> compression;
};

Weighted make_weighted(const Matrix& k, const Matrix& extra, const double* weights,
                       const SpectrumOptions& options, const std::vector<std::size_t>& sizes,
                       bool compress, const RunControl* ctl) {
    Weighted ker;
    ker.n = k.rows();
    ker.m = k.cols();
    ker.k = k;
    ker.penalty = options.penalty;
    ker.one_axis = sizes.size() == 1;
    ker.w = weights != nullptr ? Vector(Eigen::Map<const Vector>(weights, ker.n))
                               : Vector::Ones(ker.n);
    ker.pa = ker.w.asDiagonal() * k;
    ker.norm = ker.pa.norm();
    const Index p = extra.cols() + (options.offset ? 1 : 0);
    ker.e.resize(ker.n, p);
    if (options.offset) ker.e.col(0).setOnes();
    ker.e.rightCols(extra.cols()) = extra;
    ker.coupling = Matrix::Zero(p, p);
    for (Index c = 0; c < p; ++c) {
        Vector u = ker.w.cwiseProduct(ker.e.col(c));
        const double full = u.norm();
        for (std::size_t q = 0; q < ker.v.size(); ++q) {
            const double r = ker.v[q].dot(u) / ker.v[q].squaredNorm();
            ker.coupling(static_cast<Index>(q), static_cast<Index>(ker.v.size())) = r;
            u -= r * ker.v[q];
        }
        if (!(u.norm() > kDependentFreeColumn * full)) continue;
        ker.kept.push_back(c);
        ker.v.push_back(std::move(u));
    }
    for (const Vector& v : ker.v) {
        const Vector proj = (v.transpose() * ker.pa) / v.squaredNorm();
        ker.pa.noalias() -= v * proj.transpose();
    }
    ker.l = penalty_matrix(sizes, options.penalty);
    if (compress) {
        ker.compression.emplace(ker.pa, ctl);
    }
    return ker;
}

double penalty_norm_of(const Weighted& ker, const Vector& a) {
    if (ker.penalty == SpectrumPenalty::identity) {
        return a.norm();
    }
    if (!ker.one_axis) {
        return (ker.l * a).norm();
    }
    const Index m = a.size();
    double s = 0.0;
    for (Index j = 0; j < m; ++j) {
        const double left = j > 0 ? a(j - 1) : 0.0;
        const double right = j + 1 < m ? a(j + 1) : 0.0;
        const double v = left - 2.0 * a(j) + right;
        s += v * v;
    }
    return std::sqrt(s);
}

// PWy.
Vector projected_data(const Weighted& ker, const double* y) {
    Vector b = ker.w.cwiseProduct(Eigen::Map<const Vector>(y, ker.n));
    for (const Vector& v : ker.v) {
        b.array() -= v.array() * (v.dot(b) / v.squaredNorm());
    }
    return b;
}

// One solve at one α, with what the criteria need.
struct Solve {
    Vector a;
    double rss = 0.0;     // ‖P(WKa − Wy)‖²
    double eta = 0.0;     // ‖La‖
    double df = 0.0;      // trace of the influence matrix of the free set, + 1 per free column
    bool converged = true;
};

// Solves [top; αL]·a ≈ [rhs; 0] for a >= 0 and fills a, ‖La‖ and df; top is PWK or S·Vᵀ.
Solve solve_system(const Weighted& ker, const Matrix& top, const Vector& rhs, double alpha,
                   const std::vector<double>& start, const RunControl* ctl) {
    const Index r = top.rows();
    const Index lr = ker.l.rows();
    Matrix b(r + lr, ker.m);
    b.topRows(r) = top;
    b.bottomRows(lr) = alpha * ker.l;
    Vector d = Vector::Zero(r + lr);
    d.head(r) = rhs;
    ActiveSetNnls solver(std::move(b), std::move(d));
    solver.solve(start, ctl);
    Solve s;
    s.a = solver.x();
    s.converged = solver.converged();
    s.eta = penalty_norm_of(ker, s.a);
    // Influence matrix of the free set F at this solution, H = A_F (A_FᵀA_F + α²L_FᵀL_F)⁻¹ A_Fᵀ:
    // with [A_F; α·L_F] = Q·R, trace(H) = ‖A_F · R⁻¹‖²_F (A_F the top rows, PWK or S·Vᵀ,
    // which have the same Gram matrix), no normal equations formed.
    const auto& free = solver.free_columns();
    if (!free.empty()) {
        Matrix af(r, static_cast<Index>(free.size()));
        for (std::size_t l = 0; l < free.size(); ++l) {
            af.col(static_cast<Index>(l)) = top.col(free[l]);
        }
        const Matrix tri = solver.triangle();
        tri.triangularView<Eigen::Upper>().solveInPlace<Eigen::OnTheRight>(af);
        s.df = af.squaredNorm();
    }
    if (!ker.kept.empty()) {
        s.df += static_cast<double>(ker.kept.size());
    }
    return s;
}

Solve solve_compressed(const Weighted& ker, const Compression::Projected& c, double alpha,
                       const std::vector<double>& start, const RunControl* ctl) {
    const Matrix& s_vt = ker.compression->s_vt();
    Solve s = solve_system(ker, s_vt, c.b, alpha, start, ctl);
    s.rss = (s_vt * s.a - c.b).squaredNorm() + c.rest;
    return s;
}

double gcv_value(double rss, double df, double n) {
    const double dof = n - df;
    return dof > 0.0 ? n * rss / (dof * dof) : kInf;
}

// Index of the smallest (GCV) or largest (curvature) finite criterion, first of equals;
// npos when none is finite.
std::size_t pick(const std::vector<double>& values, bool largest) {
    std::size_t best = static_cast<std::size_t>(-1);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const double v = values[i];
        if (std::isnan(v)) continue;
        if (best == static_cast<std::size_t>(-1) || (largest ? v > values[best] : v < values[best])) {
            best = i;
        }
    }
    return best;
}

struct Choice {
    std::size_t index = 0;
    std::vector<double> criterion;
};

// The criterion over the grid and the chosen index. The L-curve falls back to the GCV
// minimum when no point of the curve is eligible, the discrepancy principle to the GCV
// choice when no α fits the data to the noise.
Choice choose(const SpectrumOptions& options, const std::vector<double>& alphas,
              const std::vector<double>& rss, const std::vector<double>& df,
              const std::vector<double>& eta, double n) {
    const std::size_t g = alphas.size();
    const std::size_t none = static_cast<std::size_t>(-1);
    std::vector<double> gcv(g);
    for (std::size_t i = 0; i < g; ++i) gcv[i] = gcv_value(rss[i], df[i], n);
    Choice c;
    c.index = pick(gcv, false);
    if (c.index != none) {
        // Within one effective parameter of the minimum, take the largest α.
        const double limit = gcv[c.index] * (1.0 + kGcvResolution / n);
        for (std::size_t i = g; i-- > c.index + 1;) {
            if (gcv[i] <= limit) {
                c.index = i;
                break;
            }
        }
    }
    if (options.rule == AlphaRule::lcurve) {
        std::vector<double> rho(g);
        for (std::size_t i = 0; i < g; ++i) rho[i] = std::sqrt(rss[i]);
        c.criterion = lcurve_curvature(alphas, rho, eta);
        const std::size_t corner = pick(c.criterion, true);
        c.index = corner != none ? corner : pick(gcv, false);
    } else if (options.rule == AlphaRule::discrepancy) {
        double variance = options.noise_variance;
        if (!(variance > 0.0) && c.index != none) {
            const double dof = n - df[c.index];
            variance = dof > 0.0 ? rss[c.index] / dof : kNaN;
        }
        c.criterion.assign(g, kNaN);
        if (variance > 0.0 && std::isfinite(variance)) {
            const double expected = n * variance;
            const double limit = kDiscrepancyFactor * kDiscrepancyFactor * expected;
            std::size_t last = none;
            for (std::size_t i = 0; i < g; ++i) {
                c.criterion[i] = rss[i] / expected;
                if (rss[i] <= limit) last = i;
            }
            if (last != none) c.index = last;
        }
    } else {
        c.criterion = gcv;
    }
    if (c.index == none) c.index = 0;
    return c;
}

struct Sweep {
    std::vector<double> rss, df, eta;
    bool converged = true;
};

// Solves at every α of the grid, smallest first, each from the previous solution.
Sweep sweep(const Weighted& ker, const Compression::Projected& c, const std::vector<double>& alphas,
            const RunControl* ctl) {
    Sweep sw;
    sw.rss.reserve(alphas.size());
    sw.df.reserve(alphas.size());
    sw.eta.reserve(alphas.size());
    std::vector<double> start;
    for (const double alpha : alphas) {
        check_stop(ctl);
        Solve s = solve_compressed(ker, c, alpha, start, ctl);
        sw.rss.push_back(s.rss);
        sw.df.push_back(s.df);
        sw.eta.push_back(s.eta);
        sw.converged = sw.converged && s.converged;
        start.assign(s.a.data(), s.a.data() + s.a.size());
    }
    return sw;
}

// The reported solution at one α: on the full system [PWK; αL], from scratch, so it does not
// depend on the compression or on the path of the search.
SpectrumFit finish(const Weighted& ker, const Vector& pb, const double* y, double alpha,
                   const std::vector<double>& widths, bool offset, const RunControl* ctl) {
    const Solve s = solve_system(ker, ker.pa, pb, alpha, {}, ctl);
    SpectrumFit f;
    f.alpha = alpha;
    f.amplitudes.assign(s.a.data(), s.a.data() + s.a.size());
    f.density.resize(f.amplitudes.size());
    for (std::size_t j = 0; j < f.amplitudes.size(); ++j) f.density[j] = f.amplitudes[j] / widths[j];
    const Eigen::Map<const Vector> yv(y, ker.n);
    Vector model = ker.k * s.a;
    const Index p = ker.e.cols();
    Vector c = Vector::Zero(p);
    if (!ker.v.empty()) {
        // The free columns at their weighted least-squares best for this a: the projections
        // on the orthogonalised columns, then back through the Gram–Schmidt coupling.
        const Vector r = yv - model;
        const auto kept = static_cast<Index>(ker.v.size());
        Vector gamma(kept);
        for (Index q = 0; q < kept; ++q) {
            const Vector& v = ker.v[static_cast<std::size_t>(q)];
            const Vector vw = v.cwiseProduct(ker.w);
            gamma(q) = vw.dot(r) / v.squaredNorm();
        }
        for (Index q = kept; q-- > 0;) {
            double cq = gamma(q);
            for (Index s2 = q + 1; s2 < kept; ++s2) {
                cq -= ker.coupling(q, s2) * c(ker.kept[static_cast<std::size_t>(s2)]);
            }
            c(ker.kept[static_cast<std::size_t>(q)]) = cq;
        }
        for (const Index col : ker.kept) {
            model += c(col) * ker.e.col(col);
        }
    }
    const Index first_extra = offset ? 1 : 0;
    if (offset) f.offset = c(0);
    f.extra.assign(c.data() + first_extra, c.data() + p);
    f.fit.assign(model.data(), model.data() + model.size());
    f.chisqr = (ker.w.cwiseProduct(model - yv)).squaredNorm();
    f.penalty_norm = s.eta;
    f.effective_params = s.df;
    f.gcv = gcv_value(f.chisqr, s.df, static_cast<double>(ker.n));
    f.converged = s.converged;
    return f;
}

// One curve from its weighted problem: search (unless α is fixed), then the final solve.
SpectrumFit fit_curve(const Weighted& ker, const double* y, const SpectrumOptions& options,
                      const std::vector<double>& grid, const std::vector<double>& widths,
                      const RunControl* ctl) {
    const Vector pb = projected_data(ker, y);
    if (options.rule == AlphaRule::fixed) {
        SpectrumFit f = finish(ker, pb, y, options.alpha, widths, options.offset, ctl);
        f.alphas = {options.alpha};
        f.criterion = {f.gcv};
        f.residual_norms = {std::sqrt(f.chisqr)};
        f.penalty_norms = {f.penalty_norm};
        return f;
    }
    const Sweep sw = sweep(ker, ker.compression->project(pb), grid, ctl);
    const Choice ch = choose(options, grid, sw.rss, sw.df, sw.eta, static_cast<double>(ker.n));
    SpectrumFit f = finish(ker, pb, y, grid[ch.index], widths, options.offset, ctl);
    f.alphas = grid;
    f.criterion = ch.criterion;
    f.residual_norms.resize(grid.size());
    for (std::size_t i = 0; i < grid.size(); ++i) f.residual_norms[i] = std::sqrt(sw.rss[i]);
    f.penalty_norms = sw.eta;
    f.at_edge = ch.index == 0 || ch.index + 1 == grid.size();
    f.converged = f.converged && sw.converged;
    return f;
}

std::vector<double> grid_for(const SpectrumOptions& options, double kernel_norm) {
    return options.alphas.empty() ? default_alpha_grid(kernel_norm, options.penalty) : options.alphas;
}

// Cell widths of the flattened grid: the product of each axis' widths in ln τ.
std::vector<double> cell_widths(const Grid& tau) {
    if (tau.axes.size() == 1) {
        return log_cell_widths(tau.axes[0]);
    }
    std::vector<double> w(tau.size(), 1.0);
    std::size_t stride = w.size();
    for (const auto& axis : tau.axes) {
        const std::vector<double> aw = log_cell_widths(axis);
        stride /= axis.size();
        for (std::size_t j = 0; j < w.size(); ++j) w[j] *= aw[(j / stride) % axis.size()];
    }
    return w;
}

SpectrumFit fit_one(const Kernel& kernel, const std::vector<double>& y, const Grid& tau,
                    const std::vector<double>& weights, const SpectrumOptions& options,
                    const RunControl* ctl) {
    const Weighted ker = make_weighted(kernel.matrix(tau), kernel.extra(),
                                       weights.empty() ? nullptr : weights.data(), options,
                                       axis_sizes(tau), options.rule != AlphaRule::fixed, ctl);
    return fit_curve(ker, y.data(), options, grid_for(options, ker.norm), cell_widths(tau), ctl);
}

void store(SpectrumBatch& out, std::size_t i, const SpectrumFit& f) {
    std::copy(f.amplitudes.begin(), f.amplitudes.end(), out.amplitudes.begin() + static_cast<std::ptrdiff_t>(i * out.taus));
    std::copy(f.density.begin(), f.density.end(), out.density.begin() + static_cast<std::ptrdiff_t>(i * out.taus));
    std::copy(f.fit.begin(), f.fit.end(), out.fit.begin() + static_cast<std::ptrdiff_t>(i * out.samples));
    out.offset[i] = f.offset;
    out.alpha[i] = f.alpha;
    out.chisqr[i] = f.chisqr;
    out.penalty_norm[i] = f.penalty_norm;
    out.effective_params[i] = f.effective_params;
    out.gcv[i] = f.gcv;
    out.converged[i] = f.converged ? 1 : 0;
}

SpectrumBatch fit_many(const Kernel& kernel, const std::vector<double>& y, std::size_t curves,
                       const Grid& tau, const std::vector<double>& weights,
                       const SpectrumOptions& options, bool shared_alpha, int threads,
                       RunControl* ctl) {
    const std::size_t n = kernel.rows();
    const std::size_t m = tau.size();
    SpectrumBatch out;
    out.curves = curves;
    out.samples = n;
    out.taus = m;
    out.shared_alpha = shared_alpha;
    out.amplitudes.assign(curves * m, 0.0);
    out.density.assign(curves * m, 0.0);
    out.fit.assign(curves * n, 0.0);
    for (auto* v : {&out.offset, &out.alpha, &out.chisqr, &out.penalty_norm, &out.effective_params,
                    &out.gcv}) {
        v->assign(curves, 0.0);
    }
    out.at_edge.assign(curves, 0);
    out.converged.assign(curves, 1);
    if (curves == 0) {
        return out;
    }

    const Matrix k = kernel.matrix(tau);
    const Matrix extra = kernel.extra();
    const std::vector<std::size_t> sizes = axis_sizes(tau);
    const std::vector<double> widths = cell_widths(tau);
    const bool per_curve_weights = weights.size() == curves * n && curves > 1;
    const double* shared_w = weights.empty() ? nullptr : weights.data();
    // One weighted problem for all curves unless each curve has its own weights; the SVD
    // only when α is searched.
    const bool search = options.rule != AlphaRule::fixed;
    Weighted shared_kernel;
    if (!per_curve_weights) {
        shared_kernel = make_weighted(k, extra, shared_w, options, sizes, search, ctl);
    }
    const auto kernel_of = [&](std::size_t i, Weighted& own, bool compress) -> const Weighted& {
        if (!per_curve_weights) return shared_kernel;
        own = make_weighted(k, extra, weights.data() + i * n, options, sizes, compress, ctl);
        return own;
    };
    const unsigned workers = sorvane::resolve_threads(threads);
    const double* yp = y.data();

    if (!shared_alpha || options.rule == AlphaRule::fixed) {
        // Each curve exactly as decay_spectrum would fit it.
        std::size_t g = options.rule == AlphaRule::fixed ? 1 : 0;
        if (g == 0) {
            g = options.alphas.empty() ? default_alpha_grid(1.0, options.penalty).size()
                                       : options.alphas.size();
        }
        out.grid = g;
        const std::size_t rows = shared_alpha ? 1 : curves;
        for (auto* v : {&out.alphas, &out.criterion, &out.residual_norms, &out.penalty_norms}) {
            v->assign(rows * g, kNaN);
        }
        sorvane::parallel_for(
            curves, workers, 1,
            [&](std::size_t b, std::size_t e) {
                Weighted own;
                for (std::size_t i = b; i < e; ++i) {
                    const Weighted& ker = kernel_of(i, own, search);
                    const SpectrumFit f = fit_curve(ker, yp + i * n, options,
                                                    grid_for(options, ker.norm), widths, ctl);
                    store(out, i, f);
                    out.at_edge[i] = f.at_edge ? 1 : 0;
                    const std::size_t row = shared_alpha ? 0 : i;
                    if (shared_alpha && i != 0) continue;
                    std::copy(f.alphas.begin(), f.alphas.end(), out.alphas.begin() + static_cast<std::ptrdiff_t>(row * g));
                    std::copy(f.criterion.begin(), f.criterion.end(), out.criterion.begin() + static_cast<std::ptrdiff_t>(row * g));
                    std::copy(f.residual_norms.begin(), f.residual_norms.end(), out.residual_norms.begin() + static_cast<std::ptrdiff_t>(row * g));
                    std::copy(f.penalty_norms.begin(), f.penalty_norms.end(), out.penalty_norms.begin() + static_cast<std::ptrdiff_t>(row * g));
                }
            },
            ctl);
        if (shared_alpha) {
            // A fixed α shared by all: the pooled norms and GCV of the one α.
            double rss = 0.0, eta2 = 0.0, df = 0.0;
            for (std::size_t i = 0; i < curves; ++i) {
                rss += out.chisqr[i];
                eta2 += out.penalty_norm[i] * out.penalty_norm[i];
                df += out.effective_params[i];
            }
            const double ntot = static_cast<double>(curves * n);
            out.criterion[0] = gcv_value(rss, df, ntot);
            out.residual_norms[0] = std::sqrt(rss);
            out.penalty_norms[0] = std::sqrt(eta2);
        }
        return out;
    }

    // Shared α: every curve sweeps the common grid, the pooled criterion picks one α, and
    // every curve is solved again at it.
    double scale = shared_kernel.norm;
    if (per_curve_weights) {
        double sum = 0.0;
        for (std::size_t i = 0; i < curves; ++i) {
            const Eigen::Map<const Vector> w(weights.data() + i * n, static_cast<Index>(n));
            sum += (w.asDiagonal() * k).squaredNorm();
        }
        scale = std::sqrt(sum / static_cast<double>(curves));
    }
    const std::vector<double> grid = grid_for(options, scale);
    const std::size_t g = grid.size();
    out.grid = g;
    std::vector<double> rss(curves * g), df(curves * g), eta(curves * g);
    std::vector<unsigned char> sweep_ok(curves, 1);
    sorvane::parallel_for(
        curves, workers, 1,
        [&](std::size_t b, std::size_t e) {
            Weighted own;
            for (std::size_t i = b; i < e; ++i) {
                const Weighted& ker = kernel_of(i, own, true);
                const Sweep sw = sweep(ker, ker.compression->project(projected_data(ker, yp + i * n)),
                                       grid, ctl);
                std::copy(sw.rss.begin(), sw.rss.end(), rss.begin() + static_cast<std::ptrdiff_t>(i * g));
                std::copy(sw.df.begin(), sw.df.end(), df.begin() + static_cast<std::ptrdiff_t>(i * g));
                std::copy(sw.eta.begin(), sw.eta.end(), eta.begin() + static_cast<std::ptrdiff_t>(i * g));
                sweep_ok[i] = sw.converged ? 1 : 0;
            }
        },
        ctl);
    // Pooled in curve order, so the sums do not depend on the threads.
    std::vector<double> prss(g, 0.0), pdf(g, 0.0), peta(g, 0.0);
    for (std::size_t i = 0; i < curves; ++i) {
        for (std::size_t a = 0; a < g; ++a) {
            prss[a] += rss[i * g + a];
            pdf[a] += df[i * g + a];
            peta[a] += eta[i * g + a] * eta[i * g + a];
        }
    }
    for (double& v : peta) v = std::sqrt(v);
    const Choice ch = choose(options, grid, prss, pdf, peta, static_cast<double>(curves * n));
    out.alphas = grid;
    out.criterion = ch.criterion;
    out.residual_norms.resize(g);
    for (std::size_t a = 0; a < g; ++a) out.residual_norms[a] = std::sqrt(prss[a]);
    out.penalty_norms = peta;
    const double alpha = grid[ch.index];
    const bool edge = ch.index == 0 || ch.index + 1 == g;
    sorvane::parallel_for(
        curves, workers, 1,
        [&](std::size_t b, std::size_t e) {
            Weighted own;
            for (std::size_t i = b; i < e; ++i) {
                const Weighted& ker = kernel_of(i, own, false);
                const double* yi = yp + i * n;
                const SpectrumFit f = finish(ker, projected_data(ker, yi), yi, alpha, widths,
                                             options.offset, ctl);
                store(out, i, f);
                out.at_edge[i] = edge ? 1 : 0;
                out.converged[i] = (f.converged && sweep_ok[i] != 0) ? 1 : 0;
            }
        },
        ctl);
    return out;
}

// Data and weights are brought to unit scale by powers of two before the solve and the
// answer taken back after it: multiplying by 2^k is exact, so the fit is the same at any
// scale (no overflow of ‖Wy‖² near 1e200, no underflow near 1e-200). With y·2^p and W·2^s
// (exponents of their largest magnitudes), a·2^p solves the problem at α·2^−s: the
// amplitudes, fit and ‖La‖ scale by 2^p, α by 2^s, the weighted residual norms by 2^(p+s).
struct Scaling {
    int p = 0; // y = 2^p · y'
    int s = 0; // W = 2^s · W'
};

int exponent_of_largest(const std::vector<double>& v) {
    double top = 0.0;
    for (const double x : v) top = std::max(top, std::abs(x));
    if (!(top > 0.0) || !std::isfinite(top)) return 0;
    int e = 0;
    std::frexp(top, &e);
    return e - 1; // top in [2^(e−1), 2^e)
}

Scaling scaling_of(const std::vector<double>& y, const std::vector<double>& weights) {
    return {exponent_of_largest(y), exponent_of_largest(weights)};
}

std::vector<double> scaled(const std::vector<double>& v, int k) {
    std::vector<double> out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = std::ldexp(v[i], k);
    return out;
}

SpectrumOptions scaled_options(const SpectrumOptions& options, const Scaling& sc) {
    SpectrumOptions o = options;
    o.alpha = std::ldexp(options.alpha, -sc.s);
    o.alphas = scaled(options.alphas, -sc.s);
    o.noise_variance = std::ldexp(options.noise_variance, -2 * (sc.p + sc.s));
    return o;
}

void scale_in_place(std::vector<double>& v, int k) {
    for (double& x : v) x = std::ldexp(x, k);
}

bool all_finite(const std::vector<double>& v) {
    return std::all_of(v.begin(), v.end(), [](double x) { return std::isfinite(x); });
}

// The criterion is the GCV (scales as χ²) except for the L-curve's curvature and the
// discrepancy ratio (scale-free).
bool criterion_scales(AlphaRule rule) {
    return rule == AlphaRule::gcv || rule == AlphaRule::fixed;
}

void unscale(SpectrumFit& f, const Scaling& sc, AlphaRule rule) {
    const int r = sc.p + sc.s;
    scale_in_place(f.amplitudes, sc.p);
    scale_in_place(f.density, sc.p);
    scale_in_place(f.extra, sc.p);
    scale_in_place(f.fit, sc.p);
    f.offset = std::ldexp(f.offset, sc.p);
    f.alpha = std::ldexp(f.alpha, sc.s);
    f.chisqr = std::ldexp(f.chisqr, 2 * r);
    f.penalty_norm = std::ldexp(f.penalty_norm, sc.p);
    f.gcv = std::ldexp(f.gcv, 2 * r);
    scale_in_place(f.alphas, sc.s);
    if (criterion_scales(rule)) scale_in_place(f.criterion, 2 * r);
    scale_in_place(f.residual_norms, r);
    scale_in_place(f.penalty_norms, sc.p);
    // A distribution or fit out of the range of doubles is no answer. χ² and the GCV may
    // overflow alone (the squared residuals of data near 1e200): they are then inf, and the
    // distribution stands.
    if (!all_finite(f.amplitudes) || !all_finite(f.fit) || !std::isfinite(f.offset) ||
        !all_finite(f.extra) || !std::isfinite(f.alpha)) {
        f.converged = false;
    }
}

void unscale(SpectrumBatch& b, const Scaling& sc, AlphaRule rule) {
    const int r = sc.p + sc.s;
    for (auto* v : {&b.amplitudes, &b.density, &b.fit, &b.offset, &b.penalty_norm,
                    &b.penalty_norms}) {
        scale_in_place(*v, sc.p);
    }
    scale_in_place(b.alpha, sc.s);
    scale_in_place(b.alphas, sc.s);
    scale_in_place(b.chisqr, 2 * r);
    scale_in_place(b.gcv, 2 * r);
    if (criterion_scales(rule)) scale_in_place(b.criterion, 2 * r);
    scale_in_place(b.residual_norms, r);
    for (std::size_t i = 0; i < b.curves; ++i) {
        bool ok = std::isfinite(b.offset[i]) && std::isfinite(b.alpha[i]);
        for (std::size_t j = 0; ok && j < b.taus; ++j) ok = std::isfinite(b.amplitudes[i * b.taus + j]);
        for (std::size_t j = 0; ok && j < b.samples; ++j) ok = std::isfinite(b.fit[i * b.samples + j]);
        if (!ok) b.converged[i] = 0;
    }
}

} // namespace

std::vector<double> lcurve_curvature(const std::vector<double>& alphas,
                                     const std::vector<double>& rho,
                                     const std::vector<double>& eta) {
    const std::size_t g = alphas.size();
    std::vector<double> kappa(g, kNaN);
    if (g < 3) {
        return kappa;
    }
    std::vector<double> x(g), y(g), s(g);
    double xmin = kInf;
    for (std::size_t i = 0; i < g; ++i) {
        x[i] = std::log(rho[i]);
        y[i] = std::log(eta[i]);
        s[i] = std::log(alphas[i]);
        if (std::isfinite(x[i]) && x[i] < xmin) xmin = x[i];
    }
    std::vector<double> dx(g, kNaN), dy(g, kNaN), ddx(g, kNaN), ddy(g, kNaN), speed(g, kNaN);
    double max_speed = 0.0;
    for (std::size_t i = 1; i + 1 < g; ++i) {
        const double h1 = s[i] - s[i - 1];
        const double h2 = s[i + 1] - s[i];
        const double c0 = -h2 / (h1 * (h1 + h2));
        const double c1 = (h2 - h1) / (h1 * h2);
        const double c2 = h1 / (h2 * (h1 + h2));
        const double e0 = 2.0 / (h1 * (h1 + h2));
        const double e1 = -2.0 / (h1 * h2);
        const double e2 = 2.0 / (h2 * (h1 + h2));
        dx[i] = c0 * x[i - 1] + c1 * x[i] + c2 * x[i + 1];
        dy[i] = c0 * y[i - 1] + c1 * y[i] + c2 * y[i + 1];
        ddx[i] = e0 * x[i - 1] + e1 * x[i] + e2 * x[i + 1];
        ddy[i] = e0 * y[i - 1] + e1 * y[i] + e2 * y[i + 1];
        speed[i] = std::hypot(dx[i], dy[i]);
        if (std::isfinite(speed[i]) && speed[i] > max_speed) max_speed = speed[i];
    }
    if (!(max_speed > 0.0) || !std::isfinite(xmin)) {
        return kappa;
    }
    for (std::size_t i = 1; i + 1 < g; ++i) {
        if (!(speed[i] >= kCornerMinSpeed * max_speed)) continue;
        if (!(x[i] <= xmin + std::log(kCornerResidualFactor))) continue;
        const double k = (dx[i] * ddy[i] - ddx[i] * dy[i]) / (speed[i] * speed[i] * speed[i]);
        if (std::isfinite(k)) kappa[i] = k;
    }
    return kappa;
}


std::vector<double> default_decay_times(const std::vector<double>& t, std::size_t n) {
    require(n >= 2, "sorvane::default_decay_times: needs at least 2 points");
    double lo = kInf;
    double hi = 0.0;
    for (const double v : t) {
        if (std::isfinite(v) && v > 0.0) {
            lo = std::min(lo, v);
            hi = std::max(hi, v);
        }
    }
    require(hi > 0.0, "sorvane::default_decay_times: needs a positive, finite time");
    const double a = std::log(lo / 10.0);
    const double b = std::log(hi * 10.0);
    std::vector<double> tau(n);
    for (std::size_t j = 0; j < n; ++j) {
        const double f = static_cast<double>(j) / static_cast<double>(n - 1);
        tau[j] = std::exp(a + (b - a) * f);
    }
    return tau;
}

std::vector<double> default_alpha_grid(double kernel_norm, SpectrumPenalty penalty) {
    const double ell = penalty == SpectrumPenalty::curvature ? 4.0 : 1.0;
    const double scale = kernel_norm / ell;
    constexpr int kPerDecade = 6;
    constexpr int kLow = -7;
    constexpr int kHigh = 1;
    std::vector<double> g;
    for (int i = kLow * kPerDecade; i <= kHigh * kPerDecade; ++i) {
        g.push_back(scale * std::pow(10.0, static_cast<double>(i) / kPerDecade));
    }
    return g;
}

double weighted_kernel_norm(const std::vector<double>& t, const std::vector<double>& tau,
                            const std::vector<double>& weights) {
    require(weights.empty() || weights.size() == t.size(),
            "sorvane::weighted_kernel_norm: weights must be empty or one per sample");
    const Matrix k = ExponentialKernel(t).matrix(tau);
    if (weights.empty()) return k.norm();
    return (Eigen::Map<const Vector>(weights.data(), k.rows()).asDiagonal() * k).norm();
}

std::vector<double> log_cell_widths(const std::vector<double>& tau) {
    const std::size_t m = tau.size();
    std::vector<double> w(m, 1.0);
    if (m < 2) return w;
    for (std::size_t j = 0; j < m; ++j) {
        const double lo = std::log(tau[j > 0 ? j - 1 : 0]);
        const double hi = std::log(tau[j + 1 < m ? j + 1 : m - 1]);
        w[j] = (j == 0 || j + 1 == m) ? hi - lo : 0.5 * (hi - lo);
    }
    return w;
}

SpectrumFit decay_spectrum(const Kernel& kernel, const std::vector<double>& y, const Grid& tau,
                           const std::vector<double>& weights, const SpectrumOptions& options,
                           const RunControl* ctl) {
    check_kernel(kernel, y.size(), 1, tau, weights, options);
    check_finite_y(y);
    const Scaling sc = scaling_of(y, weights);
    SpectrumFit f = fit_one(kernel, scaled(y, -sc.p), tau, scaled(weights, -sc.s),
                            scaled_options(options, sc), ctl);
    unscale(f, sc, options.rule);
    return f;
}

SpectrumFit decay_spectrum(const std::vector<double>& t, const std::vector<double>& y,
                           const std::vector<double>& tau, const std::vector<double>& weights,
                           const SpectrumOptions& options, const RunControl* ctl) {
    require(t.size() >= 2, "sorvane::decay_spectrum: needs at least 2 samples");
    check_times(t);
    const Grid grid(tau);
    check_rest(t.size(), y.size(), 1, grid, weights, options);
    check_finite_y(y);
    const Scaling sc = scaling_of(y, weights);
    SpectrumFit f = fit_one(ExponentialKernel(t), scaled(y, -sc.p), grid, scaled(weights, -sc.s),
                            scaled_options(options, sc), ctl);
    unscale(f, sc, options.rule);
    return f;
}

SpectrumBatch decay_spectra(const Kernel& kernel, const std::vector<double>& y,
                            std::size_t curves, const Grid& tau,
                            const std::vector<double>& weights, const SpectrumOptions& options,
                            bool shared_alpha, int threads, RunControl* ctl) {
    check_kernel(kernel, y.size(), curves, tau, weights, options);
    check_finite_y(y);
    const Scaling sc = scaling_of(y, weights);
    SpectrumBatch b = fit_many(kernel, scaled(y, -sc.p), curves, tau, scaled(weights, -sc.s),
                               scaled_options(options, sc), shared_alpha, threads, ctl);
    unscale(b, sc, options.rule);
    return b;
}

SpectrumBatch decay_spectra(const std::vector<double>& t, const std::vector<double>& y,
                            std::size_t curves, const std::vector<double>& tau,
                            const std::vector<double>& weights, const SpectrumOptions& options,
                            bool shared_alpha, int threads, RunControl* ctl) {
    require(t.size() >= 2, "sorvane::decay_spectrum: needs at least 2 samples");
    check_times(t);
    const Grid grid(tau);
    check_rest(t.size(), y.size(), curves, grid, weights, options);
    check_finite_y(y);
    const Scaling sc = scaling_of(y, weights);
    SpectrumBatch b = fit_many(ExponentialKernel(t), scaled(y, -sc.p), curves, grid,
                               scaled(weights, -sc.s), scaled_options(options, sc), shared_alpha,
                               threads, ctl);
    unscale(b, sc, options.rule);
    return b;
}

} // namespace sorvane::spectrum
