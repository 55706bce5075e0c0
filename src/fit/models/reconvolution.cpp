// The exponential family through the instrument: the curve and its response, where the IRF
// acts (the start of the shift), the start grid of convolved columns, the area test of a
// term, the build-up of a fixed number of terms, and the report with the shift; the
// one-curve fit on the engine's pipeline and the batch.

#include "sorvane/fit/models/reconvolution.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "sorvane/fit/engine/data.hpp"

namespace sorvane::fit {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

} // namespace

ResponseCurve prepare_response_curve(const std::vector<double>& t, const std::vector<double>& y,
                                     const ReconvolutionOptions& ro, bool plain_allowed) {
    const ExpFitOptions& o = ro.fit;
    const bool poisson = o.noise == Noise::poisson;
    check_curve(t, y, o.sigma, poisson);
    ResponseCurve c;
    const std::size_t n = t.size();
    c.offset = o.offset;
    if (!(ro.period >= 0.0) || !std::isfinite(ro.period)) {
        throw std::invalid_argument("period must be finite and >= 0");
    }
    c.n = static_cast<Index>(n);
    c.y.resize(c.n);
    Vector w(c.n);
    for (std::size_t i = 0; i < n; ++i) {
        c.y(static_cast<Index>(i)) = y[i];
        const double s = o.sigma.empty() ? 1.0 : o.sigma[o.sigma.size() == 1 ? 0 : i];
        w(static_cast<Index>(i)) = 1.0 / s;
    }
    c.noise = NoiseModel(o.noise, !o.sigma.empty(), std::move(w), c.y);
    c.setup.period = ro.period;
    double span = 0.0;
    double min_gap = kInf;
    if (!ro.irf.empty()) {
        c.width = uniform_bin_width(t, "reconvolution");
        if (ro.irf.size() != n) {
            throw std::invalid_argument("the IRF must have one value per bin (" + std::to_string(n) +
                                        "), got " + std::to_string(ro.irf.size()));
        }
        double sum = 0.0;
        for (double v : ro.irf) {
            if (!std::isfinite(v)) {
                throw std::invalid_argument("the IRF must be finite");
            }
            sum += v;
        }
        if (!(sum > 0.0)) {
            throw std::invalid_argument("the IRF must have a positive sum");
        }
        span = c.width * static_cast<double>(n);
        min_gap = c.width;
        if (ro.period > 0.0 && !(ro.period >= span * (1.0 - 1e-6))) {
            throw std::invalid_argument("the period must be at least the span of the bins (" +
                                        std::to_string(span) + ")");
        }
        c.setup.response = ro.response ? ro.response : make_response(ro.irf, c.width, ro.period);
        c.start_columns = ro.response ? ro.start_columns : nullptr;
        c.setup.bin_width = c.width;
        c.fit_shift = ro.fit_shift;
        const double most = c.setup.response->max_shift();
        const double limit = std::min(most, ro.max_shift_bins > 0.0
                                                ? ro.max_shift_bins
                                                : std::max(2.0, static_cast<double>(n) / 8.0));
        c.shift0 = ro.shift / c.width;
        if (!std::isfinite(c.shift0) || std::abs(c.shift0) > most) {
            throw std::invalid_argument("the IRF shift must stay within a quarter of the bins (" +
                                        std::to_string(most * c.width) + ")");
        }
        if (c.fit_shift) {
            c.shift_lo = std::min(-limit, c.shift0);
            c.shift_hi = std::max(limit, c.shift0);
        }
    } else {
        if (!(ro.period > 0.0) && !plain_allowed) {
            throw std::invalid_argument("without an IRF the model needs a period");
        }
        std::vector<double> ts(t);
        std::sort(ts.begin(), ts.end(), [](double a, double b) { return a < b; });
        if (n == 0 || ts.front() < 0.0) {
            throw std::invalid_argument("without an IRF, t is the time since the pulse: t >= 0");
        }
        if (ro.period > 0.0 && ts.back() > ro.period * (1.0 + 1e-9)) {
            throw std::invalid_argument("with a period and no IRF, t is the time since the pulse: "
                                        "0 <= t <= period");
        }
        for (std::size_t i = 1; i < n; ++i) {
            const double gap = ts[i] - ts[i - 1];
            if (gap > 0.0) {
                min_gap = std::min(min_gap, gap);
            }
        }
        span = ts.back() - ts.front();
        if (!(span > 0.0)) {
            throw std::invalid_argument("t must span an interval (all times are equal)");
        }
        c.setup.t = t;
    }
    c.rates = rate_range(span, min_gap, ro.irf.empty() ? 1.0 : 3.0, o.rate_min, o.rate_max);
    if (!o.fixed_rates.empty()) {
        c.free_given = split_fixed_rates(o.fixed_rates, c.fixed);
    }
    c.coefficients = fixed_coefficients(o.fixed_amplitudes, o.fixed_offset, o.offset,
                                        o.fixed_rates.empty()
                                            ? o.n_components
                                            : static_cast<int>(o.fixed_rates.size()));
    return c;
}

