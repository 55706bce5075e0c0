// Many exponential fits at once: independent fits of every curve on the worker threads, and
// the global fit with decay times shared by all curves.
//
// The global fit is variable projection over the K shared log-rates θ. For every curve c the
// amplitudes (and background) a_c are eliminated by a QR solve, leaving the residual
// r_c = P⊥_c·W_c·y_c. Kaufman's Jacobian of r_c is −P⊥_c·W_c·∂Φ/∂θ·diag(a_c) = −Q_D·R_D·diag(a_c)
// with Q_D·R_D the QR factors of D_c = P⊥_c·W_c·∂Φ/∂θ (one derivative column per rate). So
// the stacked Jacobian of all curves has the triangular factor of the stacked K × K blocks
// R_D·diag(a_c), and its projection of the residual is the stacked Q_Dᵀ·r_c: everything the
// Levenberg–Marquardt step needs is a K × K factor, got by a QR of those small blocks chunk
// by chunk and a QR of the chunks' factors (never the normal equations). Curves that share
// their weights share Φ's and D's factors, and their projections are matrix products.

#include "sorvane/fit/drivers/batch.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <utility>

#include <Eigen/Dense>

#include "sorvane/fit/drivers/shared_rates.hpp"
#include "sorvane/fit/engine/householder.hpp"
#include "sorvane/fit/engine/lm.hpp"
#include "shared_rates_parts.hpp"

namespace sorvane::fit {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Curves per task: small, so a few slow curves do not leave a worker idle at the end.
constexpr std::size_t kCurvesPerTask = 8;
// Curves per block of the global fit. Fixed, so the order of every sum, and with it the
// result, does not depend on the thread count.
constexpr std::size_t kGlobalBlock = 64;

bool is_poisson(const ExpFitOptions& o) { return o.noise == Noise::poisson; }

// Terms and fixed rates as the one-curve fit reads them: (free terms, fixed terms), or
// (−1, 0) for the automatic choice.
std::pair<int, int> term_counts(const ExpFitOptions& o) {
    // A NaN entry in fixed_rates stands for a free term and a number for a fixed one, so {NaN,
    // 0.5, NaN} gives (2, 1). A non-empty list takes precedence over n_components here;
    // check_input has already refused a count that disagrees with it.
    if (!o.fixed_rates.empty()) {
        int nfree = 0;
        for (double r : o.fixed_rates) {
            nfree += std::isnan(r) ? 1 : 0;
        }
        return {nfree, static_cast<int>(o.fixed_rates.size()) - nfree};
    }
    return {o.n_components, 0};
}

} // namespace

// Throws std::invalid_argument at the first rule the input breaks. Later code builds on these
// rules: the times span a positive interval, so 1/span and the smallest positive gap exist, and
// every finite σ is above zero, so 1/σ is finite. The values of y are not examined here; a NaN in
// y only drops its sample.
void check_batch_input(const BatchInput& in, bool poisson) {
    if (in.n == 0 || in.t == nullptr) {
        throw std::invalid_argument("no samples");
    }
    if (in.curves > 0 && in.y == nullptr) {
        throw std::invalid_argument("no data");
    }
    double lo = kInf, hi = -kInf;
    for (std::size_t i = 0; i < in.n; ++i) {
        if (!std::isfinite(in.t[i])) {
            throw std::invalid_argument("t must be finite");
        }
        lo = std::min(lo, in.t[i]);
        hi = std::max(hi, in.t[i]);
    }
    // Written as a negated comparison so that it refuses equal times as well as a single sample,
    // where lo and hi coincide.
    if (!(hi > lo)) {
        throw std::invalid_argument("t must span an interval (all times are equal)");
    }
    const std::size_t s = in.sigma_size;
    // The size alone tells how σ is laid out. For a single curve, n and n·curves are the same
    // number and both readings address the same elements, so the overlap does no harm.
    if (s != 0 && s != 1 && s != in.n && s != in.n * in.curves) {
        throw std::invalid_argument("sigma must hold one value, one per sample or one per sample "
                                    "of every curve");
    }
    if (s > 0 && poisson) {
        throw std::invalid_argument("sigma cannot be given with Poisson noise");
    }
    for (std::size_t i = 0; i < s; ++i) {
        // A non-finite σ leaves its sample out, like a non-finite value.
        if (std::isfinite(in.sigma[i]) && !(in.sigma[i] > 0.0)) {
            throw std::invalid_argument("sigma must be positive");
        }
    }
}

// Returns σ of sample i of curve c under any of the accepted layouts. NaN means that no σ was
// given, which is different from a NaN stored in the array, so a caller has to look at sigma_size
// to tell the two apart. With one σ per sample of every curve, the rows follow each other curve by
// curve, as in y.
double sigma_at(const BatchInput& in, std::size_t c, std::size_t i) {
    switch (in.sigma_size) {
    case 0:
        return kNaN;
    case 1:
        return in.sigma[0];
    default:
        return in.sigma_size == in.n ? in.sigma[i] : in.sigma[c * in.n + i];
    }
}

bool usable_sample(const BatchInput& in, std::size_t c, std::size_t i) {
    if (!std::isfinite(in.y[c * in.n + i])) {
        return false;
    }
    // The size test has to come first: without σ, sigma_at returns NaN and the finiteness test
    // alone would throw away every sample.
    return in.sigma_size == 0 || std::isfinite(sigma_at(in, c, i));
}

namespace {

// Checks the options on top of the data, and both the batch fit and the global fit call it before
// they size any array. Zero terms are accepted only with a background, since otherwise the model
// would have no column at all.
void check_input(const BatchInput& in, const ExpFitOptions& o) {
    check_batch_input(in, is_poisson(o));
    if (o.n_components < -1) {
        throw std::invalid_argument("n_components must be >= 0, or -1 for the automatic choice");
    }
    if (!o.fixed_rates.empty()) {
        if (o.n_components >= 0 && o.n_components != static_cast<int>(o.fixed_rates.size())) {
            throw std::invalid_argument("n_components differs from the number of decay times");
        }
        for (double r : o.fixed_rates) {
            // NaN passes because it marks a free term; zero, negative and infinite rates are
            // refused.
            if (!std::isnan(r) && (!(r > 0.0) || !std::isfinite(r))) {
                throw std::invalid_argument("fixed rates must be positive and finite");
            }
        }
    } else if (o.n_components == 0 && !o.offset) {
        throw std::invalid_argument("zero components needs the offset");
    } else if (o.n_components < 0 && o.max_components < 1) {
        throw std::invalid_argument("max_components must be >= 1");
    }
}


// Samples a model of `linear` linear and `rates` free nonlinear parameters needs, with one
// degree of freedom left.
std::size_t needed_samples(const ExpFitOptions& o) {
    // A free term costs an amplitude and a rate, a fixed term only its amplitude, the background
    // one more, and one sample is left for the residual. Two free terms, one fixed term and a
    // background need 2·2 + 1 + 1 + 1 = 7 samples.
    const auto [nfree, nfix] = term_counts(o);
    const int off = o.offset ? 1 : 0;
    if (nfree < 0) {
        return static_cast<std::size_t>(3 + off); // one term and a residual
    }
    return static_cast<std::size_t>(2 * nfree + nfix + off + 1);
}


} // namespace

// Gives every result array its final size, so worker threads can later write to their own rows
// without any reallocation. NaN is the value of whatever no fit fills in: failed curves, and the
// columns beyond the number of terms used. A width of 0 is valid and serves callers that need only
// the status array.
void allocate_batch(BatchResult& out, std::size_t curves, std::size_t width) {
    out.curves = curves;
    out.width = width;
    for (auto* v : {&out.amplitudes, &out.amplitudes_stderr, &out.rates, &out.rates_stderr,
                    &out.decay_times, &out.decay_times_stderr}) {
        v->assign(curves * width, kNaN);
    }
    for (auto* v : {&out.offset, &out.offset_stderr, &out.chisqr, &out.redchi, &out.bic,
                    &out.mean_decay_time_amplitude, &out.mean_decay_time_intensity}) {
        v->assign(curves, kNaN);
    }
    out.n_components.assign(curves, 0);
    out.nfev.assign(curves, 0);
    out.status.assign(curves, static_cast<std::int32_t>(CurveStatus::ok));
    out.success.assign(curves, 0);
    out.flags.assign(curves, 0);
}

// Rebuilds the flag bits from the text of the report's message, apart from the convergence flag,
// which also looks at the status. The searches use the same text functions that name the messages,
// so the wording and the flags stay in step; the degenerate note is the exception, with its
// wording spelled out below.
std::uint16_t curve_flags(const FitReport& r) {
    const std::string& m = r.message;
    auto has = [&m](const char* text) { return m.find(text) != std::string::npos; };
    std::uint16_t f = 0;
    auto set = [&f](CurveFlag bit, bool on) {
        if (on) {
            f = static_cast<std::uint16_t>(f | bit);
        }
    };
    set(flag_not_converged,
        r.status == FitStatus::not_converged || has(note_text(Note::not_converged)));
    set(flag_rate_at_bound, has(message_text(Message::rate_at_bound)));
    set(flag_shift_at_bound, has(message_text(Message::shift_at_bound)));
    set(flag_beta_at_bound, has(message_text(Message::beta_at_bound)));
    set(flag_decay_time_at_bound, has(message_text(Message::decay_time_at_bound)));
    set(flag_covariance_undefined, has(message_text(Message::covariance_undetermined)) ||
                                       has(message_text(Message::no_degrees_of_freedom)));
    const std::string kept = note_text(Note::kept_by_evidence);
    const std::string area = note_text(Note::area_undetermined);
    set(flag_kept_by_evidence, has(kept.c_str()));
    // The area remark on its own, not as the start of the kept one.
    for (std::size_t at = m.find(area); at != std::string::npos; at = m.find(area, at + 1)) {
        // The kept remark begins with the area remark, so a plain search would set both flags for
        // one note. An occurrence counts only if the longer text does not start at the same
        // position, and the search goes on in case a separate area remark follows.
        if (m.compare(at, kept.size(), kept) != 0) {
            set(flag_area_undetermined, true);
            break;
        }
    }
    // "the K-term fit is degenerate (…)", the selection's note for a fixed number of terms.
    const std::string degenerate = "-term fit is degenerate";
    for (std::size_t at = m.find(degenerate); at != std::string::npos;
         at = m.find(degenerate, at + 1)) {
        // Walks back over the digits in front of the match. In "the 12-term fit is degenerate" the
        // match is at 6 and d stops at 4, so the four characters before it are compared with "the
        // ". At least one digit is required, and d >= 4 keeps the start of the comparison from
        // wrapping below zero.
        std::size_t d = at;
        // The cast matters: isdigit is undefined for a negative char, which a byte of a non-ASCII
        // character can be.
        while (d > 0 && std::isdigit(static_cast<unsigned char>(m[d - 1])) != 0) {
            --d;
        }
        if (d < at && d >= 4 && m.compare(d - 4, 4, "the ") == 0) {
            set(flag_degenerate_fit, true);
            break;
        }
    }
    set(flag_amplitude_not_finite, has(message_text(Message::amplitude_not_finite)));
    set(flag_beyond_data, has(note_text(Note::beyond_data)));
    set(flag_one_sample, has(note_text(Note::one_sample)));
    return f;
}

