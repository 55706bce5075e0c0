// The global fit over chunks: the loop of fit_shared_rates, fed by the chunks' shares.

#include "sorvane/fit/drivers/shared_rates.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "shared_rates_parts.hpp"

namespace sorvane::fit {

namespace {

using namespace shared_detail;

// Fits decay rates shared by all curves when the curve data is reached only through a
// SharedRateChunks object. For each number of terms it asks the chunks for their counts, fetches a
// few rows to derive starts, and minimises from each start. ChunkedProblem serves the minimiser by
// collecting the chunks' shares at the trial log-rates and combining them into one K × K factor.
// The candidates are then scored, one is chosen, and its shared figures are returned. The curve
// numbers passed to rows are counted over the chunks in the order counts lists them, so both must
// use the same order.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// The factor of all curves at θ: the chunks' shares, combined in the chunks' order.
class ChunkedProblem : public StackedEvaluator {
public:
    // Keeps a reference to the chunks and a pointer to the control, so both must outlive the
    // problem. The control may be null.
    ChunkedProblem(SharedRateChunks& chunks, int k, RunControl* ctl)
        : chunks_(chunks), ctl_(ctl) {
        params_ = k;
    }

    StackedFactor factorise(const Vector& theta) override {
        check_stop(ctl_);
        const std::vector<double> lr(theta.data(), theta.data() + theta.size());
        const std::vector<SharedRateShare> shares = chunks_.shares(lr);
        // Progress advances by one for each evaluation of the factor, not for each curve.
        if (ctl_ != nullptr) {
            ctl_->done.fetch_add(1, std::memory_order_relaxed);
        }
        const Index k = params_;
        std::vector<StackedFactor> parts(shares.size());
        for (std::size_t i = 0; i < shares.size(); ++i) {
            const SharedRateShare& s = shares[i];
            const auto rows = static_cast<Index>(s.rows);
            StackedFactor& p = parts[i];
            p.cost = s.cost;
            p.finite = s.finite;
            // Checked before the maps below, which take the sizes on trust and would read past a
            // short buffer. With 2 rows and 3 terms, r must hold 6 values and z 2.
            if (s.r.size() != s.rows * static_cast<std::size_t>(k) || s.z.size() != s.rows) {
                throw std::invalid_argument("a chunk's share does not match the number of terms");
            }
            // The share holds r row by row, so the map names that order. The assignment copies the
            // numbers into the part.
            p.r = Eigen::Map<const Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic,
                                                 Eigen::RowMajor>>(s.r.data(), rows, k);
            p.z = Eigen::Map<const Vector>(s.z.data(), rows);
        }
        return combine(parts, k);
    }

private:
    SharedRateChunks& chunks_;
    RunControl* ctl_;
};

// The curves the starts of a K-term fit are taken from, counted over the chunks in order:
// those start_sample picks of the curves with every sample usable or, when there are none,
// the first with the most usable samples.
std::vector<std::int64_t> sample_indices(const std::vector<SharedRateCount>& counts) {
    std::vector<std::int64_t> whole;
    std::int64_t offset = 0, most = -1;
    std::size_t most_samples = 0;
    for (const SharedRateCount& c : counts) {
        for (std::int64_t w : c.whole) {
            // Turns a number within the chunk into one over all chunks: after a first chunk of 10
            // curves, curve 2 of the second chunk is 12.
            whole.push_back(offset + w);
        }
        // A negative most means that the chunk offers no curve. The strict comparison keeps the
        // earliest curve when two have equally many samples.
        if (c.most >= 0 && (most < 0 || c.most_samples > most_samples)) {
            most = offset + c.most;
            most_samples = c.most_samples;
        }
        offset += static_cast<std::int64_t>(c.curves);
    }
    if (whole.empty()) {
        return most >= 0 ? std::vector<std::int64_t>{most} : std::vector<std::int64_t>{};
    }
    std::vector<std::int64_t> out;
    // start_sample gives positions in the list of whole curves, not curve numbers: position 1 in
    // {4, 9, 12} stands for curve 9.
    for (std::size_t p : start_sample(whole.size())) {
        out.push_back(whole[p]);
    }
    return out;
}

} // namespace

SharedRateFit fit_shared_rates_chunked(const BatchInput& layout, bool sigma_per_curve,
                                       const ExpFitOptions& options, SharedRateChunks& chunks,
                                       RunControl* ctl) {
    // Keeps the layout's times and sigma but no curve data, which stays with the chunks. The copy
    // also serves as the template for each sample of starting curves.
    BatchInput times = layout;
    times.y = nullptr;
    times.curves = 0;
    check_batch_input(times, options.noise == Noise::poisson);
    if (options.noise == Noise::poisson) {
        throw std::invalid_argument("the global fit over chunks takes Gaussian noise only");
    }
    if (!options.fixed_rates.empty()) {
        throw std::invalid_argument("fixed decay times are not supported by the global fit");
    }
    if (options.n_components == 0 || options.n_components < -1) {
        throw std::invalid_argument("the global fit needs at least one shared decay time");
    }
    if (options.n_components < 0 && options.max_components < 1) {
        throw std::invalid_argument("max_components must be >= 1");
    }
    const bool automatic = options.n_components < 0;
    // A given number of terms makes this a single step; the automatic choice tries 1 up to
    // max_components.
    const int k_lo = automatic ? 1 : options.n_components;
    const int k_hi = automatic ? options.max_components : options.n_components;
    const bool sigma_known = sigma_per_curve || layout.sigma_size > 0;
    const std::pair<double, double> bounds = log_rate_bounds(times, options);
    const int off = options.offset ? 1 : 0;

    SharedRateFit fit;
    std::vector<GlobalCandidate> cands;
    std::vector<std::pair<long long, long long>> totals; // (curves, samples) per candidate
    for (int k = k_lo; k <= k_hi; ++k) {
        check_stop(ctl);
        fit.k = k;
        const std::vector<SharedRateCount> counts = chunks.counts(k);
        long long included = 0, samples = 0;
        for (const SharedRateCount& c : counts) {
            included += static_cast<long long>(c.included);
            samples += c.samples;
        }
        // Ends the whole loop, not just this step. Candidates from smaller k are still judged
        // below.
        if (included == 0) {
            break;
        }
        // The starts from the same curves as the in-memory fit takes them.
        BatchInput sample = times;
        std::vector<double> ys, ss;
        const std::vector<std::int64_t> picks = sample_indices(counts);
        chunks.rows(picks, ys, ss);
        // The sample reads these vectors through raw pointers, so their sizes must agree with the
        // layout: 3 picks of 50 samples need 150 values, and as many sigmas when sigma is per
        // curve.
        if (ys.size() != picks.size() * layout.n ||
            (sigma_per_curve && ss.size() != ys.size())) {
            throw std::invalid_argument("the chunks returned rows of the wrong size");
        }
        // The sample only borrows ys and ss, which live until the end of this loop step.
        sample.y = ys.data();
        sample.curves = picks.size();
        if (sigma_per_curve) {
            sample.sigma = ss.data();
            sample.sigma_size = ss.size();
        }
        const std::vector<Vector> starts =
            sample_starts(sample, options, k, sigma_per_curve, ctl);

        GlobalCandidate cand;
        cand.k = k;
        ChunkedProblem problem(chunks, k, ctl);
        const Vector lo = Vector::Constant(k, bounds.first);
        const Vector hi = Vector::Constant(k, bounds.second);
        for (const Vector& s : starts) {
            Minimum m = minimise(problem, s, lo, hi, ctl, std::max(options.max_iterations, 1));
            // The first finite minimum is taken whatever its cost, later ones only when strictly
            // lower, so a tie keeps the earlier start.
            if (m.finite && (!cand.min.finite || m.at.cost < cand.min.at.cost)) {
                cand.min = std::move(m);
            }
        }
        if (cand.min.finite) {
            // Each curve has its own k amplitudes and, if modelled, its own offset, hence k + off
            // linear parameters per curve.
            score(cand, gaussian_m2ll(cand.min.at.cost, samples, sigma_known), included,
                  samples, k + off);
        }
        // A candidate without a finite minimum is stored too, unscored. Both lists grow together
        // so that the index from choose fits either.
        cands.push_back(std::move(cand));
        totals.emplace_back(included, samples);
    }
    const int chosen = choose(cands, options);
    if (chosen < 0) {
        fit.failed = true;
        fit.figures.shared = true;
        fit.figures.message = cands.empty() ? "no curve has enough finite samples"
                                            : "no start gave a finite global fit";
        fit.figures.total_chisqr = fit.figures.total_redchi = fit.figures.total_bic = kNaN;
        return fit;
    }
    const GlobalCandidate& cand = cands[static_cast<std::size_t>(chosen)];
    // The samples are those counted for the chosen k, since the counts are asked for anew at each
    // k.
    const long long dof = totals[static_cast<std::size_t>(chosen)].second - cand.params;
    const SharedFigures f =
        report_shared(options, sigma_known, cand, dof, bounds, automatic, fit.figures);
    // The cost at the optimum is the sum of the curves' χ² (Gaussian noise).
    fit.figures.total_chisqr = cand.min.at.cost;
    fit.figures.total_redchi = dof > 0 ? cand.min.at.cost / static_cast<double>(dof) : kNaN;
    fit.k = cand.k;
    fit.log_rates.assign(cand.min.theta.data(), cand.min.theta.data() + cand.k);
    fit.covariance.assign(f.cov.data(), f.cov.data() + f.cov.size());
    fit.scale = f.s2;
    // Separate from failed: a chosen fit that did not converge or is degenerate still returns its
    // rates, with ok false.
    fit.ok = f.ok;
    fit.nfev = cand.min.nfev;
    return fit;
}

} // namespace sorvane::fit
