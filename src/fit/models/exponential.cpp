// The exponential family: its model, its samples and starts, its significance rule and its
// report (amplitudes at t = 0 in ascending decay time, with the lifetime figures), on the
// fit engine's pipeline.

#include "sorvane/fit/models/exponential.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <utility>

#include "sorvane/fit/engine/compress.hpp"
#include "sorvane/fit/engine/covariance.hpp"
#include "sorvane/fit/engine/data.hpp"
#include "sorvane/fit/engine/vector_clones.hpp"
#include "sorvane/fit/models/binned.hpp"
#include "sorvane/fit/models/exp_basis.hpp"
#include "sorvane/utils/ordering.hpp"

namespace sorvane::fit {

namespace {

// Fits a sum of decaying exponentials, with an optional constant, to one curve. sort_samples
// orders the samples and shifts them to start at zero; ExponentialFamily then gives run_family its
// solvers, starting rates and significance test, and report_terms turns the chosen fit into
// reported numbers. Free rates travel as logarithms until the report, and columns keep one order
// throughout: free terms, fixed terms, constant. The families and the pipeline setup hold
// references to the sorted samples and weights, so those must outlive the search. From
// report_terms on, most of the reporting helpers also serve the reconvolution fit.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

} // namespace

ExponentialModel::ExponentialModel(Vector tau, Index free_terms, std::vector<double> fixed_rates,
                                   bool offset)
    : tau_(std::move(tau)), free_(free_terms), fixed_(static_cast<Index>(fixed_rates.size())),
      fixed_rates_(std::move(fixed_rates)), offset_(offset) {
    // Each free term has one parameter, its log rate, and that parameter moves only the column of
    // the same number, so the pairs run along the diagonal. Fixed terms and the constant have no
    // parameter and get no pair.
    for (Index k = 0; k < free_; ++k) {
        structure_.push_back({k, k});
    }
    // Evenly spaced times (τ ascending from 0, as the fits pass them): every τ_i within
    // 4 ulp of max τ of i·h. The blocks then give e^(−r·τ'_i) with |τ'_i − τ_i| at most
    // 9 ulp of max τ, the size of the rounding the times carry already, each value within
    // 5 ulp of it (two exponentials of 2 ulp and a product): within (5 + 9·r·max τ) ulp of
    // e^(−r·τ_i). Levels of the vector kernel agree within twice that.
    const Index n = tau_.size();
    // The block scheme writes τ_i as an anchor plus an offset, which only works on an even grid
    // that starts at 0. Other records, and short ones, skip this set-up, and exp_column calls the
    // kernel on every sample while block_ is 0.
    if (n >= 64 && tau_(0) == 0.0) {
        const double span = tau_(n - 1);
        const double h = span / static_cast<double>(n - 1);
        const double tol = 4.0 * std::numeric_limits<double>::epsilon() * span;
        bool even = span > 0.0;
        for (Index i = 0; i < n && even; ++i) {
            even = std::abs(tau_(i) - static_cast<double>(i) * h) <= tol;
        }
        if (even) {
            // Exponentials per column: n/block for the anchors and block for the offsets.
            block_ = 8;
            // Doubles the block until its square reaches n, which roughly balances anchors against
            // offsets. For n = 1000 it stops at 32 (16² = 256 is too small, 32² = 1024 is enough),
            // giving 32 anchors and 32 offsets: 64 exponentials in place of 1000. Very long
            // records stop at 256.
            while (block_ * block_ < n && block_ < 256) {
                block_ *= 2;
            }
            // Rounded up, so that a last, partly filled block has its own anchor. The last anchor
            // index (nb − 1)·block_ is still below n.
            const Index nb = (n + block_ - 1) / block_;
            anchors_.resize(nb);
            for (Index b = 0; b < nb; ++b) {
                anchors_(b) = tau_(b * block_);
            }
            offsets_.resize(block_);
            for (Index j = 0; j < block_; ++j) {
                offsets_(j) = static_cast<double>(j) * h;
            }
            // Scratch space that exp_column overwrites on each call even though it is const, so
            // one model instance can serve only one evaluation at a time.
            anchor_values_.resize(nb);
            offset_values_.resize(block_);
        }
    }
}

namespace {

// Elementwise passes, compiled for AVX2 beside the baseline and chosen at load time; both give
// the same bits (no sums, contraction off).

// col[b·block + j] = anchor[b]·offset[j] for the first len samples.
SORVANE_VECTOR_CLONES
void blocks_kernel(const double* __restrict anchor, Index nb, const double* __restrict offset,
                   Index block, Index len, double* __restrict col) {
    for (Index b = 0; b < nb; ++b) {
        const double a = anchor[b];
        const Index start = b * block;
        // The last block may be cut short: with len = 1000 and block = 32, block 31 covers 992 to
        // 999 and uses only the first 8 offsets.
        const Index stop = std::min(len, start + block);
        double* out = col + start;
        for (Index j = 0; j < stop - start; ++j) {
            out[j] = a * offset[j];
        }
    }
}

// d[i] = (lg − r·τ_i)·col[i], as the vector kernel forms it.
SORVANE_VECTOR_CLONES
void derivative_kernel(double rate, double lg, const double* __restrict tau, Index n,
                       const double* __restrict col, double* __restrict d) {
    for (Index i = 0; i < n; ++i) {
        d[i] = (lg - rate * tau[i]) * col[i];
    }
}

} // namespace

// Fills one column, and its derivative when d is not null. On an even grid it uses e^(−r·(a + o))
// = e^(−r·a)·e^(−r·o): two short kernel calls, then one multiplication per sample.
void ExponentialModel::exp_column(double rate, double lg, double* col, double* d) const {
    const auto n = static_cast<std::size_t>(tau_.size());
    const double* tau = tau_.data();
    if (block_ == 0) {
        simd::exp_column(rate, 1.0, lg, tau, n, col, d);
        return;
    }
    const Index nb = anchors_.size();
    // No derivative is asked of the two short calls, because the derivative of the product is not
    // the product of the derivatives. It is formed below from the finished column and the true
    // sample times, so blocks_kernel has to run first.
    simd::exp_column(rate, 1.0, lg, anchors_.data(), static_cast<std::size_t>(nb),
                     anchor_values_.data(), nullptr);
    simd::exp_column(rate, 1.0, lg, offsets_.data(), static_cast<std::size_t>(block_),
                     offset_values_.data(), nullptr);
    blocks_kernel(anchor_values_.data(), nb, offset_values_.data(), block_, tau_.size(), col);
    if (d != nullptr) {
        derivative_kernel(rate, lg, tau, tau_.size(), col, d);
    }
}

// Writes the columns in place, so basis must already have a row per sample and a column per free
// term, fixed term and constant, in that order. theta holds the natural logarithms of the free
// rates. A null derivatives asks for the columns alone.
void ExponentialModel::evaluate(const Vector& theta, Matrix& basis, Matrix* derivatives) const {
    // Columns e^(−r·τ) and ∂/∂ln r = −r·τ·e^(−r·τ), by the vectorised kernel (lg = −0: the
    // derivative's zero at τ = 0 keeps the sign of −r·τ).
    for (Index k = 0; k < free_; ++k) {
        const double rate = std::exp(theta(k));
        double* d = derivatives != nullptr ? derivatives->col(k).data() : nullptr;
        exp_column(rate, -0.0, basis.col(k).data(), d);
    }
    for (Index k = 0; k < fixed_; ++k) {
        const double rate = fixed_rates_[static_cast<std::size_t>(k)];
        exp_column(rate, 0.0, basis.col(free_ + k).data(), nullptr);
    }
    if (offset_) {
        basis.col(free_ + fixed_).setOnes();
    }
    // Last, because it is handed the finished columns and derivatives; the loops above would
    // overwrite any change made earlier.
    coefficients_.apply(theta, structure_, basis, derivatives);
}

bool ExponentialModel::degenerate(const Vector& theta, const Vector& linear) const {
    return merged_rates(theta, linear, free_);
}

namespace {

// The samples in ascending time, shifted to start at 0, with their weights.
struct SortedSamples {
    std::vector<std::size_t> order; // position in the sorted samples → input index
    Vector tau, y, w;               // w: 1/σ, or ones when σ is unknown or noise is Poisson
    // Input time of the first sample. The solver's amplitudes refer to this moment, and
    // report_terms carries them back to t = 0 with e^(r·t0).
    double t0 = 0;
    Index n = 0;
    RateRange rates;
    bool offset = false;
    std::vector<double> fixed; // fixed rates
    int free_given = 0;        // with fixed_rates: the number of free terms
    FixedCoefficients coefficients;
};

// Sample order, shift, weights, grid and bounds; throws for unusable input.
SortedSamples sort_samples(const std::vector<double>& t, const std::vector<double>& y,
                           const ExpFitOptions& o, const RunControl* ctl) {
    // Checked before anything else, since the code below indexes y and sigma with positions taken
    // from t.
    check_curve(t, y, o.sigma, o.noise == Noise::poisson);
    SortedSamples p;
    const std::size_t n = t.size();
    p.offset = o.offset;
    p.order.resize(n);
    std::iota(p.order.begin(), p.order.end(), std::size_t{0});
    // Stable, so samples with equal times keep their input order and a repeated fit sees the same
    // sequence.
    interruptible_stable_sort(
        p.order, [&](std::size_t a, std::size_t b) { return t[a] < t[b]; }, ctl);
    p.n = static_cast<Index>(n);
    p.tau.resize(p.n);
    p.y.resize(p.n);
    p.w.resize(p.n);
    p.t0 = n > 0 ? t[p.order[0]] : 0.0;
    double min_gap = kInf;
    for (std::size_t i = 0; i < n; ++i) {
        if (i % (std::size_t{1} << 20) == 0) check_stop(ctl);
        const std::size_t j = p.order[i];
        p.tau(static_cast<Index>(i)) = t[j] - p.t0;
        p.y(static_cast<Index>(i)) = y[j];
        // An empty sigma means unit weights, a single value applies to the whole curve, and
        // otherwise sigma is read by input index j, not by sorted position i.
        const double s = o.sigma.empty() ? 1.0 : o.sigma[o.sigma.size() == 1 ? 0 : j];
        p.w(static_cast<Index>(i)) = 1.0 / s;
        if (i > 0) {
            const double gap = p.tau(static_cast<Index>(i)) - p.tau(static_cast<Index>(i - 1));
            // Repeated times give a gap of zero and are passed over, so min_gap is the smallest
            // step between distinct times. It stays infinite only when all times are equal, and
            // that case throws below before min_gap is used.
            if (gap > 0.0) {
                min_gap = std::min(min_gap, gap);
            }
        }
    }
    const double span = n > 0 ? p.tau(p.n - 1) : 0.0;
    // Written as a negation so that a NaN span is refused too. An empty curve has span 0 and also
    // ends here.
    if (!(span > 0.0)) {
        throw std::invalid_argument("t must span an interval (all times are equal)");
    }
    // The grid covers what the sampling resolves: a decay time from one gap to a few spans.
    p.rates = rate_range(span, min_gap, 1.0, o.rate_min, o.rate_max);
    if (!o.fixed_rates.empty()) {
        p.free_given = split_fixed_rates(o.fixed_rates, p.fixed);
    }
    // The number of terms is the length of fixed_rates when that is given, as its entries cover
    // free and fixed terms alike; n_components counts only without it.
    p.coefficients = fixed_coefficients(o.fixed_amplitudes, o.fixed_offset, o.offset,
                                        o.fixed_rates.empty() ? o.n_components
                                                              : static_cast<int>(o.fixed_rates.size()));
    return p;
}

// The starts need rough rates only: on long records they come from an even subset.
struct StartSamples {
    Vector tau, y, w;
};

StartSamples start_samples(const SortedSamples& p, const Vector& w0) {
    const Index max_start_samples = 160;
    // The stride is n/160 rounded up. For n = 1000 it is 7, which keeps 143 samples, the last at
    // index 994; up to 160 samples the stride is 1 and the whole record is used.
    const Index stride = (p.n + max_start_samples - 1) / max_start_samples;
    const Index ns = stride > 1 ? (p.n - 1) / stride + 1 : p.n;
    StartSamples s;
    s.tau.resize(ns);
    s.y.resize(ns);
    s.w.resize(ns);
    for (Index i = 0; i < ns; ++i) {
        const Index j = std::min(i * stride, p.n - 1);
        s.tau(i) = p.tau(j);
        s.y(i) = p.y(j);
        s.w(i) = w0(j);
    }
    return s;
}

// The bounds are logarithms because the solver works on ln r. With no free terms both vectors are
// empty.
Box rate_box(const SortedSamples& p, int free_terms) {
    return Box{Vector::Constant(free_terms, std::log(p.rates.bound_lo)),
               Vector::Constant(free_terms, std::log(p.rates.bound_hi))};
}

// The family on the bin means of a long record: its own models, the full family's starts
// (taken from a subset of the samples anyway) and significance rule.
class BinnedExponentialFamily : public Family {
public:
    // Keeps references to the full family and the samples but owns the bins, so both referents
    // must outlive this object.
    BinnedExponentialFamily(Family& full, const SortedSamples& p, EvenBins bins)
        : full_(full), p_(p), bins_(std::move(bins)) {}

