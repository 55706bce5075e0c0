// The exponential model and the one-curve fit: starts, variable projection for each number
// of terms, Poisson maximum likelihood by iteratively reweighted variable projection, the
// choice of the number of terms, and the covariance of the reported parameters.

#include "sorvane/fit/exponential.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <utility>

namespace sorvane::fit {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

} // namespace

// Terms are laid out with the free ones first, then the fixed ones. Members initialise in
// declaration order, so fixed_ has to be declared ahead of fixed_rates_: its size must be read
// before the vector is moved from.
ExponentialModel::ExponentialModel(Vector tau, Index free_terms, std::vector<double> fixed_rates,
                                   bool offset)
    : tau_(std::move(tau)), free_(free_terms), fixed_(static_cast<Index>(fixed_rates.size())),
      fixed_rates_(std::move(fixed_rates)), offset_(offset) {
    // Each pair {k, k} mirrors evaluate, where derivative column k belongs to basis column k and
    // to parameter k alone. Fixed terms and the constant get no entry because they do not depend
    // on theta.
    for (Index k = 0; k < free_; ++k) {
        structure_.push_back({k, k});
    }
}

// Fills the caller's matrices in place, so basis must already have one row per sample and one
// column per free term, fixed term and constant, in that order. Theta holds ln r, which keeps
// every free rate positive without a constraint. For r = 2 and τ = 0.5 the basis entry is e^(−1) ≈
// 0.368 and its derivative is −1 · 0.368.
void ExponentialModel::evaluate(const Vector& theta, Matrix& basis, Matrix* derivatives) const {
    const Index n = tau_.size();
    const double* tau = tau_.data();
    for (Index k = 0; k < free_; ++k) {
        const double rate = std::exp(theta(k));
        double* col = basis.col(k).data();
        for (Index i = 0; i < n; ++i) {
            col[i] = std::exp(-rate * tau[i]);
        }
        if (derivatives != nullptr) {
            // ∂/∂ln r of e^(−r·τ) is −r·τ·e^(−r·τ).
            double* d = derivatives->col(k).data();
            for (Index i = 0; i < n; ++i) {
                d[i] = (-rate * tau[i]) * col[i];
            }
        }
    }
    for (Index k = 0; k < fixed_; ++k) {
        const double rate = fixed_rates_[static_cast<std::size_t>(k)];
        double* col = basis.col(free_ + k).data();
        for (Index i = 0; i < n; ++i) {
            col[i] = std::exp(-rate * tau[i]);
        }
    }
    if (offset_) {
        basis.col(free_ + fixed_).setOnes();
    }
}

// Theta holds log-rates, so a gap of 1e-3 is a rate difference of about 0.1 % and 0.1 is about 10
// %. The tighter gap counts as merged whatever the amplitudes are; the wider one needs opposite
// signs that nearly cancel. With amplitudes 5 and −4.8 the sum 0.2 is below 0.1 · 5, so a gap of
// 0.05 is merged; with 5 and −4 the sum 1 is too large and the pair stays separate.
bool merged_rates(const Vector& theta, const Vector& linear, Index free_terms) {
    for (Index a = 0; a < free_terms; ++a) {
        for (Index b = a + 1; b < free_terms; ++b) {
            const double gap = std::abs(theta(a) - theta(b));
            const double amp_a = linear(a);
            const double amp_b = linear(b);
            const bool cancel = amp_a * amp_b < 0.0 &&
                                std::abs(amp_a + amp_b) <
                                    0.1 * std::max(std::abs(amp_a), std::abs(amp_b));
            if (gap < 1e-3 || (gap < 0.1 && cancel)) {
                return true;
            }
        }
    }
    return false;
}

// Passes the free terms alone, so a free rate that lands on a fixed one is not compared here;
// degeneracy can still catch that pair through the rank.
bool ExponentialModel::degenerate(const Vector& theta, const Vector& linear) const {
    return merged_rates(theta, linear, free_);
}

namespace {

// The samples in ascending time, shifted to start at 0, with their weights.
struct Prepared {
    std::vector<std::size_t> order; // position in the sorted samples → input index
    Vector tau, y, w;               // w: 1/σ, or ones when σ is unknown or noise is Poisson
    // The time subtracted from every sample. Amplitudes inside the fit refer to this instant, and
    // report carries them back to t = 0.
    double t0 = 0;
    Index n = 0;
    double grid_lo = 0, grid_hi = 0;  // rates of the start grid
    double bound_lo = 0, bound_hi = 0; // bounds of the free rates
    bool sigma_known = false;
    bool poisson = false;
    bool offset = false;
    std::vector<double> fixed;     // fixed rates
    // Stays −1 when no fixed_rates were given; 0 means that every rate is pinned and the fit is
    // linear.
    int free_terms_fixed_k = -1;   // with fixed_rates: number of free terms
};

// One fit with a given number of free terms.
struct TermFit {
    // Filled by TermFitter::run and, for counts, updated by reweight. The loop in fit_exponentials
    // then judges it and sets usable and note.
    int free_terms = 0;
    Vector theta;  // free log-rates
    Vector linear; // amplitudes of free, then fixed terms, then the constant
    Vector mu;     // model at the sorted samples
    Vector w;      // square-root weights of the final solve
    // Starts at infinity so that the first finite solve is accepted as the best so far.
    double cost = kInf;
    Index rank = 0;
    bool converged = false;
    bool finite = false;
    int nfev = 0;
    // Finite and with no degeneracy or significance objection. A fit that merely did not converge
    // stays usable, and choose_candidate falls back on it when no converged one is left.
    bool usable = false;
    std::string note;
};

// Callers that read just chisqr or m2ll pass 0 for k_params, since the parameter count enters
// nothing but the information criteria.
FitScores score(const Prepared& p, const Vector& mu, int k_params) {
    return fit_scores(p.y, p.w, mu, p.poisson, p.sigma_known, k_params);
}

// Adds the grid rate whose column, with the given terms, lowers the weighted residual most.
void add_best_rate(const Prepared& p, const StartDictionary& dict, const Vector& w,
                   std::vector<double>& log_rates) {
    // The present terms are factored once, and Qᵀ is applied to y and to each grid column. The
    // rows after the first m then hold the part those terms cannot explain, so adding a column c
    // lowers the squared residual by (c·y)²/(c·c) there. For tails c = (1, 1) and y = (3, 1) the
    // gain is 16/2 = 8, taking the residual from 10 to 2. The samples in p must be the ones the
    // dictionary was built on, because its columns are combined row by row with w.
    const auto& grid = dict.log_rates();
    const double spacing = grid.size() > 1 ? grid[1] - grid[0] : 1.0;
    const Index nfree = static_cast<Index>(log_rates.size());
    const Index nfix = static_cast<Index>(p.fixed.size());
    const Index m = nfree + nfix + (p.offset ? 1 : 0);
    Matrix a(p.n, m);
    for (Index k = 0; k < nfree; ++k) {
        a.col(k) = (-std::exp(log_rates[static_cast<std::size_t>(k)]) * p.tau.array()).exp().matrix();
    }
    for (Index k = 0; k < nfix; ++k) {
        a.col(nfree + k) = (-p.fixed[static_cast<std::size_t>(k)] * p.tau.array()).exp().matrix();
    }
    if (p.offset) {
        a.col(m - 1).setOnes();
    }
    a.array().colwise() *= w.array();
    TallQR qr(p.n, m);
    qr.compute(a, true);
    Vector qy = w.cwiseProduct(p.y);
    qr.apply_qt(qy);
    const Index rest = p.n - m;
    double best_score = -1.0;
    double best_rate = kNaN;
    Vector col(p.n);
    for (std::size_t j = 0; j < grid.size(); ++j) {
        const double g = grid[j];
        bool near = false;
        for (double lr : log_rates) {
            // Grid points closer than three quarters of a step to a rate already present are
            // passed over, since they would give a nearly parallel column. A rate on a grid point
            // still leaves its neighbours, one full step away, available; a rate midway between
            // two points blocks both.
            near = near || std::abs(lr - g) < 0.75 * spacing;
        }
        if (near) {
            continue;
        }
        col = w.cwiseProduct(dict.columns().col(static_cast<Index>(j)));
        qr.apply_qt(col);
        const double nn = col.tail(rest).squaredNorm();
        // The column lies wholly in the span of the present terms, or is NaN, so it has no gain to
        // compute. The negated test catches both cases.
        if (!(nn > 0.0)) {
            continue;
        }
        const double dot = col.tail(rest).dot(qy.tail(rest));
        const double sc = dot * dot / nn;
        if (sc > best_score) {
            best_score = sc;
            best_rate = g;
        }
    }
    // No candidate was scored, so the new rate goes one grid step before the first grid value: a
    // first value of −2 with a step of 0.1 gives −2.1. An empty grid gives log-rate 0, which is
    // rate 1. Something is pushed in either case, so the callers' loops that add rates until they
    // have enough do end.
    if (std::isnan(best_rate)) {
        // Every grid rate is taken: split the widest gap.
        best_rate = grid.empty() ? 0.0 : grid.front() - spacing;
    }
    log_rates.push_back(best_rate);
}

// Solves for one number of free terms: run finds the least-squares optimum and reweight refines it
// for counts, starting from the mu that run stored. The Prepared is held by reference and must
// outlive the fitter. The model has to be declared ahead of the solver, which is constructed from
// it.
class TermFitter {
public:
    TermFitter(const Prepared& p, int free_terms)
        : p_(p), model_(p.tau, free_terms, p.fixed, p.offset), solver_(model_),
          lower_(Vector::Constant(free_terms, std::log(p.bound_lo))),
          upper_(Vector::Constant(free_terms, std::log(p.bound_hi))) {}