// Copies one fit into row c and touches no other row, so tasks working on different curves do not
// share elements. The evaluation count, status and flags are stored even for a failed fit; its
// numbers stay at the NaN, and its term count at the 0, that allocate_batch set.
void store_fit(BatchResult& out, std::size_t c, const ExpFitResult& r) {
    out.nfev[c] = r.nfev;
    out.status[c] = static_cast<std::int32_t>(r.status);
    out.flags[c] = curve_flags(r);
    if (!r.success) {
        return;
    }
    // The automatic choice may settle on fewer terms than the row is wide; the remaining columns
    // keep their NaN. The minimum also guards the row against a fit with more terms than width.
    const std::size_t k = std::min(out.width, r.amplitudes.size());
    const std::size_t row = c * out.width;
    for (std::size_t j = 0; j < k; ++j) {
        out.amplitudes[row + j] = r.amplitudes[j];
        out.amplitudes_stderr[row + j] = r.amplitudes_stderr[j];
        out.rates[row + j] = r.rates[j];
        out.rates_stderr[row + j] = r.rates_stderr[j];
        out.decay_times[row + j] = r.decay_times[j];
        out.decay_times_stderr[row + j] = r.decay_times_stderr[j];
    }
    out.success[c] = 1;
    out.n_components[c] = r.n_components;
    out.offset[c] = r.offset;
    out.offset_stderr[c] = r.offset_stderr;
    out.chisqr[c] = r.chisqr;
    out.redchi[c] = r.redchi;
    out.bic[c] = r.bic;
    out.mean_decay_time_amplitude[c] = r.mean_decay_time_amplitude;
    out.mean_decay_time_intensity[c] = r.mean_decay_time_intensity;
}

// Fits each curve separately: the input is checked once, the results are allocated, and each task
// then strips the unusable samples from its curves and hands the rest to fit_exponentials. A curve
// that cannot be fitted gets a status in its row, and the batch goes on.
BatchResult fit_exponentials_batch(const BatchInput& in, const ExpFitOptions& options,
                                   int threads, RunControl* ctl) {
    check_input(in, options);
    const auto [nfree, nfix] = term_counts(options);
    // With the automatic choice the number of terms is known only after each fit, so the rows are
    // made wide enough for the largest allowed number.
    const std::size_t width = nfree < 0 ? static_cast<std::size_t>(options.max_components)
                                        : static_cast<std::size_t>(nfree + nfix);
    BatchResult out;
    allocate_batch(out, in.curves, width);
    const std::size_t n = in.n;
    const std::vector<double> t(in.t, in.t + n);
    const std::size_t need = needed_samples(options);

    // σ shared by the curves (none, one value or one per sample), and with it the start
    // dictionary of every curve whose samples are all usable, when the weights of the starts
    // do not depend on the data.
    const bool shared_sigma = in.sigma_size <= 1 || in.sigma_size == n;
    std::vector<double> sigma_all;
    if (in.sigma_size == 1 || in.sigma_size == n) {
        sigma_all.assign(in.sigma, in.sigma + in.sigma_size);
    }
    std::unique_ptr<StartGrid> dict;
    if (shared_sigma && !is_poisson(options) && in.curves > 1) {
        bool all_finite = true;
        for (double s : sigma_all) {
            // One non-finite σ in a shared array removes that sample from every curve, so no curve
            // would be complete and the dictionary would have no user.
            all_finite = all_finite && std::isfinite(s);
        }
        if (all_finite) {
            ExpFitOptions od = options;
            od.sigma = sigma_all;
            dict = start_grid_for(t, od);
        }
    }

    sorvane::parallel_for(
        in.curves, sorvane::resolve_threads(threads), kCurvesPerTask,
        [&](std::size_t begin, std::size_t end) {
            // Each task works on its own copy of the options, because the σ list is rewritten for
            // every curve. The sample buffers are cleared rather than recreated, which keeps their
            // capacity from curve to curve.
            ExpFitOptions oc = options;
            std::vector<double> tc, yc;
            tc.reserve(n);
            yc.reserve(n);
            for (std::size_t c = begin; c < end; ++c) {
                const double* row = in.y + c * n;
                tc.clear();
                yc.clear();
                oc.sigma.clear();
                for (std::size_t i = 0; i < n; ++i) {
                    if (usable_sample(in, c, i)) {
                        tc.push_back(t[i]);
                        yc.push_back(row[i]);
                        // σ is compacted in step with the times and values, so that entry i of the
                        // three lists belongs to the same sample after some have been dropped. A
                        // single σ for everything needs no compacting and is set after the loop.
                        if (in.sigma_size > 1) {
                            oc.sigma.push_back(sigma_at(in, c, i));
                        }
                    }
                }
                if (in.sigma_size == 1) {
                    oc.sigma.assign(1, in.sigma[0]);
                }
                // This test must precede the minmax_element call below, whose iterators may not be
                // dereferenced for an empty range.
                if (tc.empty()) {
                    out.status[c] = static_cast<std::int32_t>(CurveStatus::no_data);
                    continue;
                }
                const auto [lo, hi] = std::minmax_element(tc.begin(), tc.end());
                // The input check saw all the times, but dropping samples can leave a curve with
                // too few of them or with equal times only, so both conditions are tested again on
                // what remains.
                if (tc.size() < need || !(*hi > *lo)) {
                    out.status[c] = static_cast<std::int32_t>(CurveStatus::too_few_samples);
                    continue;
                }
                // The dictionary was built on the full time axis and the shared σ, so it fits only
                // curves that lost no sample. The others pass a null pointer and do without it.
                const bool whole = tc.size() == n && shared_sigma;
                // An argument error concerns this one curve and becomes its status. Other
                // exceptions are not caught here and leave the task.
                try {
                    store_fit(out, c, fit_exponentials(tc, yc, oc, ctl, whole ? dict.get() : nullptr));
                } catch (const std::invalid_argument&) {
                    out.status[c] = static_cast<std::int32_t>(CurveStatus::invalid);
                }
            }
        },
        ctl);
    return out;
}

// ---------------------------------------------------------------------------------------
// The global fit.

namespace shared_detail {

// QR of stacked K × K blocks and their right-hand sides: the triangular factor and Qᵀ·rhs.
void reduce(const Matrix& stacked, const Vector& rhs, Index k, TallQR& qr, Vector& work,
            StackedFactor& out) {
    // The columns of the factor are read as the rates in their given order, so this QR must not
    // reorder them; the unpivoted call with a zero tolerance is used wherever the columns are
    // rates. R and Qᵀ·rhs have to come from the same QR, since the signs of R's rows depend on Q.
    qr.resize(stacked.rows(), k);
    qr.compute(stacked, false, 0.0);
    work = rhs;
    qr.apply_qt(work);
    out.r = qr.r().topLeftCorner(k, k).triangularView<Eigen::Upper>();
    out.z = work.head(k);
}

// Per-curve work arrays of the projection.
struct CurveWork {
    Matrix phiw, dw;
    TallQR qr, qrd;
    Vector qy, x;
    // Sizes the arrays for n samples, m linear columns and k rates. It has to run before project
    // uses the object, and again if any of the three numbers changes; one object serves one thread
    // at a time.
    void resize(Index n, Index m, Index k) {
        phiw.resize(n, m);
        dw.resize(n, k);
        qr.resize(n, m);
        qrd.resize(n, k);
        qy.resize(n);
        x.resize(m);
    }
};

// What the final pass reports of one curve.
struct CurveDetail {
    Vector linear;   // amplitudes at τ = 0 in model order, then the background
    Vector var_lin;  // their variances without the rates' share
    Matrix e;        // (ΦᵀW²Φ)⁻¹ΦᵀW²·∂Φ/∂θ, m × K
    double chisqr = 0;
    double m2ll = 0; // −2 log-likelihood of the curve (Poisson), else unused
    bool determined = false;
};

// Evaluates the global fit for a given set of log-rates. The calls have an order: select(k) picks
// the curves and sets their weights, set_terms(k) sizes the basis, and basis or factorise fills it
// for one theta. detail then reads the stored basis and weights without changing them, so it may
// run on several threads. The input and options are held by reference and must outlive the object.
class SharedRateProblem : public StackedEvaluator {
public:
    SharedRateProblem(const BatchInput& in, const ExpFitOptions& o, unsigned workers, RunControl* ctl)
        : in_(in), o_(o), workers_(workers), ctl_(ctl), n_(static_cast<Index>(in.n)),
          off_(o.offset ? 1 : 0) {
        // Times are measured from the earliest sample, which keeps every exp(−rate·τ) at or below
        // 1 however far the time axis lies from zero. Amplitudes found here therefore refer to the
        // earliest sample, and report_curves moves them back to t = 0.
        tau_.resize(n_);
        t0_ = *std::min_element(in.t, in.t + in.n);
        for (Index i = 0; i < n_; ++i) {
            tau_(i) = in.t[i] - t0_;
        }
        std::vector<double> sorted(in.t, in.t + in.n);
        std::sort(sorted.begin(), sorted.end());
        // The smallest positive gap sets the fastest resolvable rate. Repeated times give a zero
        // gap and are skipped. Times 0, 0, 0.5 and 2.5 give a gap of 0.5 and a span of 2.5, hence
        // default bounds of 0.0004 and 60 for the rate.
        double min_gap = kInf;
        for (std::size_t i = 1; i < sorted.size(); ++i) {
            const double g = sorted[i] - sorted[i - 1];
            if (g > 0.0) {
                min_gap = std::min(min_gap, g);
            }
        }
        const double span = sorted.back() - sorted.front();
        // The same resolvable range as the one-curve fit.
        bound_lo_ = o.rate_min > 0.0 ? o.rate_min : 1e-3 / span;
        bound_hi_ = o.rate_max > 0.0 && std::isfinite(o.rate_max) ? o.rate_max : 30.0 / min_gap;
        // User bounds can cross each other or the default on the other side. This must be settled
        // before the clamps below, because std::clamp requires its lower limit not to exceed its
        // upper one.
        if (!(bound_hi_ > bound_lo_)) {
            throw std::invalid_argument("the rate bounds leave no room");
        }
        // The range for spread starting rates is narrower than the bounds. With a gap of 0.5 and a
        // span of 2.5 it runs from 0.12 to 2, the second term of the maximum being only 0.48; that
        // term keeps the range open when there are few samples.
        grid_lo_ = std::clamp(0.3 / span, bound_lo_, bound_hi_);
        grid_hi_ = std::clamp(std::max(1.0 / min_gap, 4.0 * 0.3 / span), bound_lo_, bound_hi_);

        // Poisson weights depend on each curve's own counts, and a σ for every sample of every
        // curve differs between curves, so in both cases no common factorisation is possible.
        shared_w_ = !is_poisson(o) && (in.sigma_size <= 1 || in.sigma_size == in.n);
        ws_ = Vector::Ones(n_);
        if (shared_w_ && in.sigma_size > 0) {
            for (Index i = 0; i < n_; ++i) {
                ws_(i) = 1.0 / sigma_at(in, 0, static_cast<std::size_t>(i));
            }
            // A NaN σ makes its weight NaN and switches sharing off, after which select gives
            // every included curve its own weights with a 0 at that sample. An infinite σ gives a
            // finite weight of 0; those curves then fall short of the full sample count and get
            // their own weights in select for that reason.
            shared_w_ = ws_.allFinite();
        }
        own_row_.assign(in.curves, -1);
        counts_.assign(in.curves, 0);
    }

