// The recovery family: its model, samples and starts (the engine's grid on the recovery
// columns), its significance rule, its report (M and T1 in ascending T1, with the
// equilibrium signal and the null time), and the polarity restoration of magnitude data.

#include "sorvane/fit/models/recovery.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "sorvane/fit/engine/covariance.hpp"
#include "sorvane/fit/engine/data.hpp"
#include "sorvane/fit/engine/starts.hpp"
#include "sorvane/utils/ordering.hpp"

namespace sorvane::fit {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// NaN is the marker for an efficiency that is fitted; the model, the family and the result all
// branch on it. With 1 the curve starts at zero, with 2 it starts at minus its final height, since
// 1 − 2·e^0 = −1.
double kind_efficiency(RecoveryKind kind) {
    switch (kind) {
    case RecoveryKind::saturation:
        return 1.0;
    case RecoveryKind::inversion:
        return 2.0;
    case RecoveryKind::free:
        break;
    }
    return kNaN;
}

} // namespace

// theta holds ln r for each term, followed by one shared c when it is fitted. Without terms no
// column depends on c, so it is not a parameter then.
RecoveryModel::RecoveryModel(Vector t, Index terms, double efficiency, bool offset)
    : t_(std::move(t)), terms_(terms), c_(efficiency), fit_c_(std::isnan(efficiency) && terms > 0),
      offset_(offset) {
    // Pairs of (basis column, parameter), one per derivative column, in the order evaluate() fills
    // them. Two terms with a fitted c give (0,0), (1,1), (0,2), (1,2); changing the order here
    // without evaluate() would attach derivatives to the wrong parameters.
    for (Index k = 0; k < terms_; ++k) {
        structure_.push_back({k, k});
    }
    if (fit_c_) {
        for (Index k = 0; k < terms_; ++k) {
            structure_.push_back({k, terms_});
        }
    }
}

void RecoveryModel::evaluate(const Vector& theta, Matrix& basis, Matrix* derivatives) const {
    const Index n = t_.size();
    const double* t = t_.data();
    const double c = efficiency(theta);
    for (Index k = 0; k < terms_; ++k) {
        const double rate = std::exp(theta(k));
        double* col = basis.col(k).data();
        // The pointers stay null when no derivatives are wanted, or when c is held, so one loop
        // serves every case and computes the exponential once per sample.
        double* d = derivatives != nullptr ? derivatives->col(k).data() : nullptr;
        double* dc = derivatives != nullptr && fit_c_ ? derivatives->col(terms_ + k).data()
                                                      : nullptr;
        for (Index i = 0; i < n; ++i) {
            const double e = std::exp(-rate * t[i]);
            col[i] = 1.0 - c * e;
            // ∂/∂ln r of 1 − c·e^(−r·t) is c·r·t·e^(−r·t); ∂/∂c is −e^(−r·t).
            if (d != nullptr) {
                d[i] = c * rate * t[i] * e;
            }
            if (dc != nullptr) {
                dc[i] = -e;
            }
        }
    }
    // The constant follows the term columns and has no entry in structure_, because no rate and no
    // efficiency moves it.
    if (offset_) {
        basis.col(terms_).setOnes();
    }
    coefficients_.apply(theta, structure_, basis, derivatives);
}

bool RecoveryModel::degenerate(const Vector& theta, const Vector& linear) const {
    return merged_rates(theta, linear, terms_);
}

