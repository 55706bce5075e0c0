// Variable projection on the Levenberg–Marquardt loop: every evaluation eliminates the
// linear parameters by a column-pivoted QR of the weighted basis; a step factorises the
// column-scaled Kaufman Jacobian once.

#include "sorvane/fit/engine/varpro.hpp"

#include <cmath>
#include <limits>

namespace sorvane::fit {

VarProSolver::VarProSolver(const SeparableModel& model)
    : model_(model), n_(model.samples()), m_(model.columns()), p_(model.parameters()),
      y_w_(n_), w_(n_), jac_(n_, p_), jac_scaled_(n_, p_), work_n_(n_), jac_qr_(n_, p_) {
    const auto nd = static_cast<Index>(model.derivative_structure().size());
    for (State& s : states_) {
        s.basis.resize(n_, m_);
        s.derivatives.resize(n_, nd);
        s.qr.resize(n_, m_);
        s.qty.resize(n_);
        s.linear.resize(m_);
        s.residual.resize(n_);
    }
}

void VarProSolver::evaluate(const Vector& theta, State& s, bool with_derivatives) {
    model_.evaluate(theta, s.basis, with_derivatives ? &s.derivatives : nullptr);
    // Unit weights (noise level unknown) leave the columns as they are.
    if (!unit_weights_) {
        s.basis.array().colwise() *= w_.array();
    }
    s.finite = s.basis.allFinite();
    if (with_derivatives) {
        if (!unit_weights_) {
            s.derivatives.array().colwise() *= w_.array();
        }
        s.finite = s.finite && s.derivatives.allFinite();
    }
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

// J = −P⊥·(∂Φ/∂θ)·c: Kaufman's part of the derivative of the projected residual.
void VarProSolver::linearise(Vector& gradient) {
    const State& s = states_[cur_];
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

void VarProSolver::drop(Index k) { jac_.col(k).setZero(); }

double VarProSolver::column_norm(Index k) const { return jac_.col(k).norm(); }

void VarProSolver::factor(const Vector& scale, Matrix& r, Vector& qtr) {
    for (Index k = 0; k < p_; ++k) {
        jac_scaled_.col(k) = jac_.col(k) / scale(k);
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

VarProResult VarProSolver::project(const Vector& y, const Vector& w, const Vector& theta) {
    w_ = w;
    unit_weights_ = (w.array() == 1.0).all();
    y_w_ = w.cwiseProduct(y);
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
    w_ = w;
    unit_weights_ = (w.array() == 1.0).all();
    y_w_ = w.cwiseProduct(y);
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