    const ExponentialModel& model() const { return model_; }

    // Variable projection from each start; the lowest cost wins.
    TermFit run(const std::vector<Vector>& starts, const Vector& w, const VarProOptions& opt,
                const RunControl* ctl) {
        TermFit best;
        best.free_terms = static_cast<int>(model_.parameters());
        // The most promising start first; the others are given up once clearly worse.
        std::vector<std::pair<double, std::size_t>> order;
        for (std::size_t i = 0; i < starts.size(); ++i) {
            // Ranks the start by its cost with the rates held where they are and just the linear
            // amplitudes solved. The start is first brought inside the bounds, so the ranking is
            // made at an admissible point.
            const Vector s0 = starts[i].cwiseMax(lower_).cwiseMin(upper_);
            const VarProResult r = solver_.project(p_.y, w, s0);
            ++best.nfev;
            // A start whose projection is not finite sorts last instead of being dropped; it is
            // still tried, because the solve may move away from it.
            order.emplace_back(std::isfinite(r.cost) ? r.cost : kInf, i);
        }
        std::stable_sort(order.begin(), order.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        for (const auto& entry : order) {
            const Vector& s = starts[entry.second];
            VarProOptions o = opt;
            // Once a finite optimum exists, a later start may be given up when its cost is judged
            // against 1.001 times the best. With a best cost of 50 the limit is 50.05. The first
            // start has no limit, so a result exists to compare with.
            o.abandon_cost = best.finite ? best.cost * (1.0 + 1e-3) : kInf;
            const VarProResult r = solver_.solve(p_.y, w, s, lower_, upper_, o, ctl);
            best.nfev += r.nfev;
            // Evaluations of discarded starts are already counted above, so nfev reflects the
            // whole effort.
            if (r.status == VarProStatus::non_finite || r.status == VarProStatus::abandoned ||
                !std::isfinite(r.cost)) {
                continue;
            }
            if (r.cost < best.cost) {
                best.theta = r.theta;
                best.linear = r.linear;
                best.cost = r.cost;
                best.rank = r.rank;
                // A degenerate stop counts as converged: the solver did settle, and whether the
                // terms are really distinct is decided later by degeneracy. Any other accepted
                // status keeps its result but leaves converged false.
                best.converged = r.status == VarProStatus::converged ||
                                 r.status == VarProStatus::degenerate;
                best.finite = true;
            }
        }
        // With no finite start, mu, w and theta stay empty, so callers must test finite before
        // they read them.
        if (best.finite) {
            best.w = w;
            best.mu = model_mu(best.theta, best.linear);
        }
        return best;
    }

    // Poisson maximum likelihood: weights 1/μ from the last solve until they stop changing.
    // At the fixed point the weighted normal equations are the Poisson score equations.
    void reweight(TermFit& f, const VarProOptions& opt, const RunControl* ctl) {
        // The floor limits the weight of samples where the model is close to zero or negative.
        // With a largest count of 10000 the floor is 1e-6 and no weight exceeds 1000. The inner
        // 1e-300 keeps the floor from going below zero or to zero through the data maximum.
        const double floor = 1e-10 * std::max(p_.y.maxCoeff(), 1e-300);
        Vector w(p_.n);
        double last = kInf;
        // Convergence of the preceding least-squares solve says nothing about the likelihood, so
        // the flag has to be earned again. If all 100 passes run out it stays false, while the
        // last parameters are kept as a finite fit.
        f.converged = false;
        for (int it = 0; it < 100; ++it) {
            for (Index i = 0; i < p_.n; ++i) {
                // The solver takes square-root weights, so a weight of 1/μ enters as 1/√μ. The
                // values come from the previous pass, which is why mu is refreshed after each
                // solve below.
                w(i) = 1.0 / std::sqrt(std::max(f.mu(i), floor));
            }
            const Vector theta_old = f.theta;
            const VarProResult r = solver_.solve(p_.y, w, f.theta, lower_, upper_, opt, ctl);
            f.nfev += r.nfev;
            if (r.status == VarProStatus::non_finite || !std::isfinite(r.cost)) {
                f.finite = false;
                return;
            }
            f.theta = r.theta;
            f.linear = r.linear;
            f.rank = r.rank;
            f.w = w;
            f.mu = model_mu(f.theta, f.linear);
            const FitScores s = score(p_, f.mu, 0);
            // With no free rates there is no largest element to take, so the change is set to 0
            // and the likelihood alone decides.
            const double change = theta_old.size() > 0
                                      ? (f.theta - theta_old).cwiseAbs().maxCoeff()
                                      : 0.0;
            // Both the likelihood and every log-rate must have settled; a flat likelihood could
            // otherwise stop the loop while a rate is still drifting. The first pass cannot stop
            // here because last is still infinite.
            if (std::abs(last - s.m2ll) <= 1e-13 * std::max(std::abs(s.m2ll), 1.0) &&
                change <= 1e-9) {
                f.converged = r.status == VarProStatus::converged ||
                              r.status == VarProStatus::degenerate;
                f.cost = r.cost;
                return;
            }
            last = s.m2ll;
            f.cost = r.cost;
        }
    }

    // Evaluates the model without derivatives; linear must be in the column order of evaluate:
    // free, fixed, constant.
    Vector model_mu(const Vector& theta, const Vector& linear) {
        Matrix basis(p_.n, model_.columns());
        model_.evaluate(theta, basis, nullptr);
        return basis * linear;
    }

private:
    const Prepared& p_;
    ExponentialModel model_;
    VarProSolver solver_;
    Vector lower_, upper_;
};

// Compares position by position, so both vectors must be in the same order; sorted_vector provides
// that. The tolerance is in log-rate.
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

// Takes its argument by value, so the caller's list keeps its order.
Vector sorted_vector(std::vector<double> v) {
    std::sort(v.begin(), v.end(), [](double x, double y) { return x < y; });
    Vector out(static_cast<Index>(v.size()));
    for (std::size_t i = 0; i < v.size(); ++i) {
        out(static_cast<Index>(i)) = v[i];
    }
    return out;
}

// Near-equal rates with amplitudes that cancel, or terms the basis cannot tell apart: the
// fit is really one with fewer terms.
std::string degeneracy(const TermFit& f, const ExponentialModel& model) {
    // Rank is tested first because with dependent columns the amplitudes are not unique, and the
    // cancellation test on them would mean little. An empty string is the answer for a sound fit,
    // and the caller branches on that.
    if (f.rank < model.columns()) {
        return "terms not independent";
    }
    if (model.degenerate(f.theta, f.linear)) {
        return "near-equal rates with cancelling amplitudes";
    }
    return "";
}

// Sample order, shift, weights, grid and bounds; throws for unusable input.
Prepared prepare(const std::vector<double>& t, const std::vector<double>& y,
                 const ExpFitOptions& o) {
    Prepared p;
    const std::size_t n = t.size();
    if (y.size() != n) {
        throw std::invalid_argument("t and y differ in length");
    }
    // Finiteness is checked before the sort: a NaN time would break the strict ordering that the
    // comparison has to provide.
    for (std::size_t i = 0; i < n; ++i) {
        if (!std::isfinite(t[i]) || !std::isfinite(y[i])) {
            throw std::invalid_argument("t and y must be finite");
        }
    }
    p.poisson = o.noise == Noise::poisson;
    p.offset = o.offset;
    if (p.poisson && !o.sigma.empty()) {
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
    p.order.resize(n);
    std::iota(p.order.begin(), p.order.end(), std::size_t{0});
    // Equal times are allowed and keep their input order, so repeated samples give the same result
    // from run to run.
    std::stable_sort(p.order.begin(), p.order.end(),
                     [&](std::size_t a, std::size_t b) { return t[a] < t[b]; });
    p.n = static_cast<Index>(n);
    p.tau.resize(p.n);
    p.y.resize(p.n);
    p.w.resize(p.n);
    p.t0 = n > 0 ? t[p.order[0]] : 0.0;
    double min_gap = kInf;
    for (std::size_t i = 0; i < n; ++i) {
        const std::size_t j = p.order[i];
        p.tau(static_cast<Index>(i)) = t[j] - p.t0;
        p.y(static_cast<Index>(i)) = y[j];
        // A single sigma serves every sample; otherwise it is looked up with the input index j,
        // since o.sigma is in input order while p is sorted.
        const double s = o.sigma.empty() ? 1.0 : o.sigma[o.sigma.size() == 1 ? 0 : j];
        p.w(static_cast<Index>(i)) = 1.0 / s;
        if (i > 0) {
            const double gap = p.tau(static_cast<Index>(i)) - p.tau(static_cast<Index>(i - 1));
            // Repeated times have gap 0 and are left out, as they would send the default upper
            // bound on the rates to infinity.
            if (gap > 0.0) {
                min_gap = std::min(min_gap, gap);
            }
        }
        if (p.poisson && y[j] < 0.0) {
            throw std::invalid_argument("counts must be >= 0 under Poisson noise");
        }
    }
    p.sigma_known = !o.sigma.empty();
    const double span = n > 0 ? p.tau(p.n - 1) : 0.0;
    // Also catches an empty input, whose span was set to 0. Past this point min_gap is finite,
    // because a positive span needs at least one positive gap.
    if (!(span > 0.0)) {
        throw std::invalid_argument("t must span an interval (all times are equal)");
    }
    // The grid covers what the sampling resolves: a decay time from one gap to a few spans.
    p.grid_lo = 0.3 / span;
    // For a span of 10 and a smallest gap of 0.1 the grid runs from 0.03 to 10. The lower limit of
    // four times grid_lo matters for very short records: with two samples 10 apart, 1/min_gap is
    // 0.1, and 0.12 is used instead.
    p.grid_hi = std::max(1.0 / min_gap, 4.0 * p.grid_lo);
    // A limit that is zero or negative means it was not given. The defaults are much wider than
    // the grid: for a span of 10 and a gap of 0.1 they are 1e-4 and 300, so the solver can leave
    // the range the starts came from.
    p.bound_lo = o.rate_min > 0.0 ? o.rate_min : 1e-3 / span;
    p.bound_hi = o.rate_max > 0.0 && std::isfinite(o.rate_max) ? o.rate_max : 30.0 / min_gap;
    if (!(p.bound_hi > p.bound_lo)) {
        throw std::invalid_argument("the rate bounds leave no room");
    }
    p.grid_lo = std::clamp(p.grid_lo, p.bound_lo, p.bound_hi);
    p.grid_hi = std::clamp(p.grid_hi, p.bound_lo, p.bound_hi);
    // Clamping can squeeze the grid to a point when the user's bounds lie outside it. With bounds
    // 20 to 50 and a grid of 0.03 to 10 both ends become 20, so the grid is spread over the whole
    // allowed range.
    if (!(p.grid_hi > p.grid_lo)) {
        p.grid_hi = p.bound_hi;
        p.grid_lo = p.bound_lo;
    }
    if (!o.fixed_rates.empty()) {
        int nfree = 0;
        // NaN marks a slot whose rate is to be fitted. {NaN, 2.0} yields one free term and one
        // term pinned at rate 2. The pinned values are not tested against the rate bounds.
        for (double r : o.fixed_rates) {
            if (std::isnan(r)) {
                ++nfree;
            } else if (!(r > 0.0) || !std::isfinite(r)) {
                throw std::invalid_argument("fixed rates must be positive and finite");
            } else {
                p.fixed.push_back(r);
            }
        }
        p.free_terms_fixed_k = nfree;
    }
    return p;
}

// Covariance of the internal parameters q = (A'_1..A'_K at t0, free rates, constant) by an
// SVD of the column-equilibrated weighted Jacobian; false when the data do not determine q.
bool internal_covariance(const Prepared& p, const TermFit& f, double scale, Matrix& cov_q) {
    const Index nfree = f.theta.size();
    const Index k = nfree + static_cast<Index>(p.fixed.size());
    const Index q = k + nfree + (p.offset ? 1 : 0);
    cov_q = Matrix::Constant(q, q, kNaN);
    // Without a residual degree of freedom there is nothing to estimate from, so cov_q keeps its
    // NaN filling and the caller sees false.
    if (q == 0 || p.n - q <= 0) {
        return false;
    }
    Matrix jac(p.n, q);
    for (Index j = 0; j < k; ++j) {
        const double r = j < nfree ? std::exp(f.theta(j)) : p.fixed[static_cast<std::size_t>(j - nfree)];
        jac.col(j) = (-r * p.tau.array()).exp().matrix();
    }
    for (Index j = 0; j < nfree; ++j) {
        // This is the derivative by r itself, not by ln r as in ExponentialModel::evaluate, so the
        // covariance refers directly to rates. It reuses the unweighted exponential in column j
        // and therefore has to come before the weights are applied.
        jac.col(k + j) = -f.linear(j) * p.tau.cwiseProduct(jac.col(j));
    }
    if (p.offset) {
        jac.col(q - 1).setOnes();
    }
    jac.array().colwise() *= f.w.array();
    Vector d(q);
    for (Index j = 0; j < q; ++j) {
        // Columns are scaled to unit length so that the rank test below does not depend on the
        // units of time or signal. A zero column, such as the rate column of a term with amplitude
        // 0, is divided by 1 instead and then shows up as a vanishing singular value.
        d(j) = jac.col(j).norm();
        if (!(d(j) > 0.0)) {
            d(j) = 1.0;
        }
    }
    jac = jac * d.cwiseInverse().asDiagonal();
    // J = Q·R, then the SVD of the small R: (JᵀJ)⁻¹ = V·S⁻²·Vᵀ without forming JᵀJ.
    TallQR qr(p.n, q);
    qr.compute(jac, false, 0.0);
    const Matrix r = qr.r();
    Eigen::JacobiSVD<Matrix> svd(r, Eigen::ComputeFullV);
    const Vector s = svd.singularValues();
    // Singular values come in descending order, so comparing the last with the first covers them
    // all. For 1000 samples the smallest must exceed 1e-10 of the largest.
    const double tol = 1e-13 * s(0) * static_cast<double>(std::max(p.n, q));
    if (!s.allFinite() || !(s(q - 1) > tol)) {
        return false;
    }
    // The scaling is undone on both sides: a column of norm 10 was divided by 10, so the variance
    // of its parameter is divided by 100.
    const Matrix vs = svd.matrixV() * s.cwiseInverse().asDiagonal();
    cov_q = scale * (d.cwiseInverse().asDiagonal() * (vs * vs.transpose()) *
                     d.cwiseInverse().asDiagonal());
    return true;
}

// A term whose amplitude at the first sample is within one standard error of zero, or
// parameters the data leave undetermined: the candidate explains noise, not a decay.
std::string significance(const Prepared& p, const TermFit& f, int nfix) {
    const Index nfree = f.theta.size();
    const Index q = 2 * nfree + nfix + (p.offset ? 1 : 0);
    const int dof = static_cast<int>(p.n - q);
    double scale = 1.0;
    // With unknown noise the residual scatter sets the scale, as chisqr/dof. Given sigmas and
    // Poisson weights already carry the absolute scale, which stays 1.
    if (!p.sigma_known && !p.poisson) {
        scale = dof > 0 ? score(p, f.mu, 0).chisqr / dof : kNaN;
    }
    Matrix cov;
    if (!internal_covariance(p, f, scale, cov)) {
        return "parameters not determined";
    }
    // The first nfree diagonal entries belong to the amplitudes of the free terms; fixed terms are
    // not tested. An amplitude of 0.8 with a standard error of 1.0 is rejected, and the negated
    // comparison rejects a NaN error as well.
    for (Index j = 0; j < nfree; ++j) {
        const double se = std::sqrt(cov(j, j));
        if (!(std::abs(f.linear(j)) > se)) {
            return "insignificant term";
        }
    }
    return "";
}

// Fills the reported parameters, their covariance and the derived figures from a fit.
void report(const Prepared& p, const TermFit& f, const ExpFitOptions& o, ExpFitResult& out) {
    const Index nfree = f.theta.size();
    const Index nfix = static_cast<Index>(p.fixed.size());
    const Index k = nfree + nfix;
    const bool off = p.offset;
    // Internal parameters q: A'_1..A'_k (amplitudes at t0), r of the free terms, c.
    std::vector<double> rate(static_cast<std::size_t>(k));
    for (Index j = 0; j < nfree; ++j) {
        rate[static_cast<std::size_t>(j)] = std::exp(f.theta(j));
    }
    for (Index j = 0; j < nfix; ++j) {
        rate[static_cast<std::size_t>(nfree + j)] = p.fixed[static_cast<std::size_t>(j)];
    }
    // A free term counts two parameters, its amplitude and rate, and a fixed term counts one. Two
    // free terms, one fixed term and the constant make 3 + 2 + 1 = 6.
    const Index q = k + nfree + (off ? 1 : 0);
    const FitScores sc = score(p, f.mu, static_cast<int>(q));
    const int dof = static_cast<int>(p.n - q);
    out.rss = sc.rss;
    out.chisqr = sc.chisqr;
    out.redchi = dof > 0 ? sc.chisqr / dof : kNaN;
    out.aic = sc.aic;
    out.aicc = sc.aicc;
    out.bic = sc.bic;
    out.log_likelihood = -0.5 * sc.m2ll;
    out.dof = dof;
    out.n_free_parameters = static_cast<int>(q);
    // Recorded so that readers of the result know whether the errors rest on the residual scatter.
    // The call below uses it to choose between redchi and 1 as the scale.
    out.covariance_scaled = !p.sigma_known && !p.poisson;

    Matrix cov_q;
    const bool determined =
        internal_covariance(p, f, out.covariance_scaled ? out.redchi : 1.0, cov_q);

    // Reported parameters: A_j = A'_j·e^(r_j·t0) in ascending decay time, every rate, c.
    std::vector<Index> ord(static_cast<std::size_t>(k));
    std::iota(ord.begin(), ord.end(), Index{0});
    // Descending rate is ascending decay time. From here i is the reported position and j = ord[i]
    // the internal one; mixing them would pair amplitudes with the wrong rates.
    std::stable_sort(ord.begin(), ord.end(), [&](Index a, Index b) {
        return rate[static_cast<std::size_t>(a)] > rate[static_cast<std::size_t>(b)];
    });
    const Index np = 2 * k + (off ? 1 : 0);
    // The reported covariance is g·cov_q·gᵀ. Its rows are k amplitudes, k rates and then the
    // constant, and rows of fixed rates stay zero because no internal parameter moves them.
    Matrix g = Matrix::Zero(np, q); // ∂(reported)/∂q
    Vector amp(k), rt(k);
    std::vector<bool> fixed(static_cast<std::size_t>(k));
    for (Index i = 0; i < k; ++i) {
        const Index j = ord[static_cast<std::size_t>(i)];
        const double r = rate[static_cast<std::size_t>(j)];
        // The fit used A'·e^(−r·(t − t0)), which equals A'·e^(r·t0)·e^(−r·t). With r = 2, t0 = 0.5
        // and A' = 3 the amplitude at t = 0 is 3e ≈ 8.15.
        const double e = std::exp(r * p.t0);
        amp(i) = f.linear(j) * e;
        rt(i) = r;
        fixed[static_cast<std::size_t>(i)] = j >= nfree;
        g(i, j) = e;
        if (j < nfree) {
            // The amplitude at t = 0 depends on the rate through e^(r·t0), so an uncertain free
            // rate adds to its error whenever t0 is not 0.
            g(i, k + j) = amp(i) * p.t0;
            g(k + i, k + j) = 1.0;
        }
    }
    if (off) {
        g(np - 1, q - 1) = 1.0;
    }
    Matrix cov = determined ? Matrix(g * cov_q * g.transpose()) : Matrix::Constant(np, np, kNaN);
    for (Index i = 0; i < k; ++i) {
        // A fixed rate has error 0 even when the rest of the covariance is undefined: this
        // overwrites the NaN filling in its row and column.
        if (fixed[static_cast<std::size_t>(i)]) {
            cov.row(k + i).setZero();
            cov.col(k + i).setZero();
        }
    }
    out.n_components = static_cast<int>(k);
    out.n_parameters = static_cast<std::size_t>(np);
    out.amplitudes.assign(amp.data(), amp.data() + k);
    out.rates.assign(rt.data(), rt.data() + k);
    out.rate_fixed = fixed;
    out.amplitudes_stderr.resize(static_cast<std::size_t>(k));
    out.rates_stderr.resize(static_cast<std::size_t>(k));
    out.decay_times.resize(static_cast<std::size_t>(k));
    out.decay_times_stderr.resize(static_cast<std::size_t>(k));
    for (Index i = 0; i < k; ++i) {
        const auto u = static_cast<std::size_t>(i);
        out.amplitudes_stderr[u] = std::sqrt(cov(i, i));
        out.rates_stderr[u] = std::sqrt(cov(k + i, k + i));
        out.decay_times[u] = 1.0 / rt(i);
        // First-order error of 1/r: a rate of 4 ± 0.4 gives a decay time of 0.25 ± 0.025.
        out.decay_times_stderr[u] = out.rates_stderr[u] / (rt(i) * rt(i));
    }
    out.offset = off ? f.linear(f.linear.size() - 1) : 0.0;
    out.offset_stderr = off ? std::sqrt(cov(np - 1, np - 1)) : 0.0;
    out.covariance.assign(static_cast<std::size_t>(np * np), 0.0);
    out.correlation.assign(static_cast<std::size_t>(np * np), 0.0);
    for (Index a = 0; a < np; ++a) {
        for (Index b = 0; b < np; ++b) {
            const auto u = static_cast<std::size_t>(a * np + b);
            out.covariance[u] = cov(a, b);
            const double den = std::sqrt(cov(a, a) * cov(b, b));
            // A parameter without variance, such as a fixed rate, has no correlation, so its
            // entries are NaN, the diagonal one included.
            out.correlation[u] = a == b && den > 0.0 ? 1.0 : (den > 0.0 ? cov(a, b) / den : kNaN);
        }
    }

    // Reads amplitudes, rates, covariance and n_parameters back out of the result, so it has to
    // follow their assignment.
    fill_lifetime_figures(out, determined);
    out.model.assign(static_cast<std::size_t>(p.n), 0.0);
    for (Index i = 0; i < p.n; ++i) {
        // The fit ran on sorted samples; this puts the curve back in the order of the caller's t.
        out.model[p.order[static_cast<std::size_t>(i)]] = f.mu(i);
    }
    if (!determined) {
        out.message += out.message.empty() ? "" : "; ";
        out.message += dof > 0 ? "the data do not determine every parameter: the covariance is undefined"
                               : "no degrees of freedom left: the covariance is undefined";
    }
    (void)o;
}

// The starts need rough rates only: on long records they come from an even subset.
void start_samples(const Prepared& p, const Vector& w0, Prepared& ps, Vector& ws) {
    // The stride is n/160 rounded up, which keeps the subset at 160 samples or fewer. For n = 1000
    // the stride is 7 and 143 samples are taken; up to 160 samples the record is used whole. Just
    // n, tau, y, offset and fixed are filled in ps, and the weights go to ws, so ps serves the
    // start search and not a full fit.
    const Index max_start_samples = 160;
    const Index stride = (p.n + max_start_samples - 1) / max_start_samples;
    const Index ns = stride > 1 ? (p.n - 1) / stride + 1 : p.n;
    ps.n = ns;
    ps.tau.resize(ns);
    ps.y.resize(ns);
    ws.resize(ns);
    for (Index i = 0; i < ns; ++i) {
        const Index j = std::min(i * stride, p.n - 1);
        ps.tau(i) = p.tau(j);
        ps.y(i) = p.y(j);
        ws(i) = w0(j);
    }
    ps.offset = p.offset;
    ps.fixed = p.fixed;
}

} // namespace

// Builds a dictionary that can be handed to fit_exponentials for several curves sharing the same
// times and options. Neither the grid nor the Gaussian weights depend on the signal, so prepare is
// given zeros for y. After the null returned for counts, fit_exponentials builds its own.
std::unique_ptr<StartDictionary> start_dictionary_for(const std::vector<double>& t,
                                                      const ExpFitOptions& o) {
    if (o.noise == Noise::poisson) {
        return nullptr; // Neyman's weights of the starts come from the counts
    }
    const Prepared p = prepare(t, std::vector<double>(t.size(), 0.0), o);
    Prepared ps;
    Vector ws;
    start_samples(p, p.w, ps, ws);
    return std::make_unique<StartDictionary>(ps.tau, ws, p.offset, p.grid_lo, p.grid_hi);
}

// Computes every goodness figure from one residual. w is not read for Poisson noise, and
// log_factorials, if given, replaces the sum of ln(y!) that does not change with the model, which
// spares the lgamma loop on repeated calls over the same counts.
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
            // Terms of the likelihood that depend on the known sigmas alone are left out. They are
            // the same for every candidate, so the comparison is unaffected, but m2ll is not the
            // full −2·ln L here.
            s.m2ll = s.chisqr;
        } else {
            // Rounding of the data sets a floor, so an exact fit does not score −∞.
            const double eps = std::numeric_limits<double>::epsilon();
            const double scale = y.cwiseAbs().maxCoeff();
            const double floor = n * (eps * scale) * (eps * scale) + 1e-300;
            // The unknown variance is replaced by its estimate rss/n, which leaves n·ln(rss/n) up
            // to a constant.
            s.m2ll = n * std::log(std::max(s.rss, floor) / n);
        }
    }
    s.aic = s.m2ll + 2.0 * k;
    s.bic = s.m2ll + k * std::log(n);
    // The small-sample correction for n = 10 and k = 3 is 2·3·4/6 = 4. Where its denominator is
    // not positive the score is infinite, so choose_candidate cannot pick that candidate under
    // AICc.
    s.aicc = n - k - 1.0 > 0.0 ? s.aic + 2.0 * k * (k + 1.0) / (n - k - 1.0) : kInf;
    return s;
}