namespace {

// Where a curve rises most steeply: the largest difference of its [1 2 1]-smoothed values
// two bins apart (round the circle under a pulse train).
Index steepest_rise(const double* v, Index n, bool wrap) {
    auto at = [&](Index i) {
        if (i < 0 || i >= n) {
            if (!wrap) {
                return v[std::clamp<Index>(i, 0, n - 1)];
            }
            i = ((i % n) + n) % n;
        }
        return v[i];
    };
    auto smooth = [&](Index i) { return at(i - 1) + 2.0 * at(i) + at(i + 1); };
    Index best = 0;
    double best_rise = -kInf;
    for (Index i = 0; i < n; ++i) {
        const double rise = smooth(i + 1) - smooth(i - 1);
        if (rise > best_rise) {
            best_rise = rise;
            best = i;
        }
    }
    return best;
}

// Sums over the bins for whole-bin moves of grid columns, weighted by w².
struct MoveSums {
    MoveSums(const ResponseCurve& c, const Vector& w)
        : w2(w.cwiseProduct(w)), w2y(w2.cwiseProduct(c.y)), s11(w2.sum()), s1y(w2y.sum()) {}
    Vector w2, w2y;
    double s11, s1y;
};

// What fitting `col` moved by `move` whole bins (with the constant, when fitted) takes off the
// weighted squares of y: bins moved in from outside are empty, or wrap round under a pulse
// train. Three dot products; −∞ when the column is empty there.
double move_gain(const ResponseCurve& c, const MoveSums& ms, const Vector& col,
                 const Vector& sq, Index move) {
    const Index n = c.n;
    if (move <= -n || move >= n) {
        return -kInf;
    }
    const bool wrap = c.setup.period > 0.0;
    const Vector& w2 = ms.w2;
    const Vector& w2y = ms.w2y;
    // Bin i reads column bin i − move; the bins that would read outside [0, n) read round
    // the circle under a pulse train, and nothing otherwise.
    double scc, sc1, scy;
    if (move >= 0) {
        const Index len = n - move;
        scc = w2.tail(len).dot(sq.head(len));
        sc1 = w2.tail(len).dot(col.head(len));
        scy = w2y.tail(len).dot(col.head(len));
        if (wrap && move > 0) {
            scc += w2.head(move).dot(sq.tail(move));
            sc1 += w2.head(move).dot(col.tail(move));
            scy += w2y.head(move).dot(col.tail(move));
        }
    } else {
        const Index len = n + move;
        scc = w2.head(len).dot(sq.tail(len));
        sc1 = w2.head(len).dot(col.tail(len));
        scy = w2y.head(len).dot(col.tail(len));
        if (wrap) {
            scc += w2.tail(-move).dot(sq.head(-move));
            sc1 += w2.tail(-move).dot(col.head(-move));
            scy += w2y.tail(-move).dot(col.head(-move));
        }
    }
    if (c.offset) {
        const double det = scc * ms.s11 - sc1 * sc1;
        if (!(det > 0.0)) {
            return -kInf;
        }
        return (ms.s11 * scy * scy - 2.0 * sc1 * scy * ms.s1y + scc * ms.s1y * ms.s1y) / det;
    }
    return scc > 0.0 ? scy * scy / scc : -kInf;
}

// The whole-bin move (among `moves`, from the curve's shift start) and the column of `cols`
// (every stride-th) that together best fit y. Returns {move, column}.
std::pair<Index, Index> best_whole_move(const ResponseCurve& c, const MoveSums& ms,
                                        const Matrix& cols, Index stride,
                                        const std::vector<Index>& moves) {
    double best_gain = -kInf;
    std::pair<Index, Index> best{0, 0};
    Vector col(c.n), sq(c.n);
    for (Index k = 0; k < cols.cols(); k += stride) {
        col = cols.col(k);
        sq = col.array().square().matrix();
        for (const Index move : moves) {
            const double gain = move_gain(c, ms, col, sq, move);
            if (gain > best_gain) {
                best_gain = gain;
                best = {move, k};
            }
        }
    }
    return best;
}

// The start grid's columns at a shift (bins): shared through the response by every curve of a
// batch on the same bins.
std::unique_ptr<StartGrid> make_grid(const ResponseCurve& c, const ResponseModel& probe,
                                     const Vector& w, double shift) {
    std::vector<double> lr = grid_log_rates(c.rates.grid_lo, c.rates.grid_hi);
    const auto g = static_cast<Index>(lr.size());
    auto make = [&] {
        Matrix cols(c.n, g);
        for (Index j = 0; j < g; ++j) {
            probe.column(std::exp(lr[static_cast<std::size_t>(j)]), shift, cols.col(j).data());
        }
        return cols;
    };
    std::shared_ptr<const Matrix> columns =
        c.start_columns != nullptr
            ? c.start_columns->get({shift, lr.front(), static_cast<double>(g), c.setup.period,
                                    c.setup.bin_width},
                                   make)
            : std::make_shared<const Matrix>(make());
    return std::make_unique<StartGrid>(std::move(lr), std::move(columns), w, c.offset, false);
}

class ResponseFamily : public Family {
public:
    ResponseFamily(const ResponseCurve& c, const Vector& w0, int k_hi, const VarProOptions& vopt)
        : c_(c), w0_(w0), vopt_(vopt), first_(least_squares_stage(vopt, c.noise)),
          probe_(c.setup, 0, {}, false, false, c.shift0) {
        locate(k_hi);
        plan_.emplace(*grid_, c_.y, c.initial_log_rates);
    }

