#include "sorvane/spectrum/two_dim.hpp"
#include "sorvane/spectrum/regularised.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <vector>

#include <Eigen/Cholesky>

namespace sorvane::spectrum {

namespace {

// Newton steps per α before the solve counts as not converged.
constexpr int kMaxNewton = 300;
// The gradient of χ counts as zero below this fraction of ‖m‖.
constexpr double kGradientTolerance = 1e-10;
// Fixed-point steps of the BRD α rule, and the relative change of α² that ends them.
constexpr int kMaxBrd = 100;
constexpr double kBrdTolerance = 1e-4;
// Compressed data at most: the Newton system is its square (4096² doubles, 128 MiB).
constexpr Index kMaxCompressed = 4096;

void require(bool ok, const char* message) {
    if (!ok) {
        throw std::invalid_argument(message);
    }
}

bool is_recovery(AxisKernel k) {
    return k == AxisKernel::inversion_recovery || k == AxisKernel::saturation_recovery;
}

void check_axis(const std::vector<double>& t, const std::vector<double>& tau) {
    require(t.size() >= 2, "sorvane::decay_spectrum_2d: needs at least 2 samples on each axis");
    require(std::all_of(t.begin(), t.end(), [](double v) { return std::isfinite(v) && v >= 0.0; }),
            "sorvane::decay_spectrum_2d: sample points must be finite and >= 0");
    require(tau.size() >= 3, "sorvane::decay_spectrum_2d: needs at least 3 grid points per axis");
    for (std::size_t j = 0; j < tau.size(); ++j) {
        require(std::isfinite(tau[j]) && tau[j] > 0.0 && (j == 0 || tau[j] > tau[j - 1]),
                "sorvane::decay_spectrum_2d: the grid must be finite, positive and strictly "
                "increasing");
    }
}

// Subtracts the mean along axis 0 (each column's mean) or axis 1 (each row's mean).
void centre(Matrix& m, int axis) {
    if (axis == 0) {
        m.rowwise() -= m.colwise().mean();
    } else {
        m.colwise() -= m.rowwise().mean();
    }
}

// Singular values of a compression above tol times the largest: the rows of S·Vᵀ come in
// descending order, each row's norm its singular value.
Index kept_rank(const Compression& c, double tol) {
    const Index r = c.rank();
    if (r == 0) return 0;
    const double s0 = c.s_vt().row(0).norm();
    Index k = 0;
    while (k < r && c.s_vt().row(k).norm() > tol * s0) ++k;
    return k;
}

// The compressed problem: A = S1V1ᵀ (r1 × M1), B = S2V2ᵀ (r2 × M2), m = U1ᵀYU2, and the
// products of pairs of rows that assemble the Hessian.
struct Compressed {
    Matrix a, b, m;
    Matrix p, q; // p.row(i·r1 + k) = a.row(i) ∘ a.row(k); q likewise from b
    double rest = 0.0;   // ‖Y‖² − ‖m‖², what the compression leaves out
};

struct Solution {
    Matrix c;            // r1 × r2
    Matrix f;            // M1 × M2
    double residual = 0.0; // ‖m − A F Bᵀ‖²
    double df = 0.0;
    int steps = 0;
    bool converged = true;
};

double chi(const Compressed& k, const Matrix& c, double a2, Matrix& forward) {
    forward.noalias() = k.a.transpose() * c * k.b;
    const double pos = forward.cwiseMax(0.0).squaredNorm();
    return 0.5 * pos + 0.5 * a2 * c.squaredNorm() - (c.array() * k.m.array()).sum();
}

// (K̃ H K̃ᵀ) as an r × r matrix in row-major vec order (index i1·r2 + i2).
Matrix hessian(const Compressed& k, const Matrix& h) {
    const Index r1 = k.a.rows();
    const Index r2 = k.b.rows();
    const Matrix g4 = k.p * h * k.q.transpose(); // (i1, k1) × (i2, k2)
    Matrix g(r1 * r2, r1 * r2);
    for (Index i1 = 0; i1 < r1; ++i1) {
        for (Index k1 = 0; k1 < r1; ++k1) {
            for (Index i2 = 0; i2 < r2; ++i2) {
                for (Index k2 = 0; k2 < r2; ++k2) {
                    g(i1 * r2 + i2, k1 * r2 + k2) = g4(i1 * r1 + k1, i2 * r2 + k2);
                }
            }
        }
    }
    return g;
}

// Row-major vec of an r1 × r2 matrix and back (Eigen stores column-major).
Vector vec(const Matrix& m) {
    Vector v(m.size());
    for (Index i = 0; i < m.rows(); ++i) {
        for (Index j = 0; j < m.cols(); ++j) v(i * m.cols() + j) = m(i, j);
    }
    return v;
}

Matrix unvec(const Vector& v, Index rows, Index cols) {
    Matrix m(rows, cols);
    for (Index i = 0; i < rows; ++i) {
        for (Index j = 0; j < cols; ++j) m(i, j) = v(i * cols + j);
    }
    return m;
}

// Newton's method on χ for one α² from the start c.
Solution solve(const Compressed& k, double a2, Matrix c, const RunControl* ctl) {
    const Index r1 = k.a.rows();
    const Index r2 = k.b.rows();
    const Index r = r1 * r2;
    const double scale = std::max(k.m.norm(), std::numeric_limits<double>::min());
    Solution s;
    Matrix forward;
    double value = chi(k, c, a2, forward);
    Eigen::LLT<Matrix> llt;
    Matrix sys;
    for (;;) {
        check_stop(ctl);
        const Matrix f = forward.cwiseMax(0.0);
        const Matrix grad = k.a * f * k.b.transpose() + a2 * c - k.m;
        const Matrix h = (forward.array() > 0.0).cast<double>().matrix();
        sys = hessian(k, h);
        sys.diagonal().array() += a2;
        if (grad.norm() <= kGradientTolerance * scale) break;
        if (s.steps >= kMaxNewton) {
            s.converged = false;
            break;
        }
        ++s.steps;
        llt.compute(sys);
        Vector step;
        if (llt.info() == Eigen::Success) {
            step = llt.solve(-vec(grad));
        } else {
            step = sys.ldlt().solve(-vec(grad));
        }
        const Matrix d = unvec(step, r1, r2);
        const double slope = (grad.array() * d.array()).sum();
        if (!(slope < 0.0)) break; // no descent left at rounding level
        double t = 1.0;
        Matrix trial_forward;
        bool moved = false;
        for (int halvings = 0; halvings < 60; ++halvings, t *= 0.5) {
            const Matrix trial = c + t * d;
            const double v = chi(k, trial, a2, trial_forward);
            if (v <= value + 1e-4 * t * slope) {
                moved = v < value || t == 1.0;
                c = trial;
                value = v;
                forward = trial_forward;
                break;
            }
        }
        if (!moved) break; // χ flat to rounding: at its minimum
    }
    s.f = forward.cwiseMax(0.0);
    s.c = std::move(c);
    s.residual = (k.m - k.a * s.f * k.b.transpose()).squaredNorm();
    // df = tr(G (G + α²I)⁻¹) = r − α²·tr((G + α²I)⁻¹).
    llt.compute(sys);
    if (llt.info() == Eigen::Success && a2 > 0.0) {
        const Matrix inv = llt.solve(Matrix::Identity(r, r));
        s.df = static_cast<double>(r) - a2 * inv.trace();
    } else {
        const Eigen::SelfAdjointEigenSolver<Matrix> eig(sys - a2 * Matrix::Identity(r, r),
                                                        Eigen::EigenvaluesOnly);
        const Vector lam = eig.eigenvalues().cwiseMax(0.0);
        s.df = (lam.array() / (lam.array() + a2)).unaryExpr([](double x) {
            return std::isfinite(x) ? x : 1.0;
        }).sum();
    }
    return s;
}

double gcv_of(double rss, double df, double n) {
    const double dof = n - df;
    return dof > 0.0 ? n * rss / (dof * dof) : std::numeric_limits<double>::infinity();
}

} // namespace

Matrix axis_matrix(AxisKernel kind, const std::vector<double>& t, const std::vector<double>& tau) {
    const auto n = static_cast<Index>(t.size());
    const auto m = static_cast<Index>(tau.size());
    Matrix k(n, m);
    for (Index j = 0; j < m; ++j) {
        const double g = tau[static_cast<std::size_t>(j)];
        for (Index i = 0; i < n; ++i) {
            const double x = t[static_cast<std::size_t>(i)];
            switch (kind) {
            case AxisKernel::exponential: k(i, j) = std::exp(-x / g); break;
            case AxisKernel::inversion_recovery: k(i, j) = 1.0 - 2.0 * std::exp(-x / g); break;
            case AxisKernel::saturation_recovery: k(i, j) = 1.0 - std::exp(-x / g); break;
            case AxisKernel::diffusion: k(i, j) = std::exp(-x * g); break;
            }
        }
    }
    return k;
}

Spectrum2D decay_spectrum_2d(const std::vector<double>& t1, const std::vector<double>& t2,
                             const std::vector<double>& y, const std::vector<double>& tau1,
                             const std::vector<double>& tau2, const Spectrum2DOptions& options,
                             RunControl* ctl) {
    check_axis(t1, tau1);
    check_axis(t2, tau2);
    const std::size_t n1 = t1.size();
    const std::size_t n2 = t2.size();
    require(n2 <= std::numeric_limits<std::size_t>::max() / n1 && y.size() == n1 * n2,
            "sorvane::decay_spectrum_2d: y must hold len(t1) × len(t2) values");
    require(std::all_of(y.begin(), y.end(), [](double v) { return std::isfinite(v); }),
            "sorvane::decay_spectrum_2d: y must be finite");
    require(std::isfinite(options.sigma) && options.sigma >= 0.0,
            "sorvane::decay_spectrum_2d: sigma must be finite and >= 0");
    require(std::isfinite(options.rank_tolerance) && options.rank_tolerance > 0.0 &&
                options.rank_tolerance < 1.0,
            "sorvane::decay_spectrum_2d: rank_tolerance must lie in (0, 1)");
    if (options.rule == Alpha2DRule::fixed) {
        require(std::isfinite(options.alpha) && options.alpha > 0.0,
                "sorvane::decay_spectrum_2d: a fixed alpha must be finite and > 0");
    } else {
        require(std::isfinite(options.alpha) && options.alpha >= 0.0,
                "sorvane::decay_spectrum_2d: alpha must be finite and >= 0");
    }
    for (std::size_t i = 0; i < options.alphas.size(); ++i) {
        const double a = options.alphas[i];
        require(std::isfinite(a) && a > 0.0 && (i == 0 || a > options.alphas[i - 1]),
                "sorvane::decay_spectrum_2d: alphas must be finite, positive and strictly "
                "increasing");
    }

    const bool base1 = is_recovery(options.kernel1);
    const bool base2 = is_recovery(options.kernel2);
    const auto r_n1 = static_cast<Index>(n1);
    const auto r_n2 = static_cast<Index>(n2);

    // Unit scale by a power of two, so any scale of the data gives the same map, scaled.
    double largest = 0.0;
    for (double v : y) largest = std::max(largest, std::abs(v));
    int p = 0;
    if (largest > 0.0) (void)std::frexp(largest, &p);
    Matrix ys(r_n1, r_n2);
    for (Index i = 0; i < r_n1; ++i) {
        for (Index j = 0; j < r_n2; ++j) {
            ys(i, j) = std::ldexp(y[static_cast<std::size_t>(i * r_n2 + j)], -p);
        }
    }
    const double sigma_given = std::ldexp(options.sigma, -p);

    const Matrix k1 = axis_matrix(options.kernel1, t1, tau1);
    const Matrix k2 = axis_matrix(options.kernel2, t2, tau2);
    // The baseline's directions are projected out of the data and the kernels alike.
    Matrix k1c = k1;
    Matrix k2c = k2;
    Matrix yc = ys;
    if (base1) {
        centre(k1c, 0);
        centre(yc, 0);
    }
    if (base2) {
        centre(k2c, 0);
        centre(yc, 1);
    }
    check_stop(ctl);
    const Compression c1(k1c, ctl);
    const Compression c2(k2c, ctl);
    const Index r1 = kept_rank(c1, options.rank_tolerance);
    const Index r2 = kept_rank(c2, options.rank_tolerance);
    require(r1 > 0 && r2 > 0, "sorvane::decay_spectrum_2d: a kernel is zero on its samples");
    require(r1 * r2 <= kMaxCompressed,
            "sorvane::decay_spectrum_2d: more than 4096 singular value pairs kept; raise "
            "rank_tolerance");

    Compressed k;
    k.a = c1.s_vt().topRows(r1);
    k.b = c2.s_vt().topRows(r2);
    Matrix z(r1, r_n2); // U1ᵀ·Y
    for (Index j = 0; j < r_n2; ++j) {
        if (j % 256 == 0) check_stop(ctl);
        z.col(j) = c1.project(yc.col(j)).b.head(r1);
    }
    k.m.resize(r1, r2);
    for (Index i = 0; i < r1; ++i) {
        check_stop(ctl);
        k.m.row(i) = c2.project(z.row(i).transpose()).b.head(r2).transpose();
    }
    k.rest = std::max(0.0, yc.squaredNorm() - k.m.squaredNorm());
    k.p.resize(r1 * r1, k.a.cols());
    for (Index i = 0; i < r1; ++i) {
        for (Index j = 0; j < r1; ++j) k.p.row(i * r1 + j) = k.a.row(i).cwiseProduct(k.a.row(j));
    }
    k.q.resize(r2 * r2, k.b.cols());
    for (Index i = 0; i < r2; ++i) {
        for (Index j = 0; j < r2; ++j) k.q.row(i * r2 + j) = k.b.row(i).cwiseProduct(k.b.row(j));
    }

    const double total = static_cast<double>(n1) * static_cast<double>(n2);
    const double removed = (base1 ? static_cast<double>(n2) : 0.0) +
                           (base2 ? static_cast<double>(n1) : 0.0) - (base1 && base2 ? 1.0 : 0.0);
    const double n_eff = total - removed;
    const double r_all = static_cast<double>(r1 * r2);
    const double s_top = k.a.row(0).norm() * k.b.row(0).norm();

    Spectrum2D out;
    out.rows1 = n1;
    out.rows2 = n2;
    out.taus1 = tau1.size();
    out.taus2 = tau2.size();
    out.rank1 = static_cast<std::size_t>(r1);
    out.rank2 = static_cast<std::size_t>(r2);
    // The noise left in what the compression drops, when the data are more than the kept rank.
    const double sigma_est = n_eff > r_all ? std::sqrt(k.rest / (n_eff - r_all)) : 0.0;
    const double sigma = sigma_given > 0.0 ? sigma_given : sigma_est;

    Solution best;
    const Matrix zero = Matrix::Zero(r1, r2);
    if (options.rule == Alpha2DRule::fixed) {
        best = solve(k, options.alpha * options.alpha, zero, ctl);
        out.alpha = options.alpha;
        out.iterations = static_cast<std::size_t>(best.steps);
        out.alphas = {options.alpha};
        out.criterion = {gcv_of(best.residual + k.rest, best.df, n_eff)};
    } else if (options.rule == Alpha2DRule::gcv || options.rule == Alpha2DRule::lcurve) {
        std::vector<double> grid = options.alphas;
        if (grid.empty()) {
            for (int i = -25; i <= 0; ++i) grid.push_back(s_top * std::pow(10.0, i / 5.0));
        }
        const std::size_t g = grid.size();
        std::vector<Matrix> cs(g);
        std::vector<double> crit(g), rho(g), eta(g);
        std::vector<int> steps(g);
        std::vector<char> conv(g, 1);
        // Each worker walks its run of α from the largest down, each solve starting from the
        // previous one's c.
        const unsigned threads =
            std::max(1u, std::min(resolve_threads(options.threads), static_cast<unsigned>(g)));
        const std::size_t chunk = (g + threads - 1) / threads;
        // Each solve polls the stop flag and counts itself done, so that progress moves per α
        // and not per run.
        parallel_for(
            g, threads, chunk,
            [&](std::size_t begin, std::size_t end) {
                Matrix start = zero;
                for (std::size_t i = end; i-- > begin;) {
                    Solution s = solve(k, grid[i] * grid[i], start, ctl);
                    crit[i] = gcv_of(s.residual + k.rest, s.df, n_eff);
                    rho[i] = std::sqrt(s.residual + k.rest);
                    eta[i] = s.f.norm();
                    steps[i] = s.steps;
                    conv[i] = s.converged ? 1 : 0;
                    start = s.c;
                    cs[i] = std::move(s.c);
                    if (ctl != nullptr) ctl->done.fetch_add(1, std::memory_order_relaxed);
                }
            },
            nullptr);
        double lo = std::numeric_limits<double>::infinity();
        for (double v : crit) lo = std::min(lo, v);
        std::size_t pick = 0;
        for (std::size_t i = 0; i < g; ++i) {
            if (crit[i] <= lo * (1.0 + 2.0 / n_eff)) pick = i;
        }
        if (options.rule == Alpha2DRule::lcurve) {
            std::vector<double> kappa = lcurve_curvature(grid, rho, eta);
            std::size_t corner = g;
            for (std::size_t i = 0; i < g; ++i) {
                if (!std::isnan(kappa[i]) && (corner == g || kappa[i] > kappa[corner])) corner = i;
            }
            if (corner < g) pick = corner;
            crit = std::move(kappa);
        }
        for (std::size_t i = 0; i < g; ++i) {
            out.iterations += static_cast<std::size_t>(steps[i]);
        }
        // The reported map is solved again from the chosen α's c (a step or none).
        best = solve(k, grid[pick] * grid[pick], cs[pick], ctl);
        best.converged = best.converged && conv[pick] != 0;
        out.alpha = grid[pick];
        out.alphas = grid;
        out.criterion = crit;
        out.at_edge = g > 1 && (pick == 0 || pick + 1 == g);
    } else {
        require(sigma > 0.0, "sorvane::decay_spectrum_2d: the BRD rule needs sigma (the data "
                             "leave nothing to estimate it from)");
        double a2 = options.alpha > 0.0 ? options.alpha * options.alpha
                                        : 1e-4 * s_top * s_top;
        Matrix start = zero;
        bool settled = false;
        for (int it = 0; it < kMaxBrd && !settled; ++it) {
            best = solve(k, a2, start, ctl);
            out.iterations += static_cast<std::size_t>(best.steps);
            start = best.c;
            const double cn = best.c.norm();
            out.alphas.push_back(std::sqrt(a2));
            out.criterion.push_back(cn);
            if (!(cn > 0.0)) break; // the data are all noise: no α balances them
            const double next = sigma * std::sqrt(r_all) / cn;
            settled = std::abs(next - a2) <= kBrdTolerance * a2;
            a2 = next;
        }
        if (!settled) best.converged = false;
        best = solve(k, a2, start, ctl);
        out.alpha = std::sqrt(a2);
    }
    out.converged = best.converged;
    out.effective_params = best.df;

    // The map at full size, the baseline from the residual, all back at the data's scale.
    const Matrix core = k1 * best.f * k2.transpose();
    Matrix resid = ys - core;
    Matrix kept = resid;
    if (base1) centre(kept, 0);
    if (base2) centre(kept, 1);
    const Matrix baseline = resid - kept;
    const Matrix fit = core + baseline;
    out.rss = std::ldexp(kept.squaredNorm(), 2 * p);
    out.sigma = std::ldexp(sigma, p);
    out.chisqr = options.sigma > 0.0 ? kept.squaredNorm() / (sigma_given * sigma_given) : out.rss;
    out.gcv = std::ldexp(gcv_of(kept.squaredNorm(), best.df, n_eff), 2 * p);
    if (options.rule == Alpha2DRule::gcv || options.rule == Alpha2DRule::fixed) {
        for (double& v : out.criterion) v = std::ldexp(v, 2 * p);
    } else if (options.rule == Alpha2DRule::lcurve) {
        // Curvature of a log-log curve: the same at any scale of the data.
    } else {
        for (double& v : out.criterion) v = std::ldexp(v, -p);
    }
    out.amplitudes.resize(tau1.size() * tau2.size());
    for (Index i = 0; i < best.f.rows(); ++i) {
        for (Index j = 0; j < best.f.cols(); ++j) {
            out.amplitudes[static_cast<std::size_t>(i * best.f.cols() + j)] =
                std::ldexp(best.f(i, j), p);
        }
    }
    out.fit.resize(n1 * n2);
    out.baseline.resize(n1 * n2);
    for (Index i = 0; i < r_n1; ++i) {
        for (Index j = 0; j < r_n2; ++j) {
            const auto at = static_cast<std::size_t>(i * r_n2 + j);
            out.fit[at] = std::ldexp(fit(i, j), p);
            out.baseline[at] = std::ldexp(baseline(i, j), p);
        }
    }
    return out;
}

} // namespace sorvane::spectrum