namespace {

// The samples in ascending time with their weights and the rates the sampling resolves.
struct Samples {
    std::vector<std::size_t> order; // position in the sorted samples → input index
    Vector t, y, w;                 // w: 1/σ, or ones when σ is unknown or noise is Poisson
    Index n = 0;
    RateRange rates;
};

Samples sort_samples(const std::vector<double>& t, const std::vector<double>& y,
                     const RecoveryOptions& o, const RunControl* ctl) {
    check_curve(t, y, o.sigma, o.noise == Noise::poisson);
    Samples p;
    const std::size_t n = t.size();
    p.order.resize(n);
    std::iota(p.order.begin(), p.order.end(), std::size_t{0});
    // Stable, so samples at equal times keep their input order. The permutation is kept because
    // fit_recovery writes the model curve back through it.
    interruptible_stable_sort(
        p.order, [&](std::size_t a, std::size_t b) { return t[a] < t[b]; }, ctl);
    p.n = static_cast<Index>(n);
    p.t.resize(p.n);
    p.y.resize(p.n);
    p.w.resize(p.n);
    // The smallest gap above zero; repeated times are skipped, as a zero gap would ask for an
    // infinite rate. Times 0, 1, 1, 3 give 1.
    double min_gap = kInf;
    for (std::size_t i = 0; i < n; ++i) {
        if (i % (std::size_t{1} << 20) == 0) check_stop(ctl);
        const std::size_t j = p.order[i];
        if (t[j] < 0.0) {
            throw std::invalid_argument("recovery times must be >= 0");
        }
        const auto u = static_cast<Index>(i);
        p.t(u) = t[j];
        p.y(u) = y[j];
        // Sigma may be absent, one value for all samples, or one per sample. The per-sample case
        // is indexed by the input position j, not by the sorted position i.
        p.w(u) = 1.0 / (o.sigma.empty() ? 1.0 : o.sigma[o.sigma.size() == 1 ? 0 : j]);
        if (i > 0 && p.t(u) > p.t(u - 1)) {
            min_gap = std::min(min_gap, p.t(u) - p.t(u - 1));
        }
    }
    // The sorted order makes first against last a test of the whole span. The empty case must come
    // first, because the element access behind it needs a sample.
    if (n == 0 || !(p.t(p.n - 1) > p.t(0))) {
        throw std::invalid_argument("t must span an interval (all times are equal)");
    }
    // The times count from the preparation: a recovery is resolved from one gap to a few
    // times the last time.
    const double rate_min = o.t1_max > 0.0 && std::isfinite(o.t1_max) ? 1.0 / o.t1_max : 0.0;
    // Limits on T1 swap ends when they become rates: a t1_min of 0.5 gives an upper rate of 2.
    // Zero is passed on where the option gives no usable limit.
    const double rate_max = o.t1_min > 0.0 ? 1.0 / o.t1_min : 0.0;
    p.rates = rate_range(p.t(p.n - 1), min_gap, 1.0, rate_min, rate_max);
    return p;
}

// The starts need rough rates only: on long records they come from an even subset.
struct StartSamples {
    Vector t, y, w;
};

// The data come as y rather than p.y, since the caller may have negated some of the samples for
// magnitude data.
StartSamples start_samples(const Samples& p, const Vector& y, const Vector& w0) {
    const Index max_start_samples = 160;
    // The stride is n/160 rounded up, which keeps the subset at 160 samples or fewer. For n = 1000
    // it is 7, giving 999/7 + 1 = 143 samples, the last at index 994; up to n = 160 every sample
    // is taken.
    const Index stride = (p.n + max_start_samples - 1) / max_start_samples;
    const Index ns = stride > 1 ? (p.n - 1) / stride + 1 : p.n;
    StartSamples s;
    s.t.resize(ns);
    s.y.resize(ns);
    s.w.resize(ns);
    for (Index i = 0; i < ns; ++i) {
        const Index j = std::min(i * stride, p.n - 1);
        s.t(i) = p.t(j);
        s.y(i) = y(j);
        s.w(i) = w0(j);
    }
    return s;
}

// The columns 1 − c·e^(−r·t) for the given log-rates [and the constant].
Matrix recovery_columns(const Vector& t, const std::vector<double>& log_rates, double c,
                        bool offset) {
    // The same formula as RecoveryModel::evaluate, so the two must change together, or the starts
    // would be read off a different curve from the one fitted. An empty rate list without offset
    // gives a matrix with no columns.
    const auto k = static_cast<Index>(log_rates.size());
    Matrix a(t.size(), k + (offset ? 1 : 0));
    for (Index j = 0; j < k; ++j) {
        const double r = std::exp(log_rates[static_cast<std::size_t>(j)]);
        a.col(j) = (1.0 - c * (-r * t.array()).exp()).matrix();
    }
    if (offset) {
        a.col(k).setOnes();
    }
    return a;
}

// Supplies run_family with a solver and starts for each number of terms, and with the test that
// rejects weak terms. Its start plans are computed from y in the constructor, so a new sign
// pattern needs a new object.
class RecoveryFamily : public Family {
public:
    RecoveryFamily(const Samples& p, const RecoveryOptions& o, const Vector& y, const Vector& w0)
        : p_(p), offset_(o.offset), c_(kind_efficiency(o.kind)), c_lo_(o.efficiency_min),
          c_hi_(o.efficiency_max), starts_(start_samples(p, y, w0)),
          coefficients_(fixed_coefficients(o.fixed_amplitudes, o.fixed_offset, o.offset,
                                           o.n_components)),
          fixed_t1_(o.fixed_t1) {
        // A held efficiency stays in the parameter vector with both bounds equal, so the layout of
        // theta does not change. The clamp below then maps both trial values to it and leaves a
        // single grid.
        if (!std::isnan(o.fixed_efficiency)) {
            c_lo_ = c_hi_ = o.fixed_efficiency;
        }
        // A fitted efficiency starts from a saturation and from an inversion: each grid's
        // spectrum reads the rates off columns of its own c.
        std::vector<double> cs;
        if (std::isnan(c_)) {
            for (double c : {1.0, 2.0}) {
                const double cc = std::clamp(c, c_lo_, c_hi_);
                // Bounds can push both trial values to the same number: with 0.2 to 0.8, both 1
                // and 2 become 0.8, and one grid is enough. Comparing with the last entry suffices
                // because the trial values ascend.
                if (cs.empty() || cs.back() != cc) {
                    cs.push_back(cc);
                }
            }
        } else {
            cs.push_back(c_);
        }
        const std::vector<double> lr = grid_log_rates(p.rates.grid_lo, p.rates.grid_hi);
        grids_.reserve(cs.size());
        for (double c : cs) {
            // The columns leave out the constant; the grid learns of the offset through its own
            // flag.
            auto columns = std::make_shared<Matrix>(recovery_columns(starts_.t, lr, c, false));
            grids_.push_back({c, StartGrid(lr, std::move(columns), starts_.w, offset_, false),
                              std::nullopt});
        }
        // The plans are made in a second pass, once grids_ has stopped growing, so each one is
        // built from a grid that already sits at its final address.
        for (Grid& g : grids_) {
            g.plan.emplace(g.grid, starts_.y, std::vector<double>{});
        }
    }

