// Levenberg–Marquardt over the nonlinear parameters of a separable model, with the linear
// parameters eliminated by a column-pivoted QR at every evaluation. The step comes from an
// SVD of the (column-scaled) Kaufman Jacobian, so trying several damping values costs no new
// factorisation; the damping follows Nielsen's update and the scaling Moré's running maxima.

#include "sorvane/fit/varpro.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace sorvane::fit {

VarProSolver::VarProSolver(const SeparableModel& model)
    : model_(model), n_(model.samples()), m_(model.columns()), p_(model.parameters()),
      y_w_(n_), w_(n_), jac_(n_, p_), jac_scaled_(n_, p_), work_n_(n_), jac_qr_(n_, p_), jac_r_(p_, p_),
      svd_(p_, p_, Eigen::ComputeFullU | Eigen::ComputeFullV) {
    const auto nd = static_cast<Index>(model.derivative_structure().size());
    for (State* s : {&current_, &trial_}) {
        s->basis.resize(n_, m_);
        s->derivatives.resize(n_, nd);
        s->qr.resize(n_, m_);
        s->qty.resize(n_);
        s->linear.resize(m_);
        s->residual.resize(n_);
    }
}

void VarProSolver::evaluate(const Vector& theta, State& s, bool with_derivatives) {
    model_.evaluate(theta, s.basis, with_derivatives ? &s.derivatives : nullptr);
    s.basis.array().colwise() *= w_.array();
    s.finite = s.basis.allFinite();
    if (with_derivatives) {
        s.derivatives.array().colwise() *= w_.array();
        s.finite = s.finite && s.derivatives.allFinite();
    }
    if (!s.finite) {
        s.cost = std::numeric_limits<double>::infinity();
        return;
    }
    if (m_ == 0) {
        s.rank = 0;
        s.linear.setZero();
        s.residual = y_w_;
        s.cost = y_w_.squaredNorm();
        return;
    }
    s.qr.compute(s.basis, true);
    const Index r = s.qr.rank();
    s.rank = r;
    s.qty = y_w_;
    s.qr.apply_qt(s.qty);
    // Linear parameters of the independent columns; the dependent ones stay at zero.
    work_n_.head(r) = s.qty.head(r);
    s.qr.r().topLeftCorner(r, r).triangularView<Eigen::Upper>().solveInPlace(work_n_.head(r));
    s.linear.setZero();
    for (Index j = 0; j < r; ++j) {
        s.linear(s.qr.permutation()(j)) = work_n_(j);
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

// J = −P⊥·(∂Φ/∂θ)·c: Kaufman's part of the derivative of the projected residual.
void VarProSolver::jacobian(const State& s) {
    jac_.setZero();
    const auto& structure = model_.derivative_structure();
    for (std::size_t d = 0; d < structure.size(); ++d) {
        const auto di = static_cast<Index>(d);
        jac_.col(structure[d].parameter) += s.linear(structure[d].column) * s.derivatives.col(di);
    }
    const Index r = s.rank;
    for (Index k = 0; k < p_; ++k) {
        work_n_ = jac_.col(k);
        if (m_ > 0) {
            s.qr.apply_qt(work_n_);
            work_n_.head(r).setZero();
            s.qr.apply_q(work_n_);
        }
        jac_.col(k) = -work_n_;
    }
}

VarProResult VarProSolver::project(const Vector& y, const Vector& w, const Vector& theta) {
    w_ = w;
    y_w_ = w.cwiseProduct(y);
    evaluate(theta, current_, false);
    VarProResult out;
    out.theta = theta;
    out.linear = current_.linear;
    out.cost = current_.cost;
    out.rank = current_.rank;
    out.nfev = 1;
    out.status = current_.finite ? VarProStatus::converged : VarProStatus::non_finite;
    return out;
}

VarProResult VarProSolver::solve(const Vector& y, const Vector& w, const Vector& theta0,
                                 const Vector& lower, const Vector& upper,
                                 const VarProOptions& options, const RunControl* ctl) {
    w_ = w;
    y_w_ = w.cwiseProduct(y);
    Vector theta = theta0.cwiseMax(lower).cwiseMin(upper);
    State* cur = &current_;
    State* tri = &trial_;
    VarProResult out;
    evaluate(theta, *cur);
    out.nfev = 1;
    auto finish = [&](VarProStatus status) {
        out.theta = theta;
        out.linear = cur->linear;
        out.cost = cur->cost;
        out.rank = cur->rank;
        out.status = status;
        return out;
    };
    if (!cur->finite) {
        return finish(VarProStatus::non_finite);
    }
    if (p_ == 0) {
        return finish(VarProStatus::converged);
    }

    Vector diag = Vector::Zero(p_);
    Vector grad(p_), ug(p_), step(p_), step_s(p_), theta_new(p_), sv(p_);
    double lambda = -1.0;
    double nu = 2.0;
    for (int it = 0; it < options.max_iterations; ++it) {
        check_stop(ctl);
        out.iterations = it + 1;
        if (cur->cost == 0.0) {
            return finish(VarProStatus::converged);
        }
        jacobian(*cur);
        grad.noalias() = jac_.transpose() * cur->residual;
        // A parameter held at a bound by the descent direction takes no part in the step.
        for (Index k = 0; k < p_; ++k) {
            const bool at_lower = theta(k) <= lower(k) && grad(k) > 0.0;
            const bool at_upper = theta(k) >= upper(k) && grad(k) < 0.0;
            if (at_lower || at_upper) {
                jac_.col(k).setZero();
                grad(k) = 0.0;
            }
        }
        const double rnorm = std::sqrt(cur->cost);
        double gmax = 0.0;
        for (Index k = 0; k < p_; ++k) {
            const double cn = jac_.col(k).norm();
            diag(k) = std::max(diag(k), cn);
            if (cn > 0.0) {
                gmax = std::max(gmax, std::abs(grad(k)) / (cn * rnorm));
            }
        }
        if (gmax <= options.gtol) {
            return finish(VarProStatus::converged);
        }
        for (Index k = 0; k < p_; ++k) {
            const double d = diag(k) > 0.0 ? diag(k) : 1.0;
            jac_scaled_.col(k) = jac_.col(k) / d;
        }
        jac_qr_.compute(jac_scaled_, false, 0.0);
        work_n_ = cur->residual;
        jac_qr_.apply_qt(work_n_);
        jac_r_ = jac_qr_.r();
        svd_.compute(jac_r_);
        sv = svd_.singularValues();
        ug.noalias() = svd_.matrixU().transpose() * work_n_.head(p_);
        if (lambda < 0.0) {
            lambda = 1e-3 * sv(0) * sv(0);
        }
        const double lambda_cap = 1e30 * std::max(sv(0) * sv(0), 1e-300);
        const double theta_scale = [&] {
            double s = 0.0;
            for (Index k = 0; k < p_; ++k) {
                const double d = diag(k) > 0.0 ? diag(k) : 1.0;
                s += (d * theta(k)) * (d * theta(k));
            }
            return std::sqrt(s);
        }();
        for (;;) {
            check_stop(ctl);
            for (Index k = 0; k < p_; ++k) {
                grad(k) = sv(k) / (sv(k) * sv(k) + lambda) * ug(k);
            }
            step_s.noalias() = -(svd_.matrixV() * grad);
            for (Index k = 0; k < p_; ++k) {
                const double d = diag(k) > 0.0 ? diag(k) : 1.0;
                theta_new(k) = std::clamp(theta(k) + step_s(k) / d, lower(k), upper(k));
                step(k) = theta_new(k) - theta(k);
                step_s(k) = d * step(k);
            }
            if (step_s.norm() <= options.xtol * (theta_scale + options.xtol)) {
                return finish(VarProStatus::converged);
            }
            // Predicted decrease of ‖r‖² for the (possibly clipped) step:
            // −2·sᵀJᵀr − ‖J s‖², with J = Q·U·S·Vᵀ in the scaled coordinates.
            grad.noalias() = svd_.matrixV().transpose() * step_s;
            double lin = 0.0;
            double quad = 0.0;
            for (Index k = 0; k < p_; ++k) {
                lin += sv(k) * grad(k) * ug(k);
                quad += (sv(k) * grad(k)) * (sv(k) * grad(k));
            }
            const double predicted = -2.0 * lin - quad;
            evaluate(theta_new, *tri);
            ++out.nfev;
            const double actual = cur->cost - tri->cost;
            if (tri->finite && actual > 0.0) {
                const double old_cost = cur->cost;
                std::swap(cur, tri);
                theta = theta_new;
                const double rho = predicted > 0.0 ? actual / predicted : 0.0;
                const double f = 2.0 * rho - 1.0;
                lambda *= std::max(1.0 / 3.0, 1.0 - f * f * f);
                nu = 2.0;
                if (actual <= options.ftol * old_cost && std::abs(predicted) <= options.ftol * old_cost) {
                    return finish(VarProStatus::converged);
                }
                if (it >= 2 && (cur->rank < m_ || model_.degenerate(theta, cur->linear))) {
                    return finish(VarProStatus::degenerate);
                }
                if (it + 1 >= options.abandon_after && cur->cost > options.abandon_cost) {
                    return finish(VarProStatus::abandoned);
                }
                break;
            }
            lambda *= nu;
            nu *= 2.0;
            if (lambda > lambda_cap || !std::isfinite(lambda)) {
                // No step of any length lowers the cost: stationary to working precision.
                return finish(VarProStatus::converged);
            }
        }
    }
    return finish(VarProStatus::max_iterations);
}

} // namespace sorvane::fit