    Index samples() const { return n_; }
    double t0() const { return t0_; }
    double bound_lo() const { return bound_lo_; }
    double bound_hi() const { return bound_hi_; }
    double grid_lo() const { return grid_lo_; }
    double grid_hi() const { return grid_hi_; }
    const std::vector<std::size_t>& included() const { return included_; }
    std::size_t count(std::size_t c) const { return counts_[c]; }
    bool shared_weights() const { return shared_w_; }
    const Vector& shared_w() const { return ws_; }
    long long total_samples() const { return total_samples_; }

    // Which curves take part: enough usable samples for K terms; the others get a status.
    void select(int k, BatchResult& out) {
        // Starts the selection afresh for each number of terms, as a larger k can exclude more
        // curves. It also writes the starting weights again, so Poisson weights reached by
        // reweight are lost and have to be rebuilt after a call.
        included_.clear();
        own_.clear();
        total_samples_ = 0;
        // Only the amplitudes, the background and one residual are charged to a curve, because the
        // rates are shared by all of them. Two terms with a background need 4 samples per curve
        // here.
        const std::size_t need = static_cast<std::size_t>(k + off_ + 1);
        for (std::size_t c = 0; c < in_.curves; ++c) {
            std::size_t cnt = 0;
            for (std::size_t i = 0; i < in_.n; ++i) {
                cnt += usable_sample(in_, c, i) ? 1 : 0;
            }
            counts_[c] = cnt;
            if (cnt == 0) {
                out.status[c] = static_cast<std::int32_t>(CurveStatus::no_data);
            } else if (cnt < need) {
                out.status[c] = static_cast<std::int32_t>(CurveStatus::too_few_samples);
            } else if (is_poisson(o_) && has_negative(c)) {
                out.status[c] = static_cast<std::int32_t>(CurveStatus::invalid);
            } else if (constant(c)) {
                // No decay to share, and without a background term it would pull the
                // shared times: left out, as the one-curve fit leaves it.
                out.status[c] = static_cast<std::int32_t>(CurveStatus::no_signal);
            } else {
                out.status[c] = static_cast<std::int32_t>(CurveStatus::ok);
                included_.push_back(c);
                total_samples_ += static_cast<long long>(cnt);
                // A curve missing even one sample needs zeros in its weights, which makes its
                // weighted basis differ from the shared one. It then takes the slower path through
                // project.
                if (!shared_w_ || cnt != in_.n) {
                    own_row_[c] = static_cast<long long>(own_.size());
                    own_.push_back(c);
                }
            }
        }
        // Weights of the curves with their own: 1/σ, 0 where the sample is unusable;
        // Neyman's 1/√max(y, 1) to start Poisson fits.
        own_w_.resize(n_, static_cast<Index>(own_.size()));
        // Each curve in own_ has one column here, found through own_row_. Entries of own_row_ are
        // to be read for included curves only, since curves excluded at a later k are not reset.
        for (std::size_t j = 0; j < own_.size(); ++j) {
            const std::size_t c = own_[j];
            for (Index i = 0; i < n_; ++i) {
                const auto u = static_cast<std::size_t>(i);
                double w = 0.0;
                if (usable_sample(in_, c, u)) {
                    if (is_poisson(o_)) {
                        w = 1.0 / std::sqrt(std::max(in_.y[c * in_.n + u], 1.0));
                    } else {
                        const double s = sigma_at(in_, c, u);
                        // The sample is known to be usable, so a NaN from sigma_at can only mean
                        // that no σ was given, and the weight is then 1.
                        w = std::isnan(s) ? 1.0 : 1.0 / s;
                    }
                }
                own_w_(i, static_cast<Index>(j)) = w;
            }
        }
    }

    // Resizing leaves the basis arrays without valid contents, so basis or factorise must run
    // before anything reads them. The background, if present, is the last of the m columns, at
    // index k.
    void set_terms(int k) {
        k_ = k;
        params_ = k;
        m_ = k + off_;
        phi_.resize(n_, m_);
        dphi_.resize(n_, k_);
    }
    int terms() const { return k_; }
    Index columns() const { return m_; }
    unsigned workers() const { return workers_; }

    // Σ over curves of ‖P⊥W(y − 0)‖², with the K × K factor of the stacked Jacobian.
    StackedFactor factorise(const Vector& theta) override {
        basis(theta);
        StackedFactor total;
        // An overflowing rate can make the basis non-finite. The infinite cost lets the minimiser
        // treat the point as worse than any finite one, and the factorisations are spared such
        // input.
        if (!phi_.allFinite() || !dphi_.allFinite()) {
            total.finite = false;
            total.cost = kInf;
            return total;
        }
        // The shared factors are computed once per theta before the parallel loop starts; the
        // blocks only read them, so they need no lock.
        if (shared_w_) {
            shared_factors();
        }
        // Rounds up to whole blocks: 130 curves give 3 blocks, of 64, 64 and 2 curves.
        const std::size_t blocks = (included_.size() + kGlobalBlock - 1) / kGlobalBlock;
        std::vector<StackedFactor> parts(blocks);
        sorvane::parallel_for(
            blocks, workers_, 1,
            [&](std::size_t b, std::size_t e) {
                for (std::size_t blk = b; blk < e; ++blk) {
                    // A stop request is looked for once per block. Progress is counted below as
                    // one unit for the whole evaluation, which is why the loop itself is given no
                    // control object.
                    check_stop(ctl_);
                    block(blk, parts[blk]);
                }
            },
            nullptr);
        if (ctl_ != nullptr) {
            ctl_->done.fetch_add(1, std::memory_order_relaxed);
        }
        return combine(parts, k_);
    }

    // Amplitudes, χ² and the parts of the covariance of one curve at theta (after evaluate
    // or basis at the same theta).
    void detail(std::size_t c, CurveWork& cw, CurveDetail& d) const {
        const Vector w = weights_of(c);
        const double* y = in_.y + c * in_.n;
        project(w, y, cw, nullptr, nullptr, nullptr, &d);
    }

    // Poisson: new weights 1/√μ of every curve from the fit at theta; the −2 log-likelihood.
    double reweight(const Vector& theta) {
        // Runs one reweighting pass and returns the likelihood of the amplitudes solved with the
        // old weights, so the value lags the new weights by one pass. Poisson problems do not
        // share weights, so every included curve has a column of its own here and parallel tasks
        // write to different columns.
        basis(theta);
        std::vector<double> m2ll(included_.size(), 0.0);
        sorvane::parallel_for(
            included_.size(), workers_, kGlobalBlock,
            [&](std::size_t b, std::size_t e) {
                CurveWork cw;
                cw.resize(n_, m_, k_);
                CurveDetail d;
                Vector mu(n_);
                for (std::size_t j = b; j < e; ++j) {
                    check_stop(ctl_);
                    const std::size_t c = included_[j];
                    // The amplitudes must be solved before the column of weights is overwritten
                    // further down, as detail reads that same column.
                    detail(c, cw, d);
                    m2ll[j] = d.m2ll;
                    mu.noalias() = phi_ * d.linear;
                    const double* y = in_.y + c * in_.n;
                    double ymax = 0.0;
                    for (Index i = 0; i < n_; ++i) {
                        if (std::isfinite(y[i])) {
                            ymax = std::max(ymax, y[i]);
                        }
                    }
                    // The fitted curve can be zero or negative where the background or an
                    // amplitude is negative. The floor keeps 1/√μ finite: a largest value of 10000
                    // gives a floor of 1e-6 and a weight of at most 1000.
                    const double floor = 1e-10 * std::max(ymax, 1e-300);
                    const Index col = static_cast<Index>(own_row_[c]);
                    for (Index i = 0; i < n_; ++i) {
                        // A weight of 0 marks an unusable sample and has to stay 0; any positive
                        // weight would bring the sample's non-finite value into the fit.
                        if (own_w_(i, col) > 0.0) {
                            own_w_(i, col) = 1.0 / std::sqrt(std::max(mu(i), floor));
                        }
                    }
                }
            },
            nullptr);
        double total = 0.0;
        for (double v : m2ll) {
            total += v;
        }
        return total;
    }

    // Fills the model columns and their derivatives. The parameters are logarithms of rates, so
    // the derivative of exp(−rate·τ) carries the extra factor rate: at rate·τ = 1 it is −1·e⁻¹ ≈
    // −0.368. The background does not depend on any rate and has no column in dphi_.
    void basis(const Vector& theta) {
        for (Index k = 0; k < k_; ++k) {
            const double rate = std::exp(theta(k));
            for (Index i = 0; i < n_; ++i) {
                const double e = std::exp(-rate * tau_(i));
                phi_(i, k) = e;
                dphi_(i, k) = (-rate * tau_(i)) * e;
            }
        }
        if (off_ != 0) {
            phi_.col(k_).setOnes();
        }
    }

    // Returns a copy, so the caller's vector does not follow later changes made by reweight or
    // select.
    Vector weights_of(std::size_t c) const {
        return own_row_[c] >= 0 ? Vector(own_w_.col(static_cast<Index>(own_row_[c]))) : ws_;
    }