    std::unique_ptr<TermSolver> solver(int terms) const override {
        const bool fit_c = std::isnan(c_) && terms > 0;
        const Index np = terms + (fit_c ? 1 : 0);
        // Every entry first gets the log-rate bounds; the last one is then overwritten when c is
        // fitted, as c is bounded on its own scale and not as a logarithm.
        Box box{Vector::Constant(np, std::log(p_.rates.bound_lo)),
                Vector::Constant(np, std::log(p_.rates.bound_hi))};
        if (fit_c) {
            box.lower(terms) = c_lo_;
            box.upper(terms) = c_hi_;
        }
        // A fixed T1 holds the log-rate of its rank; the starts come in that order.
        for (Index i = 0; i < terms && i < static_cast<Index>(fixed_t1_.size()); ++i) {
            const double t1 = fixed_t1_[static_cast<std::size_t>(i)];
            if (!std::isnan(t1)) {
                // Equal bounds hold the parameter without removing it. A T1 of 2 gives −ln 2 =
                // −0.693 for both, and this replaces the general rate bounds even if it lies
                // outside them.
                box.lower(i) = box.upper(i) = -std::log(t1);
            }
        }
        auto model = std::make_unique<RecoveryModel>(p_.t, terms, c_, offset_);
        model->set_fixed(coefficients_);
        return std::make_unique<TermSolver>(std::move(model), std::move(box));
    }