    // Known amplitudes and a known constant are not passed to this model: search_bins declines to
    // bin when there are any.
    std::unique_ptr<TermSolver> solver(int free_terms) const override {
        auto model = std::make_unique<BinnedExponentialModel>(bins_, free_terms, p_.fixed,
                                                              p_.offset);
        return std::make_unique<TermSolver>(std::move(model), rate_box(p_, free_terms));
    }
    std::vector<Vector> starts(int kf, const std::vector<TermFit>& earlier) override {
        // Starts are log rates, which mean the same for bin means as for samples, so those of the
        // full family can be used unchanged.
        return full_.starts(kf, earlier);
    }
    Note significance(const TermSolver& solver, const TermFit& f) const override {
        return full_.significance(solver, f);
    }

private:
    Family& full_;
    const SortedSamples& p_;
    EvenBins bins_;
};

// The family on all the samples. The starting rates are planned once, in the constructor, from the
// thinned samples and a grid of decay columns; each solver is made anew on the full record. It
// borrows the sorted samples and does not copy them.
class ExponentialFamily : public Family {
public:
    ExponentialFamily(const SortedSamples& p, const ExpFitOptions& o, const Vector& w0,
                      const StartGrid* shared)
        : p_(p), starts_(start_samples(p, w0)) {
        // A grid passed in must have been built on the same thinned times, as its columns are
        // matched row by row with starts_.y. Without one the family builds and owns its grid.
        if (shared == nullptr) {
            own_.emplace(exponential_grid(starts_.tau, starts_.w, p.offset, p.rates.grid_lo,
                                          p.rates.grid_hi));
            shared = &*own_;
        }
        std::vector<double> initial;
        for (double r : o.initial_rates) {
            initial.push_back(std::log(r));
        }
        plan_.emplace(*shared, starts_.y, std::move(initial));
    }