    const Matrix& phi() const { return phi_; }

private:
    // Exact equality is intended: the slightest variation makes the curve count as a signal. A
    // curve without usable samples would also return true, which is why select tests for that case
    // first.
    bool constant(std::size_t c) const {
        double first = kNaN;
        for (std::size_t i = 0; i < in_.n; ++i) {
            if (usable_sample(in_, c, i)) {
                const double y = in_.y[c * in_.n + i];
                if (std::isnan(first)) {
                    first = y;
                } else if (y != first) {
                    return false;
                }
            }
        }
        return true;
    }

    // Looks at the raw values. A NaN compares false and does not count, while −∞ does.
    bool has_negative(std::size_t c) const {
        for (std::size_t i = 0; i < in_.n; ++i) {
            if (in_.y[c * in_.n + i] < 0.0) {
                return true;
            }
        }
        return false;
    }

    // Factors shared by the curves with the shared weights: Q (thin, explicit) and R of
    // W·Φ, and Q_D, R_D of D = P⊥·W·∂Φ/∂θ.
    void shared_factors() {
        Matrix a = ws_.asDiagonal() * phi_;
        TallQR qr(n_, m_);
        qr.compute(a, true);
        // If two rates coincide, the columns of W·Φ are dependent and the rank falls below m. Only
        // the leading columns in pivot order are then used; the permutation leads back to the
        // model order, and the amplitudes of the columns left out are zero.
        s_rank_ = qr.rank();
        s_perm_ = qr.permutation();
        s_r_ = qr.r().topLeftCorner(s_rank_, s_rank_).triangularView<Eigen::Upper>();
        s_q_.resize(n_, s_rank_);
        Vector e(n_);
        // Applying Q to the unit vectors writes out its leading columns explicitly. The blocks
        // need them as a matrix so that many curves can be projected in one product.
        for (Index j = 0; j < s_rank_; ++j) {
            e.setZero();
            e(j) = 1.0;
            qr.apply_q(e);
            s_q_.col(j) = e;
        }
        Matrix d = ws_.asDiagonal() * dphi_;
        // Removes from the derivatives the part that lies in the span of W·Φ, since the amplitudes
        // can make up for that part themselves. What is left is the P⊥ projection, whose QR
        // follows.
        d -= s_q_ * (s_q_.transpose() * d);
        TallQR qrd(n_, k_);
        qrd.compute(d, false, 0.0);
        s_rd_ = qrd.r().topLeftCorner(k_, k_).triangularView<Eigen::Upper>();
        s_qd_.resize(n_, k_);
        for (Index j = 0; j < k_; ++j) {
            e.setZero();
            e(j) = 1.0;
            qrd.apply_q(e);
            s_qd_.col(j) = e;
        }
    }

    // Projection of one curve with its own weights. Fills cost, the K × K block and its
    // right-hand side when asked, and the detail of the final pass when asked.
    void project(const Vector& w, const double* y, CurveWork& cw, double* cost, Matrix* blockk,
                 Vector* rhs, CurveDetail* detail) const {
        // Works in coordinates rotated by Qᵀ. There the first r entries are what the amplitudes
        // can fit and the rest is the residual, so projecting means setting the first r entries to
        // zero. Norms do not change under the rotation, and Q itself is never formed.
        cw.phiw = w.asDiagonal() * phi_;
        cw.qr.compute(cw.phiw, true);
        const Index r = cw.qr.rank();
        for (Index i = 0; i < n_; ++i) {
            // The test is needed because 0·NaN is NaN: one missing value would otherwise spoil the
            // whole curve, in spite of its zero weight.
            cw.qy(i) = w(i) > 0.0 ? w(i) * y[i] : 0.0;
        }
        cw.qr.apply_qt(cw.qy);
        // The triangular solve gives the amplitudes in pivot order and the permutation puts them
        // back in model order. Columns beyond the rank keep an amplitude of zero.
        Vector sol = cw.qy.head(r);
        cw.qr.r().topLeftCorner(r, r).triangularView<Eigen::Upper>().solveInPlace(sol);
        cw.x.setZero();
        for (Index j = 0; j < r; ++j) {
            cw.x(cw.qr.permutation()(j)) = sol(j);
        }
        cw.qy.head(r).setZero(); // the residual, rotated by Qᵀ
        const double cst = cw.qy.squaredNorm();
        if (cost != nullptr) {
            *cost = cst;
        }
        if (blockk != nullptr) {
            cw.dw = w.asDiagonal() * dphi_;
            // The derivatives are rotated by the same Qᵀ and cut in the same way as the residual.
            // Both stay in one coordinate system, which the inner QR and the product with the
            // residual rely on.
            for (Index k = 0; k < k_; ++k) {
                auto col = cw.dw.col(k);
                cw.qr.apply_qt(col);
                col.head(r).setZero();
            }
            cw.qrd.compute(cw.dw, false, 0.0);
            Vector u = cw.qy;
            cw.qrd.apply_qt(u);
            *blockk = cw.qrd.r().topLeftCorner(k_, k_).triangularView<Eigen::Upper>();
            for (Index k = 0; k < k_; ++k) {
                // Scaling column k by the curve's amplitude of term k turns the derivative of the
                // basis into that of the fitted curve. A term with zero amplitude gives a zero
                // column: that curve says nothing about that rate. The right-hand side needs no
                // scaling.
                blockk->col(k) *= cw.x(k);
            }
            *rhs = u.head(k_);
        }
        if (detail != nullptr) {
            CurveDetail& d = *detail;
            d.linear = cw.x;
            // Only a full-rank basis fixes every amplitude. Otherwise the variances and
            // sensitivities keep the NaN set below, and the reported standard errors become NaN
            // too.
            d.determined = r == m_;
            d.var_lin = Vector::Constant(m_, kNaN);
            d.e = Matrix::Constant(m_, k_, kNaN);
            const Vector mu = phi_ * cw.x;
            if (is_poisson(o_)) {
                double pearson = 0.0, ll = 0.0;
                for (Index i = 0; i < n_; ++i) {
                    if (!(w(i) > 0.0)) {
                        continue;
                    }
                    // The lower limit keeps the logarithm and the division finite when the fitted
                    // value is zero or negative. For Poisson data the reported χ² is Pearson's: a
                    // count of 3 against a fitted 4 adds 1/4.
                    const double m = std::max(mu(i), 1e-300);
                    pearson += (y[i] - m) * (y[i] - m) / m;
                    ll += (y[i] > 0.0 ? y[i] * std::log(m) : 0.0) - m - std::lgamma(y[i] + 1.0);
                }
                d.chisqr = pearson;
                d.m2ll = -2.0 * ll;
            } else {
                d.chisqr = cst;
            }
            if (d.determined) {
                // R⁻¹ in model order gives (ΦᵀW²Φ)⁻¹ = R⁻¹R⁻ᵀ and, with Qᵀ·W·∂Φ/∂θ, the
                // sensitivity of the amplitudes to the rates.
                const Matrix rinv = cw.qr.r()
                                        .topLeftCorner(m_, m_)
                                        .triangularView<Eigen::Upper>()
                                        .solve(Matrix::Identity(m_, m_));
                Matrix qd = w.asDiagonal() * dphi_;
                for (Index k = 0; k < k_; ++k) {
                    auto col = qd.col(k);
                    cw.qr.apply_qt(col);
                }
                const Matrix ep = rinv * qd.topRows(m_);
                for (Index j = 0; j < m_; ++j) {
                    const Index to = cw.qr.permutation()(j);
                    // Row j of R⁻¹ belongs to the j-th pivot column, so its results go to the
                    // position the permutation names. The squared norm of the row is the diagonal
                    // element of R⁻¹R⁻ᵀ; the noise scale is applied later, in report_curves.
                    d.var_lin(to) = rinv.row(j).squaredNorm();
                    d.e.row(to) = ep.row(j);
                }
            }
        }
    }

    // One block of curves: cost, and the factor of its stacked Jacobian blocks.
    void block(std::size_t blk, StackedFactor& part) {
        // Each curve owns k consecutive rows of the stack at its place within the block, whichever
        // of the two paths fills them. The order of the rows therefore follows the included curves
        // and not the kind of weights.
        const std::size_t first = blk * kGlobalBlock;
        const std::size_t last = std::min(included_.size(), first + kGlobalBlock);
        const auto rows = static_cast<Index>(last - first);
        Matrix stacked(rows * k_, k_);
        Vector rhs(rows * k_);
        part.cost = 0.0;
        part.finite = true;
        // Curves on the shared weights: projections as matrix products.
        std::vector<Index> shared_rows;
        for (std::size_t j = first; j < last; ++j) {
            if (own_row_[included_[j]] < 0) {
                shared_rows.push_back(static_cast<Index>(j - first));
            }
        }
        if (!shared_rows.empty()) {
            const auto ns = static_cast<Index>(shared_rows.size());
            // A curve is a row here. Curves on the shared weights have all samples usable, so the
            // products need no masking of NaN values.
            Matrix yb(ns, n_);
            for (Index s = 0; s < ns; ++s) {
                const std::size_t c = included_[first + static_cast<std::size_t>(shared_rows[static_cast<std::size_t>(s)])];
                const Eigen::Map<const Eigen::RowVectorXd> row(in_.y + c * in_.n, n_);
                yb.row(s) = row.cwiseProduct(ws_.transpose());
            }
            // One product gives the coordinates of all curves in the span of the basis, the next
            // line subtracts that part to leave the residuals, and a third product projects the
            // residuals on the derivatives. These steps do in bulk what project does for a single
            // curve.
            const Matrix coef = yb * s_q_;
            yb.noalias() -= coef * s_q_.transpose();
            const Matrix u = yb * s_qd_;
            Vector sol(s_rank_);
            Vector lin(m_);
            for (Index s = 0; s < ns; ++s) {
                const Index at = shared_rows[static_cast<std::size_t>(s)];
                part.cost += yb.row(s).squaredNorm();
                sol = coef.row(s).transpose();
                s_r_.triangularView<Eigen::Upper>().solveInPlace(sol);
                lin.setZero();
                for (Index j = 0; j < s_rank_; ++j) {
                    lin(s_perm_(j)) = sol(j);
                }
                auto blkm = stacked.middleRows(at * k_, k_);
                // All shared curves start from the same factor of the derivatives; only the
                // scaling by their own amplitudes makes the blocks differ.
                blkm = s_rd_;
                for (Index k = 0; k < k_; ++k) {
                    blkm.col(k) *= lin(k);
                }
                rhs.segment(at * k_, k_) = u.row(s).transpose();
            }
        }
        CurveWork cw;
        Matrix bk(k_, k_);
        Vector bz(k_);
        for (std::size_t j = first; j < last; ++j) {
            const std::size_t c = included_[j];
            if (own_row_[c] < 0) {
                continue;
            }
            // The work arrays are allocated at the first curve that needs them, so a block made up
            // of shared curves alone does without them.
            if (cw.qy.size() != n_) {
                cw.resize(n_, m_, k_);
            }
            double cst = 0.0;
            const Vector w = own_w_.col(static_cast<Index>(own_row_[c]));
            project(w, in_.y + c * in_.n, cw, &cst, &bk, &bz, nullptr);
            const auto at = static_cast<Index>(j - first);
            part.cost += cst;
            stacked.middleRows(at * k_, k_) = bk;
            rhs.segment(at * k_, k_) = bz;
        }
        // A non-finite number anywhere in the block makes the whole evaluation infinite in
        // combine. Returning here keeps it out of the QR.
        if (!std::isfinite(part.cost) || !stacked.allFinite() || !rhs.allFinite()) {
            part.finite = false;
            return;
        }
        TallQR qr;
        Vector work;
        reduce(stacked, rhs, k_, qr, work, part);
    }