    std::vector<Vector> starts(int kf, const std::vector<TermFit>& earlier) override {
        if (kf == 0) {
            // One empty start rather than none: with no terms there is nothing nonlinear to
            // search, but the fit still needs a point to run from.
            return {Vector(0)};
        }
        const bool fit_c = std::isnan(c_);
        const TermFit* last = earlier.empty() ? nullptr : &earlier.back();
        // The last fit is extended only if it is finite and has exactly one term less. With a
        // fitted c and kf = 3 its theta must hold 2 + 1 = 3 entries; for kf = 1 it must hold none,
        // because a fit without terms carries no c.
        const bool grow = last != nullptr && last->finite &&
                          last->theta.size() == static_cast<Index>(kf - 1) + (fit_c && kf > 1);
        std::vector<Vector> out;
        for (const Grid& g : grids_) {
            // The earlier optimum grows on its own efficiency's columns.
            double c = g.c;
            std::vector<double> grown;
            if (grow) {
                // Only the log-rates are copied; the trailing efficiency is taken out separately,
                // so it cannot be mistaken for a rate.
                grown.assign(last->theta.data(), last->theta.data() + (kf - 1));
                if (fit_c && kf > 1) {
                    c = last->theta(kf - 1);
                }
            }
            // Captures c by reference, after it has been set for this grid, so the columns of the
            // earlier terms use the efficiency those terms were fitted with.
            auto existing = [&](const std::vector<double>& log_rates) {
                return recovery_columns(starts_.t, log_rates, c, offset_);
            };
            for (Vector& s : g.plan->rates(kf, grow ? &grown : nullptr, starts_.y, existing)) {
                if (fit_c) {
                    // The efficiency goes in at index kf, behind the rates, where the model and
                    // the box expect it.
                    s.conservativeResize(kf + 1);
                    s(kf) = g.c;
                }
                out.push_back(std::move(s));
            }
            if (fit_c && grow && kf > 1) {
                // The grown start keeps the efficiency it was fitted with.
                std::vector<double> s2 = grown;
                add_best_rate(g.grid, existing(s2), starts_.y, s2);
                // The rates are sorted before c is appended; sorting afterwards would mix c in
                // among them.
                Vector v = sorted_vector(std::move(s2));
                v.conservativeResize(kf + 1);
                v(kf) = c;
                out.push_back(std::move(v));
            }
        }
        if (!fixed_t1_.empty()) {
            for (Vector& s : out) {
                // Descending log-rates are ascending T1, the rank order of fixed_t1_, so entry i
                // meets the box entry that holds it. Only the first kf values are sorted and a
                // trailing c stays put. NaN needs its own rule because std::sort requires a
                // consistent ordering.
                std::sort(s.data(), s.data() + kf, [](double a, double b) {
                    return (!std::isnan(a) && std::isnan(b)) || a > b; // NaN last
                });
            }
        }
        // The tolerance is a quarter of a grid step. All grids share the same log-rates, so the
        // first one's spacing stands for all.
        return distinct_starts(out, 0.25 * grids_.front().grid.spacing());
    }

    // A term whose M is within one standard error of zero explains noise, not a recovery.
    Note significance(const TermSolver& solver, const TermFit& f) const override {
        // The offset is the last column and is left out of the test, so a fit is not rejected for
        // a small constant.
        const Index k = solver.model().columns() - (offset_ ? 1 : 0);
        for (Index j = 0; j < k; ++j) {
            // Written as a negated comparison so that a NaN amplitude or variance also counts as
            // insignificant. An amplitude of 0.3 with variance 0.16 fails, as 0.3 is below 0.4.
            if (!(std::abs(f.linear(j)) > std::sqrt(f.cov(j, j)))) {
                return Note::insignificant_term;
            }
        }
        return Note::none;
    }

private:
    struct Grid {
        double c;
        StartGrid grid;
        std::optional<SpectrumStarts> plan;
    };