    int locate_nfev() const { return locate_nfev_; }

    std::unique_ptr<TermSolver> solver(int kf) const override {
        const bool with_shift = shifts(kf);
        auto model = std::make_unique<ResponseModel>(c_.setup, kf, c_.fixed, c_.offset, with_shift,
                                                     c_.shift0);
        model->set_fixed(c_.coefficients);
        Box box{Vector(model->parameters()), Vector(model->parameters())};
        for (Index k = 0; k < kf; ++k) {
            box.lower(k) = std::log(c_.rates.bound_lo);
            box.upper(k) = std::log(c_.rates.bound_hi);
        }
        if (with_shift) {
            box.lower(kf) = c_.shift_lo;
            box.upper(kf) = c_.shift_hi;
        }
        return std::make_unique<TermSolver>(std::move(model), std::move(box));
    }

    std::vector<Vector> starts(int kf, const std::vector<TermFit>& earlier) override {
        const bool with_shift = shifts(kf);
        std::vector<Vector> rates;
        if (kf > 0) {
            std::vector<double> grown;
            const bool grow = !earlier.empty() && earlier.back().finite && kf > 1;
            if (grow) {
                grown.assign(earlier.back().theta.data(), earlier.back().theta.data() + (kf - 1));
            }
            rates = plan_->rates(kf, grow ? &grown : nullptr, c_.y, existing());
        } else {
            rates.emplace_back(0);
        }
        if (with_shift) {
            // The previous candidate's shift, when there is one, is the better guess.
            const bool prev = !earlier.empty() && earlier.back().finite &&
                              earlier.back().theta.size() == static_cast<Index>(kf);
            const double shift = prev ? earlier.back().theta(kf - 1) : shift_start_;
            for (Vector& s : rates) {
                s.conservativeResize(s.size() + 1);
                s(s.size() - 1) = shift;
            }
        }
        return distinct_starts(rates, 0.25 * grid_->spacing());
    }

