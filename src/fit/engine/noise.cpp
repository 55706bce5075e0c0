// The noise models: scores of a fitted model and the Poisson maximum-likelihood refinement.

#include "sorvane/fit/engine/noise.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>
#include <stdexcept>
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
    if (kind_ == Noise::rician) {
        if (!sigma_known_) {
            throw std::invalid_argument("Rician noise needs sigma");
        }
        for (Index i = 0; i < y.size(); ++i) {
            if (y(i) < 0.0) {
                throw std::invalid_argument("magnitudes must be >= 0 under Rician noise");
            }
            const double sd = 1.0 / w_(i);
            const double yi = std::max(y(i), std::numeric_limits<double>::min());
            saturated_ += rice_log_density(yi, rice_saturated_mean(yi, sd), sd);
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
    if (!rician()) {
        return fit_scores(y, w_, mu, poisson(), sigma_known_, k_params, &log_factorials_);
    }
    // −2 ln L of the Rice law, and as χ² the deviance 2·(ln L of the saturated model − ln L):
    // χ²-distributed with the degrees of freedom for a strong signal, smaller where the
    // signal is lost in the noise (the law bounds μ̂ at 0 there). Magnitudes are |y| (the
    // polarity-restored data of a magnitude fit). A magnitude of exactly 0 has density 0:
    // held at the smallest positive value, the same for every model of the curve.
    FitScores s;
    const Index count = y.size();
    const double n = static_cast<double>(count);
    const double k = static_cast<double>(k_params);
    s.rss = (y - mu).squaredNorm();
    double ll = 0.0;
    for (Index i = 0; i < count; ++i) {
        const double sd = 1.0 / w_(i);
        ll += rice_log_density(std::max(std::abs(y(i)), std::numeric_limits<double>::min()),
                               mu(i), sd);
    }
    s.m2ll = -2.0 * ll;
    s.chisqr = std::max(2.0 * (saturated_ - ll), 0.0);
    s.aic = s.m2ll + 2.0 * k;
    s.bic = s.m2ll + k * std::log(n);
    s.aicc = n - k - 1.0 > 0.0 ? s.aic + 2.0 * k * (k + 1.0) / (n - k - 1.0) : kInf;
    return s;
}

namespace {

// The model of a refinement and its Jacobian in x = (linear, θ), with the known columns held
// at coefficient 1 (which they are can change with θ).
class Evaluation {
public:
    Evaluation(const SeparableModel& model, Index n)
        : model_(model), structure_(model.derivative_structure()), m_(model.columns()),
          p_(model.parameters()), basis_(n, m_),
          deriv_(n, static_cast<Index>(structure_.size())) {}

    Index columns() const { return m_; }
    Index parameters() const { return p_; }
    const Matrix& basis() const { return basis_; }
    const std::vector<unsigned char>& known() const { return known_; }
    int nfev = 0;

    void impose(Vector& x) {
        if (model_.known_columns(x.tail(p_), known_)) {
            for (Index j = 0; j < m_; ++j) {
                if (known_[static_cast<std::size_t>(j)] != 0) {
                    x(j) = 1.0;
                }
            }
        }
    }
    void refresh_known(const Vector& x) { model_.known_columns(x.tail(p_), known_); }

    // Trial points take the Jacobian too: near the optimum almost every trial is accepted,
    // and its Jacobian is the next one's.
    void evaluate(const Vector& x, Vector& mean, Matrix& jx) {
        const Vector th = x.tail(p_);
        model_.evaluate(th, basis_, &deriv_);
        ++nfev;
        mean.noalias() = basis_ * x.head(m_);
        jx.leftCols(m_) = basis_;
        jx.rightCols(p_).setZero();
        for (std::size_t d = 0; d < structure_.size(); ++d) {
            jx.col(m_ + structure_[d].parameter) +=
                x(structure_[d].column) * deriv_.col(static_cast<Index>(d));
        }
    }

private:
    const SeparableModel& model_;
    const std::vector<DerivativeColumn>& structure_;
    Index m_, p_;
    Matrix basis_, deriv_;
    std::vector<unsigned char> known_;
};

// Fisher scoring with Levenberg–Marquardt damping from x (its mean mu, Jacobian jac and
// deviance dev, updated in place), for a likelihood given by
//     weigh(mu, w, r): weights w (√ of the per-sample Fisher information) and r with
//                      Σ w_i·J_ip·r_i the score of parameter p (r_i = score_i / w_i);
//     deviance(mu):    −2 ln L up to a constant, ∞ where the mean is not admissible.
// The Gauss–Newton step of least squares weighted by w, accepted when the deviance falls.
// Returns whether it converged.
template <class Weigh, class Deviance>
bool fisher_scoring(Evaluation& ev, const Vector& lower, const Vector& upper, Vector& x,
                    Vector& mu, Matrix& jac, double& dev, int max_iterations,
                    const RunControl* ctl, Weigh&& weigh, Deviance&& deviance) {
    const Index n = mu.size();
    const Index m = ev.columns();
    const Index p = ev.parameters();
    const Index q = m + p;
    Vector mu_new(n), w(n), r(n), x_new(q), diag = Vector::Zero(q);
    Matrix jac_new(n, q);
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
        weigh(mu, w, r);
        a = jac;
        a.array().colwise() *= w.array();
        ev.refresh_known(x);
        const std::vector<unsigned char>& known = ev.known();
        for (Index k = 0; k < q; ++k) {
            const bool at_bound = k >= m && (x(k) <= lower(k - m) || x(k) >= upper(k - m)) &&
                                  ((x(k) <= lower(k - m)) == (a.col(k).dot(r) < 0.0));
            const bool held = k < m ? (!known.empty() && known[static_cast<std::size_t>(k)] != 0)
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
            return true;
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
            // Deviance differences are χ² units whatever the data: a step that would gain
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
            ev.impose(x_new);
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
            ev.evaluate(x_new, mu_new, jac_new);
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
            return true;
        }
    }
    return false;
}

} // namespace

