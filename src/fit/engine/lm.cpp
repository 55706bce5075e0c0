// The Levenberg–Marquardt loop of the fit engine. The damping follows Nielsen's update, the
// scaling Moré's running maxima; the step for any damping comes from one SVD of the scaled
// triangular factor.

#include "sorvane/fit/engine/lm.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>

namespace sorvane::fit {

namespace {

// A secondary start whose cost after this many steps is still this many times the best is
// heading for a far worse optimum: it is given up before abandon_after.
constexpr int kFarAfter = 2;
constexpr double kFar = 2.0;

} // namespace

LmResult levenberg_marquardt(LmEvaluator& ev, const Vector& theta0, const Vector& lower,
                             const Vector& upper, const LmOptions& options,
                             const RunControl* ctl) {
    const Index p = ev.parameters();
    if (theta0.size() != p || lower.size() != p || upper.size() != p) {
        throw std::invalid_argument("levenberg_marquardt: the start and both bounds need one "
                                    "value per parameter");
    }
    Vector theta = theta0.cwiseMax(lower).cwiseMin(upper);
    LmResult out;
    double cost = ev.evaluate(theta);
    ev.accept();
    out.nfev = 1;
    auto finish = [&](LmStatus status) {
        out.theta = theta;
        out.cost = cost;
        out.status = status;
        return out;
    };
    if (!std::isfinite(cost)) {
        return finish(LmStatus::non_finite);
    }
    if (p == 0) {
        return finish(LmStatus::converged);
    }

    Vector diag = Vector::Zero(p);
    Vector grad(p), ug(p), step(p), step_s(p), theta_new(p), sv(p), qtr(p), scale(p);
    Matrix r(p, p);
    Eigen::JacobiSVD<Matrix> svd(p, p, Eigen::ComputeFullU | Eigen::ComputeFullV);
    double lambda = -1.0;
    double nu = 2.0;
    for (int it = 0; it < options.max_iterations; ++it) {
        check_stop(ctl);
        out.iterations = it + 1;
        if (cost == 0.0) {
            return finish(LmStatus::converged);
        }
        ev.linearise(grad);
        // A parameter held at a bound by the descent direction takes no part in the step.
        for (Index k = 0; k < p; ++k) {
            const bool at_lower = theta(k) <= lower(k) && grad(k) > 0.0;
            const bool at_upper = theta(k) >= upper(k) && grad(k) < 0.0;
            if (at_lower || at_upper) {
                ev.drop(k);
                grad(k) = 0.0;
            }
        }
        const double rnorm = std::sqrt(cost);
        double gmax = 0.0;
        for (Index k = 0; k < p; ++k) {
            const double cn = ev.column_norm(k);
            diag(k) = std::max(diag(k), cn);
            if (cn > 0.0) {
                gmax = std::max(gmax, std::abs(grad(k)) / (cn * rnorm));
            }
        }
        if (gmax <= options.gtol) {
            return finish(LmStatus::converged);
        }
        // A column that was never anything but zero keeps the unit scale.
        for (Index k = 0; k < p; ++k) {
            scale(k) = diag(k) > 0.0 ? diag(k) : 1.0;
        }
        ev.factor(scale, r, qtr);
        svd.compute(r);
        sv = svd.singularValues();
        ug.noalias() = svd.matrixU().transpose() * qtr;
        if (lambda < 0.0) {
            lambda = 1e-3 * sv(0) * sv(0);
        }
        const double lambda_cap = 1e30 * std::max(sv(0) * sv(0), 1e-300);
        const double theta_scale = [&] {
            double s = 0.0;
            for (Index k = 0; k < p; ++k) {
                s += (scale(k) * theta(k)) * (scale(k) * theta(k));
            }
            return std::sqrt(s);
        }();
        for (;;) {
            check_stop(ctl);
            for (Index k = 0; k < p; ++k) {
                grad(k) = sv(k) / (sv(k) * sv(k) + lambda) * ug(k);
            }
            step_s.noalias() = -(svd.matrixV() * grad);
            for (Index k = 0; k < p; ++k) {
                theta_new(k) = std::clamp(theta(k) + step_s(k) / scale(k), lower(k), upper(k));
                step(k) = theta_new(k) - theta(k);
                step_s(k) = scale(k) * step(k);
            }
            if (step_s.norm() <= options.xtol * (theta_scale + options.xtol)) {
                return finish(LmStatus::converged);
            }
            // Predicted decrease of ‖r‖² for the (possibly clipped) step:
            // −2·sᵀJᵀr − ‖J s‖², with J = Q·U·S·Vᵀ in the scaled coordinates.
            grad.noalias() = svd.matrixV().transpose() * step_s;
            double lin = 0.0;
            double quad = 0.0;
            for (Index k = 0; k < p; ++k) {
                lin += sv(k) * grad(k) * ug(k);
                quad += (sv(k) * grad(k)) * (sv(k) * grad(k));
            }
            const double predicted = -2.0 * lin - quad;
            const double trial = ev.evaluate(theta_new);
            ++out.nfev;
            const double actual = cost - trial;
            if (std::isfinite(trial) && actual > 0.0) {
                const double old_cost = cost;
                ev.accept();
                cost = trial;
                theta = theta_new;
                const double rho = predicted > 0.0 ? actual / predicted : 0.0;
                const double f = 2.0 * rho - 1.0;
                lambda *= std::max(1.0 / 3.0, 1.0 - f * f * f);
                nu = 2.0;
                if (actual <= options.ftol * old_cost &&
                    std::abs(predicted) <= options.ftol * old_cost) {
                    return finish(LmStatus::converged);
                }
                if (it >= 2 && ev.degenerate(theta)) {
                    return finish(LmStatus::degenerate);
                }
                if ((it + 1 >= options.abandon_after && cost > options.abandon_cost) ||
                    (it + 1 >= std::min(kFarAfter, options.abandon_after) &&
                     cost > kFar * options.abandon_cost)) {
                    return finish(LmStatus::abandoned);
                }
                if (options.joined != nullptr && options.joined->size() == theta.size() &&
                    cost >= options.abandon_cost / (1.0 + 1e-3) &&
                    ((theta - *options.joined).array().abs() <=
                     options.joined_tol * options.joined->array().abs().max(1.0))
                        .all()) {
                    return finish(LmStatus::joined);
                }
                break;
            }
            lambda *= nu;
            nu *= 2.0;
            if (lambda > lambda_cap || !std::isfinite(lambda)) {
                // No step of any length lowers the cost: stationary to working precision.
                return finish(LmStatus::converged);
            }
        }
    }
    return finish(LmStatus::max_iterations);
}

} // namespace sorvane::fit