    // A term whose area is within one standard error of zero: the candidate explains noise,
    // not a decay. A term counts by its photons, the area A/r, not by its height: the height
    // of a decay much shorter than a bin trades against its rate, while their ratio is well
    // measured.
    Note significance(const TermSolver& solver, const TermFit& f) const override {
        const Index m = solver.model().columns();
        const Index nfree = m - (c_.offset ? 1 : 0) - static_cast<Index>(c_.fixed.size());
        const Matrix& cov = f.cov;
        for (Index j = 0; j < nfree; ++j) {
            const double a = f.linear(j);
            const double rel = cov(j, j) / (a * a) - 2.0 * cov(j, m + j) / a + cov(m + j, m + j);
            if (!(rel < 1.0)) {
                return Note::insignificant_term;
            }
        }
        return Note::none;
    }

    bool test_when_fixed() const override { return true; }
    bool stop_when_explained() const override { return true; }

    // With the number of terms fixed there is no smaller candidate to start from. When the
    // noise is known and the fit does not explain the data, it may sit in the false optimum
    // of a term far shorter than a bin standing in for a misplaced IRF: build up from one
    // term as the automatic choice does, and keep the better fit.
    void improve_fixed(int kf, TermSolver& solver, TermFit& f, const RunControl* ctl) override {
        const bool with_shift = shifts(kf);
        if (!with_shift || kf <= 1 || !f.finite || !(c_.noise.sigma_known() || c_.noise.poisson())) {
            return;
        }
        const int k = solver.parameter_count();
        const double dof = static_cast<double>(c_.n - k);
        const FitScores s0 = c_.noise.score(c_.y, f.mu, k);
        if (dof > 0.0 && s0.chisqr > dof + 3.0 * std::sqrt(2.0 * dof)) {
            TermFit up = build_up(kf, ctl);
            f.nfev += up.nfev;
            if (up.finite && c_.noise.score(c_.y, up.mu, k).m2ll < s0.m2ll) {
                up.nfev = f.nfev;
                f = std::move(up);
            }
        }
    }

private:
    // The shift moves exponential terms only: a background alone has none to move.
    bool shifts(int kf) const { return c_.fit_shift && kf + static_cast<int>(c_.fixed.size()) > 0; }

    // Columns of the chosen terms for add_best_rate: the nearest grid columns.
    Matrix existing_columns(const std::vector<double>& log_rates) const {
        const auto& lr = grid_->log_rates();
        const double spacing = grid_->spacing();
        auto nearest = [&](double x) {
            const double pos = std::clamp((x - lr.front()) / spacing, 0.0,
                                          static_cast<double>(lr.size() - 1));
            return static_cast<Index>(std::lround(pos));
        };
        const auto nfree = static_cast<Index>(log_rates.size());
        const auto nfix = static_cast<Index>(c_.fixed.size());
        const Index m = nfree + nfix + (c_.offset ? 1 : 0);
        Matrix a(c_.n, m);
        for (Index k = 0; k < nfree; ++k) {
            a.col(k) = grid_->columns().col(nearest(log_rates[static_cast<std::size_t>(k)]));
        }
        for (Index k = 0; k < nfix; ++k) {
            a.col(nfree + k) =
                grid_->columns().col(nearest(std::log(c_.fixed[static_cast<std::size_t>(k)])));
        }
        if (c_.offset) {
            a.col(m - 1).setOnes();
        }
        return a;
    }

    std::function<Matrix(const std::vector<double>&)> existing() const {
        return [this](const std::vector<double>& log_rates) { return existing_columns(log_rates); };
    }

    // Fits of one, two, … up to kf free terms with the shift, each started from the last
    // with the grid rate that adds most and the last one's shift: the path the automatic
    // choice takes. Poisson noise refines the last. nfev counts them all.
    TermFit build_up(int kf, const RunControl* ctl) {
        TermFit prev;
        int nfev = 0;
        const bool explained = c_.noise.sigma_known() || c_.noise.poisson();
        for (int k = 1; k <= kf; ++k) {
            std::unique_ptr<TermSolver> solver = this->solver(k);
            std::vector<double> rates;
            double shift = shift_start_;
            if (prev.finite) {
                rates.assign(prev.theta.data(), prev.theta.data() + (k - 1));
                shift = prev.theta(k - 1);
            }
            add_best_rate(*grid_, existing()(rates), c_.y, rates);
            Vector st = sorted_vector(rates);
            st.conservativeResize(k + 1);
            st(k) = shift;
            TermFit f = solver->run(c_.y, w0_, {st}, first_, explained, ctl);
            if (f.finite && c_.noise.poisson() && k == kf) {
                solver->refine_poisson(f, c_.y, vopt_.max_iterations, ctl);
            }
            nfev += f.nfev;
            prev = std::move(f);
            if (!prev.finite) {
                break;
            }
        }
        prev.nfev = nfev;
        return prev;
    }