    // Held by reference: the samples must outlive the family.
    const Samples& p_;
    bool offset_;
    double c_; // NaN: fitted
    double c_lo_, c_hi_;
    StartSamples starts_;
    FixedCoefficients coefficients_;
    std::vector<double> fixed_t1_; // by rank in ascending T1; NaN: free
    std::vector<Grid> grids_;
};

// One signed fit: the pipeline's selection on data ys (the sorted samples, signs restored).
Selection signed_fit(const Samples& p, const Vector& ys, const RecoveryOptions& o,
                     const TermRange& range, const NoiseModel& noise, const RunControl* ctl) {
    // The setup holds pointers to this vector and to the caller's data and noise model, so all of
    // them must live until run_family returns.
    const Vector w0 = noise.start_weights(ys);
    RecoveryFamily family(p, o, ys, w0);
    PipelineSetup setup;
    setup.y = &ys;
    setup.noise = &noise;
    setup.w0 = &w0;
    setup.range = range;
    setup.criterion = o.criterion;
    setup.options.max_iterations = o.max_iterations;
    return run_family(family, setup, ctl);
}

// The value of Σ M_k·(1 − c·e^(−t/T_k)) + d and its derivative in t.
struct CurveValue {
    double f = 0, dfdt = 0;
};

CurveValue curve_at(const RecoveryResult& r, double t) {
    // Starts from the offset, which report() sets to zero when none is fitted, so the sum needs no
    // separate case.
    CurveValue v{r.offset, 0.0};
    for (std::size_t k = 0; k < r.amplitudes.size(); ++k) {
        const double e = std::exp(-t / r.t1[k]);
        v.f += r.amplitudes[k] * (1.0 - r.efficiency * e);
        v.dfdt += r.amplitudes[k] * r.efficiency * e / r.t1[k];
    }
    return v;
}

// The first zero crossing of the fitted curve and its standard error (implicit function:
// ∂t₀/∂p = −(∂f/∂p)/(∂f/∂t) at t₀), NaN when the curve does not cross zero. The scan is
// geometric from the shortest T1/1000 to 50 times the longest, then bisection.
void fill_null_time(RecoveryResult& r, const Matrix& cov, bool determined) {
    r.null_time = r.null_time_stderr = kNaN;
    const std::size_t k = r.amplitudes.size();
    if (k == 0) {
        return;
    }
    const double tmin = *std::min_element(r.t1.begin(), r.t1.end());
    const double tmax = *std::max_element(r.t1.begin(), r.t1.end());
    double a = 0.0;
    double fa = curve_at(r, 0.0).f;
    // Without a sign at t = 0 there is nothing to compare against. A pure saturation without
    // offset starts at exactly zero and so leaves here with NaN.
    if (!std::isfinite(fa) || fa == 0.0) {
        return;
    }
    double b = kNaN;
    for (double t = tmin * 1e-3; t <= tmax * 50.0; t *= 1.2) {
        const double f = curve_at(r, t).f;
        if (std::isfinite(f) && (f > 0.0) != (fa > 0.0)) {
            b = t;
            break;
        }
        // a trails one step behind, so on a sign change a and b bracket the crossing. Steps of 1.2
        // cover the range for a single T1 in about 60 evaluations.
        a = t;
    }
    if (std::isnan(b)) {
        return;
    }
    // The curve keeps its starting sign at a and has the other at b throughout. For M = 1, T1 = 1,
    // c = 2 and no offset this closes in on ln 2 = 0.693. The iteration cap ends the loop if
    // rounding stops the interval from shrinking.
    for (int i = 0; i < 200 && b - a > 1e-15 * b; ++i) {
        const double m = 0.5 * (a + b);
        if ((curve_at(r, m).f > 0.0) == (fa > 0.0)) {
            a = m;
        } else {
            b = m;
        }
    }
    const double t0 = 0.5 * (a + b);
    r.null_time = t0;
    const CurveValue v = curve_at(r, t0);
    const auto np = static_cast<Index>(r.n_parameters);
    // The gradient follows the reported order (M, T1[, c][, d]) of the covariance built in
    // report(), which must already have set n_parameters.
    Vector g = Vector::Zero(np);
    const auto kk = static_cast<Index>(k);
    double dfdc = 0.0;
    for (Index j = 0; j < kk; ++j) {
        const auto u = static_cast<std::size_t>(j);
        const double e = std::exp(-t0 / r.t1[u]);
        g(j) = 1.0 - r.efficiency * e;
        g(kk + j) = -r.amplitudes[u] * r.efficiency * e * t0 / (r.t1[u] * r.t1[u]);
        dfdc -= r.amplitudes[u] * e;
    }
    Index at = 2 * kk;
    if (r.efficiency_fitted) {
        g(at++) = dfdc;
    }
    // A slot left after the amplitudes, the T1 values and c can only belong to the offset.
    if (at < np) {
        g(at) = 1.0; // the offset
    }
    r.null_time_stderr = v.dfdt != 0.0 ? propagated_error(cov, -g / v.dfdt, determined) : kNaN;
}

// Scores, parameters in ascending T1, covariance and derived figures of the chosen fit;
// returns whether the covariance is determined.
bool report(const TermSolver& solver, TermFit& f, const NoiseModel& noise, const Vector& y,
            const Vector& y_scored, const Vector& mu_scored, bool offset,
            const FixedCoefficients* fixed, RecoveryResult& out) {
    // The cast holds because RecoveryFamily::solver builds no other model type.
    const auto& model = static_cast<const RecoveryModel&>(solver.model());
    const Index m = model.columns();
    const Index k = m - (offset ? 1 : 0);
    const int q = solver.parameter_count();
    // The score uses the data as measured against the matching curve, while the covariance below
    // uses the signed y that was fitted. For magnitude data the two differ.
    set_scores(out, noise.score(y_scored, mu_scored, q), q, y.size(), noise.scaled());
    solver.make_covariance(f, noise, y);
    const bool determined = f.cov_ok;
    const bool fit_c = model.efficiency_fitted();

    std::vector<Index> ord(static_cast<std::size_t>(k));
    std::iota(ord.begin(), ord.end(), Index{0});
    std::stable_sort(ord.begin(), ord.end(), [&](Index a, Index b) {
        return f.theta(a) > f.theta(b); // ascending T1
    });
    // Reported (M, T1[, c][, d]) from internal (M[, d], ln r[, c]).
    const Index np = 2 * k + (fit_c ? 1 : 0) + (offset ? 1 : 0);
    // Jacobian from internal to reported parameters: a row per reported value, a column per
    // internal one. The internal side has the m linear coefficients first, then the log-rates from
    // column m, then c at m + k.
    Matrix g = Matrix::Zero(np, m + model.parameters());
    out.amplitudes.resize(static_cast<std::size_t>(k));
    out.t1.resize(static_cast<std::size_t>(k));
    for (Index i = 0; i < k; ++i) {
        const Index j = ord[static_cast<std::size_t>(i)];
        const auto u = static_cast<std::size_t>(i);
        out.amplitudes[u] = f.linear(j);
        out.t1[u] = std::exp(-f.theta(j));
        g(i, j) = 1.0;
        // Fixed amplitudes are given by rank in ascending T1, hence the index u and not j. Zeroing
        // the entry leaves the whole row zero, so a fixed value carries no variance.
        if (fixed != nullptr && u < fixed->amplitudes.size() && !std::isnan(fixed->amplitudes[u])) {
            out.amplitudes[u] = fixed->amplitudes[u];
            g(i, j) = 0.0;
        }
        // T1 = e^(−ln r), so its derivative in ln r is −T1: an error of 0.05 in ln r at T1 = 2
        // becomes 0.1 in T1.
        g(k + i, m + j) = -out.t1[u];
    }
    Index row = 2 * k;
    out.efficiency_fitted = fit_c;
    out.efficiency = model.efficiency(f.theta);
    if (fit_c) {
        g(row++, m + k) = 1.0;
    }
    if (offset) {
        g(row, m - 1) = 1.0;
    }
    const Matrix cov = reported_covariance(g, f.cov, determined);
    out.n_components = static_cast<int>(k);
    out.n_parameters = static_cast<std::size_t>(np);
    publish_covariance(cov, out.covariance, out.correlation);
    const auto ku = static_cast<std::size_t>(k);
    out.amplitudes_stderr.resize(ku);
    out.t1_stderr.resize(ku);
    out.rates.resize(ku);
    out.rates_stderr.resize(ku);
    for (Index i = 0; i < k; ++i) {
        const auto u = static_cast<std::size_t>(i);
        out.amplitudes_stderr[u] = std::sqrt(cov(i, i));
        out.t1_stderr[u] = std::sqrt(cov(k + i, k + i));
        out.rates[u] = 1.0 / out.t1[u];
        // From d(1/T1) = −dT1/T1²: an error of 0.1 at T1 = 2 gives 0.1/4 = 0.025 for the rate.
        out.rates_stderr[u] = out.t1_stderr[u] / (out.t1[u] * out.t1[u]);
    }
    out.efficiency_stderr = fit_c ? std::sqrt(cov(2 * k, 2 * k)) : 0.0;
    out.offset = offset ? f.linear(m - 1) : 0.0;
    if (offset && fixed != nullptr && !std::isnan(fixed->offset)) {
        out.offset = fixed->offset;
    }
    out.offset_stderr = offset ? std::sqrt(cov(np - 1, np - 1)) : 0.0;

    Vector amp(k);
    for (Index i = 0; i < k; ++i) {
        amp(i) = out.amplitudes[static_cast<std::size_t>(i)];
    }
    const double sum = amp.sum();
    Vector ge = Vector::Zero(np);
    // At long times every exponential vanishes and the curve tends to ΣM + d, so the gradient is
    // one for each amplitude and for the offset, and zero for the T1 values and c.
    ge.head(k).setOnes();
    if (offset) {
        ge(np - 1) = 1.0;
    }
    out.equilibrium = sum + out.offset;
    out.equilibrium_stderr = propagated_error(cov, ge, determined);
    out.fractions.assign(ku, kNaN);
    out.fractions_stderr.assign(ku, kNaN);
    // Amplitudes may have opposite signs and cancel; the fractions then stay NaN instead of
    // dividing by zero.
    if (sum != 0.0) {
        for (Index i = 0; i < k; ++i) {
            Vector gr = Vector::Zero(np);
            for (Index j = 0; j < k; ++j) {
                // Quotient rule for M_i/ΣM. Amplitudes 3 and 1 give the first fraction 0.75, with
                // derivatives (4 − 3)/16 = 0.0625 and (0 − 3)/16 = −0.1875.
                gr(j) = ((i == j ? sum : 0.0) - amp(i)) / (sum * sum);
            }
            out.fractions[static_cast<std::size_t>(i)] = amp(i) / sum;
            out.fractions_stderr[static_cast<std::size_t>(i)] = propagated_error(cov, gr, determined);
        }
    }
    // Comes last because it reads the amplitudes, T1 values, efficiency, offset and parameter
    // count stored above.
    fill_null_time(out, cov, determined);
    return determined;
}

// Leaves the efficiency and the offset themselves alone; callers set those, and the constant-data
// path fills in the equilibrium after this call.
void mark_recovery_nan(RecoveryResult& out) {
    out.efficiency_stderr = out.offset_stderr = kNaN;
    out.equilibrium = out.equilibrium_stderr = kNaN;
    out.null_time = out.null_time_stderr = kNaN;
}

} // namespace

