// The noise models: scores of a fitted model and the Poisson maximum-likelihood refinement.

#include "sorvane/fit/engine/noise.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <utility>

namespace sorvane::fit {

namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

} // namespace

FitScores fit_scores(const Vector& y, const Vector& w, const Vector& mu, bool poisson,
                     bool sigma_known, int k_params, const double* log_factorials) {
    FitScores s;
    const Index count = y.size();
    const double n = static_cast<double>(count);
    const double k = static_cast<double>(k_params);
    const Vector r = y - mu;
    s.rss = r.squaredNorm();
    if (poisson) {
        // μ is held above a tiny floor: a zero-count sample may sit where the model is 0.
        // On whole arrays, so that the logarithms vectorise.
        const double floor = 1e-300;
        const Eigen::ArrayXd m = mu.array().max(floor);
        const Eigen::ArrayXd yv = y.array();
        // Samples without counts add −μ alone (the log of μ ≥ floor is finite).
        double ll = (yv.max(0.0) * m.log() - m).sum();
        const double pearson = ((yv - m).square() / m).sum();
        if (log_factorials != nullptr) {
            ll -= *log_factorials;
        } else {
            for (Index i = 0; i < count; ++i) {
                ll -= std::lgamma(y(i) + 1.0);
            }
        }
        s.chisqr = pearson;
        s.m2ll = -2.0 * ll;
    } else {
        s.chisqr = r.cwiseProduct(w).squaredNorm();
        if (sigma_known) {
            s.m2ll = s.chisqr;
        } else {
            // Rounding of the data sets a floor, so an exact fit does not score −∞.
            const double eps = std::numeric_limits<double>::epsilon();
            const double scale = y.cwiseAbs().maxCoeff();
            const double floor = n * (eps * scale) * (eps * scale) + 1e-300;
            s.m2ll = n * std::log(std::max(s.rss, floor) / n);
        }
    }
    s.aic = s.m2ll + 2.0 * k;
    s.bic = s.m2ll + k * std::log(n);
    s.aicc = n - k - 1.0 > 0.0 ? s.aic + 2.0 * k * (k + 1.0) / (n - k - 1.0) : kInf;
    return s;
}

NoiseModel::NoiseModel(Noise kind, bool sigma_known, Vector w, const Vector& y)
    : kind_(kind), sigma_known_(sigma_known), w_(std::move(w)) {
    if (kind_ == Noise::poisson) {
        for (Index i = 0; i < y.size(); ++i) {
            log_factorials_ += std::lgamma(y(i) + 1.0);
        }
    }
}

Vector NoiseModel::start_weights(const Vector& y) const {
    Vector w0 = w_;
    if (poisson()) {
        for (Index i = 0; i < y.size(); ++i) {
            w0(i) = 1.0 / std::sqrt(std::max(y(i), 1.0));
        }
    }
    return w0;
}

FitScores NoiseModel::score(const Vector& y, const Vector& mu, int k_params) const {
    return fit_scores(y, w_, mu, poisson(), sigma_known_, k_params, &log_factorials_);
}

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
    auto valid = [&](const Vector& mu) {
        for (Index i = 0; i < n; ++i) {
            if (mu(i) < 0.0 || (y(i) > 0.0 && !(mu(i) > 0.0))) {
                return false;
            }
        }
        return true;
    };
    // Once the mean is valid it stays so: the floored deviance is flat below the floor and
    // would let steps wander back out.
    bool keep_valid = false;
    auto deviance = [&](const Vector& mu) {
        if (!mu.allFinite() || (keep_valid && !valid(mu))) {
            return kInf;
        }
        const Eigen::ArrayXd me = mu.array().max(floor);
        return 2.0 * (y_pos * (y_or_one / me).log() - (y.array() - me)).sum();
    };
    // The model and its Jacobian in (linear, θ) at x. Trial points take the Jacobian too:
    // near the optimum almost every trial is accepted, and its Jacobian is the next one's.
    // Known columns keep their coefficient 1; which they are can change with θ.
    std::vector<unsigned char> known;
    auto impose = [&](Vector& x) {
        if (model.known_columns(x.tail(p), known)) {
            for (Index j = 0; j < m; ++j) {
                if (known[static_cast<std::size_t>(j)] != 0) {
                    x(j) = 1.0;
                }
            }
        }
    };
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
    impose(x);
    Vector mu(n), mu_new(n), w(n), r(n), x_new(q), diag = Vector::Zero(q);
    Matrix jac_new(n, q);
    evaluate(x, mu, jac);
    if (!valid(mu)) {
        // A least-squares start whose constant dips below zero somewhere (a background under a
        // count a bin fitted negative by the start's weights): lifted until the mean is
        // positive everywhere, by the mean count where it was not.
        for (Index j = 0; j < m; ++j) {
            if (known[static_cast<std::size_t>(j)] != 0 || !(basis.col(j).array() == 1.0).all()) {
                continue;
            }
            double low = 0.0;
            double level = 0.0;
            Index count = 0;
            for (Index i = 0; i < n; ++i) {
                if (!(mu(i) > 0.0)) {
                    low = std::max(low, -mu(i));
                    level += std::max(y(i), 0.0);
                    ++count;
                }
            }
            x(j) += low + std::max(count > 0 ? level / static_cast<double>(count) : 0.0,
                                   1e-6 * ymax);
            evaluate(x, mu, jac);
            break;
        }
    }
    keep_valid = valid(mu);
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
    // The falls of the deviance over the last kCrawl accepted steps: a fit that gains less
    // than 1e-3 over as many steps crawls along a flat valley (a term the data do not
    // determine), where no criterion or standard error would change by stepping on.
    constexpr int kCrawl = 10;
    std::array<double, kCrawl> falls{};
    int steps = 0;
    for (int it = 0; it < max_iterations; ++it) {
        check_stop(ctl);
        for (Index i = 0; i < n; ++i) {
            w(i) = 1.0 / std::sqrt(std::max(mu(i), floor));
            r(i) = w(i) * (y(i) - mu(i));
        }
        a = jac;
        a.array().colwise() *= w.array();
        model.known_columns(x.tail(p), known);
        for (Index k = 0; k < q; ++k) {
            const bool at_bound = k >= m && (x(k) <= lower(k - m) || x(k) >= upper(k - m)) &&
                                  ((x(k) <= lower(k - m)) == (a.col(k).dot(r) < 0.0));
            const bool held = k < m ? known[static_cast<std::size_t>(k)] != 0
                                    : lower(k - m) == upper(k - m);
            if (at_bound || held) {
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
            impose(x_new);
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
                falls[static_cast<std::size_t>(steps % kCrawl)] = drop;
                ++steps;
                double recent = 0.0;
                for (double d : falls) {
                    recent += d;
                }
                if (drop <= 1e-9 || (steps >= kCrawl && recent < 1e-3)) {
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
        out.zero_mean = true;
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

} // namespace sorvane::fit
