// Variable projection on the Levenberg–Marquardt loop: every evaluation eliminates the
// linear parameters, by the normal equations for small well-conditioned bases and by a
// column-pivoted QR of the weighted basis otherwise; a step factorises the column-scaled
// Kaufman Jacobian once.

#include "sorvane/fit/engine/varpro.hpp"

#include <cmath>
#include <limits>

#include "sorvane/fit/engine/vector_clones.hpp"

namespace sorvane::fit {

VarProSolver::VarProSolver(const SeparableModel& model)
    : model_(model), n_(model.samples()), m_(model.columns()), p_(model.parameters()),
      y_w_(n_), w_(n_), jac_(n_, p_), jac_scaled_(n_, p_), work_n_(n_), jac_qr_(n_, p_) {
    const auto nd = static_cast<Index>(model.derivative_structure().size());
    fast_ = m_ >= 1 && m_ <= kFastColumns && p_ <= kFastParameters && n_ >= m_ &&
            model.known_count() == 0;
    jtj_.resize(p_, p_);
    jtr_.resize(p_);
    for (State& s : states_) {
        s.basis.resize(n_, m_);
        s.derivatives.resize(n_, nd);
        s.qr.resize(n_, m_);
        s.qty.resize(n_);
        s.linear.resize(m_);
        s.residual.resize(n_);
        s.chol.resize(m_, m_);
        s.scale.resize(m_);
    }
}

namespace {

// The passes over the samples of the normal equations, compiled for AVX2 beside the baseline
// and chosen at load time. Every sum keeps detail::dot's four partial sums and every update
// is elementwise (contraction is off), so both versions give the same bits: the choice
// changes speed, never results.

// g (lower triangle, m × m, column-major with leading dimension ld) = ΦᵀΦ, b = Φᵀy for
// the m columns of basis (n × m, column-major).
SORVANE_VECTOR_CLONES
void gram_kernel(const double* basis, Index n, Index m, const double* y, double* g, Index ld,
                 double* b) {
    for (Index j = 0; j < m; ++j) {
        const double* cj = basis + j * n;
        for (Index k = 0; k <= j; ++k) {
            g[j + k * ld] = detail::dot(cj, basis + k * n, n);
        }
        b[j] = detail::dot(cj, y, n);
    }
}

// r = y − Φ·c; returns ‖r‖².
SORVANE_VECTOR_CLONES
double residual_kernel(const double* basis, Index n, Index m, const double* c, const double* y,
                       double* r) {
    for (Index i = 0; i < n; ++i) {
        r[i] = y[i];
    }
    for (Index j = 0; j < m; ++j) {
        detail::axpy(c[j], basis + j * n, r, n);
    }
    return detail::dot(r, r, n);
}

// Whether every x[i] is finite: x·0 is 0 for finite x and NaN otherwise.
SORVANE_VECTOR_CLONES
bool finite_kernel(const double* x, Index n) {
    double s0 = 0.0, s1 = 0.0, s2 = 0.0, s3 = 0.0;
    Index i = 0;
    for (; i + 4 <= n; i += 4) {
        s0 += x[i] * 0.0;
        s1 += x[i + 1] * 0.0;
        s2 += x[i + 2] * 0.0;
        s3 += x[i + 3] * 0.0;
    }
    for (; i < n; ++i) {
        s0 += x[i] * 0.0;
    }
    return (s0 + s1) + (s2 + s3) == 0.0;
}

// a (n × p) = Σ_d c[column(d)]·∂Φ_d into its parameter's column; every column a parameter
// has no derivative in is zero.
SORVANE_VECTOR_CLONES
void combine_kernel(const double* deriv, Index n, const DerivativeColumn* structure,
                    std::size_t nd, const double* c, Index p, double* a) {
    bool written[VarProSolver::kFastParameters] = {};
    for (std::size_t d = 0; d < nd; ++d) {
        const Index k = structure[d].parameter;
        const double ck = c[structure[d].column];
        const double* x = deriv + static_cast<Index>(d) * n;
        double* out = a + k * n;
        if (written[k]) {
            for (Index i = 0; i < n; ++i) {
                out[i] += ck * x[i];
            }
        } else {
            for (Index i = 0; i < n; ++i) {
                out[i] = ck * x[i];
            }
            written[k] = true;
        }
    }
    for (Index k = 0; k < p; ++k) {
        if (!written[k]) {
            for (Index i = 0; i < n; ++i) {
                a[k * n + i] = 0.0;
            }
        }
    }
}

// out[j] = Φ_jᵀ·x for the m columns.
SORVANE_VECTOR_CLONES
void project_kernel(const double* basis, Index n, Index m, const double* x, double* out) {
    for (Index j = 0; j < m; ++j) {
        out[j] = detail::dot(basis + j * n, x, n);
    }
}

// x −= Φ·e.
SORVANE_VECTOR_CLONES
void subtract_kernel(const double* basis, Index n, Index m, const double* e, double* x) {
    for (Index j = 0; j < m; ++j) {
        detail::axpy(e[j], basis + j * n, x, n);
    }
}

// jtj (p × p, leading dimension ld, both triangles) = aᵀa and jtr = −aᵀr for a = −J.
SORVANE_VECTOR_CLONES
void normal_kernel(const double* a, Index n, Index p, const double* r, double* jtj, Index ld,
                   double* jtr) {
    for (Index k = 0; k < p; ++k) {
        const double* ak = a + k * n;
        for (Index l = 0; l <= k; ++l) {
            jtj[k + l * ld] = jtj[l + k * ld] = detail::dot(ak, a + l * n, n);
        }
        jtr[k] = -detail::dot(ak, r, n);
    }
}

// Frobenius norm of the inverse of a lower triangular matrix with positive diagonal.
template <class M>
double inverse_norm_lower(const M& l, Index m) {
    double total = 0.0;
    for (Index k = 0; k < m; ++k) {
        // Column k of L⁻¹ by forward substitution of e_k.
        double x[VarProSolver::kFastColumns] = {};
        for (Index i = k; i < m; ++i) {
            double v = i == k ? 1.0 : 0.0;
            for (Index j = k; j < i; ++j) {
                v -= l(i, j) * x[j];
            }
            x[i] = v / l(i, i);
            total += x[i] * x[i];
        }
    }
    return std::sqrt(total);
}

// In-place Cholesky factor (lower) of the leading m × m block; false at a pivot not above
// min_pivot times its diagonal entry (the entries are scaled to unit diagonal).
template <class M>
bool cholesky_lower(M& a, Index m, double min_pivot) {
    for (Index j = 0; j < m; ++j) {
        double d = a(j, j);
        for (Index k = 0; k < j; ++k) {
            d -= a(j, k) * a(j, k);
        }
        if (!(d > min_pivot)) {
            return false;
        }
        const double ljj = std::sqrt(d);
        a(j, j) = ljj;
        for (Index i = j + 1; i < m; ++i) {
            double v = a(i, j);
            for (Index k = 0; k < j; ++k) {
                v -= a(i, k) * a(j, k);
            }
            a(i, j) = v / ljj;
        }
    }
    return true;
}

// x ← L⁻ᵀ·L⁻¹·x for the lower factor L of the leading m × m block.
template <class M, class V>
void cholesky_solve(const M& l, Index m, V& x) {
    for (Index i = 0; i < m; ++i) {
        double v = x(i);
        for (Index k = 0; k < i; ++k) {
            v -= l(i, k) * x(k);
        }
        x(i) = v / l(i, i);
    }
    for (Index i = m - 1; i >= 0; --i) {
        double v = x(i);
        for (Index k = i + 1; k < m; ++k) {
            v -= l(k, i) * x(k);
        }
        x(i) = v / l(i, i);
    }
}

} // namespace

bool VarProSolver::project_fast(State& s) {
    const Index m = m_;
    SmallMatrix g(m, m);
    SmallVector b(m);
    gram_kernel(s.basis.data(), n_, m, y_w_.data(), g.data(), g.outerStride(), b.data());
    // A non-finite or zero column, or a sum past the range, goes to the QR, which judges it.
    for (Index j = 0; j < m; ++j) {
        if (!(g(j, j) > 0.0) || !std::isfinite(g(j, j)) || !std::isfinite(b(j))) {
            return false;
        }
        s.scale(j) = 1.0 / std::sqrt(g(j, j));
    }
    double frob = 0.0;
    for (Index j = 0; j < m; ++j) {
        for (Index k = 0; k <= j; ++k) {
            const double v = k == j ? 1.0 : g(j, k) * s.scale(j) * s.scale(k);
            s.chol(j, k) = v;
            frob += (k == j ? 1.0 : 2.0) * v * v;
        }
    }
    if (!cholesky_lower(s.chol, m, 0.0)) {
        return false;
    }
    const double linv = inverse_norm_lower(s.chol, m);
    const double kappa = std::sqrt(frob) * linv * linv;
    if (!(kappa <= kFastCondition)) {
        return false;
    }
    SmallVector c(m);
    for (Index j = 0; j < m; ++j) {
        c(j) = b(j) * s.scale(j);
    }
    cholesky_solve(s.chol, m, c);
    for (Index j = 0; j < m; ++j) {
        s.linear(j) = c(j) * s.scale(j);
    }
    s.cost = residual_kernel(s.basis.data(), n_, m, s.linear.data(), y_w_.data(),
                             s.residual.data());
    s.rank = m;
    if (!std::isfinite(s.cost) || !s.linear.allFinite()) {
        return false;
    }
    // The coefficients' error moves Φ·c by about √κ·ε·‖w∘y‖ and the cost by its square: a
    // residual not far above that (data without noise) is left to the QR.
    if (!(std::sqrt(kappa) * std::numeric_limits<double>::epsilon() * y_w_norm_ <=
          kFastResidual * std::sqrt(s.cost))) {
        return false;
    }
    s.fast = true;
    return true;
}

void VarProSolver::evaluate(const Vector& theta, State& s, bool with_derivatives) {
    model_.evaluate(theta, s.basis, with_derivatives ? &s.derivatives : nullptr);
    // Unit weights (noise level unknown) leave the columns as they are.
    if (!unit_weights_) {
        s.basis.array().colwise() *= w_.array();
    }
    if (with_derivatives && !unit_weights_) {
        s.derivatives.array().colwise() *= w_.array();
    }
    s.fast = false;
    // The normal equations see a non-finite column in its Gram matrix's diagonal.
    if (fast_ && (!with_derivatives ||
                  finite_kernel(s.derivatives.data(), s.derivatives.size())) &&
        project_fast(s)) {
        s.finite = true;
        return;
    }
    s.finite = s.basis.allFinite() && (!with_derivatives || s.derivatives.allFinite());
    if (!s.finite) {
        s.cost = std::numeric_limits<double>::infinity();
        return;
    }
    // A known column's part (coefficient 1) leaves the data before the projection.
    s.qty = y_w_;
    const bool any_known = model_.known_columns(theta, s.known);
    if (any_known) {
        for (Index j = 0; j < m_; ++j) {
            if (s.known[static_cast<std::size_t>(j)] != 0) {
                s.qty -= s.basis.col(j);
                s.basis.col(j).setZero();
            }
        }
    }
    if (m_ == model_.known_count()) {
        s.rank = 0;
        s.linear.setOnes();
        s.residual = s.qty;
        s.cost = s.qty.squaredNorm();
        if (!std::isfinite(s.cost)) {
            s.finite = false;
            s.cost = std::numeric_limits<double>::infinity();
        }
        return;
    }
    s.qr.compute(s.basis, true);
    const Index r = s.qr.rank();
    s.rank = r;
    s.qr.apply_qt(s.qty);
    // Linear parameters of the independent columns; the dependent ones stay at zero.
    work_n_.head(r) = s.qty.head(r);
    s.qr.r().topLeftCorner(r, r).triangularView<Eigen::Upper>().solveInPlace(work_n_.head(r));
    s.linear.setZero();
    for (Index j = 0; j < r; ++j) {
        s.linear(s.qr.permutation()(j)) = work_n_(j);
    }
    if (any_known) {
        for (Index j = 0; j < m_; ++j) {
            if (s.known[static_cast<std::size_t>(j)] != 0) {
                s.linear(j) = 1.0;
            }
        }
    }
    // The residual as the projection of the data, which keeps its accuracy when it is tiny.
    s.residual = s.qty;
    s.residual.head(r).setZero();
    s.cost = s.residual.squaredNorm();
    s.qr.apply_q(s.residual);
    if (!std::isfinite(s.cost) || !s.linear.allFinite()) {
        s.finite = false;
        s.cost = std::numeric_limits<double>::infinity();
    }
}

double VarProSolver::evaluate(const Vector& theta) {
    State& s = states_[1 - cur_];
    evaluate(theta, s);
    return s.finite ? s.cost : std::numeric_limits<double>::infinity();
}

void VarProSolver::accept() { cur_ = 1 - cur_; }

// With the normal equations: A = Σ c_j·∂Φ_j, −J = A − Φ·G⁻¹·ΦᵀA (kept in jac_), and JᵀJ,
// Jᵀr from it.
void VarProSolver::linearise_fast(const State& s, Vector& gradient) {
    const auto& structure = model_.derivative_structure();
    combine_kernel(s.derivatives.data(), n_, structure.data(), structure.size(), s.linear.data(),
                   p_, jac_.data());
    for (Index k = 0; k < p_; ++k) {
        double* a = jac_.col(k).data();
        double e[kFastColumns];
        project_kernel(s.basis.data(), n_, m_, a, e);
        SmallVector ev(m_);
        for (Index j = 0; j < m_; ++j) {
            ev(j) = e[j] * s.scale(j);
        }
        cholesky_solve(s.chol, m_, ev);
        for (Index j = 0; j < m_; ++j) {
            e[j] = ev(j) * s.scale(j);
        }
        subtract_kernel(s.basis.data(), n_, m_, e, a);
    }
    jac_negated_ = true;
    normal_kernel(jac_.data(), n_, p_, s.residual.data(), jtj_.data(), jtj_.outerStride(),
                  jtr_.data());
    for (Index k = 0; k < p_; ++k) {
        gradient(k) = jtr_(k);
    }
}

// J = −P⊥·(∂Φ/∂θ)·c: Kaufman's part of the derivative of the projected residual.
void VarProSolver::linearise(Vector& gradient) {
    const State& s = states_[cur_];
    if (s.fast) {
        linearise_fast(s, gradient);
        return;
    }
    jac_negated_ = false;
    jac_.setZero();
    const auto& structure = model_.derivative_structure();
    for (std::size_t d = 0; d < structure.size(); ++d) {
        const auto di = static_cast<Index>(d);
        jac_.col(structure[d].parameter) += s.linear(structure[d].column) * s.derivatives.col(di);
    }
    const Index r = s.rank;
    for (Index k = 0; k < p_; ++k) {
        work_n_ = jac_.col(k);
        if (s.rank > 0) {
            s.qr.apply_qt(work_n_);
            work_n_.head(r).setZero();
            s.qr.apply_q(work_n_);
        }
        jac_.col(k) = -work_n_;
    }
    gradient.noalias() = jac_.transpose() * s.residual;
}

void VarProSolver::drop(Index k) {
    jac_.col(k).setZero();
    if (states_[cur_].fast) {
        jtj_.row(k).setZero();
        jtj_.col(k).setZero();
        jtr_(k) = 0.0;
    }
}

double VarProSolver::column_norm(Index k) const {
    return states_[cur_].fast ? std::sqrt(jtj_(k, k)) : jac_.col(k).norm();
}

// R from the Cholesky factor of diag(1/scale)·JᵀJ·diag(1/scale) and Qᵀr = R⁻ᵀ·(Jᵀr/scale);
// zero columns (held parameters) give zero rows and columns.
bool VarProSolver::factor_fast(const Vector& scale, Matrix& r, Vector& qtr) {
    Index act[kFastParameters];
    Index na = 0;
    for (Index k = 0; k < p_; ++k) {
        if (jtj_(k, k) > 0.0) {
            act[na++] = k;
        }
    }
    SmallMatrix a(na, na);
    SmallVector d(na), z(na);
    for (Index i = 0; i < na; ++i) {
        d(i) = std::sqrt(jtj_(act[i], act[i]));
        z(i) = jtr_(act[i]) / d(i);
    }
    for (Index i = 0; i < na; ++i) {
        for (Index j = 0; j <= i; ++j) {
            a(i, j) = i == j ? 1.0 : jtj_(act[i], act[j]) / (d(i) * d(j));
        }
    }
    if (!cholesky_lower(a, na, kFastPivot)) {
        return false;
    }
    // Forward substitution: L·u = z gives Qᵀr in the unit-diagonal scaling.
    for (Index i = 0; i < na; ++i) {
        double v = z(i);
        for (Index k = 0; k < i; ++k) {
            v -= a(i, k) * z(k);
        }
        z(i) = v / a(i, i);
    }
    r.setZero();
    qtr.setZero();
    for (Index i = 0; i < na; ++i) {
        qtr(act[i]) = z(i);
        for (Index j = 0; j <= i; ++j) {
            // JᵀJ = (Lᵀ·diag(d))ᵀ·(Lᵀ·diag(d)): R = Lᵀ·diag(d/scale).
            r(act[j], act[i]) = a(i, j) * d(i) / scale(act[i]);
        }
    }
    return true;
}

void VarProSolver::factor(const Vector& scale, Matrix& r, Vector& qtr) {
    if (states_[cur_].fast && factor_fast(scale, r, qtr)) {
        return;
    }
    const double sign = jac_negated_ ? -1.0 : 1.0;
    for (Index k = 0; k < p_; ++k) {
        jac_scaled_.col(k) = jac_.col(k) * (sign / scale(k));
    }
    jac_qr_.compute(jac_scaled_, false, 0.0);
    work_n_ = states_[cur_].residual;
    jac_qr_.apply_qt(work_n_);
    r = jac_qr_.r();
    qtr = work_n_.head(p_);
}

bool VarProSolver::degenerate(const Vector& theta) {
    const State& s = states_[cur_];
    return s.rank < m_ - model_.known_count() || model_.degenerate(theta, s.linear);
}

void VarProSolver::set_data(const Vector& y, const Vector& w) {
    w_ = w;
    unit_weights_ = (w.array() == 1.0).all();
    y_w_ = w.cwiseProduct(y);
    y_w_norm_ = y_w_.norm();
}

VarProResult VarProSolver::project(const Vector& y, const Vector& w, const Vector& theta) {
    set_data(y, w);
    return project(theta);
}

VarProResult VarProSolver::project(const Vector& theta) {
    const State& s = states_[cur_];
    evaluate(theta, states_[cur_], false);
    VarProResult out;
    out.theta = theta;
    out.linear = s.linear;
    out.cost = s.cost;
    out.rank = s.rank;
    out.nfev = 1;
    out.status = s.finite ? VarProStatus::converged : VarProStatus::non_finite;
    return out;
}

VarProResult VarProSolver::solve(const Vector& y, const Vector& w, const Vector& theta0,
                                 const Vector& lower, const Vector& upper,
                                 const VarProOptions& options, const RunControl* ctl) {
    set_data(y, w);
    return solve(theta0, lower, upper, options, ctl);
}

VarProResult VarProSolver::solve(const Vector& theta0, const Vector& lower, const Vector& upper,
                                 const VarProOptions& options, const RunControl* ctl) {
    const LmResult lm = levenberg_marquardt(*this, theta0, lower, upper, options, ctl);
    const State& s = states_[cur_];
    VarProResult out;
    out.theta = lm.theta;
    out.linear = s.linear;
    out.cost = s.cost;
    out.rank = s.rank;
    out.iterations = lm.iterations;
    out.nfev = lm.nfev;
    out.status = lm.status;
    return out;
}

} // namespace sorvane::fit