    std::unique_ptr<TermSolver> solver(int free_terms) const override {
        auto model = std::make_unique<ExponentialModel>(p_.tau, free_terms, p_.fixed, p_.offset);
        // Given amplitudes are stated at t = 0, as report_terms publishes them, while the columns
        // start at t0, so the model needs the shift as well.
        model->set_fixed(p_.coefficients, p_.t0);
        return std::make_unique<TermSolver>(std::move(model), rate_box(p_, free_terms));
    }

    std::vector<Vector> starts(int kf, const std::vector<TermFit>& earlier) override {
        // A model without free terms still needs one start to run from: a vector of length zero.
        if (kf == 0) {
            return {Vector(0)};
        }
        std::vector<double> grown;
        // The last earlier fit is extended by one term only if it is finite and has exactly kf − 1
        // rates. Otherwise the plan gets a null pointer and works without it.
        const bool grow = !earlier.empty() && earlier.back().finite &&
                          earlier.back().theta.size() == static_cast<Index>(kf - 1);
        if (grow) {
            grown.assign(earlier.back().theta.data(),
                         earlier.back().theta.data() + earlier.back().theta.size());
        }
        // Builds the columns of the terms already chosen on the thinned samples, in the model's
        // order: free, fixed, constant. The row count has to match starts_.y, which is passed
        // along with it.
        auto existing = [&](const std::vector<double>& log_rates) {
            const auto nfree = static_cast<Index>(log_rates.size());
            const auto nfix = static_cast<Index>(p_.fixed.size());
            const Index m = nfree + nfix + (p_.offset ? 1 : 0);
            Matrix a(starts_.tau.size(), m);
            for (Index k = 0; k < nfree; ++k) {
                a.col(k) = (-std::exp(log_rates[static_cast<std::size_t>(k)]) *
                            starts_.tau.array()).exp().matrix();
            }
            for (Index k = 0; k < nfix; ++k) {
                a.col(nfree + k) =
                    (-p_.fixed[static_cast<std::size_t>(k)] * starts_.tau.array()).exp().matrix();
            }
            if (p_.offset) {
                a.col(m - 1).setOnes();
            }
            return a;
        };
        // The tolerance is a quarter of the grid step in ln r. With steps of √2 in rate that is
        // 0.25·0.347 ≈ 0.087, or about 9 % in rate.
        return distinct_starts(plan_->rates(kf, grow ? &grown : nullptr, starts_.y, existing),
                               0.25 * plan_->grid().spacing());
    }