// Works from the fields already in out, which must hold amplitudes, rates, n_parameters and a
// row-major covariance ordered as amplitudes, rates, constant. The figures cover all terms, fixed
// ones included.
void fill_lifetime_figures(ExpFitResult& out, bool determined) {
    const auto k = static_cast<Index>(out.amplitudes.size());
    const auto np = static_cast<Index>(out.n_parameters);
    Matrix cov(np, np);
    for (Index a = 0; a < np; ++a) {
        for (Index b = 0; b < np; ++b) {
            cov(a, b) = out.covariance[static_cast<std::size_t>(a * np + b)];
        }
    }
    Vector amp(k), rt(k);
    for (Index i = 0; i < k; ++i) {
        amp(i) = out.amplitudes[static_cast<std::size_t>(i)];
        rt(i) = out.rates[static_cast<std::size_t>(i)];
    }
    // First-order propagation through (A, r).
    auto propagate = [&](const Vector& grad) {
        if (!determined) {
            return kNaN;
        }
        Vector full = Vector::Zero(np);
        // Gradients have 2k entries, the amplitudes and then the rates; the constant keeps a zero
        // because none of these figures depends on it.
        full.head(2 * k) = grad;
        const double v = full.dot(cov * full);
        // Rounding can push a variance that should be 0 slightly below it, which would turn the
        // square root into NaN.
        return std::sqrt(std::max(v, 0.0));
    };
    out.fractions.assign(static_cast<std::size_t>(k), kNaN);
    out.fractions_stderr.assign(static_cast<std::size_t>(k), kNaN);
    out.mean_decay_time_amplitude = kNaN;
    out.mean_decay_time_amplitude_stderr = kNaN;
    out.mean_decay_time_intensity = kNaN;
    out.mean_decay_time_intensity_stderr = kNaN;
    if (k == 0) {
        return;
    }
    const double sum = amp.sum();
    const Vector tau_k = rt.cwiseInverse();
    // Amplitudes of opposite sign can add up to 0; the fractions and the amplitude mean then stay
    // NaN.
    if (sum != 0.0) {
        for (Index i = 0; i < k; ++i) {
            Vector gr = Vector::Zero(2 * k);
            for (Index j = 0; j < k; ++j) {
                // Quotient rule for A_i/S. For amplitudes (3, 1) the first fraction is 0.75, with
                // slopes (4 − 3)/16 = 0.0625 by its own amplitude and −3/16 by the other.
                gr(j) = ((i == j ? sum : 0.0) - amp(i)) / (sum * sum);
            }
            out.fractions[static_cast<std::size_t>(i)] = amp(i) / sum;
            out.fractions_stderr[static_cast<std::size_t>(i)] = propagate(gr);
        }
        // Mean weighted by amplitude: amplitudes (3, 1) with decay times (1, 5) give 8/4 = 2.
        const double ta = amp.dot(tau_k) / sum;
        Vector gr(2 * k);
        for (Index j = 0; j < k; ++j) {
            gr(j) = (tau_k(j) - ta) / sum;
            // The rate enters through τ = 1/r, whose derivative is −1/r².
            gr(k + j) = -amp(j) / (rt(j) * rt(j) * sum);
        }
        out.mean_decay_time_amplitude = ta;
        out.mean_decay_time_amplitude_stderr = propagate(gr);
    }
    const double den = amp.dot(tau_k);
    if (den != 0.0) {
        const double num = amp.dot(tau_k.cwiseAbs2());
        // Mean weighted by the area A·τ under each term, which favours slow terms: amplitudes (3,
        // 1) with decay times (1, 5) give 28/8 = 3.5, against 2 for the amplitude mean.
        const double ti = num / den;
        Vector gr(2 * k);
        for (Index j = 0; j < k; ++j) {
            gr(j) = (tau_k(j) * tau_k(j) - ti * tau_k(j)) / den;
            // Derivative by the decay time, where τ appears in the numerator as a square and in
            // the denominator once; the next line converts it to a derivative by the rate.
            const double dtau = (2.0 * amp(j) * tau_k(j) - ti * amp(j)) / den;
            gr(k + j) = -dtau / (rt(j) * rt(j));
        }
        out.mean_decay_time_intensity = ti;
        out.mean_decay_time_intensity_stderr = propagate(gr);
    }
}