    const BatchInput& in_;
    const ExpFitOptions& o_;
    unsigned workers_;
    RunControl* ctl_;
    Index n_;
    int off_;
    int k_ = 0;
    Index m_ = 0;
    Vector tau_;
    double t0_ = 0;
    double bound_lo_ = 0, bound_hi_ = 0, grid_lo_ = 0, grid_hi_ = 0;
    bool shared_w_ = true;
    Vector ws_;
    std::vector<std::size_t> included_, own_;
    // Column of own_w_ that holds the curve's weights, or −1 when it uses the shared weights ws_.
    std::vector<long long> own_row_;
    std::vector<std::size_t> counts_;
    long long total_samples_ = 0;
    Matrix own_w_; // n × (curves with their own weights)
    Matrix phi_, dphi_;
    // Shared factors at the last basis.
    Index s_rank_ = 0;
    // Maps the position of a pivot column to its place in the model; only the first s_rank_
    // entries are used.
    Eigen::VectorXi s_perm_;
    Matrix s_r_, s_q_, s_rd_, s_qd_;
};

// Joins the factors of independent groups of curves into one factor, as if their Jacobians had
// been stacked and factored at once. Costs add up, and one non-finite group makes the total
// infinite. Three groups with two rates give a 6 × 2 stack that is reduced to 2 × 2. The order of
// the parts fixes the rounding, so callers should keep it stable.
StackedFactor combine(const std::vector<StackedFactor>& parts, Index k) {
    StackedFactor total;
    Index rows = 0;
    for (const StackedFactor& p : parts) {
        if (!p.finite) {
            total.finite = false;
            total.cost = kInf;
            return total;
        }
        total.cost += p.cost;
        rows += p.r.rows();
    }
    if (!std::isfinite(total.cost)) {
        total.finite = false;
        total.cost = kInf;
        return total;
    }
    Matrix stacked(rows, k);
    Vector rhs(rows);
    Index at = 0;
    for (const StackedFactor& p : parts) {
        stacked.middleRows(at, p.r.rows()) = p.r;
        rhs.segment(at, p.r.rows()) = p.z;
        at += p.r.rows();
    }
    TallQR qr;
    Vector work;
    reduce(stacked, rhs, k, qr, work, total);
    total.finite = total.r.allFinite() && total.z.allFinite();
    return total;
}

// Computes the trial point only; the factor of the accepted point stays available until accept is
// called. A refused step therefore needs no undoing.
double StackedEvaluator::evaluate(const Vector& theta) {
    trial_ = factorise(theta);
    return trial_.finite ? trial_.cost : kInf;
}

// Exchanging the two avoids a copy. Afterwards trial_ holds the former point, and the next
// evaluate overwrites it.
void StackedEvaluator::accept() { std::swap(current_, trial_); }

// The stored factor leaves out the minus sign of the Jacobian −Q_D·R_D·diag(a), so the sign goes
// into the projected residual here and the gradient comes out as Jᵀr. rj_ is a copy, so that drop
// can change it without harming the accepted point.
void StackedEvaluator::linearise(Vector& gradient) {
    rj_ = current_.r;
    qtr_ = -current_.z;
    gradient.noalias() = rj_.transpose() * qtr_;
}

// Takes rate k out of the linearised problem, so that it has neither slope nor curvature there.
// The column comes back with the next linearise, which copies the factor again.
void StackedEvaluator::drop(Index k) { rj_.col(k).setZero(); }

// Equals the norm of the full Jacobian's column, because the orthogonal factor that was left out
// does not change lengths.
double StackedEvaluator::column_norm(Index k) const { return rj_.col(k).norm(); }

// Gives the factor in scaled variables: each column is divided by its scale, so a step found with
// it has to be divided by the scale once more to give log-rates. No scale may be zero. The
// projected residual does not depend on the scaling.
void StackedEvaluator::factor(const Vector& scale, Matrix& r, Vector& qtr) {
    r = rj_ * scale.cwiseInverse().asDiagonal();
    qtr = qtr_;
}

// Gauss–Newton steps from a converged point. The loop stops on the relative decrease of the
// cost, which for a step of 1e-10 is far below rounding: where it stops within that distance
// of the optimum depends on rounding (the order of the sums, the projection path). The
// Gauss–Newton step from the factor at the optimum is that distance (Kaufman's gradient is the
// exact one, so the step vanishes at the optimum), and a few of them end at the optimum to
// rounding whatever the path. Costs cannot tell such steps apart, so small ones are taken as
// they are; none is taken with a rate at its bound, where the gradient does not vanish.
void polish(StackedEvaluator& g, Minimum& m, const Vector& lo, const Vector& hi) {
    // The evaluator's current point has to belong to m.theta on entry. Each return below keeps
    // that true, because accept and the assignment of theta happen together.
    for (Index j = 0; j < m.theta.size(); ++j) {
        if (m.theta(j) <= lo(j) + 1e-9 || m.theta(j) >= hi(j) - 1e-9) {
            return;
        }
    }
    for (int it = 0; it < 3; ++it) {
        const StackedFactor& f = g.current();
        // With the Jacobian −Q·R and the projection z = Qᵀr, the Gauss–Newton step is +R⁻¹z, so it
        // is added without a change of sign.
        const Vector step = f.r.triangularView<Eigen::Upper>().solve(f.z);
        const double size = step.cwiseAbs().maxCoeff();
        // A step above 1e-6 means that the point is not as close to the optimum as assumed, and a
        // singular factor gives non-finite steps; both leave the point alone. A zero step has
        // nothing left to improve.
        if (!step.allFinite() || size > 1e-6 || size == 0.0) {
            return;
        }
        const Vector next = (m.theta + step).cwiseMax(lo).cwiseMin(hi);
        ++m.nfev;
        // Returning before accept keeps the accepted factor and m.theta in agreement.
        if (!std::isfinite(g.evaluate(next))) {
            return;
        }
        g.accept();
        m.theta = next;
        if (size <= 1e-14 * std::max(1.0, m.theta.cwiseAbs().maxCoeff())) {
            return;
        }
    }
}

// Levenberg–Marquardt over the shared log-rates in [lo, hi]. Looser than the one-curve
// fits' tolerances: with theirs the per-curve projection takes steps within its rounding
// noise and wanders from the shared-weights path's optimum by ~1e-9 (far below the errors).
Minimum minimise(StackedEvaluator& g, const Vector& theta, const Vector& lo, const Vector& hi,
                 RunControl* ctl, int max_iterations) {
    LmOptions opt;
    opt.max_iterations = max_iterations;
    opt.ftol = 1e-14;
    opt.xtol = 1e-10;
    opt.gtol = 1e-12;
    const LmResult r = levenberg_marquardt(g, theta, lo, hi, opt, ctl);
    Minimum out;
    out.theta = r.theta;
    out.iterations = r.iterations;
    out.nfev = r.nfev;
    out.converged = r.status == LmStatus::converged;
    out.finite = r.status != LmStatus::non_finite;
    // Only a converged point is close enough for undamped steps. The factor is read after them, so
    // that out.at belongs to the polished theta.
    if (out.converged) {
        polish(g, out, lo, hi);
    }
    out.at = g.current();
    return out;
}

// Skips rates that are zero, negative or not finite, so the result can be shorter than the input.
// Callers that need k rates have to check the size.
Vector sorted_log_rates(const std::vector<double>& rates) {
    std::vector<double> lr;
    for (double r : rates) {
        if (r > 0.0 && std::isfinite(r)) {
            lr.push_back(std::log(r));
        }
    }
    std::sort(lr.begin(), lr.end());
    Vector v(static_cast<Index>(lr.size()));
    for (std::size_t i = 0; i < lr.size(); ++i) {
        v(static_cast<Index>(i)) = lr[i];
    }
    return v;
}

// Decay rates of a K-term one-curve fit of y (NaN samples left out), or nothing.
Vector single_start(const std::vector<double>& t, const Vector& y, const Vector& w, int k,
                    bool offset, RunControl* ctl) {
    std::vector<double> tc, yc, sc;
    // Unusable samples are dropped rather than given zero weight, because σ = 1/w would be
    // infinite for them.
    for (Index i = 0; i < y.size(); ++i) {
        if (std::isfinite(y(i)) && w(i) > 0.0) {
            tc.push_back(t[static_cast<std::size_t>(i)]);
            yc.push_back(y(i));
            sc.push_back(1.0 / w(i));
        }
    }
    ExpFitOptions o;
    o.n_components = k;
    o.offset = offset;
    o.sigma = sc;
    try {
        const ExpFitResult r = fit_exponentials(tc, yc, o, ctl);
        if (static_cast<int>(r.rates.size()) == k) {
            return sorted_log_rates(r.rates);
        }
    } catch (const std::invalid_argument&) {
    }
    // An empty vector tells that there is no start from this curve. The caller drops it because
    // its size is not k.
    return Vector();
}

// The distance is taken between logarithms, so 0.05 means that each rate agrees within about 5
// percent. Both vectors are expected in ascending order; otherwise the same rates in another order
// would count as different.
bool near(const Vector& a, const Vector& b) {
    return a.size() == b.size() && (a - b).cwiseAbs().maxCoeff() < 0.05;
}

// Starting log-rates of a K-term global fit: one-curve fits of the leading singular vectors
// of a sample of the curves, of their sum and of the strongest curve, each refined by a
// global fit of the leading singular vectors (which carry almost all of the cost).
std::vector<std::size_t> start_sample(std::size_t whole) {
    // Picks at most 256 positions spread evenly over the list. Of 1000 curves it takes 0, 3, 7, 11
    // and so on up to 996; with 256 curves or fewer it takes every one.
    const std::size_t take = std::min<std::size_t>(whole, 256);
    std::vector<std::size_t> out(take);
    for (std::size_t j = 0; j < take; ++j) {
        out[j] = j * whole / take;
    }
    return out;
}

// Collects candidate starts, drops near duplicates, refines the rest on a small problem and
// returns at most two, best first. The spread rates are offered without any condition, so the
// result is not empty for k >= 1 even when every one-curve fit fails.
std::vector<Vector> global_starts(const BatchInput& in, const ExpFitOptions& o, SharedRateProblem& g, int k,
                                  RunControl* ctl, bool unit_weights = false) {
    const Index n = g.samples();
    const std::vector<double> t(in.t, in.t + in.n);
    const auto& inc = g.included();
    // A sample of the curves with every sample usable.
    std::vector<std::size_t> whole;
    for (std::size_t c : inc) {
        if (g.count(c) == in.n) {
            whole.push_back(c);
        }
    }
    const std::vector<std::size_t> picks = start_sample(whole.size());
    const std::size_t take = picks.size();
    // When the curves have different weights there is no common one for the sample, and unit
    // weights take its place. Divisions by w below are sound because complete curves exist only
    // where every shared σ is finite and positive.
    Vector w = g.shared_weights() && !unit_weights ? g.shared_w() : Vector::Ones(n);
    std::vector<Vector> starts;
    auto add = [&](Vector s) {
        if (s.size() != k) {
            return;
        }
        for (const Vector& e : starts) {
            if (near(e, s)) {
                return;
            }
        }
        starts.push_back(std::move(s));
    };
    std::vector<double> reduced; // rows of the reduced problem
    if (take > 0) {
        Matrix s(static_cast<Index>(take), n);
        Vector sum = Vector::Zero(n);
        Index strongest = 0;
        double best = -1.0;
        for (std::size_t j = 0; j < take; ++j) {
            const std::size_t c = whole[picks[j]];
            const Eigen::Map<const Vector> y(in.y + c * in.n, n);
            s.row(static_cast<Index>(j)) = y.cwiseProduct(w).transpose();
            sum += y;
            const double nn = s.row(static_cast<Index>(j)).squaredNorm();
            if (nn > best) {
                best = nn;
                strongest = static_cast<Index>(j);
            }
        }
        Eigen::BDCSVD<Matrix> svd(s, Eigen::ComputeThinV);
        // Noise-free curves span at most k directions, plus one for the background. One extra
        // vector is kept beyond that, as far as there are singular values.
        const Index q = std::min<Index>(svd.singularValues().size(), k + (o.offset ? 1 : 0) + 1);
        for (Index j = 0; j < q; ++j) {
            // Undoes the weighting, because both single_start and the reduced problem apply the
            // weights again. The factor σ_j keeps the vector's share of the cost, so strong
            // directions count more in the ranking.
            const Vector z = svd.singularValues()(j) * svd.matrixV().col(j).cwiseQuotient(w);
            for (Index i = 0; i < n; ++i) {
                reduced.push_back(z(i));
            }
            if (j < 2) {
                add(single_start(t, z, w, k, o.offset, ctl));
            }
        }
        add(single_start(t, sum, w, k, o.offset, ctl));
        add(single_start(t, s.row(strongest).transpose().cwiseQuotient(w), w, k, o.offset, ctl));
    } else if (!inc.empty()) {
        // Every curve misses samples: the one with the most.
        std::size_t c = inc.front();
        for (std::size_t x : inc) {
            // The strict comparison keeps the earliest curve among equals, which makes the choice
            // repeatable.
            c = g.count(x) > g.count(c) ? x : c;
        }
        Vector y(n);
        for (Index i = 0; i < n; ++i) {
            y(i) = usable_sample(in, c, static_cast<std::size_t>(i)) ? in.y[c * in.n + static_cast<std::size_t>(i)] : kNaN;
        }
        add(single_start(t, y, g.weights_of(c), k, o.offset, ctl));
    }
    // Rates spread over the resolvable range, as a last resort.
    {
        Vector s(k);
        const double a = std::log(g.grid_lo()), b = std::log(g.grid_hi());
        for (Index j = 0; j < k; ++j) {
            // Places the rates at equal distances inside the logarithmic range and leaves out its
            // ends: one rate sits at the middle, and three sit at a quarter, a half and three
            // quarters.
            s(j) = a + (b - a) * (static_cast<double>(j) + 1.0) / (static_cast<double>(k) + 1.0);
        }
        add(s);
    }
    // Without singular vectors there is no small problem to rank on, and a single start needs no
    // ranking.
    if (reduced.empty() || starts.size() == 1) {
        return starts;
    }
    // Rank the starts by a global fit of the leading singular vectors.
    BatchInput red;
    red.t = in.t;
    red.n = in.n;
    red.y = reduced.data();
    red.curves = reduced.size() / in.n;
    std::vector<double> sig(in.n);
    for (std::size_t i = 0; i < in.n; ++i) {
        sig[i] = 1.0 / w(static_cast<Index>(i));
    }
    red.sigma = sig.data();
    red.sigma_size = in.n;
    ExpFitOptions ro = o;
    // Singular vectors contain negative values, which a Poisson problem would refuse, and the σ
    // given here is not allowed with Poisson noise either.
    ro.noise = Noise::gaussian;
    SharedRateProblem rg(red, ro, 1, ctl);
    BatchResult scratch;
    allocate_batch(scratch, red.curves, 0);
    rg.select(k, scratch);
    rg.set_terms(k);
    const Vector lo = Vector::Constant(k, std::log(g.bound_lo()));
    // The bounds come from the full problem so that refined starts are valid there.
    const Vector hi = Vector::Constant(k, std::log(g.bound_hi()));
    std::vector<std::pair<double, Vector>> ranked;
    for (const Vector& s : starts) {
        const Minimum m = minimise(rg, s, lo, hi, ctl, 100);
        if (m.finite) {
            ranked.emplace_back(m.at.cost, m.theta);
        }
    }
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<Vector> out;
    for (auto& r : ranked) {
        bool seen = false;
        for (const Vector& e : out) {
            seen = seen || near(e, r.second);
        }
        // Different starts often run into the same minimum. Only the two best distinct ones go on,
        // because each costs a fit of the full data. The stable sort above keeps the order of the
        // candidates when costs are equal.
        if (!seen && out.size() < 2) {
            out.push_back(std::move(r.second));
        }
    }
    return out.empty() ? starts : out;
}

// Finds starts from a sample of curves alone: it builds a temporary one-thread problem and follows
// the usual order of select, set_terms and search. The scratch result only receives the statuses
// that select writes.
std::vector<Vector> sample_starts(const BatchInput& sample, const ExpFitOptions& o, int k,
                                  bool unit_weights, RunControl* ctl) {
    SharedRateProblem gs(sample, o, 1, ctl);
    BatchResult scratch;
    allocate_batch(scratch, sample.curves, 0);
    gs.select(k, scratch);
    gs.set_terms(k);
    return global_starts(sample, o, gs, k, ctl, unit_weights);
}

// Builds a problem just for its constructor, which derives the bounds from the times and the rate
// options and does not read y. It throws if the bounds leave no room.
std::pair<double, double> log_rate_bounds(const BatchInput& times, const ExpFitOptions& o) {
    const SharedRateProblem g(times, o, 1, nullptr);
    return {std::log(g.bound_lo()), std::log(g.bound_hi())};
}

// −2 log-likelihood of the Gaussian fit from its weighted cost.
double gaussian_m2ll(double cost, long long nsamples, bool sigma_known) {
    // With known σ the cost is already −2 log-likelihood up to terms that do not depend on the
    // model. Otherwise the noise level is estimated from the residual: a cost of 50 over 100
    // samples gives 100·ln 0.5 ≈ −69.3. The limit of 1e-300 keeps the logarithm finite for a
    // perfect fit.
    if (sigma_known) {
        return cost;
    }
    const double n = static_cast<double>(nsamples);
    return n * std::log(std::max(cost, 1e-300) / n);
}

GlobalCandidate fit_global_k(const BatchInput& in, const ExpFitOptions& o, SharedRateProblem& g, int k,
                             RunControl* ctl) {
    // Expects select to have been called for this k. It minimises from each start and keeps the
    // lowest cost; if no start gives a finite result, the candidate is returned unscored and
    // choose skips it.
    GlobalCandidate cand;
    cand.k = k;
    g.set_terms(k);
    const Vector lo = Vector::Constant(k, std::log(g.bound_lo()));
    const Vector hi = Vector::Constant(k, std::log(g.bound_hi()));
    const std::vector<Vector> starts = global_starts(in, o, g, k, ctl);
    g.set_terms(k);
    for (const Vector& s : starts) {
        Minimum m = minimise(g, s, lo, hi, ctl, std::max(o.max_iterations, 1));
        if (m.finite && (!cand.min.finite || m.at.cost < cand.min.at.cost)) {
            cand.min = std::move(m);
        }
    }
    if (!cand.min.finite) {
        return cand;
    }
    double m2ll = 0.0;
    if (is_poisson(o)) {
        // Iteratively reweighted: at the fixed point the weighted normal equations are the
        // Poisson score equations.
        double last = kInf;
        bool settled = false;
        // Each round computes weights from the current fit and solves again from the same rates.
        // Both the likelihood and the rates have to stand still before the loop ends, and the
        // first round cannot settle because last is infinite.
        for (int it = 0; it < 100 && !settled; ++it) {
            m2ll = g.reweight(cand.min.theta);
            const Vector before = cand.min.theta;
            Minimum m = minimise(g, before, lo, hi, ctl, std::max(o.max_iterations, 1));
            if (!m.finite) {
                cand.min.finite = false;
                return cand;
            }
            const double change = (m.theta - before).cwiseAbs().maxCoeff();
            cand.min = std::move(m);
            settled = std::abs(last - m2ll) <= 1e-13 * std::max(std::abs(m2ll), 1.0) &&
                      change <= 1e-9;
            last = m2ll;
        }
        // Convergence of the last solve is not enough: if the weights were still changing after
        // 100 rounds, the fit counts as not converged.
        cand.min.converged = cand.min.converged && settled;
        m2ll = g.reweight(cand.min.theta);
        // Back to the weights of the last solve: the reported factor belongs to them.
        cand.min.at = g.factorise(cand.min.theta);
    } else {
        m2ll = gaussian_m2ll(cand.min.at.cost, g.total_samples(), in.sigma_size > 0);
    }
    score(cand, m2ll, static_cast<long long>(g.included().size()), g.total_samples(),
          g.columns());
    return cand;
}

// Fills in the selection criteria and marks fits whose rates cannot be told apart. The shared
// rates are counted once and the linear columns once per curve: 2 terms with a background over 100
// curves make 2 + 100·3 = 302 parameters.
void score(GlobalCandidate& cand, double m2ll, long long curves, long long samples,
           Index columns) {
    const int k = cand.k;
    cand.params = k + curves * static_cast<long long>(columns);
    const double p = static_cast<double>(cand.params);
    const double nt = static_cast<double>(samples);
    cand.m2ll = m2ll;
    cand.aic = m2ll + 2.0 * p;
    cand.bic = m2ll + p * std::log(nt);
    // The small-sample correction has no meaning once the parameters use up the samples; infinity
    // then makes such a candidate lose to any finite one.
    cand.aicc = nt - p - 1.0 > 0.0 ? cand.aic + 2.0 * p * (p + 1.0) / (nt - p - 1.0) : kInf;
    // Merged rates: the fit really has fewer terms.
    std::vector<double> th(cand.min.theta.data(), cand.min.theta.data() + k);
    std::sort(th.begin(), th.end());
    for (std::size_t j = 1; j < th.size(); ++j) {
        // The difference is between logarithms, so rates closer than about 0.1 percent count as
        // merged. Sorting first makes comparing neighbours sufficient.
        cand.degenerate = cand.degenerate || th[j] - th[j - 1] < 1e-3;
    }
    const Eigen::JacobiSVD<Matrix> svd(cand.min.at.r);
    const Vector sv = svd.singularValues();
    // A vanishing smallest singular value means that some combination of the rates has no effect
    // on the data. The negated form also catches NaN.
    cand.degenerate = cand.degenerate || !(sv(k - 1) > 1e-12 * sv(0));
    cand.usable = !cand.degenerate;
}

// Returns the index of the best candidate, or −1 if none qualifies. An automatic choice passes
// over degenerate fits, while a fixed number of terms keeps its one candidate so that the report
// can say that the decay times merged. On equal values the earlier candidate wins, which is the
// one with fewer terms.
int choose(const std::vector<GlobalCandidate>& cands, const ExpFitOptions& o) {
    const bool automatic = o.n_components < 0;
    int chosen = -1;
    double best = kInf;
    for (std::size_t i = 0; i < cands.size(); ++i) {
        const auto& c = cands[i];
        if (!c.min.finite || (!c.usable && automatic)) {
            continue;
        }
        const double v = o.criterion == Criterion::bic    ? c.bic
                         : o.criterion == Criterion::aicc ? c.aicc
                                                          : c.aic;
        if (chosen < 0 || v < best) {
            best = v;
            chosen = static_cast<int>(i);
        }
    }
    return chosen;
}

// Model order of the rates by ascending decay time: descending rate.
std::vector<Index> descending_rates(const Vector& theta) {
    std::vector<Index> ord(static_cast<std::size_t>(theta.size()));
    std::iota(ord.begin(), ord.end(), Index{0});
    std::stable_sort(ord.begin(), ord.end(), [&](Index a, Index b) { return theta(a) > theta(b); });
    return ord;
}

SharedFigures report_shared(const ExpFitOptions& o, bool sigma_known, const GlobalCandidate& cand,
                            long long dof, const std::pair<double, double>& log_bounds,
                            bool automatic, BatchResult& out) {
    const int k = cand.k;
    const Vector& theta = cand.min.theta;
    SharedFigures f;
    // Covariance of θ: s²·(RᵀR)⁻¹ from the factor at the optimum, s² the reduced χ² when
    // the noise level is unknown.
    const bool scaled = !is_poisson(o) && !sigma_known;
    // Without degrees of freedom the noise level cannot be estimated. The NaN then spreads through
    // the covariance into every standard error, while the rates themselves stay valid.
    f.s2 = scaled ? (dof > 0 ? cand.min.at.cost / static_cast<double>(dof) : kNaN) : 1.0;
    f.cov = Matrix::Constant(k, k, kNaN);
    {
        const Eigen::JacobiSVD<Matrix> svd(cand.min.at.r, Eigen::ComputeFullV);
        const Vector sv = svd.singularValues();
        // The inverse is formed from singular values, as V·S⁻²·Vᵀ. If the factor is numerically
        // singular the covariance stays NaN instead of holding huge meaningless numbers.
        if (sv.allFinite() && sv(k - 1) > 1e-13 * sv(0) * static_cast<double>(k)) {
            const Matrix vs = svd.matrixV() * sv.cwiseInverse().asDiagonal();
            f.cov = f.s2 * (vs * vs.transpose());
        }
    }
    const std::vector<Index> ord = descending_rates(theta);
    out.shared = true;
    out.shared_rates.resize(static_cast<std::size_t>(k));
    out.shared_rates_stderr.resize(static_cast<std::size_t>(k));
    out.shared_decay_times.resize(static_cast<std::size_t>(k));
    out.shared_decay_times_stderr.resize(static_cast<std::size_t>(k));
    out.shared_rate_covariance.assign(static_cast<std::size_t>(k * k), kNaN);
    for (Index i = 0; i < k; ++i) {
        const Index a = ord[static_cast<std::size_t>(i)];
        const double r = std::exp(theta(a));
        // This is the error of the logarithm, hence a relative error. A rate of 0.5 with se = 0.02
        // is reported as 0.5 ± 0.01 and its decay time as 2 ± 0.04.
        const double se = std::sqrt(f.cov(a, a));
        out.shared_rates[static_cast<std::size_t>(i)] = r;
        out.shared_rates_stderr[static_cast<std::size_t>(i)] = r * se;
        out.shared_decay_times[static_cast<std::size_t>(i)] = 1.0 / r;
        out.shared_decay_times_stderr[static_cast<std::size_t>(i)] = se / r;
        for (Index j = 0; j < k; ++j) {
            const Index b = ord[static_cast<std::size_t>(j)];
            // Passing from log-rates to rates multiplies each side by its rate. Rows and columns
            // follow the sorted order of the reported rates, not the order inside theta.
            out.shared_rate_covariance[static_cast<std::size_t>(i * k + j)] =
                r * std::exp(theta(b)) * f.cov(a, b);
        }
    }
    out.total_dof = dof;
    out.total_bic = cand.bic;
    out.iterations = cand.min.iterations;
    out.converged = cand.min.converged;
    // Curve results depend on this flag: without it report_curves writes only statuses and
    // evaluation counts. A rate at its bound does not clear it and is mentioned in the message
    // only.
    f.ok = cand.min.converged && !cand.degenerate;
    std::string msg = f.ok ? "converged" : cand.degenerate ? "the shared decay times merged"
                                                           : "the global fit did not converge";
    if (f.ok) {
        for (Index j = 0; j < k; ++j) {
            if (theta(j) <= log_bounds.first + 1e-9 || theta(j) >= log_bounds.second - 1e-9) {
                msg += "; a decay time sits at its bound";
                break;
            }
        }
    }
    if (automatic) {
        msg += "; " + std::to_string(k) + " shared decay time" + (k == 1 ? "" : "s") +
               " chosen by " +
               (o.criterion == Criterion::bic    ? "BIC"
                : o.criterion == Criterion::aicc ? "AICc"
                                                 : "AIC");
    }
    out.message = msg;
    return f;
}

// The per-curve results of the chosen fit (log-rates theta) for the curves g includes (after
// its select for K terms); the sum of their χ².
double report_curves(SharedRateProblem& g, const ExpFitOptions& o, int k, const Vector& theta,
                     const SharedFigures& f, int nfev, BatchResult& out) {
    // set_terms discards the basis, so it must come before basis, and both before detail. For
    // Poisson data the weights must already match these rates, because detail takes them as they
    // are.
    g.set_terms(k);
    const Index m = g.columns();
    g.basis(theta);
    const auto& inc = g.included();
    std::vector<CurveDetail> details(inc.size());
    sorvane::parallel_for(
        inc.size(), g.workers(), kGlobalBlock, [&](std::size_t b, std::size_t e) {
            CurveWork cw;
            cw.resize(g.samples(), m, k);
            for (std::size_t j = b; j < e; ++j) {
                g.detail(inc[j], cw, details[j]);
            }
        });
    double total_chisqr = 0.0;
    // Added up after the parallel part and in the order of the curves, so the sum does not depend
    // on the number of threads.
    for (const auto& d : details) {
        total_chisqr += d.chisqr;
    }
    const Matrix& cov = f.cov;
    const double s2 = f.s2;
    const std::vector<Index> ord = descending_rates(theta);
    const double t0 = g.t0();
    const std::size_t width = out.width;
    for (std::size_t j = 0; j < inc.size(); ++j) {
        const std::size_t c = inc[j];
        const CurveDetail& d = details[j];
        out.nfev[c] = nfev;
        out.n_components[c] = k;
        // The curves get no numbers from a fit that is not usable; their NaN values and the zero
        // success mark remain. out.converged has to be set before this function is called, as it
        // tells a merged fit from one that did not converge.
        if (!f.ok) {
            out.status[c] = static_cast<std::int32_t>(out.converged ? CurveStatus::failed
                                                                    : CurveStatus::not_converged);
            out.n_components[c] = 0;
            continue;
        }
        out.success[c] = 1;
        // Covariance of (a, θ): the amplitudes' own part plus what the rates' uncertainty
        // passes on through the projection, B·Cov(θ)·Bᵀ with B = E·diag(a).
        Matrix b = d.e;
        for (Index q = 0; q < k; ++q) {
            b.col(q) *= d.linear(q);
        }
        const Matrix caa = b * cov * b.transpose();
        // The minus sign is there because the amplitudes answer a change of the rates by −B·dθ:
        // they make up for what the rates do to the curve.
        const Matrix cat = -(b * cov);
        const std::size_t row = c * width;
        double sum_a = 0.0, sum_at = 0.0, sum_at2 = 0.0;
        for (Index i = 0; i < k; ++i) {
            const Index a = ord[static_cast<std::size_t>(i)];
            const double r = std::exp(theta(a));
            // Moves the amplitude from the earliest sample back to t = 0. With a first sample at t
            // = 2 and a rate of 0.5 the factor is e¹ ≈ 2.718.
            const double e = std::exp(r * t0);
            const double amp = d.linear(a) * e;
            const double ga = e, gt = amp * t0 * r;
            // The reported amplitude depends on the fitted one and, through exp(r·t0), on the
            // rate. ga and gt are the two derivatives, the second with respect to the log-rate,
            // and the last term accounts for their correlation. If the first sample is at t = 0,
            // only the amplitude's own variance remains.
            const double var = ga * ga * (s2 * d.var_lin(a) + caa(a, a)) + gt * gt * cov(a, a) +
                               2.0 * ga * gt * cat(a, a);
            const double se = std::sqrt(cov(a, a));
            const auto u = row + static_cast<std::size_t>(i);
            out.amplitudes[u] = amp;
            // Rounding can leave a variance slightly below zero, which the maximum turns into 0.
            // With NaN as the first argument std::max returns NaN, so an undefined covariance
            // still shows.
            out.amplitudes_stderr[u] = d.determined ? std::sqrt(std::max(var, 0.0)) : kNaN;
            out.rates[u] = r;
            out.rates_stderr[u] = r * se;
            out.decay_times[u] = 1.0 / r;
            out.decay_times_stderr[u] = se / r;
            // The sums give two means: Σaτ/Σa and Σaτ²/Σaτ. Equal amplitudes with decay times 1
            // and 3 give 2 and 2.5. A sum that cancels to exactly zero yields NaN instead of a
            // division by zero.
            sum_a += amp;
            sum_at += amp / r;
            sum_at2 += amp / (r * r);
        }
        if (o.offset) {
            out.offset[c] = d.linear(k);
            out.offset_stderr[c] = d.determined
                                       ? std::sqrt(std::max(s2 * d.var_lin(k) + caa(k, k), 0.0))
                                       : kNaN;
        } else {
            out.offset[c] = 0.0;
            out.offset_stderr[c] = 0.0;
        }
        // Only the curve's own linear parameters are subtracted; the shared rates are charged to
        // the total alone. The selection leaves at least one degree of freedom per curve by this
        // count.
        const double dof_c = static_cast<double>(g.count(c)) - static_cast<double>(m);
        out.chisqr[c] = d.chisqr;
        out.redchi[c] = dof_c > 0 ? d.chisqr / dof_c : kNaN;
        // A criterion for one curve would need a share of the common rates, so it is left
        // undefined here; total_bic covers the whole fit.
        out.bic[c] = kNaN;
        out.mean_decay_time_amplitude[c] = sum_a != 0.0 ? sum_at / sum_a : kNaN;
        out.mean_decay_time_intensity[c] = sum_at != 0.0 ? sum_at2 / sum_at : kNaN;
    }
    return total_chisqr;
}

// Included curves marked failed: no global fit to report.
void report_failed(BatchResult& out, const std::string& message) {
    out.shared = true;
    out.message = message;
    // Curves that were left out for a reason of their own keep that status; only those still
    // marked ok took part in the failed fit.
    for (auto& s : out.status) {
        if (s == static_cast<std::int32_t>(CurveStatus::ok)) {
            s = static_cast<std::int32_t>(CurveStatus::failed);
        }
    }
    out.total_chisqr = out.total_redchi = out.total_bic = kNaN;
}

} // namespace shared_detail