    // A term whose amplitude at the first sample is within one standard error of zero: the
    // candidate explains noise, not a decay.
    Note significance(const TermSolver& solver, const TermFit& f) const override {
        // Each parameter of this model is the rate of one free term, so the loop tests the free
        // terms and leaves fixed ones out.
        const Index nfree = solver.model().parameters();
        for (Index j = 0; j < nfree; ++j) {
            // The linear coefficients come first in the covariance, so (j, j) is the variance of
            // amplitude j. An amplitude of 3 with variance 16 fails, since 3 is not above 4. The
            // negated form makes a NaN amplitude or variance fail as well.
            if (!(std::abs(f.linear(j)) > std::sqrt(f.cov(j, j)))) {
                return Note::insignificant_term;
            }
        }
        return Note::none;
    }

    // Null until compress has built the binned family, which tells the pipeline that there are no
    // bin means to search on.
    Compression* compression() override { return compressed_.family ? &compressed_ : nullptr; }
    // Searches a fixed number of terms on these bin means of the samples.
    void compress(EvenBins bins, const PipelineSetup& setup, bool sigma_known);

private:
    const SortedSamples& p_;
    // Once compress has run, the family stored here refers back to this object, so the object must
    // then stay where it is: moving or copying it would leave that reference on the old one.
    Compression compressed_;
    StartSamples starts_;
    // Declared before plan_, so that on destruction the plan goes before the grid it was built
    // from.
    std::optional<StartGrid> own_;
    std::optional<SpectrumStarts> plan_;
};

void ExponentialFamily::compress(EvenBins bins, const PipelineSetup& setup, bool sigma_known) {
    // y and w are copied out first because bins is moved into the binned family two lines further
    // on. settle_compression comes last, when all three parts are in place.
    compressed_.y = bins.y;
    compressed_.w = bins.w;
    compressed_.family = std::make_unique<BinnedExponentialFamily>(*this, p_, std::move(bins));
    settle_compression(compressed_, setup, sigma_known);
}

// Bin means stand in for the samples in the search of a fixed number of terms when the record
// is long and evenly sampled and the binned model is exact for it (no known columns: fixed
// amplitudes and constants stay with the full data; Gaussian noise: Poisson bins of few counts
// and Rician magnitudes are not Gaussian means).
std::optional<EvenBins> search_bins(const SortedSamples& p, const ExpFitOptions& o,
                                    const TermRange& range, const Vector& w0) {
    // With a range of term counts to choose from, or any of the other conditions, the caller gets
    // no bins, compression() stays null and the search runs on the samples themselves.
    if (!o.compress || !range.fixed || o.noise != Noise::gaussian || p.coefficients.any() ||
        p.n < kCompressFrom) {
        return std::nullopt;
    }
    return even_bins(p.tau, p.y, w0, bin_width(p.n, kCompressBins));
}

} // namespace

// Converts the solver's parameters (m linear coefficients, then theta) into the reported ones and
// carries the covariance along through the Jacobian g. Reported order is k amplitudes, k rates,
// the constant, the shift: two terms with both extras give amplitudes at 0 and 1, rates at 2 and
// 3, the constant at 4 and the shift at 5. Returns whether the covariance was determined.
bool report_terms(const TermSolver& solver, TermFit& f, const NoiseModel& noise,
                  const Vector& y, const TermsLayout& layout, ExpFitResult& out) {
    const SeparableModel& model = solver.model();
    const Index m = model.columns();
    const Index nfree = layout.free_terms;
    const std::vector<double>& fixed = *layout.fixed;
    const bool off = layout.offset;
    const Index k = m - (off ? 1 : 0);
    const int q = solver.parameter_count();
    set_scores(out, noise.score(y, f.mu, q), q, y.size(), noise.scaled());
    // Fills f.cov and f.cov_ok, which the rest of the function reads, so it has to come before
    // them.
    solver.make_covariance(f, noise, y);
    const bool determined = f.cov_ok;

    std::vector<double> rate(static_cast<std::size_t>(k));
    for (Index j = 0; j < k; ++j) {
        rate[static_cast<std::size_t>(j)] =
            j < nfree ? std::exp(f.theta(j)) : fixed[static_cast<std::size_t>(j - nfree)];
    }
    std::vector<Index> ord(static_cast<std::size_t>(k));
    std::iota(ord.begin(), ord.end(), Index{0});
    // Falling rate is rising decay time. ord[i] is the model column reported at place i; equal
    // rates keep their column order.
    std::stable_sort(ord.begin(), ord.end(), [&](Index a, Index b) {
        return rate[static_cast<std::size_t>(a)] > rate[static_cast<std::size_t>(b)];
    });
    // Reported: A_j = A'_j·e^(r_j·t0) by ascending decay time, the rates, c, the shift.
    const Index np = 2 * k + (off ? 1 : 0) + (layout.shift ? 1 : 0);
    Matrix g = Matrix::Zero(np, m + model.parameters()); // ∂(reported)/∂(internal)
    out.amplitudes.resize(static_cast<std::size_t>(k));
    out.rates.resize(static_cast<std::size_t>(k));
    out.rate_fixed.resize(static_cast<std::size_t>(k));
    for (Index i = 0; i < k; ++i) {
        const Index j = ord[static_cast<std::size_t>(i)];
        const auto u = static_cast<std::size_t>(i);
        const double r = rate[static_cast<std::size_t>(j)];
        // From A·e^(−r·t) = A'·e^(−r·(t − t0)) follows A = A'·e^(r·t0). With A' = 3, r = 0.5 and
        // t0 = 2 the factor is e ≈ 2.718 and A ≈ 8.15. As the parameter is ln r, the derivative by
        // it is A·t0·r; a fixed rate has no such column.
        if (layout.t0 != 0.0) {
            const double e = std::exp(r * layout.t0);
            out.amplitudes[u] = f.linear(j) * e;
            g(i, j) = e;
            if (j < nfree) {
                g(i, m + j) = out.amplitudes[u] * layout.t0 * r;
            }
        } else {
            out.amplitudes[u] = f.linear(j);
            g(i, j) = 1.0;
        }
        // NaN marks an amplitude that is not given. The list is read by reported place u, not by
        // model column j, so given amplitudes count in ascending decay time. The given value
        // replaces the fitted one exactly, and clearing its row of g removes its variance.
        if (layout.coefficients != nullptr && u < layout.coefficients->amplitudes.size() &&
            !std::isnan(layout.coefficients->amplitudes[u])) {
            out.amplitudes[u] = layout.coefficients->amplitudes[u];
            g(i, j) = 0.0;
            if (j < nfree) {
                g(i, m + j) = 0.0;
            }
        }
        out.rates[u] = r;
        out.rate_fixed[u] = j >= nfree;
        if (j < nfree) {
            // The parameter is ln r, so ∂r/∂ln r = r. The row of a fixed rate stays zero.
            g(k + i, m + j) = r;
        }
    }
    if (off) {
        g(2 * k, m - 1) = 1.0;
    }
    if (layout.shift) {
        // The shift is the parameter after the free rates; shift_unit converts it from the model's
        // unit to the reported one.
        g(np - 1, m + nfree) = layout.shift_unit;
    }
    Matrix cov = reported_covariance(g, f.cov, determined);
    for (Index i = 0; i < k; ++i) {
        // A fixed rate has no error, even when the fit's covariance is undetermined, so its row
        // and column are set to zero whatever reported_covariance returned.
        if (out.rate_fixed[static_cast<std::size_t>(i)]) {
            cov.row(k + i).setZero();
            cov.col(k + i).setZero();
        }
    }
    out.n_components = static_cast<int>(k);
    // Counts the reported parameters, fixed ones included, because it is also the side length of
    // the published covariance. fill_lifetime_figures uses it to index that matrix, so it must be
    // set before that call.
    out.n_parameters = static_cast<std::size_t>(np);
    out.amplitudes_stderr.resize(static_cast<std::size_t>(k));
    out.rates_stderr.resize(static_cast<std::size_t>(k));
    out.decay_times.resize(static_cast<std::size_t>(k));
    out.decay_times_stderr.resize(static_cast<std::size_t>(k));
    for (Index i = 0; i < k; ++i) {
        const auto u = static_cast<std::size_t>(i);
        out.amplitudes_stderr[u] = std::sqrt(cov(i, i));
        out.rates_stderr[u] = std::sqrt(cov(k + i, k + i));
        out.decay_times[u] = 1.0 / out.rates[u];
        // First-order error of τ = 1/r, which is σ_r/r²: r = 0.5 with σ_r = 0.01 gives τ = 2 ±
        // 0.04.
        out.decay_times_stderr[u] = out.rates_stderr[u] / (out.rates[u] * out.rates[u]);
    }
    const bool offset_fixed = layout.coefficients != nullptr && !std::isnan(layout.coefficients->offset);
    out.offset = off ? (offset_fixed ? layout.coefficients->offset : f.linear(m - 1)) : 0.0;
    out.offset_stderr = off ? std::sqrt(cov(2 * k, 2 * k)) : 0.0;
    // Published first, since fill_lifetime_figures reads the covariance, amplitudes and rates back
    // from out.
    publish_covariance(cov, out.covariance, out.correlation);
    fill_lifetime_figures(out, determined);
    return determined;
}

// Adds the message at most once, however many rates sit on a bound, and passes over fixed rates.
// The comparison is made in ln r, so the margin of 1e-9 is relative to the rate. It reads
// out.rates, so report_terms has to run first.
void note_rate_bounds(ExpFitResult& out, double bound_lo, double bound_hi) {
    for (std::size_t j = 0; j < out.rates.size(); ++j) {
        if (out.rate_fixed[j]) {
            continue;
        }
        const double lr = std::log(out.rates[j]);
        if (lr <= std::log(bound_lo) + 1e-9 || lr >= std::log(bound_hi) - 1e-9) {
            append_message(out.message, message_text(Message::rate_at_bound));
            break;
        }
    }
}

// Used for a constant curve, where no decay can be fitted: the level is still reported as the
// offset, but its error and the mean decay times are NaN.
void mark_terms_no_signal(ExpFitResult& out, const Vector& y, bool offset, std::size_t samples) {
    out.offset = mark_no_signal(out, y, offset, samples);
    out.offset_stderr = kNaN;
    out.mean_decay_time_amplitude = out.mean_decay_time_intensity = kNaN;
    out.mean_decay_time_amplitude_stderr = out.mean_decay_time_intensity_stderr = kNaN;
}

void mark_terms_failed(ExpFitResult& out, const std::vector<FitCandidate>& cands, int nfev,
                       std::size_t samples) {
    mark_failed(out, cands, nfev, samples);
    out.offset = out.offset_stderr = kNaN;
    out.mean_decay_time_amplitude = out.mean_decay_time_intensity = kNaN;
    out.mean_decay_time_amplitude_stderr = out.mean_decay_time_intensity_stderr = kNaN;
}

// The wording depends on out.dof, so the scores must already be in out when this is called.
void note_covariance(ExpFitResult& out, bool determined) {
    if (!determined) {
        append_message(out.message, message_text(undetermined_message(out.dof)));
    }
}

// Fills the grid from left to right, because each column from the third on is the square of the
// one two places before: (e^(−r·τ))² = e^(−2r·τ), and two steps of √2 double the rate. With rates
// 1, 1.41, 2, 2.83 only the first two need exponentials. Another grid step would make the squared
// columns wrong.
StartGrid exponential_grid(const Vector& tau, const Vector& w, bool offset, double r_lo,
                           double r_hi) {
    std::vector<double> lr = grid_log_rates(r_lo, r_hi);
    const Index n = tau.size();
    const auto g = static_cast<Index>(lr.size());
    auto columns = std::make_shared<Matrix>(n, g);
    for (Index j = 0; j < g; ++j) {
        // Column j + 2 is column j squared (the grid's step is a factor √2 in rate), which
        // saves most of the exponentials.
        if (j < 2) {
            const double rate = std::exp(lr[static_cast<std::size_t>(j)]);
            for (Index i = 0; i < n; ++i) {
                (*columns)(i, j) = std::exp(-rate * tau(i));
            }
        } else {
            columns->col(j) = columns->col(j - 2).cwiseAbs2();
        }
    }
    return StartGrid(std::move(lr), std::move(columns), w, offset);
}

// Makes a start grid that several fits on the same times can share through the grid argument of
// fit_exponentials. The values are passed as zeros because the grid depends only on times, sigma
// and options. For Poisson noise the null result makes each fit build its own.
std::unique_ptr<StartGrid> start_grid_for(const std::vector<double>& t, const ExpFitOptions& o) {
    if (o.noise == Noise::poisson) {
        return nullptr; // Neyman's weights of the starts come from the counts
    }
    const SortedSamples p = sort_samples(t, std::vector<double>(t.size(), 0.0), o, nullptr);
    const StartSamples s = start_samples(p, p.w);
    return std::make_unique<StartGrid>(
        exponential_grid(s.tau, s.w, p.offset, p.rates.grid_lo, p.rates.grid_hi));
}

// Derives fractions A_i/ΣA, the amplitude mean ΣAτ/ΣA and the intensity mean ΣAτ²/ΣAτ from what
// out already holds. For A = (3, 1) and τ = (1, 5) they are 0.75 and 0.25, 8/4 = 2, and 28/8 =
// 3.5. Amplitudes, rates, covariance and n_parameters must be filled beforehand.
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
    // First-order propagation through (A, r), the first 2K parameters.
    auto propagate = [&](const Vector& grad) {
        Vector full = Vector::Zero(np);
        // The constant and the shift come after the first 2k parameters and do not enter these
        // figures, so their gradient entries stay zero.
        full.head(2 * k) = grad;
        return propagated_error(cov, full, determined);
    };
    // Everything starts as NaN, so figures that cannot be formed, with no terms or a zero
    // denominator, are left undefined.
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
    if (sum != 0.0) {
        for (Index i = 0; i < k; ++i) {
            Vector gr = Vector::Zero(2 * k);
            for (Index j = 0; j < k; ++j) {
                // Quotient rule for A_i/ΣA. With A = (3, 1) the first fraction has the gradient
                // (1/16, −3/16). The rate half stays zero, as fractions do not depend on rates.
                gr(j) = ((i == j ? sum : 0.0) - amp(i)) / (sum * sum);
            }
            out.fractions[static_cast<std::size_t>(i)] = amp(i) / sum;
            out.fractions_stderr[static_cast<std::size_t>(i)] = propagate(gr);
        }
        const double ta = amp.dot(tau_k) / sum;
        Vector gr(2 * k);
        for (Index j = 0; j < k; ++j) {
            gr(j) = (tau_k(j) - ta) / sum;
            // Chain rule through τ = 1/r, whose derivative is −1/r²; the intensity mean below does
            // the same with dtau.
            gr(k + j) = -amp(j) / (rt(j) * rt(j) * sum);
        }
        out.mean_decay_time_amplitude = ta;
        out.mean_decay_time_amplitude_stderr = propagate(gr);
    }
    const double den = amp.dot(tau_k);
    // Tested apart from the sum, since amplitudes of opposite sign can cancel in one and not the
    // other: A = (2, −2) with τ = (1, 3) has sum 0 but ΣAτ = −4, so only the intensity mean is
    // defined.
    if (den != 0.0) {
        const double num = amp.dot(tau_k.cwiseAbs2());
        const double ti = num / den;
        Vector gr(2 * k);
        for (Index j = 0; j < k; ++j) {
            gr(j) = (tau_k(j) * tau_k(j) - ti * tau_k(j)) / den;
            const double dtau = (2.0 * amp(j) * tau_k(j) - ti * amp(j)) / den;
            gr(k + j) = -dtau / (rt(j) * rt(j));
        }
        out.mean_decay_time_intensity = ti;
        out.mean_decay_time_intensity_stderr = propagate(gr);
    }
}