// Returns the index of the chosen candidate, or −1 when none qualifies.
int choose_candidate(const std::vector<FitCandidate>& cands, Criterion criterion) {
    // A constant alone needs a finite fit with terms to be compared with, and none that
    // halves its χ²: then the terms were left out for failing, not for explaining nothing.
    double flat_chisqr = kNaN;
    for (const auto& c : cands) {
        if (c.n_components == 0) {
            flat_chisqr = c.chisqr;
        }
    }
    bool with_terms = false;
    bool terms_explain = false;
    for (const auto& c : cands) {
        if (c.n_components > 0 && std::isfinite(c.chisqr)) {
            with_terms = true;
            // Unusable candidates count here too. If the constant has χ² 200 and a rejected
            // one-term fit reaches 60, that is below 100, so the constant is not offered as the
            // answer. Without a constant candidate flat_chisqr is NaN and the comparison is false.
            terms_explain = terms_explain || c.chisqr < 0.5 * flat_chisqr;
        }
    }
    with_terms = with_terms && !terms_explain;
    int chosen = -1;
    double best = kInf;
    // Converged candidates are tried alone first; the second pass admits the others and runs just
    // when the first chose nothing.
    for (const bool converged_only : {true, false}) {
        for (std::size_t i = 0; i < cands.size(); ++i) {
            const FitCandidate& c = cands[i];
            if (!c.usable || (converged_only && !c.converged) ||
                (c.n_components == 0 && !with_terms)) {
                continue;
            }
            const double v = criterion == Criterion::bic    ? c.bic
                             : criterion == Criterion::aicc ? c.aicc
                                                            : c.aic;
            // The strict comparison keeps the earlier candidate on a tie, which is the one with
            // fewer terms because the fits are made in ascending order. Infinite and NaN scores
            // fail it.
            if (v < best) {
                best = v;
                chosen = static_cast<int>(i);
            }
        }
        if (chosen >= 0) {
            break;
        }
    }
    return chosen;
}