using namespace shared_detail;

BatchResult fit_shared_rates(const BatchInput& in, const ExpFitOptions& options, int threads,
                             RunControl* ctl) {
    check_input(in, options);
    if (!options.fixed_rates.empty()) {
        throw std::invalid_argument("fixed decay times are not supported by the global fit");
    }
    if (options.n_components == 0) {
        throw std::invalid_argument("the global fit needs at least one shared decay time");
    }
    const bool automatic = options.n_components < 0;
    const int k_lo = automatic ? 1 : options.n_components;
    const int k_hi = automatic ? options.max_components : options.n_components;
    BatchResult out;
    // The rows are as wide as the largest number tried. If fewer terms are chosen, the columns
    // beyond them stay NaN.
    allocate_batch(out, in.curves, static_cast<std::size_t>(k_hi));
    SharedRateProblem g(in, options, sorvane::resolve_threads(threads), ctl);
    std::vector<GlobalCandidate> cands;
    for (int k = k_lo; k <= k_hi; ++k) {
        check_stop(ctl);
        g.select(k, out);
        // The required number of samples grows with k, so once no curve qualifies, none will for a
        // larger k.
        if (g.included().empty()) {
            break;
        }
        cands.push_back(fit_global_k(in, options, g, k, ctl));
    }
    const int chosen = choose(cands, options);
    if (chosen < 0) {
        // Nothing to report: every included curve failed with the fit.
        report_failed(out, cands.empty() ? "no curve has enough finite samples"
                                         : "no start gave a finite global fit");
        return out;
    }
    const GlobalCandidate& cand = cands[static_cast<std::size_t>(chosen)];
    // The last select may have been for another number of terms. Repeating it restores the
    // statuses, the included curves and the sample counts that belong to the chosen fit, but also
    // puts the Poisson weights back to their starting values.
    g.select(cand.k, out);
    g.set_terms(cand.k);
    if (is_poisson(options)) {
        // Back to the weights of the maximum-likelihood fit: reweighting at the chosen rates
        // until the amplitudes settle.
        double last = kInf;
        for (int it = 0; it < 100; ++it) {
            const double m2ll = g.reweight(cand.min.theta);
            if (std::abs(last - m2ll) <= 1e-13 * std::max(std::abs(m2ll), 1.0)) {
                break;
            }
            last = m2ll;
        }
    }
    // Samples of the included curves less all parameters: 100 curves of 50 samples with 302
    // parameters leave 4698.
    const long long dof = g.total_samples() - cand.params;
    // This has to precede report_curves, which reads the covariance and scale returned here as
    // well as the convergence flag written to out.
    const SharedFigures f = report_shared(options, in.sigma_size > 0, cand, dof,
                                          {std::log(g.bound_lo()), std::log(g.bound_hi())},
                                          automatic, out);
    const double chisqr = report_curves(g, options, cand.k, cand.min.theta, f, cand.min.nfev, out);
    out.total_chisqr = chisqr;
    out.total_redchi = dof > 0 ? chisqr / static_cast<double>(dof) : kNaN;
    return out;
}