// Runs the whole fit of one curve: sort, choose the range of term counts, search, report. Unusable
// input throws, while a constant curve or a failed search returns a result marked as such.
ExpFitResult fit_exponentials(const std::vector<double>& t, const std::vector<double>& y,
                              const ExpFitOptions& o, const RunControl* ctl,
                              const StartGrid* grid) {
    const SortedSamples p = sort_samples(t, y, o, ctl);
    const TermRange range =
        term_range(o.n_components, o.max_components, static_cast<int>(o.fixed_rates.size()),
                   p.free_given, p.offset, static_cast<long>(p.n), 0);

    ExpFitResult out;
    // Settled before the noise model and the family are built. The curve is not empty at this
    // point, as sort_samples has thrown for that.
    if (p.y.maxCoeff() == p.y.minCoeff()) {
        mark_terms_no_signal(out, p.y, p.offset, t.size());
        return out;
    }

    const NoiseModel noise(o.noise, !o.sigma.empty(), p.w, p.y);
    const Vector w0 = noise.start_weights(p.y);
    ExponentialFamily family(p, o, w0, grid);
    PipelineSetup setup;
    // The setup stores addresses of locals, which therefore have to stay in place until run_family
    // returns.
    setup.y = &p.y;
    setup.noise = &noise;
    setup.w0 = &w0;
    setup.range = range;
    setup.fixed_terms = static_cast<int>(p.fixed.size());
    setup.criterion = o.criterion;
    setup.options.max_iterations = o.max_iterations;
    // The setup must be complete by now, since compress passes it on, and binning has to happen
    // before run_family, which is where the family's compression is of use.
    if (std::optional<EvenBins> bins = search_bins(p, o, range, w0)) {
        family.compress(std::move(*bins), setup, noise.sigma_known());
    }
    Selection sel = run_family(family, setup, ctl);
    if (sel.chosen < 0) {
        mark_terms_failed(out, sel.candidates, sel.nfev, t.size());
        return out;
    }
    const auto chosen = static_cast<std::size_t>(sel.chosen);
    // A mutable reference, because report_terms has the solver write the covariance into this fit.
    TermFit& f = sel.fits[chosen];
    TermsLayout layout;
    layout.free_terms = f.theta.size();
    layout.fixed = &p.fixed;
    layout.offset = p.offset;
    layout.coefficients = &p.coefficients;
    layout.t0 = p.t0;
    const bool determined = report_terms(*sel.solvers[chosen], f, noise, p.y, layout, out);
    out.model.assign(static_cast<std::size_t>(p.n), 0.0);
    for (Index i = 0; i < p.n; ++i) {
        // Undoes the sort, so the model curve lines up with the caller's t and y. With order = (2,
        // 0, 1) the first sorted value goes to position 2.
        out.model[p.order[static_cast<std::size_t>(i)]] = f.mu(i);
    }
    out.candidates = sel.candidates;
    out.nfev = sel.nfev;
    settle_status(out, f.converged, o.max_iterations, !range.fixed, out.n_components,
                  o.criterion, sel.note);
    note_rate_bounds(out, p.rates.bound_lo, p.rates.bound_hi);
    note_covariance(out, determined);
    fail_unless_finite(out, out.amplitudes);
    return out;
}

} // namespace sorvane::fit