int choose_reported(const std::vector<FitCandidate>& cands, Criterion criterion, bool fixed_k,
                    std::string& note) {
    const int chosen = choose_candidate(cands, criterion);
    // When the caller prescribed the number of terms there is no alternative to fall back on, so a
    // finite but rejected fit is reported with the reason in note instead of being withheld.
    if (chosen < 0 && fixed_k && cands.size() == 1 && std::isfinite(cands[0].chisqr)) {
        note = "the " + std::to_string(cands[0].n_components) + "-term fit is degenerate (" +
               cands[0].note + ")";
        return 0;
    }
    return chosen;
}

// Sets status and success and returns the message without storing it, so that the caller can join
// it with what report wrote. Needs rates, rate_fixed and n_components, so it runs after report.
std::string settle_status(ExpFitResult& out, bool converged, const ExpFitOptions& o,
                          bool fixed_k, const std::string& note, double bound_lo,
                          double bound_hi) {
    std::string msg;
    if (!converged) {
        out.status = FitStatus::not_converged;
        out.success = false;
        msg = "the fit did not converge within " + std::to_string(o.max_iterations) +
              " iterations";
    } else {
        out.status = FitStatus::ok;
        out.success = true;
        msg = fixed_k ? "converged"
                      : "converged; " + std::to_string(out.n_components) + " component" +
                            (out.n_components == 1 ? "" : "s") + " chosen by " +
                            (o.criterion == Criterion::bic    ? "BIC"
                             : o.criterion == Criterion::aicc ? "AICc"
                                                              : "AIC");
    }
    if (!note.empty()) {
        msg += "; " + note;
    }
    for (std::size_t j = 0; j < out.rates.size(); ++j) {
        if (out.rate_fixed[j]) {
            continue;
        }
        const double lr = std::log(out.rates[j]);
        // Compared in log-rate, the solver's own variable, with a small margin for rounding. One
        // rate at a bound is enough for the remark.
        if (lr <= std::log(bound_lo) + 1e-9 || lr >= std::log(bound_hi) - 1e-9) {
            msg += "; a rate sits at its bound";
            break;
        }
    }
    return msg;
}