PoissonFit poisson_refine(const SeparableModel& model, const Vector& y, const Vector& theta0,
                          const Vector& linear0, const Vector& lower, const Vector& upper,
                          int max_iterations, const RunControl* ctl) {
    const Index n = y.size();
    const Index m = model.columns();
    const Index p = model.parameters();
    const Index q = m + p;
    Evaluation ev(model, n);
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
    Vector x(q);
    x.head(m) = linear0;
    x.tail(p) = theta0;
    ev.impose(x);
    Vector mu(n);
    Matrix jac(n, q);
    ev.evaluate(x, mu, jac);
    if (!valid(mu)) {
        // A least-squares start whose constant dips below zero somewhere (a background under a
        // count a bin fitted negative by the start's weights): lifted until the mean is
        // positive everywhere, by the mean count where it was not.
        const std::vector<unsigned char>& known = ev.known();
        for (Index j = 0; j < m; ++j) {
            if ((!known.empty() && known[static_cast<std::size_t>(j)] != 0) ||
                !(ev.basis().col(j).array() == 1.0).all()) {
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
            ev.evaluate(x, mu, jac);
            break;
        }
    }
    keep_valid = valid(mu);
    double dev = deviance(mu);
    if (!std::isfinite(dev)) {
        out.finite = false;
        out.nfev = ev.nfev;
        return out;
    }
    auto weigh = [&](const Vector& mean, Vector& w, Vector& r) {
        for (Index i = 0; i < n; ++i) {
            w(i) = 1.0 / std::sqrt(std::max(mean(i), floor));
            r(i) = w(i) * (y(i) - mean(i));
        }
    };
    out.converged =
        fisher_scoring(ev, lower, upper, x, mu, jac, dev, max_iterations, ctl, weigh, deviance);
    out.nfev = ev.nfev;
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
    Vector w(n);
    for (Index i = 0; i < n; ++i) {
        w(i) = 1.0 / std::sqrt(std::max(mu(i), floor));
    }
    out.w = w;
    return out;
}

// ln I₀ and I₁/I₀. Below 30 the power series I_ν(z) = (z/2)^ν Σ (z²/4)^k / (k!·(k+ν)!)
// (positive terms, no cancellation, no overflow that far); above, the large-argument
// expansion e^(−z)·√(2πz)·I_ν(z) ~ Σ_k (−1)^k Π_{j≤k} (4ν² − (2j−1)²) / (k!·(8z)^k), whose
// terms fall below rounding long before they would grow again at z ≥ 30.
namespace {

constexpr double kSeriesLimit = 30.0;
constexpr double kPi = 3.14159265358979323846;

struct BesselPair {
    double log_i0 = 0; // ln I₀(|z|)
    double ratio = 0;  // I₁(|z|)/I₀(|z|)
};

BesselPair bessel_pair(double z) {
    const double a = std::abs(z);
    BesselPair b;
    if (a < kSeriesLimit) {
        const double q = 0.25 * a * a;
        double t0 = 1.0, s0 = 1.0, t1 = 1.0, s1 = 1.0;
        for (int k = 1; k < 400; ++k) {
            const double kd = static_cast<double>(k);
            t0 *= q / (kd * kd);
            t1 *= q / (kd * (kd + 1.0));
            s0 += t0;
            s1 += t1;
            if (t0 <= 1e-17 * s0 && t1 <= 1e-17 * s1) {
                break;
            }
        }
        b.log_i0 = std::log(s0);
        b.ratio = 0.5 * a * s1 / s0;
    } else {
        const double e8 = 8.0 * a;
        double t0 = 1.0, s0 = 1.0, t1 = 1.0, s1 = 1.0;
        for (int k = 1; k < 40; ++k) {
            const double odd = 2.0 * k - 1.0;
            const double kd = static_cast<double>(k);
            t0 *= odd * odd / (kd * e8);
            t1 *= -(4.0 - odd * odd) / (kd * e8);
            s0 += t0;
            s1 += t1;
            if (std::abs(t0) <= 1e-17 * s0 && std::abs(t1) <= 1e-17 * std::abs(s1)) {
                break;
            }
        }
        b.log_i0 = a - 0.5 * std::log(2.0 * kPi * a) + std::log(s0);
        b.ratio = s1 / s0;
    }
    if (z < 0.0) {
        b.ratio = -b.ratio;
    }
    return b;
}

} // namespace

double log_bessel_i0(double z) { return bessel_pair(z).log_i0; }

double bessel_ratio(double z) { return bessel_pair(z).ratio; }

double rice_log_density(double m, double mu, double sigma) {
    if (!(m > 0.0)) {
        return -kInf;
    }
    const double s2 = sigma * sigma;
    return std::log(m / s2) - (m * m + mu * mu) / (2.0 * s2) + log_bessel_i0(m * mu / s2);
}

double rice_score(double m, double mu, double sigma) {
    const double s2 = sigma * sigma;
    return (m * bessel_ratio(m * mu / s2) - mu) / s2;
}

namespace {

// The information of rice_information by Simpson's rule on `intervals` (even) intervals:
// 200 give it to 1e-10, 40 to 1e-4, enough for the weights of a scoring step (they set how
// fast it converges, not where).
double information(double snr, int intervals) {
    const double s = std::abs(snr);
    if (!(s > 0.0)) {
        return 0.0;
    }
    if (s > 20.0) {
        // 1 − 1/(2s²) − 1/(4s⁴) − 1/(2s⁶) + O(s⁻⁸): the quadrature matches it to 1e-9 at 20.
        const double u = 1.0 / (s * s);
        return 1.0 - u * (0.5 + u * (0.25 + 0.5 * u));
    }
    // E over x ~ Rice(s, 1) of (x·A(xs))² − s², taken as (xA − s)(xA + s) against the density
    // x·e^(−(x−s)²/2)·e^(ln I₀(xs) − xs) (bounded factors), over s ± 10, where all but 1e-22
    // of it lies, normalised by the rule's own mass.
    const double lo = std::max(0.0, s - 10.0);
    const double hi = s + 10.0;
    const double h = (hi - lo) / intervals;
    double mass = 0.0, moment = 0.0;
    for (int i = 0; i <= intervals; ++i) {
        const double x = lo + h * i;
        const BesselPair b = bessel_pair(x * s);
        const double density = x * std::exp(-0.5 * (x - s) * (x - s) + b.log_i0 - x * s);
        const double c = (i == 0 || i == intervals) ? 1.0 : (i % 2 == 1 ? 4.0 : 2.0);
        const double xa = x * b.ratio;
        mass += c * density;
        moment += c * density * (xa - s) * (xa + s);
    }
    return std::clamp(moment / mass, 0.0, 1.0);
}

} // namespace

double rice_information(double snr) { return information(snr, 200); }

double rice_mean(double mu, double sigma) {
    // L_{1/2}(−q) = e^(−q/2)·((1 + q)·I₀(q/2) + q·I₁(q/2)) with q = μ²/(2σ²), the Bessel
    // functions scaled by e^(−q/2) so that no factor overflows.
    const double q = 0.5 * (mu / sigma) * (mu / sigma);
    const double z = 0.5 * q;
    const BesselPair b = bessel_pair(z);
    const double scaled_i0 = std::exp(b.log_i0 - z);
    return sigma * std::sqrt(0.5 * kPi) * scaled_i0 * ((1.0 + q) + q * b.ratio);
}

double rice_saturated_mean(double m, double sigma) {
    const double s2 = sigma * sigma;
    if (!(m * m > 2.0 * s2)) {
        return 0.0;
    }
    // Newton on f(μ) = m·A(mμ/σ²) − μ, concave in μ ≥ 0, from μ = m (where f < 0): the
    // iterates fall monotonically onto the largest root.
    double mu = m;
    for (int it = 0; it < 100; ++it) {
        const double z = m * mu / s2;
        const double a = bessel_ratio(z);
        const double da = z > 0.0 ? 1.0 - a / z - a * a : 0.5; // A'(z)
        const double f = m * a - mu;
        const double df = m * m / s2 * da - 1.0;
        if (!(df < 0.0)) {
            break;
        }
        const double next = mu - f / df;
        if (!(next > 0.0) || std::abs(next - mu) <= 1e-14 * mu) {
            mu = std::max(next, 0.0);
            break;
        }
        mu = next;
    }
    return mu;
}

RicianFit rician_refine(const SeparableModel& model, const Vector& y, const Vector& sigma,
                        const Vector& theta0, const Vector& linear0, const Vector& lower,
                        const Vector& upper, int max_iterations, const RunControl* ctl) {
    const Index n = y.size();
    const Index m = model.columns();
    const Index p = model.parameters();
    const Index q = m + p;
    Evaluation ev(model, n);
    RicianFit out;
    const Vector mag = y.cwiseAbs();
    const Vector s2 = sigma.cwiseAbs2();
    // −2 ln L without the terms of the data alone: Σ μ²/σ² − 2 ln I₀(mμ/σ²).
    auto deviance = [&](const Vector& mu) {
        if (!mu.allFinite()) {
            return kInf;
        }
        double d = 0.0;
        for (Index i = 0; i < n; ++i) {
            d += mu(i) * mu(i) / s2(i) - 2.0 * log_bessel_i0(mag(i) * mu(i) / s2(i));
        }
        return d;
    };
    // The Fisher information vanishes where μ does (the law is flat in μ there): a floor
    // keeps the step defined; the score is zero there too.
    auto weigh = [&](const Vector& mu, Vector& w, Vector& r) {
        for (Index i = 0; i < n; ++i) {
            const double sd = sigma(i);
            w(i) = std::sqrt(std::max(information(mu(i) / sd, 40), 1e-8)) / sd;
            r(i) = rice_score(mag(i), mu(i), sd) / w(i);
        }
    };
    Vector x(q);
    x.head(m) = linear0;
    x.tail(p) = theta0;
    ev.impose(x);
    Vector mu(n);
    Matrix jac(n, q);
    ev.evaluate(x, mu, jac);
    double dev = deviance(mu);
    if (!std::isfinite(dev)) {
        out.finite = false;
        out.nfev = ev.nfev;
        return out;
    }
    out.converged =
        fisher_scoring(ev, lower, upper, x, mu, jac, dev, max_iterations, ctl, weigh, deviance);
    out.nfev = ev.nfev;
    out.theta = x.tail(p);
    out.linear = x.head(m);
    out.mu = mu;
    out.jacobian = std::move(jac);
    out.w.resize(n);
    for (Index i = 0; i < n; ++i) {
        out.w(i) = std::sqrt(rice_information(mu(i) / sigma(i))) / sigma(i);
    }
    return out;
}

} // namespace sorvane::fit