// ---------------------------------------------------------------------------------------
// The chunks' side of the global fit over chunks (the loop is in shared_rates_chunks.cpp).

SharedRateCount shared_rate_count(const BatchInput& chunk, const ExpFitOptions& options, int k) {
    using namespace shared_detail;
    // Counts what select would include for k terms, without fitting anything. The indices returned
    // are positions within this chunk, so a caller has to add the chunk's own offset.
    SharedRateCount out;
    out.curves = chunk.curves;
    if (chunk.curves == 0) {
        return out;
    }
    SharedRateProblem g(chunk, options, 1, nullptr);
    BatchResult scratch;
    allocate_batch(scratch, chunk.curves, 0);
    g.select(k, scratch);
    out.included = g.included().size();
    out.samples = g.total_samples();
    for (std::size_t c : g.included()) {
        if (g.count(c) == chunk.n) {
            out.whole.push_back(static_cast<std::int64_t>(c));
        }
        // The strict comparison keeps the first curve among those with equally many samples.
        if (out.most < 0 || g.count(c) > out.most_samples) {
            out.most = static_cast<std::int64_t>(c);
            out.most_samples = g.count(c);
        }
    }
    return out;
}

// Evaluates one chunk at the given log-rates and returns its cost, triangular factor and projected
// residual. The problem is built anew for each call, so nothing carries over between evaluations.
// An empty chunk, or one without included curves, returns the default share with no rows.
SharedRateShare shared_rate_share(const BatchInput& chunk, const ExpFitOptions& options,
                                  const std::vector<double>& log_rates, RunControl* ctl) {
    using namespace shared_detail;
    const int k = static_cast<int>(log_rates.size());
    SharedRateShare out;
    if (chunk.curves == 0 || k == 0) {
        return out;
    }
    SharedRateProblem g(chunk, options, 1, ctl);
    BatchResult scratch;
    allocate_batch(scratch, chunk.curves, 0);
    g.select(k, scratch);
    if (g.included().empty()) {
        return out;
    }
    g.set_terms(k);
    const StackedFactor f =
        g.factorise(Eigen::Map<const Vector>(log_rates.data(), static_cast<Index>(k)));
    out.cost = f.cost;
    out.finite = f.finite;
    // For a non-finite result the factor is left empty and only the flag and the cost are passed
    // on.
    if (f.finite) {
        out.rows = static_cast<std::size_t>(f.r.rows());
        out.r.resize(out.rows * static_cast<std::size_t>(k));
        // The factor is written out row by row, while Matrix stores it by columns; the map does
        // the conversion, and a reader has to use the same row order.
        Eigen::Map<Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, Eigen::RowMajor>>(
            out.r.data(), f.r.rows(), k) = f.r;
        out.z.assign(f.z.data(), f.z.data() + f.z.size());
    }
    return out;
}

