// The pipeline of candidates shared by every family of sums of terms.

#include "sorvane/fit/engine/pipeline.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "sorvane/fit/engine/compress.hpp"
#include "sorvane/fit/engine/covariance.hpp"
#include "sorvane/fit/engine/starts.hpp"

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
    solver_.set_data(y, w);
    for (std::size_t i = 0; i < starts.size(); ++i) {
        check_stop(ctl); // each projection passes over every sample
        const Vector s0 = starts[i].cwiseMax(box_.lower).cwiseMin(box_.upper);
        const VarProResult r = solver_.project(s0);
        ++best.nfev;
        order.emplace_back(std::isfinite(r.cost) ? r.cost : kInf, i);
    }
    std::stable_sort(order.begin(), order.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    const double dof = static_cast<double>(model_->samples() - parameter_count());
    for (const auto& entry : order) {
        VarProOptions o = opt;
        o.abandon_cost = best.finite ? best.cost * (1.0 + 1e-3) : kInf;
        o.joined = best.finite ? &best.theta : nullptr;
        const VarProResult r =
            solver_.solve(starts[entry.second], box_.lower, box_.upper, o, ctl);
        best.nfev += r.nfev;
        if (r.status == VarProStatus::non_finite || r.status == VarProStatus::abandoned ||
            r.status == VarProStatus::joined ||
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

TermFit TermSolver::polish(const Vector& y, const Vector& w, const Vector& start,
                          const VarProOptions& opt, const RunControl* ctl) {
    TermFit f;
    solver_.set_data(y, w);
    const VarProResult r = solver_.solve(start, box_.lower, box_.upper, opt, ctl);
    f.nfev = r.nfev;
    if (r.status == VarProStatus::non_finite || !std::isfinite(r.cost)) {
        return f;
    }
    f.theta = r.theta;
    f.linear = r.linear;
    f.cost = r.cost;
    f.rank = r.rank;
    f.converged = solver_converged(r.status);
    f.finite = true;
    f.w = w;
    f.mu = model_values(*model_, f.theta, f.linear);
    return f;
}

void TermSolver::refine_poisson(TermFit& f, const Vector& y, int max_iterations,
                                const RunControl* ctl) {
    PoissonFit pf = poisson_refine(*model_, y, f.theta, f.linear, box_.lower, box_.upper,
                                   max_iterations, ctl);
    f.nfev += pf.nfev;
    if (!pf.finite) {
        f.finite = false;
        f.note = pf.zero_mean ? Note::zero_mean : Note::no_finite_fit;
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

void TermSolver::refine_rician(TermFit& f, const Vector& y, const NoiseModel& noise,
                               int max_iterations, const RunControl* ctl) {
    const Vector sigma = noise.w().cwiseInverse();
    RicianFit rf = rician_refine(*model_, y, sigma, f.theta, f.linear, box_.lower, box_.upper,
                                 max_iterations, ctl);
    f.nfev += rf.nfev;
    if (!rf.finite) {
        f.finite = false;
        f.note = Note::no_finite_fit;
        return;
    }
    // The rank of the columns weighted by 1/σ (the information vanishes where μ does, which
    // says nothing about whether the columns are independent).
    const Matrix weighted = noise.w().asDiagonal() * rf.jacobian.leftCols(model_->columns());
    TallQR qr(y.size(), weighted.cols());
    qr.compute(weighted, true);
    f.theta = rf.theta;
    f.linear = rf.linear;
    f.rank = qr.rank();
    f.w = rf.w;
    f.mu = rf.mu;
    f.cost = noise.score(y, rf.mu, 0).chisqr;
    f.converged = rf.converged;
    f.jacobian = std::move(rf.jacobian);
}

void TermSolver::refine(TermFit& f, const Vector& y, const NoiseModel& noise, int max_iterations,
                        const RunControl* ctl) {
    if (noise.poisson()) {
        refine_poisson(f, y, max_iterations, ctl);
    } else if (noise.rician()) {
        refine_rician(f, y, noise, max_iterations, ctl);
    }
    f.refined = true;
    f.cov_made = false; // the optimum moved
    f.cov_ok = false;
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
    const std::vector<unsigned char> held =
        held_parameters(*model_, f.theta, box_.lower, box_.upper);
    f.cov_ok = f.jacobian.size() > 0
                   ? jacobian_covariance(f.jacobian, f.w, scale, f.cov, &held)
                   : model_covariance(*model_, f.theta, f.linear, f.w, scale, f.cov, &held);
}

VarProOptions least_squares_stage(const VarProOptions& options, const NoiseModel& noise) {
    VarProOptions first = options;
    if (noise.poisson() || noise.rician()) {
        first.ftol = 1e-4;
        first.xtol = 1e-3;
        first.gtol = 1e-3;
    }
    return first;
}

namespace {

// A term whose largest value at the samples exceeds the data's largest magnitude this many
// times is not a decay the data show: it cancels against others (a rise far shorter than a
// bin standing in for a misplaced response, say). A rise time between two decays of the
// same size stays well below it.
constexpr double kBeyondData = 10.0;

// A free rate at its bound, or a term far beyond the data (θ: the kf log-rates first, their
// amplitudes first among the linear parameters).
Note screen_terms(const TermSolver& solver, const TermFit& f, const Vector& y, int kf) {
    const Box& box = solver.box();
    for (Index j = 0; j < kf; ++j) {
        if (f.theta(j) <= box.lower(j) + 1e-6 || f.theta(j) >= box.upper(j) - 1e-6) {
            return Note::rate_at_bound;
        }
    }
    const SeparableModel& model = solver.model();
    Matrix basis(model.samples(), model.columns());
    model.evaluate(f.theta, basis, nullptr);
    const double scale = y.cwiseAbs().maxCoeff();
    for (Index j = 0; j < kf; ++j) {
        if (std::abs(f.linear(j)) * basis.col(j).cwiseAbs().maxCoeff() > kBeyondData * scale) {
            return Note::beyond_data;
        }
    }
    // A term gone by the second sample it touches fits that one sample with two parameters:
    // it says no more than leaving the sample out would.
    for (Index j = 0; j < kf; ++j) {
        double first = 0.0;
        double second = 0.0;
        for (Index i = 0; i < basis.rows(); ++i) {
            const double v = std::abs(basis(i, j));
            if (v > first) {
                second = first;
                first = v;
            } else if (v > second) {
                second = v;
            }
        }
        if (first > 0.0 && second < 0.01 * first) {
            return Note::one_sample;
        }
    }
    return Note::none;
}

// χ² within three standard deviations of its degrees of freedom.
bool explains(double chisqr, double dof) {
    return dof > 0.0 && chisqr <= dof + 3.0 * std::sqrt(2.0 * dof);
}

struct Run {
    Family& family;
    const PipelineSetup& setup;
    const RunControl* ctl;
    VarProOptions first; // the least-squares stage
    bool explained;      // the search of starts may end once the fit explains the data
};

// Starts of kf + 1 terms from the optimum of kf: each term split in two, a factor two apart
// about it. Two close decay times look like one average term, and growth by the rate that
// adds most can instead take a term far shorter than a bin.
std::vector<Vector> split_starts(const TermFit& smaller, int kf) {
    const Index extra = smaller.theta.size() - kf;
    std::vector<Vector> out;
    const double half = 0.5 * std::log(2.0);
    for (int j = 0; j < kf; ++j) {
        std::vector<double> rates(smaller.theta.data(), smaller.theta.data() + kf);
        rates[static_cast<std::size_t>(j)] -= half;
        rates.push_back(smaller.theta(j) + half);
        Vector s = sorted_vector(rates);
        s.conservativeResize(kf + 1 + extra);
        s.tail(extra) = smaller.theta.tail(extra);
        out.push_back(std::move(s));
    }
    return out;
}

// The least-squares optimum of kf free terms from the family's starts and the splits of the
// last earlier candidate, when it has kf − 1 (earlier: the candidates with fewer terms).
std::vector<Vector> all_starts(Run& r, TermSolver& solver, int kf,
                               const std::vector<TermFit>& earlier) {
    std::vector<Vector> starts = r.family.starts(kf, earlier);
    if (kf >= 2 && r.family.sums_of_terms() && !earlier.empty() && earlier.back().finite &&
        earlier.back().theta.size() == solver.model().parameters() - 1) {
        for (Vector& s : split_starts(earlier.back(), kf - 1)) {
            starts.push_back(std::move(s));
        }
    }
    return starts;
}

TermFit least_squares(Run& r, TermSolver& solver, int kf, const std::vector<TermFit>& earlier,
                      const VarProOptions* options = nullptr) {
    return solver.run(*r.setup.y, *r.setup.w0, all_starts(r, solver, kf, earlier),
                      options ? *options : r.first, r.explained, r.ctl);
}

// The fits a fixed number of terms only starts from (one term fewer or more) need to be
// near their optimum, not at it.
VarProOptions scouting(const VarProOptions& first) {
    VarProOptions o = first;
    o.ftol = std::max(o.ftol, 1e-4);
    o.xtol = std::max(o.xtol, 1e-3);
    o.gtol = std::max(o.gtol, 1e-3);
    o.max_iterations = std::min(o.max_iterations, 30);
    return o;
}

// Whether a least-squares optimum of kf terms may be a false one that the fit of one term
// more, merged back, would leave: it failed or stopped short, a rate sits at its bound, a
// term stands far beyond the data or within its standard error of nothing, or (noise known)
// it does not explain the data. A sound optimum is not searched again: that search costs
// more than the fit.
// The covariance it makes stays with f for the report (nothing changes f in between unless a
// refinement runs, which drops it).
bool doubtful(Run& r, TermSolver& solver, TermFit& f, int kf) {
    if (!f.finite || !f.converged || screen_terms(solver, f, *r.setup.y, kf) != Note::none) {
        return true;
    }
    const NoiseModel& noise = *r.setup.noise;
    const double dof = static_cast<double>(r.setup.y->size() - solver.parameter_count());
    // Under Rician noise the least-squares χ² of magnitudes is no test of the fit: the floor
    // inflates it wherever the signal has gone.
    if ((noise.sigma_known() || noise.poisson()) && !noise.rician() && !explains(f.cost, dof)) {
        return true;
    }
    solver.make_covariance(f, noise, *r.setup.y);
    return !f.cov_ok || r.family.significance(solver, f) != Note::none;
}

// With the number of terms fixed, the starts of that number alone can end in a false
// optimum (a term far shorter than a bin beside one average decay) that the automatic
// choice avoids by growing from one term fewer. The fixed fit takes every path the automatic
// choice would: grown and split from the fits of 1 … kf − 1 terms, and, when that optimum is
// doubtful, the fit of kf + 1 terms merged back; the best least-squares optimum of them all
// stands. nfev counts every fit.
TermFit fixed_terms_fit(Run& r, TermSolver& solver, int kf) {
    const Vector& y = *r.setup.y;
    const Vector& w0 = *r.setup.w0;
    const NoiseModel& noise = *r.setup.noise;
    std::vector<TermFit> path;
    const VarProOptions scout = scouting(r.first);
    int nfev = 0;
    for (int k = 1; k < kf; ++k) {
        check_stop(r.ctl);
        std::unique_ptr<TermSolver> sk = r.family.solver(k);
        path.push_back(least_squares(r, *sk, k, path, &scout));
        nfev += path.back().nfev;
    }
    TermFit f = least_squares(r, solver, kf, path);
    nfev += f.nfev;
    const long more = static_cast<long>(solver.parameter_count()) + 2;
    if (kf < 1 || static_cast<long>(y.size()) <= more || !doubtful(r, solver, f, kf)) {
        f.nfev = nfev;
        return f;
    }
    // A doubtful optimum: every start on its own and the merges of one term more, each
    // distinct optimum kept. Under Poisson noise the likelihood chooses among them: the
    // least-squares stage weighs bins of few counts wrongly and can prefer a false optimum.
    std::vector<Vector> starts = all_starts(r, solver, kf, path);
    check_stop(r.ctl);
    std::unique_ptr<TermSolver> bigger = r.family.solver(kf + 1);
    path.push_back(f);
    TermFit g = least_squares(r, *bigger, kf + 1, path, &scout);
    nfev += g.nfev;
    if (g.finite) {
        for (Vector& s : merged_starts(g, kf)) {
            starts.push_back(std::move(s));
        }
    }
    std::vector<TermFit> optima{std::move(f)};
    for (const Vector& s : starts) {
        TermFit o = solver.run(y, w0, {s}, r.first, false, r.ctl);
        nfev += o.nfev;
        const bool seen = std::any_of(optima.begin(), optima.end(), [&](const TermFit& p) {
            return p.finite && (p.theta - o.theta).cwiseAbs().maxCoeff() < 1e-3;
        });
        if (o.finite && !seen) {
            optima.push_back(std::move(o));
        }
    }
    std::sort(optima.begin(), optima.end(),
              [](const TermFit& a, const TermFit& b) { return a.cost < b.cost; });
    if (noise.poisson() || noise.rician()) {
        // The likelihood of the few best.
        constexpr std::size_t kRefined = 4;
        double best = kInf;
        std::size_t chosen = 0;
        for (std::size_t i = 0; i < std::min(optima.size(), kRefined); ++i) {
            if (!optima[i].finite) {
                continue;
            }
            const int before = optima[i].nfev;
            solver.refine(optima[i], y, noise, r.setup.options.max_iterations, r.ctl);
            nfev += optima[i].nfev - before;
            const double m2ll = optima[i].finite ? noise.score(y, optima[i].mu, 0).m2ll : kInf;
            if (m2ll < best) {
                best = m2ll;
                chosen = i;
            }
        }
        TermFit out = std::move(optima[chosen]);
        out.nfev = nfev;
        return out;
    }
    TermFit out = std::move(optima.front());
    out.nfev = nfev;
    return out;
}

// The fixed number of terms on a compressed long record: the whole search on the bin means,
// then the full data's least squares from that optimum, a few steps away. Should either
// fail, the search runs on the full data.
TermFit compressed_or_full_fit(Run& r, TermSolver& solver, int kf) {
    Compression* c = r.family.compression();
    if (c == nullptr) {
        return fixed_terms_fit(r, solver, kf);
    }
    Run rc{*c->family, c->setup, r.ctl, least_squares_stage(c->setup.options, c->noise),
           r.explained};
    std::unique_ptr<TermSolver> binned = c->family->solver(kf);
    const TermFit g = fixed_terms_fit(rc, *binned, kf);
    if (g.finite) {
        // Steps that lower χ² by less than 1e-6 (relative to the cost per degree of freedom)
        // move the parameters by a thousandth of their standard errors.
        VarProOptions polish = r.first;
        const double dof = static_cast<double>(r.setup.y->size() - solver.parameter_count());
        polish.ftol = std::max(polish.ftol, dof > 0.0 ? 1e-6 / dof : 0.0);
        TermFit f = solver.polish(*r.setup.y, *r.setup.w0, g.theta, polish, r.ctl);
        f.nfev += g.nfev;
        if (f.finite) {
            return f;
        }
    }
    TermFit f = fixed_terms_fit(r, solver, kf);
    f.nfev += g.nfev;
    return f;
}

// Why candidate f of kf free terms is left out, or what its report should say.
void screen(Run& r, TermSolver& solver, TermFit& f, int kf) {
    const bool fixed_k = r.setup.range.fixed;
    f.usable = f.finite;
    if (!f.finite) {
        if (f.note != Note::zero_mean) {
            f.note = Note::no_finite_fit;
        }
        return;
    }
    if (f.rank < solver.model().columns() - solver.model().known_count()) {
        f.note = Note::not_independent;
    } else if (solver.model().degenerate(f.theta, f.linear)) {
        f.note = Note::cancelling_terms;
    } else if (kf > 0 && r.family.sums_of_terms() &&
               (f.note = screen_terms(solver, f, *r.setup.y, kf)) != Note::none) {
        // A rate at its bound is reported with the fit when the terms were asked for.
        if (fixed_k && f.note == Note::rate_at_bound) {
            f.note = Note::none;
        }
    } else if (kf > 0 && (!fixed_k || r.family.test_when_fixed())) {
        solver.make_covariance(f, *r.setup.noise, *r.setup.y);
        f.note = f.cov_ok ? r.family.significance(solver, f) : Note::undetermined;
    }
    if (fixed_k && f.note == Note::insignificant_term) {
        // The number of terms was asked for: the fit stands, with the warning.
        f.note = Note::area_undetermined;
    }
    if (f.note != Note::none && !(fixed_k && is_warning(f.note))) {
        f.usable = false;
    } else if (f.note == Note::none && !f.converged) {
        f.note = Note::not_converged;
    }
}


// The automatic choice stops adding terms once the last candidate found nothing: it is not
// usable or its criterion is no lower than the best of fewer terms, and that best explains
// the data (when the noise level is known; else the criterion alone decides). A further
// term is then as unlikely to be found as this one was.
bool stop_adding(const Selection& sel, const PipelineSetup& setup, bool noise_known) {
    const std::size_t last = sel.candidates.size() - 1;
    int best = -1;
    for (std::size_t i = 0; i < last; ++i) {
        const FitCandidate& c = sel.candidates[i];
        if (c.usable && (best < 0 || criterion_value(c, setup.criterion) <
                                         criterion_value(sel.candidates[static_cast<std::size_t>(best)],
                                                         setup.criterion))) {
            best = static_cast<int>(i);
        }
    }
    if (best < 0) {
        return false;
    }
    const FitCandidate& b = sel.candidates[static_cast<std::size_t>(best)];
    const FitCandidate& c = sel.candidates[last];
    if (c.usable && criterion_value(c, setup.criterion) < criterion_value(b, setup.criterion)) {
        return false;
    }
    if (!noise_known) {
        return true;
    }
    const double dof = static_cast<double>(setup.y->size() -
                                           sel.solvers[static_cast<std::size_t>(best)]->parameter_count());
    return explains(b.chisqr, dof);
}

} // namespace

std::vector<Vector> merged_starts(const TermFit& bigger, int kf) {
    const auto n = static_cast<Index>(kf + 1);
    const Index extra = bigger.theta.size() - n;
    std::vector<std::pair<double, double>> terms; // (log-rate, area)
    for (Index j = 0; j < n; ++j) {
        const double area = std::abs(bigger.linear(j)) * std::exp(-bigger.theta(j));
        terms.emplace_back(bigger.theta(j), std::isfinite(area) ? area : 0.0);
    }
    std::sort(terms.begin(), terms.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    auto start_of = [&](const std::vector<double>& rates) {
        Vector s(kf + extra);
        for (int j = 0; j < kf; ++j) {
            s(j) = rates[static_cast<std::size_t>(j)];
        }
        s.tail(extra) = bigger.theta.tail(extra);
        return s;
    };
    std::vector<Vector> out;
    for (Index p = 0; p + 1 < n; ++p) {
        const auto& a = terms[static_cast<std::size_t>(p)];
        const auto& b = terms[static_cast<std::size_t>(p + 1)];
        const double wsum = a.second + b.second;
        const double merged = wsum > 0.0 ? (a.second * a.first + b.second * b.first) / wsum
                                         : 0.5 * (a.first + b.first);
        std::vector<double> rates;
        for (Index j = 0; j < n; ++j) {
            if (j == p) {
                rates.push_back(merged);
            } else if (j != p + 1) {
                rates.push_back(terms[static_cast<std::size_t>(j)].first);
            }
        }
        out.push_back(start_of(rates));
    }
    Index weakest = 0;
    for (Index j = 1; j < n; ++j) {
        if (terms[static_cast<std::size_t>(j)].second <
            terms[static_cast<std::size_t>(weakest)].second) {
            weakest = j;
        }
    }
    std::vector<double> rates;
    for (Index j = 0; j < n; ++j) {
        if (j != weakest) {
            rates.push_back(terms[static_cast<std::size_t>(j)].first);
        }
    }
    out.push_back(start_of(rates));
    return out;
}

namespace {

// The automatic choice fits each candidate to the looser tolerances of a scouting fit first
// and finishes only those the choice could turn on. A scouted least-squares optimum lies above
// the finished one by far less than this share of its cost: the scouting fit stops once a
// step gains under 1e-4 of it, and the slow crawl of a term too many, stopped early, was
// measured at under 1e-2.
constexpr double kScoutedShare = 2e-2;

// What the criterion of a scouted candidate may still fall when it is finished: its −2 ln L
// for a cost kScoutedShare lower (χ² itself with σ known; n·ln(RSS/n) with σ profiled out).
// Infinite when the scouting fit stopped short: anything may follow.
double scouted_slack(const TermFit& f, const FitCandidate& c, const NoiseModel& noise,
                     Index samples) {
    if (!f.converged) {
        return kInf;
    }
    return noise.sigma_known() ? kScoutedShare * c.chisqr
                               : -static_cast<double>(samples) * std::log1p(-kScoutedShare);
}

// Candidate i's scores, note and usability from its fit; a term of undetermined area is kept
// when the evidence for it over every smaller candidate is decisive (fits and candidates
// before i settled). Unscreened: the scores alone, the candidate not usable yet.
void assess(Run& r, Selection& sel, std::size_t i, bool screened = true) {
    const PipelineSetup& setup = r.setup;
    const bool fixed_k = setup.range.fixed;
    TermSolver& solver = *sel.solvers[i];
    TermFit& f = sel.fits[i];
    const int kf = setup.range.lo + static_cast<int>(i);
    if (screened) {
        screen(r, solver, f, kf);
    }
    FitCandidate c;
    c.n_components = kf + setup.fixed_terms;
    c.usable = f.usable;
    c.converged = f.converged;
    c.reason = f.note;
    c.nfev = f.nfev;
    if (f.finite) {
        const FitScores s = setup.noise->score(*setup.y, f.mu, solver.parameter_count());
        c.rss = s.rss;
        c.chisqr = s.chisqr;
        c.aic = s.aic;
        c.aicc = s.aicc;
        c.bic = s.bic;
    } else {
        c.rss = c.chisqr = c.aic = c.aicc = c.bic = kNaN;
    }
    sel.candidates[i] = c;
    if (!fixed_k && c.reason == Note::insignificant_term &&
        decisive(sel.candidates, i, setup.criterion)) {
        sel.candidates[i].usable = f.usable = true;
        sel.candidates[i].reason = f.note = Note::kept_by_evidence;
    }
    sel.candidates[i].note = note_text(sel.candidates[i].reason);
}

// Finishes scouted candidates until every one left scouted cannot reach the lowest criterion
// of the finished usable ones, however far it may still fall (slack). The choice and the
// decision to add a term then come out as they would had every candidate been finished.
// Finishing one candidate reassesses those after it: their decisive evidence is measured
// against it.
void settle(Run& r, Selection& sel, std::vector<double>& slack, std::vector<char>& screened) {
    const Criterion crit = r.setup.criterion;
    for (;;) {
        double floor = kInf;
        for (std::size_t i = 0; i < sel.candidates.size(); ++i) {
            const FitCandidate& c = sel.candidates[i];
            if (slack[i] == 0.0 && c.usable && criterion_value(c, crit) < floor) {
                floor = criterion_value(c, crit);
            }
        }
        std::size_t next = sel.candidates.size();
        double lowest = kInf;
        for (std::size_t i = 0; i < sel.candidates.size(); ++i) {
            if (slack[i] == 0.0) {
                continue;
            }
            const double bound = criterion_value(sel.candidates[i], crit) - slack[i];
            const double key = std::isnan(bound) ? -kInf : bound;
            if (!(bound >= floor) && (next == sel.candidates.size() || key < lowest)) {
                next = i;
                lowest = key;
            }
        }
        if (next == sel.candidates.size()) {
            return;
        }
        check_stop(r.ctl);
        TermFit& f = sel.fits[next];
        TermFit done = sel.solvers[next]->run(*r.setup.y, *r.setup.w0, {f.theta}, r.first,
                                              r.explained, r.ctl);
        sel.nfev += done.nfev;
        done.nfev += f.nfev;
        if (done.finite) {
            f = std::move(done);
        } else {
            f.nfev = done.nfev;
        }
        slack[next] = 0.0;
        screened[next] = 1;
        for (std::size_t i = next; i < sel.candidates.size(); ++i) {
            if (i != next && screened[i] != 0) {
                // Back to the screen's verdict before the evidence is weighed again.
                sel.fits[i].note = Note::none;
                sel.fits[i].usable = false;
            }
            assess(r, sel, i, screened[i] != 0);
        }
    }
}

// Screens the candidates left unscreened, and those after them again (their decisive evidence
// is weighed against the ones before). Returns whether any was.
bool screen_pending(Run& r, Selection& sel, std::vector<char>& screened) {
    const auto first = std::find(screened.begin(), screened.end(), 0);
    if (first == screened.end()) {
        return false;
    }
    for (auto i = static_cast<std::size_t>(first - screened.begin()); i < screened.size(); ++i) {
        if (screened[i] != 0) {
            sel.fits[i].note = Note::none;
            sel.fits[i].usable = false;
        }
        assess(r, sel, i);
        screened[i] = 1;
    }
    return true;
}

// Settles the candidates (see settle) and screens them all; a scouted candidate is screened
// only once it is known whether it will be finished: the screen's covariance costs as much as
// a few evaluations.
void settle_all(Run& r, Selection& sel, std::vector<double>& slack, std::vector<char>& screened) {
    do {
        settle(r, sel, slack, screened);
    } while (screen_pending(r, sel, screened));
}

} // namespace

Selection run_family(Family& family, const PipelineSetup& setup, const RunControl* ctl) {
    const Vector& y = *setup.y;
    const NoiseModel& noise = *setup.noise;
    const bool fixed_k = setup.range.fixed;
    const bool noise_known = noise.sigma_known() || noise.poisson();
    Run r{family, setup, ctl, least_squares_stage(setup.options, noise),
          family.stop_when_explained() && noise_known};
    // Under Gaussian noise the least-squares cost is the likelihood the choice weighs, so a
    // candidate may stay scouted where that cannot change the choice.
    const bool scout_first =
        !fixed_k && family.sums_of_terms() && !noise.poisson() && !noise.rician();
    const VarProOptions scout = scouting(r.first);
    std::vector<double> slack;    // per candidate; 0 once finished
    std::vector<char> screened;   // per candidate
    Selection sel;
    for (int kf = setup.range.lo; kf <= setup.range.hi; ++kf) {
        check_stop(ctl);
        sel.solvers.push_back(family.solver(kf));
        TermSolver& solver = *sel.solvers.back();
        const bool scouted = scout_first && kf >= 1;
        TermFit f = fixed_k && kf >= 1 && family.sums_of_terms()
                        ? compressed_or_full_fit(r, solver, kf)
                        : least_squares(r, solver, kf, sel.fits, scouted ? &scout : nullptr);
        if (f.finite && (noise.poisson() || noise.rician()) && !f.refined) {
            solver.refine(f, y, noise, setup.options.max_iterations, ctl);
        }
        if (fixed_k) {
            family.improve_fixed(kf, solver, f, ctl);
        }
        sel.nfev += f.nfev;
        sel.fits.push_back(std::move(f));
        sel.candidates.emplace_back();
        const std::size_t at = sel.candidates.size() - 1;
        const bool pending = scouted && sel.fits[at].finite;
        assess(r, sel, at, !pending);
        screened.push_back(pending ? 0 : 1);
        slack.push_back(pending
                            ? scouted_slack(sel.fits[at], sel.candidates[at], noise, y.size())
                            : 0.0);
        if (sel.candidates.size() > 1) {
            settle_all(r, sel, slack, screened);
        }
        if (!fixed_k && sel.candidates.size() > 1 && stop_adding(sel, setup, noise_known)) {
            break;
        }
    }
    settle_all(r, sel, slack, screened);
    sel.chosen = choose_reported(sel.candidates, setup.criterion, fixed_k, sel.note);
    if (sel.chosen >= 0) {
        sel.candidates[static_cast<std::size_t>(sel.chosen)].chosen = true;
    }
    return sel;
}

} // namespace sorvane::fit