    // Where the IRF acts: the weighted residual of a one-term model (the grid rate and whole
    // move that fit best) at that move and one and two bins either side, and the vertex of
    // the parabola through the best and its neighbours. Every candidate then starts there,
    // with its grid spectrum made within a quarter bin of it: a start a bin or more off can
    // end in a decay time shorter than a bin that stands in for the misplaced IRF.
    void locate(int k_hi) {
        const ResponseCurve& c = c_;
        const Vector& w0 = w0_;
        const auto nfix = static_cast<int>(c.fixed.size());
        grid_ = make_grid(c, probe_, w0, c.shift0);
        auto& grid = grid_;
        double shift_start = c.shift0;
        int locate_nfev = 0;
        if (c.fit_shift && k_hi + nfix > 0) {
            // With free terms, one free term locates it even beside fixed ones: the fixed ones
            // alone, without the rest of the decay, would place the IRF where it makes up the
            // difference.
            const int kf = nfix > 0 && k_hi == 0 ? 0 : 1;
            // First in whole bins over the allowed range: the column moved by whole bins, fitted
            // with the constant by weighted least squares, costs O(bins) per move.
            // The moves tried: a few bins about the given shift and about where the data's
            // steepest rise says the IRF acts, against a grid column's. Every fourth grid rate
            // takes part: the rate that fits best at the given shift can be far off when the
            // IRF is many bins away. The same sums about the best move give the parabola below.
            double centre = c.shift0;
            const double steps[5] = {-2.0, -1.0, 0.0, 1.0, 2.0};
            double cost[5];
            if (kf == 1) {
                const bool wrap = c.setup.period > 0.0;
                const Index mid = grid->columns().cols() / 2;
                const Index lead = steepest_rise(c.y.data(), c.n, wrap) -
                                   steepest_rise(grid->columns().col(mid).data(), c.n, wrap);
                const auto lo = static_cast<Index>(std::ceil(c.shift_lo - c.shift0));
                const auto hi = static_cast<Index>(std::floor(c.shift_hi - c.shift0));
                std::vector<Index> moves;
                for (const Index around : {Index{0}, lead}) {
                    for (Index d = -3; d <= 3; ++d) {
                        const Index mv = around + d;
                        if (mv >= lo && mv <= hi &&
                            std::find(moves.begin(), moves.end(), mv) == moves.end()) {
                            moves.push_back(mv);
                        }
                    }
                }
                const MoveSums ms(c, w0);
                const auto [move, k] = best_whole_move(c, ms, grid->columns(), 4, moves);
                centre = c.shift0 + static_cast<double>(move);
                const Vector col = grid->columns().col(k);
                const Vector sq = col.array().square().matrix();
                for (int i = 0; i < 5; ++i) {
                    const Index mv = move + static_cast<Index>(steps[i]);
                    cost[i] = mv >= lo && mv <= hi ? -move_gain(c, ms, col, sq, mv) : kInf;
                }
            } else {
                // Fixed decay times only: their projection at each move.
                std::unique_ptr<TermSolver> fixed_only = solver(0);
                for (int i = 0; i < 5; ++i) {
                    Vector st(1);
                    st(0) = std::clamp(centre + steps[i], c.shift_lo, c.shift_hi);
                    cost[i] = fixed_only->projected_cost(c.y, w0, st);
                    ++locate_nfev;
                }
            }
            int best = 2;
            for (int i = 0; i < 5; ++i) {
                if (cost[i] < cost[best]) {
                    best = i;
                }
            }
            shift_start = std::clamp(centre + steps[best], c.shift_lo, c.shift_hi);
            if (best > 0 && best < 4 && std::isfinite(cost[best - 1]) && std::isfinite(cost[best + 1])) {
                const double curv = cost[best - 1] - 2.0 * cost[best] + cost[best + 1];
                if (curv > 0.0) {
                    const double v = 0.5 * (cost[best - 1] - cost[best + 1]) / curv;
                    shift_start = std::clamp(shift_start + std::clamp(v, -1.0, 1.0), c.shift_lo,
                                             c.shift_hi);
                }
            }
            // The grid moves in half bins, so that the curves of a batch share a few grids.
            const double grid_shift = c.shift0 + 0.5 * std::round(2.0 * (shift_start - c.shift0));
            if (grid_shift != c.shift0) {
                grid = make_grid(c, probe_, w0, grid_shift);
            }
        }
        shift_start_ = shift_start;
        locate_nfev_ = locate_nfev;
    }

