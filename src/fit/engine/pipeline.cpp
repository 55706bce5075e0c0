// The pipeline of candidates shared by every family of sums of terms.

#include "sorvane/fit/engine/pipeline.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "sorvane/fit/engine/covariance.hpp"

namespace sorvane::fit {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

bool solver_converged(VarProStatus s) {
    return s != VarProStatus::max_iterations && s != VarProStatus::non_finite;
}

} // namespace

TermSolver::TermSolver(std::unique_ptr<SeparableModel> model, Box box)
    : model_(std::move(model)), solver_(*model_), box_(std::move(box)) {}

double TermSolver::projected_cost(const Vector& y, const Vector& w, const Vector& theta) {
    const VarProResult r = solver_.project(y, w, theta.cwiseMax(box_.lower).cwiseMin(box_.upper));
    return std::isfinite(r.cost) ? r.cost : kInf;
}

TermFit TermSolver::run(const Vector& y, const Vector& w, const std::vector<Vector>& starts,
                        const VarProOptions& opt, bool explained, const RunControl* ctl) {
    TermFit best;
    std::vector<std::pair<double, std::size_t>> order;
    for (std::size_t i = 0; i < starts.size(); ++i) {
        const Vector s0 = starts[i].cwiseMax(box_.lower).cwiseMin(box_.upper);
        const VarProResult r = solver_.project(y, w, s0);
        ++best.nfev;
        order.emplace_back(std::isfinite(r.cost) ? r.cost : kInf, i);
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    const double dof = static_cast<double>(model_->samples() - model_->columns() -
                                           model_->parameters());
    for (const auto& entry : order) {
        VarProOptions o = opt;
        o.abandon_cost = best.finite ? best.cost * (1.0 + 1e-3) : kInf;
        const VarProResult r =
            solver_.solve(y, w, starts[entry.second], box_.lower, box_.upper, o, ctl);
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
        if (explained && best.finite && best.converged && dof > 0.0 &&
            best.cost <= dof + 3.0 * std::sqrt(2.0 * dof)) {
            break;
        }
    }
    if (best.finite) {
        best.w = w;
        best.mu = model_values(*model_, best.theta, best.linear);
    }
    return best;
}

void TermSolver::refine_poisson(TermFit& f, const Vector& y, int max_iterations,
                                const RunControl* ctl) {
    PoissonFit pf = poisson_refine(*model_, y, f.theta, f.linear, box_.lower, box_.upper,
                                   max_iterations, ctl);
    f.nfev += pf.nfev;
    if (!pf.finite) {
        f.finite = false;
        return;
    }
    // The rank of the weighted columns at the optimum, as a projection finds it.
    const Matrix weighted = pf.w.asDiagonal() * pf.jacobian.leftCols(model_->columns());
    TallQR qr(y.size(), weighted.cols());
    qr.compute(weighted, true);
    f.theta = pf.theta;
    f.linear = pf.linear;
    f.rank = qr.rank();
    f.w = pf.w;
    f.mu = pf.mu;
    f.cost = pf.w.cwiseProduct(y - pf.mu).squaredNorm();
    f.converged = pf.converged;
    f.jacobian = std::move(pf.jacobian);
}

void TermSolver::make_covariance(TermFit& f, const NoiseModel& noise, const Vector& y) const {
    if (f.cov_made) {
        return;
    }
    const int dof = static_cast<int>(y.size()) - parameter_count();
    double scale = 1.0;
    if (noise.scaled()) {
        scale = dof > 0 ? noise.score(y, f.mu, 0).chisqr / dof : kNaN;
    }
    f.cov_made = true;
    f.cov_ok = f.jacobian.size() > 0 ? jacobian_covariance(f.jacobian, f.w, scale, f.cov)
                                     : model_covariance(*model_, f.theta, f.linear, f.w, scale,
                                                        f.cov);
}

VarProOptions least_squares_stage(const VarProOptions& options, const NoiseModel& noise) {
    VarProOptions first = options;
    if (noise.poisson()) {
        first.ftol = 1e-4;
        first.xtol = 1e-3;
        first.gtol = 1e-3;
    }
    return first;
}

Selection run_family(Family& family, const PipelineSetup& setup, const RunControl* ctl) {
    const Vector& y = *setup.y;
    const NoiseModel& noise = *setup.noise;
    const bool fixed_k = setup.range.fixed;
    const VarProOptions first = least_squares_stage(setup.options, noise);
    const bool explained = family.stop_when_explained() && (noise.sigma_known() || noise.poisson());
    Selection sel;
    for (int kf = setup.range.lo; kf <= setup.range.hi; ++kf) {
        check_stop(ctl);
        sel.solvers.push_back(family.solver(kf));
        TermSolver& solver = *sel.solvers.back();
        const std::vector<Vector> starts = family.starts(kf, sel.fits);
        TermFit f = solver.run(y, *setup.w0, starts, first, explained, ctl);
        if (f.finite && noise.poisson()) {
            solver.refine_poisson(f, y, setup.options.max_iterations, ctl);
        }
        if (fixed_k) {
            family.improve_fixed(kf, solver, f, ctl);
        }
        f.usable = f.finite;
        if (f.finite) {
            if (f.rank < solver.model().columns()) {
                f.note = Note::not_independent;
            } else if (solver.model().degenerate(f.theta, f.linear)) {
                f.note = Note::cancelling_terms;
            } else if (kf > 0 && (!fixed_k || family.test_when_fixed())) {
                solver.make_covariance(f, noise, y);
                f.note = f.cov_ok ? family.significance(solver, f) : Note::undetermined;
            }
            if (fixed_k && f.note == Note::insignificant_term) {
                // The number of terms was asked for: the fit stands, with the warning.
                f.note = Note::area_undetermined;
            } else if (f.note != Note::none) {
                f.usable = false;
            } else if (!f.converged) {
                f.note = Note::not_converged;
            }
        } else {
            f.note = Note::no_finite_fit;
        }
        FitCandidate c;
        c.n_components = kf + setup.fixed_terms;
        c.usable = f.usable;
        c.converged = f.converged;
        c.reason = f.note;
        c.note = note_text(f.note);
        c.nfev = f.nfev;
        if (f.finite) {
            const FitScores s = noise.score(y, f.mu, solver.parameter_count());
            c.rss = s.rss;
            c.chisqr = s.chisqr;
            c.aic = s.aic;
            c.aicc = s.aicc;
            c.bic = s.bic;
        } else {
            c.rss = c.chisqr = c.aic = c.aicc = c.bic = kNaN;
        }
        sel.candidates.push_back(c);
        sel.nfev += f.nfev;
        sel.fits.push_back(std::move(f));
    }
    if (!fixed_k && family.keep_by_evidence()) {
        keep_by_evidence(sel.candidates, setup.criterion);
    }
    sel.chosen = choose_reported(sel.candidates, setup.criterion, fixed_k, sel.note);
    if (sel.chosen >= 0) {
        sel.candidates[static_cast<std::size_t>(sel.chosen)].chosen = true;
    }
    return sel;
}

} // namespace sorvane::fit