void mark_failed(ExpFitResult& out, const std::vector<FitCandidate>& cands, int nfev,
                 std::size_t samples) {
    out.status = FitStatus::failed;
    out.success = false;
    bool any_finite = false;
    for (const auto& cand : cands) {
        // Tells fits that were computed but rejected apart from starts that produced nothing
        // finite, which call for different remedies.
        any_finite = any_finite || std::isfinite(cand.chisqr);
    }
    out.message = any_finite ? "no usable fit: every candidate was degenerate, "
                               "insignificant or failed"
                             : "no start gave a finite fit";
    out.candidates = cands;
    out.nfev = nfev;
    out.model.assign(samples, kNaN);
    out.chisqr = out.redchi = out.aic = out.aicc = out.bic = out.rss = kNaN;
    out.offset = out.offset_stderr = kNaN;
    out.mean_decay_time_amplitude = out.mean_decay_time_intensity = kNaN;
    out.mean_decay_time_amplitude_stderr = out.mean_decay_time_intensity_stderr = kNaN;
}


ExpFitResult fit_exponentials(const std::vector<double>& t, const std::vector<double>& y,
                              const ExpFitOptions& o, const RunControl* ctl,
                              const StartDictionary* dictionary) {
    // Sorts, validates and sets up the bounds first, so invalid input throws before any fitting.
    // The steps after it are the range of term counts, the starts, one fit per count, the choice
    // and the report.
    Prepared p = prepare(t, y, o);
    const int off = p.offset ? 1 : 0;
    // The caller has settled the number of terms, so one candidate is fitted and the significance
    // test is skipped.
    const bool fixed_k = !o.fixed_rates.empty() || o.n_components >= 0;
    int k_lo, k_hi;
    if (!o.fixed_rates.empty()) {
        k_lo = k_hi = p.free_terms_fixed_k;
        if (o.n_components >= 0 && o.n_components != static_cast<int>(o.fixed_rates.size())) {
            throw std::invalid_argument("n_components differs from the number of decay times");
        }
    } else if (o.n_components >= 0) {
        k_lo = k_hi = o.n_components;
        if (o.n_components == 0 && !p.offset) {
            throw std::invalid_argument("zero components needs the offset");
        }
    } else {
        if (o.max_components < 1) {
            throw std::invalid_argument("max_components must be >= 1");
        }
        // With an offset the constant alone is a candidate, which lets the choice conclude that
        // there is no decay.
        k_lo = p.offset ? 0 : 1;
        k_hi = o.max_components;
    }
    const auto nfix = static_cast<int>(p.fixed.size());
    // Every candidate needs a residual degree of freedom.
    const int room = (static_cast<int>(p.n) - off - nfix - 1);
    if (fixed_k) {
        // Two parameters per free term, one per fixed term, the constant, and one sample to spare:
        // two free terms with an offset need 6 samples.
        const int needed = 2 * k_hi + nfix + off + 1;
        if (static_cast<int>(p.n) < needed) {
            throw std::invalid_argument("too few samples: " + std::to_string(p.n) + " for " +
                                        std::to_string(needed - 1) + " parameters");
        }
    } else {
        // The range shrinks to what the samples can carry. Ten samples with an offset leave room 8
        // and at most 4 terms, which is 9 parameters and one degree of freedom.
        k_hi = std::min(k_hi, room / 2);
        if (k_hi < std::max(k_lo, 1)) {
            throw std::invalid_argument("too few samples: " + std::to_string(p.n) +
                                        " cannot hold one exponential term");
        }
    }

    ExpFitResult out;
    const double ymax = p.y.maxCoeff();
    const double ymin = p.y.minCoeff();
    // A constant signal is reported as a result, not thrown, and returns before the start search.
    if (ymax == ymin) {
        out.status = FitStatus::no_signal;
        out.success = false;
        out.message = ymax == 0.0 ? "all samples are zero: there is no decay to fit"
                                  : "the signal is constant: there is no decay to fit";
        out.offset = p.offset ? ymax : 0.0;
        out.offset_stderr = kNaN;
        out.model.assign(t.size(), p.offset ? ymax : 0.0);
        out.rss = (p.y.array() - (p.offset ? ymax : 0.0)).square().sum();
        out.chisqr = out.redchi = out.aic = out.aicc = out.bic = kNaN;
        out.mean_decay_time_amplitude = out.mean_decay_time_intensity = kNaN;
        out.mean_decay_time_amplitude_stderr = out.mean_decay_time_intensity_stderr = kNaN;
        return out;
    }

    VarProOptions vopt;
    vopt.max_iterations = o.max_iterations;
    // Starts and Gaussian solves: 1/σ, or Neyman's weights 1/max(y, 1) for counts.
    Vector w0 = p.w;
    if (p.poisson) {
        for (Index i = 0; i < p.n; ++i) {
            // The lower limit of 1 keeps an empty bin from getting infinite weight: a count of 0
            // has weight 1 and a count of 100 has weight 0.1.
            w0(i) = 1.0 / std::sqrt(std::max(p.y(i), 1.0));
        }
    }
    Prepared ps;
    Vector ws;
    start_samples(p, w0, ps, ws);
    std::optional<StartDictionary> own_dict;
    // A supplied dictionary must have been built for the same times, sigma, offset and bounds,
    // since its columns are matched to ps row by row. The local one lives in own_dict until the
    // function ends, because dictionary points into it.
    if (dictionary == nullptr) {
        own_dict.emplace(ps.tau, ws, p.offset, p.grid_lo, p.grid_hi);
        dictionary = &*own_dict;
    }
    const StartDictionary& dict = *dictionary;
    std::vector<double> spec = dict.spectrum(ps.y);
    // A signal that falls below its background or is negative overall: the spectrum of −y.
    bool negated = false;
    {
        double s = 0.0;
        for (double x : spec) {
            s += x;
        }
        // The starts need rates alone, and y and −y share them. The sign returns later as the sign
        // of the amplitudes, which are solved from the original y.
        if (!(s > 0.0)) {
            spec = dict.spectrum(-ps.y);
            negated = true;
        }
    }
    (void)negated;

    int clusters = 0;
    // Asks for as many starts as there are grid points, so the cluster count is not cut short; NaN
    // entries are unfilled places and are not counted.
    for (double c : starts_from_spectrum(dict.log_rates(), spec,
                                         static_cast<int>(dict.log_rates().size()))) {
        clusters += std::isnan(c) ? 0 : 1;
    }
    std::vector<TermFit> fits;
    std::vector<FitCandidate> cands;
    const double spacing = dict.log_rates().size() > 1
                               ? dict.log_rates()[1] - dict.log_rates()[0]
                               : 1.0;
    // The ascending order matters: each fit can grow from the previous optimum, and ties in the
    // choice go to the smaller model.
    for (int kf = k_lo; kf <= k_hi; ++kf) {
        check_stop(ctl);
        TermFitter fitter(p, kf);
        std::vector<Vector> starts;
        if (kf > 0) {
            // The user's rates apply to the candidate with exactly that many free terms; other
            // candidates do without them.
            if (static_cast<int>(o.initial_rates.size()) == kf) {
                std::vector<double> lr;
                for (double r : o.initial_rates) {
                    lr.push_back(std::log(r));
                }
                starts.push_back(sorted_vector(lr));
            }
            std::vector<double> s1 = starts_from_spectrum(dict.log_rates(), spec, kf);
            s1.erase(std::remove_if(s1.begin(), s1.end(), [](double x) { return std::isnan(x); }),
                     s1.end());
            // Exactly kf clusters in the spectrum: their centres are the start.
            const bool clean = static_cast<int>(s1.size()) == kf && clusters == kf;
            while (static_cast<int>(s1.size()) < kf) {
                add_best_rate(ps, dict, ws, s1);
            }
            starts.push_back(sorted_vector(s1));
            // Growing the previous optimum by one rate reaches terms of either sign.
            if (!fits.empty() && fits.back().finite &&
                fits.back().theta.size() == static_cast<Index>(kf - 1)) {
                std::vector<double> s2(fits.back().theta.data(),
                                       fits.back().theta.data() + fits.back().theta.size());
                add_best_rate(ps, dict, ws, s2);
                starts.push_back(sorted_vector(s2));
            } else if (kf > 1 && !clean) {
                // Without a usable previous optimum, a second start takes the strongest structure
                // for one term fewer and lets add_best_rate supply the rest. It is skipped when
                // the spectrum already shows exactly kf clusters.
                std::vector<double> s2 = starts_from_spectrum(dict.log_rates(), spec, kf - 1);
                s2.erase(std::remove_if(s2.begin(), s2.end(), [](double x) { return std::isnan(x); }),
                         s2.end());
                while (static_cast<int>(s2.size()) < kf) {
                    add_best_rate(ps, dict, ws, s2);
                }
                starts.push_back(sorted_vector(s2));
            }
            // Distinct starts only.
            std::vector<Vector> distinct;
            for (const Vector& s : starts) {
                bool seen = false;
                for (const Vector& d : distinct) {
                    // Starts within a quarter of a grid step of each other in every log-rate would
                    // most likely repeat the same solve. The first of them is kept, so the user's
                    // rates take precedence.
                    seen = seen || same_start(s, d, 0.25 * spacing);
                }
                if (!seen) {
                    distinct.push_back(s);
                }
            }
            starts.swap(distinct);
        } else {
            // One start with no rates still makes run perform a solve, which then determines just
            // the constant and the fixed terms' amplitudes.
            starts.emplace_back(0);
        }
        TermFit f = fitter.run(starts, w0, vopt, ctl);
        // The fit with Neyman's weights provides the mu that the first reweighting pass is built
        // on.
        if (f.finite && p.poisson) {
            fitter.reweight(f, vopt, ctl);
        }
        f.usable = f.finite;
        if (f.finite) {
            f.note = degeneracy(f, fitter.model());
            // Follows reweight, as it judges the final parameters and weights. It is left out for
            // a prescribed number of terms, where a weak term is what the caller asked for.
            if (f.note.empty() && !fixed_k && kf > 0) {
                f.note = significance(p, f, nfix);
            }
            if (!f.note.empty()) {
                f.usable = false;
            } else if (!f.converged) {
                f.note = "did not converge";
            }
        } else {
            f.note = "no finite fit";
        }
        FitCandidate c;
        c.n_components = kf + nfix;
        c.usable = f.usable;
        c.converged = f.converged;
        c.note = f.note;
        c.nfev = f.nfev;
        if (f.finite) {
            // The parameter count must agree with the one in report, or the scores listed for the
            // chosen candidate would differ from the reported ones.
            const FitScores s = score(p, f.mu, 2 * kf + nfix + off);
            c.rss = s.rss;
            c.chisqr = s.chisqr;
            c.aic = s.aic;
            c.aicc = s.aicc;
            c.bic = s.bic;
        } else {
            c.rss = c.chisqr = c.aic = c.aicc = c.bic = kNaN;
        }
        // Candidates and fits are appended together, so one index addresses both; the choice below
        // relies on it.
        cands.push_back(c);
        fits.push_back(std::move(f));
    }

    int total_nfev = 0;
    for (const auto& f : fits) {
        total_nfev += f.nfev;
    }
    // The choice: the lowest criterion among the usable candidates, the fewer terms on ties.
    std::string merged_note;
    const int chosen = choose_reported(cands, o.criterion, fixed_k, merged_note);
    if (chosen < 0) {
        mark_failed(out, cands, total_nfev, t.size());
        return out;
    }
    // Set before cands is copied into the result, so the returned list shows which candidate was
    // taken.
    cands[static_cast<std::size_t>(chosen)].chosen = true;
    const TermFit& f = fits[static_cast<std::size_t>(chosen)];
    report(p, f, o, out);
    out.candidates = cands;
    out.nfev = total_nfev;
    std::string msg = settle_status(out, f.converged, o, fixed_k, merged_note, p.bound_lo,
                                    p.bound_hi);
    // A remark left by report about an undefined covariance goes after the convergence message.
    out.message = out.message.empty() ? msg : msg + "; " + out.message;
    for (double a : out.amplitudes) {
        // Carrying an amplitude back to t = 0 multiplies it by e^(r·t0), which overflows a double
        // once r·t0 passes about 709. Times starting at 800 with a rate of 1 already do so,
        // however good the fit itself is.
        if (!std::isfinite(a)) {
            // A term that has died out long before the first sample has no finite amplitude
            // at t = 0.
            out.status = FitStatus::failed;
            out.success = false;
            out.message = "an amplitude at t = 0 is not finite: a term decays to nothing "
                          "before the first sample (shift t to start near 0)";
            break;
        }
    }
    return out;
}

} // namespace sorvane::fit