    const ResponseCurve& c_;
    const Vector& w0_;
    VarProOptions vopt_, first_;
    const ResponseModel probe_;
    std::unique_ptr<StartGrid> grid_;
    std::optional<SpectrumStarts> plan_;
    double shift_start_ = 0;
    int locate_nfev_ = 0;
};

} // namespace

ReconvolutionResult fit_reconvolution(const std::vector<double>& t, const std::vector<double>& y,
                                      const ReconvolutionOptions& ro, const RunControl* ctl) {
    const ExpFitOptions& o = ro.fit;
    ResponseCurve c = prepare_response_curve(t, y, ro, false);
    for (double r : o.initial_rates) {
        c.initial_log_rates.push_back(std::log(r));
    }
    const TermRange range =
        term_range(o.n_components, o.max_components, static_cast<int>(o.fixed_rates.size()),
                   c.free_given, c.offset, static_cast<long>(c.n), c.fit_shift ? 1 : 0);

    ReconvolutionResult out;
    if (c.y.maxCoeff() == c.y.minCoeff()) {
        mark_terms_no_signal(out, c.y, c.offset, t.size());
        out.irf_shift = c.shift0 * c.width;
        return out;
    }

    VarProOptions vopt;
    vopt.max_iterations = o.max_iterations;
    const Vector w0 = c.noise.start_weights(c.y);
    ResponseFamily family(c, w0, range.hi, vopt);
    PipelineSetup setup;
    setup.y = &c.y;
    setup.noise = &c.noise;
    setup.w0 = &w0;
    setup.range = range;
    setup.fixed_terms = static_cast<int>(c.fixed.size());
    setup.criterion = o.criterion;
    setup.options = vopt;
    Selection sel = run_family(family, setup, ctl);
    sel.nfev += family.locate_nfev();
    if (sel.chosen < 0) {
        mark_terms_failed(out, sel.candidates, sel.nfev, t.size());
        out.irf_shift = c.shift0 * c.width;
        return out;
    }
    const auto chosen = static_cast<std::size_t>(sel.chosen);
    TermFit& f = sel.fits[chosen];
    const TermSolver& solver = *sel.solvers[chosen];
    const auto& model = static_cast<const ResponseModel&>(solver.model());
    const Index nfree = model.columns() - (c.offset ? 1 : 0) - static_cast<Index>(c.fixed.size());
    TermsLayout layout;
    layout.free_terms = nfree;
    layout.fixed = &c.fixed;
    layout.coefficients = &c.coefficients;
    layout.offset = c.offset;
    layout.shift = model.parameters() > nfree;
    layout.shift_unit = c.width;
    const bool determined = report_terms(solver, f, c.noise, c.y, layout, out);
    const auto np = static_cast<std::size_t>(out.n_parameters);
    out.shift_fitted = layout.shift;
    out.irf_shift = model.shift_at(f.theta) * c.width;
    out.irf_shift_stderr = layout.shift ? std::sqrt(out.covariance[np * np - 1]) : 0.0;
    if (!model.has_irf()) {
        out.irf_shift = 0.0;
        out.irf_shift_stderr = kNaN;
    }
    out.model.assign(f.mu.data(), f.mu.data() + f.mu.size());
    out.candidates = sel.candidates;
    out.nfev = sel.nfev;
    settle_status(out, f.converged, o.max_iterations, !range.fixed, out.n_components,
                  o.criterion, sel.note);
    note_rate_bounds(out, c.rates.bound_lo, c.rates.bound_hi);
    if (out.shift_fitted) {
        const double s = out.irf_shift / c.width;
        if (s <= c.shift_lo + 1e-9 || s >= c.shift_hi - 1e-9) {
            append_message(out.message, message_text(Message::shift_at_bound));
        }
    }
    note_covariance(out, determined);
    return out;
}

} // namespace sorvane::fit