void check_recovery_options(const RecoveryOptions& o) {
    const bool fit_c = o.kind == RecoveryKind::free;
    // Different parameters can draw the same curve: M = 1, c = 2, d = 0 and M = 2, c = 1, d = −1
    // both give 1 − 2·e^(−r·t).
    if (fit_c && o.offset) {
        throw std::invalid_argument(
            "a fitted efficiency with an offset is not determined: the offset absorbs it");
    }
    // Stated as a negated condition so that NaN bounds are rejected as well.
    if (fit_c && !(o.efficiency_min > 0.0 && o.efficiency_max > o.efficiency_min &&
                   std::isfinite(o.efficiency_max))) {
        throw std::invalid_argument("the efficiency bounds must satisfy 0 < lo < hi < inf");
    }
    if (o.magnitude && o.noise == Noise::poisson) {
        throw std::invalid_argument("magnitude data cannot be fitted under Poisson noise");
    }
    if (o.t1_min > 0.0 && o.t1_max > 0.0 && !(o.t1_max > o.t1_min)) {
        throw std::invalid_argument("the T1 bounds leave no room");
    }
    if (!o.fixed_t1.empty()) {
        // The sign is tested before the cast, which would turn a negative count into a huge one.
        if (o.n_components < 0 || o.fixed_t1.size() != static_cast<std::size_t>(o.n_components)) {
            throw std::invalid_argument("fixed T1 values: one entry per term of a fixed number "
                                        "of terms, NaN where free");
        }
        for (double t1 : o.fixed_t1) {
            if (!std::isnan(t1) && !(t1 > 0.0 && std::isfinite(t1))) {
                throw std::invalid_argument("a fixed T1 must be finite and > 0");
            }
        }
    }
    if (!std::isnan(o.fixed_efficiency) &&
        (!fit_c || !(o.fixed_efficiency > 0.0) || !std::isfinite(o.fixed_efficiency))) {
        throw std::invalid_argument(fit_c ? "a fixed efficiency must be finite and > 0"
                                          : "the efficiency is fitted only with kind free");
    }
    (void)fixed_coefficients(o.fixed_amplitudes, o.fixed_offset, o.offset, o.n_components);
}