// Writes the per-curve results of a finished fit for the curves of one chunk. The covariance must
// be that of the log-rates, in the same order as fit.log_rates. A width above the number of terms
// leaves NaN in the extra columns, so chunks can share one row length.
BatchResult shared_rate_report(const BatchInput& chunk, const ExpFitOptions& options,
                               const SharedRateFit& fit, std::size_t width, RunControl* ctl) {
    using namespace shared_detail;
    BatchResult out;
    allocate_batch(out, chunk.curves, width);
    if (chunk.curves == 0) {
        return out;
    }
    check_input(chunk, options);
    SharedRateProblem g(chunk, options, 1, ctl);
    // Called before the failure test on purpose: it gives each curve its own status, and
    // report_failed then changes only those that would have taken part.
    g.select(fit.k, out);
    if (fit.failed) {
        report_failed(out, fit.figures.message);
        return out;
    }
    const auto k = static_cast<Index>(fit.k);
    SharedFigures f;
    f.cov = Eigen::Map<const Matrix>(fit.covariance.data(), k, k); // symmetric
    f.s2 = fit.scale;
    f.ok = fit.ok;
    // report_curves reads this flag to choose the status of curves when the fit is not usable, so
    // it is copied before the call.
    out.converged = fit.figures.converged;
    g.set_terms(fit.k);
    // The total covers this chunk's curves only.
    out.total_chisqr = report_curves(g, options, fit.k,
                                     Eigen::Map<const Vector>(fit.log_rates.data(), k), f,
                                     fit.nfev, out);
    return out;
}

} // namespace sorvane::fit