RecoveryResult fit_recovery(const std::vector<double>& t, const std::vector<double>& y,
                            const RecoveryOptions& o, const RunControl* ctl) {
    check_recovery_options(o);
    const bool fit_c = o.kind == RecoveryKind::free;
    const Samples p = sort_samples(t, y, o, ctl);
    if (o.magnitude && p.y.minCoeff() < 0.0) {
        throw std::invalid_argument("magnitude data must be >= 0");
    }
    // The last argument counts the efficiency as one extra parameter when it is fitted.
    const TermRange range = term_range(o.n_components, o.max_components, 0, 0, o.offset,
                                       static_cast<long>(p.n), fit_c ? 1 : 0);
    RecoveryResult out;
    out.efficiency = fit_c ? kNaN : kind_efficiency(o.kind);
    out.efficiency_fitted = fit_c;
    // Constant data hold no information about a rate, so no fit is run. The equilibrium is set
    // after the NaN marking, which would otherwise erase it.
    if (p.y.maxCoeff() == p.y.minCoeff()) {
        out.offset = mark_no_signal(out, p.y, o.offset, t.size());
        mark_recovery_nan(out);
        out.equilibrium = out.offset;
        return out;
    }
    const NoiseModel noise(o.noise, !o.sigma.empty(), p.w, p.y);
    const FixedCoefficients coefficients =
        fixed_coefficients(o.fixed_amplitudes, o.fixed_offset, o.offset, o.n_components);

    // Magnitude data: the signed fit of every polarity, the first p samples negated for p up
    // to one past the smallest magnitude; the lowest criterion stands.
    Index first_flips = 0, last_flips = 0;
    if (o.magnitude) {
        Index imin = 0;
        p.y.minCoeff(&imin);
        // Magnitudes 5, 2, 0.3, 4 have their smallest at index 2, so 0, 1, 2 and 3 flips are
        // tried. The smallest sample is tried with both signs, since the crossing may lie on
        // either side of it.
        last_flips = std::min<Index>(imin + 1, p.n);
    }
    std::optional<Selection> best;
    Vector best_y;
    Index best_flips = 0;
    double best_score = kInf;
    int nfev = 0;
    // The Rice law depends on |model| alone, so every polarity refines to the same optimum:
    // least squares choose the polarity, the likelihood refines that one fit.
    const bool choose_then_refine = noise.rician() && last_flips > first_flips;
    const NoiseModel least_squares(Noise::gaussian, true, p.w, p.y);
    for (Index flips = first_flips; flips <= last_flips; ++flips) {
        check_stop(ctl);
        // A fresh copy for every pass, so negations do not pile up. The samples are in ascending
        // time, so the head holds the earliest ones, which precede the zero crossing.
        Vector ys = p.y;
        ys.head(flips) *= -1.0;
        Selection sel =
            signed_fit(p, ys, o, range, choose_then_refine ? least_squares : noise, ctl);
        nfev += sel.nfev;
        double score = kInf;
        if (sel.chosen >= 0) {
            score = criterion_value(sel.candidates[static_cast<std::size_t>(sel.chosen)],
                                    o.criterion);
            if (!std::isfinite(score)) {
                score = 0.5 * kInf; // chosen but not scored: behind any scored fit
            }
        }
        // The first pass is stored whatever its outcome, so best is set when it is read after the
        // loop. The strict comparison keeps the pattern with fewer flips on a tie.
        if (!best || score < best_score) {
            best.emplace(std::move(sel));
            best_y = std::move(ys);
            best_flips = flips;
            best_score = score;
        }
    }
    if (choose_then_refine) {
        check_stop(ctl);
        best.emplace(signed_fit(p, best_y, o, range, noise, ctl));
        // The count covers the fits of all polarities plus this refinement, not just the fit that
        // is reported.
        nfev += best->nfev;
    }
    Selection& sel = *best;
    if (sel.chosen < 0) {
        mark_failed(out, sel.candidates, nfev, t.size());
        out.efficiency = kNaN;
        mark_recovery_nan(out);
        out.offset = kNaN;
        return out;
    }
    const auto chosen = static_cast<std::size_t>(sel.chosen);
    TermFit& f = sel.fits[chosen];
    // The fit was made on signed data; its absolute value is what compares with the measured
    // magnitudes, both in the score and in the returned curve.
    const Vector mu = o.magnitude ? Vector(f.mu.cwiseAbs()) : f.mu;
    const bool determined =
        report(*sel.solvers[chosen], f, noise, best_y, p.y, mu, o.offset, &coefficients, out);
    out.flipped_samples = static_cast<int>(best_flips);
    out.model.assign(static_cast<std::size_t>(p.n), 0.0);
    for (Index i = 0; i < p.n; ++i) {
        // Back to the caller's order: if the earliest sample was third in the input, its model
        // value goes to index 2.
        out.model[p.order[static_cast<std::size_t>(i)]] = mu(i);
    }
    out.candidates = sel.candidates;
    out.nfev = nfev;
    settle_status(out, f.converged, o.max_iterations, !range.fixed, out.n_components,
                  o.criterion, sel.note);
    for (double t1 : out.t1) {
        const double lr = -std::log(t1);
        // Compared as logarithms because the box limits ln r; the small margin catches a rate that
        // stops just short of its bound. One term at a bound is enough for the message.
        if (lr <= std::log(p.rates.bound_lo) + 1e-9 || lr >= std::log(p.rates.bound_hi) - 1e-9) {
            append_message(out.message, message_text(Message::rate_at_bound));
            break;
        }
    }
    if (fit_c && (out.efficiency <= o.efficiency_min * (1.0 + 1e-9) ||
                  out.efficiency >= o.efficiency_max * (1.0 - 1e-9))) {
        append_message(out.message, "the inversion efficiency sits at its bound");
    }
    if (!determined) {
        append_message(out.message, message_text(undetermined_message(out.dof)));
    }
    fail_unless_finite(out, out.amplitudes);
    return out;
}

} // namespace sorvane::fit
