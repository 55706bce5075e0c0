// Fluorescence anisotropy on the fit engine: the stacked VV/VH model built from the
// instrument's exponential columns, the starts (lifetimes from the total decay, rotations
// from the difference VV − G·VH on a grid), the choice of the numbers of lifetimes and
// rotations, and the report.

#include "sorvane/fit/models/anisotropy.hpp"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>
#include <map>
#include <numeric>
#include <stdexcept>
#include <string>
#include <tuple>
#include <utility>

#include "sorvane/fit/engine/covariance.hpp"
#include "sorvane/fit/engine/data.hpp"
#include "sorvane/fit/engine/pipeline.hpp"
#include "sorvane/fit/models/exponential.hpp"

namespace sorvane::fit {

namespace {

// In the fixed-value vectors NaN marks a free entry; in results it marks a number that is
// undefined or was not obtained.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

} // namespace

// The parameter vector is laid out as L log lifetime rates, R log rotation rates, R initial
// anisotropies r0 and, when fitted, the shift in bins. The inner model holds L·(1 + R)
// exponentials: with L = 2 and R = 1, columns 0 and 1 are the plain decays and columns 2 and 3 the
// same decays damped by the rotation.
AnisotropyModel::AnisotropyModel(const ResponseSetup& setup, Index lifetimes, Index rotations,
                                 double g_factor, bool offset, bool fit_shift, double shift_bins)
    : inner_(setup, lifetimes * (1 + rotations), {}, false, fit_shift, shift_bins),
      n_(inner_.samples()), lifetimes_(lifetimes), rotations_(rotations), g_(g_factor),
      offset_(offset), fit_shift_(fit_shift && setup.response != nullptr), shift_(shift_bins) {
    if (lifetimes < 1 || rotations < 0) {
        throw std::invalid_argument("AnisotropyModel: needs a lifetime and rotations >= 0");
    }
    if (!(g_factor > 0.0) || !std::isfinite(g_factor)) {
        throw std::invalid_argument("AnisotropyModel: the G factor must be finite and > 0");
    }
    // The shift sits after the L log lifetime rates and the two blocks of R rotation parameters,
    // so with L = 2 and R = 1 its index is 4.
    const Index shift_index = lifetimes_ + 2 * rotations_;
    // Each entry pairs a basis column with a parameter it depends on. The order (own rate, then
    // φ_k and r0_k for each k, then shift) is the order in which evaluate() fills its derivative
    // columns; changing one without the other attaches derivatives to the wrong parameters. The
    // offset column depends on no parameter and has no entry.
    for (Index i = 0; i < lifetimes_; ++i) {
        structure_.push_back({i, i});
        for (Index k = 0; k < rotations_; ++k) {
            structure_.push_back({i, lifetimes_ + k});
            structure_.push_back({i, lifetimes_ + rotations_ + k});
        }
        if (fit_shift_) {
            structure_.push_back({i, shift_index});
        }
    }
    const Index m = inner_.columns();
    // Work space for evaluate(), sized once here so that an evaluation need not allocate these
    // buffers again.
    inner_theta_.resize(inner_.parameters());
    inner_basis_.resize(n_, m);
    inner_derivatives_.resize(n_, static_cast<Index>(inner_.derivative_structure().size()));
}

// Fills 2n rows, VV above VH, with one column per lifetime and an optional offset column;
// derivatives may be null when only the basis is wanted. Although const, it overwrites the inner_*
// buffers, so two threads must not evaluate the same instance at once.
void AnisotropyModel::evaluate(const Vector& theta, Matrix& basis, Matrix* derivatives) const {
    const Index L = lifetimes_;
    const Index R = rotations_;
    const Index M = L * (1 + R);
    // Inner rates: 1/τ_i, then 1/τ_i + 1/θ_k at L + i·R + k.
    for (Index i = 0; i < L; ++i) {
        const double rho = std::exp(theta(i));
        inner_theta_(i) = theta(i);
        for (Index k = 0; k < R; ++k) {
            // A decay with rate ρ damped by a rotation with rate φ is again an exponential, with
            // rate ρ + φ. The inner model takes logs, so the sum is formed in rates: τ = 4 and θ =
            // 4 give 0.25 + 0.25 = 0.5, passed on as ln 0.5.
            inner_theta_(L + i * R + k) = std::log(rho + std::exp(theta(L + k)));
        }
    }
    if (fit_shift_) {
        inner_theta_(M) = theta(L + 2 * R);
    }
    inner_.evaluate(inner_theta_, inner_basis_, derivatives != nullptr ? &inner_derivatives_ : nullptr);
    const double third = 1.0 / 3.0;
    const double third_g = 1.0 / (3.0 * g_);
    const Index n = n_;
    // Column i: VV rows (E0 + 2 Σ r0_k E_k)/3, VH rows (E0 − Σ r0_k E_k)/(3G); the derivative
    // columns follow the same combination of the inner columns' derivatives.
    auto combine = [&](const Matrix& src, Index base0, Index stride_k, Index i, double* out) {
        // base0: the inner column (or derivative column) of E0; E_k at base0 + L + i·R + k
        // in the inner numbering, mapped through stride_k (the offset of the block).
        const double* e0 = src.col(base0 + i).data();
        for (Index s = 0; s < n; ++s) {
            out[s] = third * e0[s];
            out[n + s] = third_g * e0[s];
        }
        // Each rotation adds twice as much to VV as it takes from G·VH. For G = 1, r0 = 0.4 and
        // both exponentials at 1, the VV row is (1 + 0.8)/3 = 0.6 and the VH row (1 − 0.4)/3 =
        // 0.2.
        for (Index k = 0; k < R; ++k) {
            const double r0 = theta(L + R + k);
            const double* ek = src.col(stride_k + L + i * R + k).data();
            for (Index s = 0; s < n; ++s) {
                out[s] += 2.0 * third * r0 * ek[s];
                out[n + s] -= third_g * r0 * ek[s];
            }
        }
    };
    for (Index i = 0; i < L; ++i) {
        combine(inner_basis_, 0, 0, i, basis.col(i).data());
    }
    // One constant column covers both halves, so VV and VH share a single offset that is not
    // scaled by G.
    if (offset_) {
        basis.col(L).setOnes();
    }
    if (derivatives != nullptr) {
        // Inner derivative columns: ∂/∂ln r of inner column c at c, ∂/∂shift at M + c.
        Index d = 0;
        for (Index i = 0; i < L; ++i) {
            const double rho = std::exp(theta(i));
            // ∂/∂ln ρ_i: E0's own, and each E_k's scaled by ρ/(ρ + φ_k).
            double* out = derivatives->col(d++).data();
            // The plain decay's inner rate is ρ_i itself, so its log-rate derivative is used
            // unscaled.
            const double* d0 = inner_derivatives_.col(i).data();
            for (Index s = 0; s < n; ++s) {
                out[s] = third * d0[s];
                out[n + s] = third_g * d0[s];
            }
            for (Index k = 0; k < R; ++k) {
                const double phi = std::exp(theta(L + k));
                const double r0 = theta(L + R + k);
                // Chain rule through ln(ρ + φ): a change in ln ρ moves the log of the summed rate
                // by ρ/(ρ + φ). With ρ = 0.25 and φ = 0.75 the factor is 0.25, and the matching
                // one for ln φ below is 0.75.
                const double f = rho / (rho + phi);
                const double* dk = inner_derivatives_.col(L + i * R + k).data();
                for (Index s = 0; s < n; ++s) {
                    out[s] += 2.0 * third * r0 * f * dk[s];
                    out[n + s] -= third_g * r0 * f * dk[s];
                }
            }
            for (Index k = 0; k < R; ++k) {
                const double phi = std::exp(theta(L + k));
                const double r0 = theta(L + R + k);
                const double f = phi / (rho + phi);
                const double* dk = inner_derivatives_.col(L + i * R + k).data();
                const double* ek = inner_basis_.col(L + i * R + k).data();
                // Two columns per rotation, φ_k first and r0_k second, as in structure_. The model
                // is linear in r0_k, so that derivative is the damped exponential itself without
                // the r0 factor.
                double* dphi = derivatives->col(d++).data();
                double* dr0 = derivatives->col(d++).data();
                for (Index s = 0; s < n; ++s) {
                    dphi[s] = 2.0 * third * r0 * f * dk[s];
                    dphi[n + s] = -third_g * r0 * f * dk[s];
                    dr0[s] = 2.0 * third * ek[s];
                    dr0[n + s] = -third_g * ek[s];
                }
            }
            if (fit_shift_) {
                // The shift acts on every inner column alike, so its derivative is the same VV/VH
                // combination taken from the block that starts at column M.
                combine(inner_derivatives_, M, M, i, derivatives->col(d++).data());
            }
        }
    }
    // This comes last because it is handed the finished basis and derivative columns, together
    // with structure_, which says what the derivative columns belong to.
    coefficients_.apply(theta, structure_, basis, derivatives);
}

// Two rotations with the same rate enter the model only through the sum of their r0, so the data
// cannot tell the two values apart.
bool AnisotropyModel::degenerate(const Vector& theta, const Vector& linear) const {
    if (merged_rates(theta, linear, lifetimes_)) {
        return true;
    }
    for (Index a = 0; a < rotations_; ++a) {
        for (Index b = a + 1; b < rotations_; ++b) {
            // The parameters are logs, so this is a relative test of about 0.1 %: rotation times
            // 10 and 10.005 differ by 0.0005 in log rate and count as one.
            if (std::abs(theta(lifetimes_ + a) - theta(lifetimes_ + b)) < 1e-3) {
                return true;
            }
        }
    }
    return false;
}

namespace {

// What the starts of L lifetimes take from the fit of the total decay.
struct TotalFit {
    std::vector<double> rates, amplitudes; // ascending lifetime
    double shift = 0;                      // bins
    int nfev = 0;
};

// Everything derived from the input curves that all candidates share. It is filled before the
// family is built, and the family keeps a reference to it.
struct Prepared {
    ResponseCurve c;     // of the VV curve: the response, shift range, rate range
    Vector y;            // VV then VH
    NoiseModel noise;
    // The weights are 1/σ, not 1/σ²; they multiply both data and columns, and the square appears
    // when the normal equations are formed.
    Vector d, wd;        // VV − G·VH and its weights
    std::vector<double> total, total_sigma;
    // When false, total_sigma stays empty and the fit of the total decay is given no errors.
    bool total_sigma_known = false;
};

// Presents the (lifetimes, rotations) pairs to the selection pipeline as candidates numbered from
// 1. For a candidate, solver() builds the model and its box, starts() derives start vectors from
// the total decay and the rotation grid, and significance() judges the finished fit. Curves,
// options and prepared data are held by reference and must outlive the object.
class AnisotropyFamily : public Family {
public:
    AnisotropyFamily(const std::vector<double>& t, const AnisotropyOptions& o, const Prepared& p,
                     std::vector<std::pair<int, int>> pairs, const RunControl* ctl)
        : t_(t), o_(o), p_(p), pairs_(std::move(pairs)), ctl_(ctl),
          probe_(p.c.setup, 0, {}, false, false, p.c.shift0) {}

    // kf counts from 1 and is a position in pairs_, not a number of terms.
    const std::pair<int, int>& pair(int kf) const {
        return pairs_[static_cast<std::size_t>(kf - 1)];
    }
    // Evaluations spent on total-decay fits. They accumulate as starts() is called, so the value
    // is complete only after the pipeline has run.
    int extra_nfev() const { return nfev_; }
    bool fits_shift() const { return p_.c.fit_shift; }

    std::unique_ptr<TermSolver> solver(int kf) const override {
        const auto [L, R] = pair(kf);
        const ResponseCurve& c = p_.c;
        auto model = std::make_unique<AnisotropyModel>(c.setup, L, R, o_.g_factor, c.offset,
                                                       c.fit_shift, c.shift0);
        model->set_fixed(fixed_coefficients(o_.fixed_amplitudes, o_.fixed_offset, c.offset, L));
        const Index np = model->parameters();
        // The vectors start uninitialised; the loops below and the shift entry together must set
        // every parameter's limits.
        Box box{Vector(np), Vector(np)};
        const double lo = std::log(c.rates.bound_lo);
        const double hi = std::log(c.rates.bound_hi);
        // An entry past the end reads as NaN, meaning free, so an empty vector leaves all terms
        // free.
        auto at = [](const std::vector<double>& v, Index k) {
            return static_cast<std::size_t>(k) < v.size() ? v[static_cast<std::size_t>(k)] : kNaN;
        };
        for (Index i = 0; i < L; ++i) {
            const double fixed = at(o_.fixed_lifetimes, i);
            // Equal lower and upper limits pin a parameter. Limits are in log rate, so a fixed
            // lifetime τ becomes −ln τ: τ = 4 gives −1.386 on both sides.
            box.lower(i) = std::isnan(fixed) ? lo : -std::log(fixed);
            box.upper(i) = std::isnan(fixed) ? hi : -std::log(fixed);
        }
        for (Index k = 0; k < R; ++k) {
            const double theta = at(o_.fixed_rotation_times, k);
            box.lower(L + k) = std::isnan(theta) ? lo : -std::log(theta);
            box.upper(L + k) = std::isnan(theta) ? hi : -std::log(theta);
            const double r0 = at(o_.fixed_r0, k);
            box.lower(L + R + k) = std::isnan(r0) ? kR0Min : r0;
            box.upper(L + R + k) = std::isnan(r0) ? kR0Max : r0;
        }
        if (c.fit_shift) {
            box.lower(np - 1) = c.shift_lo;
            box.upper(np - 1) = c.shift_hi;
        }
        return std::make_unique<TermSolver>(std::move(model), std::move(box));
    }

    // Returns one to three start vectors. Lifetimes and shift come from the total-decay fit and
    // are the same in each; the starts differ in the rotation rates picked from the grid and in
    // the r0 solved for them.
    std::vector<Vector> starts(int kf, const std::vector<TermFit>& /*earlier*/) override {
        const auto [L, R] = pair(kf);
        const TotalFit& tf = total(L);
        // The rotation grid: columns C_j = Σ_i a_i·E(ρ_i + φ_j) against D = VV − G·VH, the
        // r0 of each set of R grid rates by weighted least squares.
        const ResponseCurve& c = p_.c;
        const std::vector<double> lr = grid_log_rates(c.rates.grid_lo, c.rates.grid_hi);
        std::vector<double> phis;
        // Thins the grid, because the number of sets grows steeply with R. A grid of 100 rates
        // gives step 4 and 25 points, hence 25·24·23/6 = 2300 sets for three rotations.
        const std::size_t step = std::max<std::size_t>(1, lr.size() / 24);
        for (std::size_t j = 0; j < lr.size(); j += step) {
            phis.push_back(std::exp(lr[j]));
        }
        const auto g = static_cast<Index>(phis.size());
        const Index n = c.n;
        Matrix cols = Matrix::Zero(n, g);
        Vector col(n);
        for (Index j = 0; j < g; ++j) {
            for (std::size_t i = 0; i < tf.rates.size(); ++i) {
                // In the model VV − G·VH is the total decay times the anisotropy, so each lifetime
                // contributes an exponential at the summed rate, at the shift found for the total.
                probe_.column(tf.rates[i] + phis[static_cast<std::size_t>(j)], tf.shift, col.data());
                cols.col(j) += tf.amplitudes[i] * col;
            }
        }
        const Matrix wc = p_.wd.asDiagonal() * cols;
        // Products for the whole grid are formed once. Each set below then needs only an R×R
        // extract of them and no further pass over the samples.
        const Matrix gram = wc.transpose() * wc;
        const Vector b = wc.transpose() * p_.wd.cwiseProduct(p_.d);
        // Every ascending set of R grid indices, its gain bᵀx; the best few kept.
        std::vector<std::pair<double, std::vector<Index>>> best;
        std::vector<Index> set(static_cast<std::size_t>(R));
        // Depth-first choice of R indices. Starting the next level at j + 1 keeps the indices
        // distinct and ascending, so no set is visited twice in another order.
        std::function<void(Index, Index)> visit = [&](Index depth, Index from) {
            if (depth == R) {
                Matrix a(R, R);
                Vector rhs(R);
                for (Index u = 0; u < R; ++u) {
                    rhs(u) = b(set[static_cast<std::size_t>(u)]);
                    for (Index v = 0; v < R; ++v) {
                        a(u, v) = gram(set[static_cast<std::size_t>(u)], set[static_cast<std::size_t>(v)]);
                    }
                }
                const Vector x = a.ldlt().solve(rhs);
                // At the least-squares solution bᵀx is the drop in the weighted sum of squares
                // compared with no rotation at all, so a larger gain means a better set. The r0
                // are not yet limited here; clamping comes later, for the kept sets.
                const double gain = rhs.dot(x);
                // A singular system can give a non-finite gain, and a NaN would also break the
                // ordering needed by the sort.
                if (std::isfinite(gain)) {
                    // Stored negated, so that the ascending sort puts the largest gain first.
                    best.emplace_back(-gain, set);
                }
                return;
            }
            for (Index j = from; j < g; ++j) {
                set[static_cast<std::size_t>(depth)] = j;
                visit(depth + 1, j + 1);
            }
        };
        if (R > 0) {
            visit(0, 0);
        }
        std::sort(best.begin(), best.end(),
                  [](const auto& x, const auto& y) { return x.first < y.first; });
        const std::size_t keep = std::min<std::size_t>(best.size(), 3);
        std::vector<Vector> out;
        // Must follow the model's parameter layout, with the shift as the last entry.
        const Index np = L + 2 * R + (c.fit_shift ? 1 : 0);
        // Leaves the rotation entries unset; the loop below writes them when R > 0.
        auto base = [&] {
            Vector s(np);
            for (Index i = 0; i < L; ++i) {
                s(i) = std::log(tf.rates[static_cast<std::size_t>(i)]);
            }
            if (c.fit_shift) {
                s(np - 1) = tf.shift;
            }
            return s;
        };
        // Runs at least once, so a start exists even when no set had a finite gain.
        for (std::size_t q = 0; q < std::max<std::size_t>(keep, 1); ++q) {
            Vector s = base();
            if (R > 0) {
                const std::vector<Index> fallback = [&] {
                    std::vector<Index> v;
                    for (Index k = 0; k < R; ++k) {
                        // Spreads the rotations evenly over the grid by index: with 25 points and
                        // R = 2 it takes 25/3 = 8 and 50/3 = 16.
                        v.push_back(std::min<Index>(g - 1, (k + 1) * g / (R + 1)));
                    }
                    return v;
                }();
                const std::vector<Index>& chosen = q < keep ? best[q].second : fallback;
                Matrix a(R, R);
                Vector rhs(R);
                for (Index u = 0; u < R; ++u) {
                    rhs(u) = b(chosen[static_cast<std::size_t>(u)]);
                    for (Index v = 0; v < R; ++v) {
                        a(u, v) = gram(chosen[static_cast<std::size_t>(u)],
                                       chosen[static_cast<std::size_t>(v)]);
                    }
                }
                Vector x = a.ldlt().solve(rhs);
                double sum = 0.0;
                for (Index k = 0; k < R; ++k) {
                    // The unconstrained solution may leave the allowed range of r0, or be
                    // non-finite when the columns are nearly dependent; 0.1 then serves as a plain
                    // start.
                    x(k) = std::isfinite(x(k)) ? std::clamp(x(k), kR0Min, kR0Max) : 0.1;
                    sum += x(k);
                }
                // Each r0 may be within its limit while their sum is not. Scaling to 95 % of the
                // maximum keeps the ratios: with a maximum of 0.4, starts of 0.3 and 0.3 become
                // 0.19 each.
                if (sum > kR0Max) {
                    x *= 0.95 * kR0Max / sum;
                }
                for (Index k = 0; k < R; ++k) {
                    s(L + k) = std::log(phis[static_cast<std::size_t>(chosen[static_cast<std::size_t>(k)])]);
                    s(L + R + k) = x(k);
                }
            }
            out.push_back(std::move(s));
        }
        return out;
    }

    // A lifetime whose area a·τ is within one standard error of nothing, or a rotation
    // whose r0 is: the candidate explains noise.
    Note significance(const TermSolver& solver, const TermFit& f) const override {
        const auto& model = static_cast<const AnisotropyModel&>(solver.model());
        const Index m = model.columns();
        const Index L = model.lifetimes();
        const Index R = model.rotations();
        const Matrix& cov = f.cov;
        const Box& box = solver.box();
        for (Index j = 0; j < L; ++j) {
            const double a = f.linear(j);
            // Relative variance of a·τ. As ln(a·τ) = ln a − ln ρ, it is var(a)/a² − 2·cov(a, ln
            // ρ)/a + var(ln ρ), with the nonlinear parameters stored after the m linear ones. For
            // a = 100, var(a) = 400, var(ln ρ) = 0.01 and no covariance it is 0.05, well below 1.
            const double rel = cov(j, j) / (a * a) - 2.0 * cov(j, m + j) / a + cov(m + j, m + j);
            // Written as a negated comparison so that a NaN, from an undetermined covariance or a
            // zero amplitude, also counts as insignificant.
            if (!(rel < 1.0)) {
                return Note::insignificant_term;
            }
        }
        for (Index k = 0; k < R; ++k) {
            const Index p = L + R + k;
            // A fixed r0 was given by the caller, so its size says nothing about whether the data
            // support the rotation.
            if (box.lower(p) == box.upper(p)) {
                continue;
            }
            const double r0 = f.theta(p);
            if (!(r0 * r0 > cov(m + p, m + p))) {
                return Note::insignificant_term;
            }
        }
        return Note::none;
    }

    bool sums_of_terms() const override { return false; }
    bool test_when_fixed() const override { return true; }
    bool stop_when_explained() const override { return true; }

private:
    // The total decay VV + 2G·VH fitted with L exponentials through the same instrument,
    // once per L; its lifetimes, heights and shift start the anisotropy fits.
    const TotalFit& total(int L) {
        // Pairs with the same L, such as (2, 1) and (2, 2), share one fit. Inserting into a
        // std::map leaves existing elements in place, so references returned earlier stay valid.
        auto found = totals_.find(L);
        if (found != totals_.end()) {
            return found->second;
        }
        TotalFit tf;
        const ResponseCurve& c = p_.c;
        ExpFitOptions eo;
        eo.n_components = L;
        eo.max_components = std::max(L, 1);
        // A sum of counts with weights 1 and 2G is no longer Poisson distributed. It is fitted as
        // Gaussian, with its variance carried by total_sigma when that is known.
        eo.noise = Noise::gaussian;
        if (p_.total_sigma_known) {
            eo.sigma = p_.total_sigma;
        }
        eo.offset = c.offset;
        eo.max_iterations = o_.max_iterations;
        if (!o_.fixed_lifetimes.empty()) {
            // Fixed lifetimes are passed on as rates, with NaN for the free terms. If every entry
            // turns out free, the vector is emptied again below.
            eo.fixed_rates.assign(static_cast<std::size_t>(L), kNaN);
            for (std::size_t i = 0; i < o_.fixed_lifetimes.size() && i < eo.fixed_rates.size(); ++i) {
                eo.fixed_rates[i] = 1.0 / o_.fixed_lifetimes[i];
            }
            bool any = false;
            for (double r : eo.fixed_rates) {
                any = any || !std::isnan(r);
            }
            if (!any) {
                eo.fixed_rates.clear();
            }
        }
        try {
            // A response or a repetition period calls for the reconvolution fit; otherwise plain
            // exponentials are enough.
            if (c.setup.response != nullptr || c.setup.period > 0.0) {
                ReconvolutionOptions ro;
                ro.fit = eo;
                ro.irf = o_.irf;
                ro.period = o_.period;
                ro.fit_shift = c.fit_shift;
                // The options take the shift in time units while this code works in bins: at width
                // 0.05 a start of 2 bins is passed as 0.1 and divided by the width again on
                // return.
                ro.shift = c.shift0 * c.width;
                ro.max_shift_bins = o_.max_shift_bins;
                ro.response = c.setup.response;
                const ReconvolutionResult r = fit_reconvolution(t_, p_.total, ro, ctl_);
                tf.nfev = r.nfev;
                tf.rates = r.rates;
                tf.amplitudes = r.amplitudes;
                tf.shift = r.shift_fitted ? r.irf_shift / c.width : c.shift0;
            } else {
                const ExpFitResult r = fit_exponentials(t_, p_.total, eo, ctl_);
                tf.nfev = r.nfev;
                tf.rates = r.rates;
                tf.amplitudes = r.amplitudes;
            }
        } catch (const std::invalid_argument&) {
            // The total fit only supplies starts, so its rejection of the data or options is not
            // passed on; clearing the rates leads to the spread-out lifetimes below.
            tf.rates.clear();
        }
        bool usable = tf.rates.size() == static_cast<std::size_t>(L);
        for (std::size_t i = 0; usable && i < tf.rates.size(); ++i) {
            // starts() takes the log of these rates, hence the demand for positive, finite values.
            usable = tf.rates[i] > 0.0 && std::isfinite(tf.rates[i]) &&
                     std::isfinite(tf.amplitudes[i]);
        }
        if (!usable) {
            // Lifetimes spread over the rates the sampling resolves, equal heights.
            tf.rates.assign(static_cast<std::size_t>(L), 0.0);
            tf.amplitudes.assign(static_cast<std::size_t>(L), p_.total.empty() ? 1.0 : 
                                 *std::max_element(p_.total.begin(), p_.total.end()) / L);
            const double lo = std::log(c.rates.grid_lo), hi = std::log(c.rates.grid_hi);
            // Evenly spaced in log rate and clear of both ends: for a range of 0.01 to 1, a single
            // lifetime gets rate 0.1, the geometric middle.
            for (int i = 0; i < L; ++i) {
                tf.rates[static_cast<std::size_t>(i)] =
                    std::exp(lo + (hi - lo) * (i + 1.0) / (L + 1.0));
            }
            tf.shift = c.shift0;
        }
        // Keeps the start inside the box. Without a fitted shift both limits equal shift0, which
        // also replaces the 0 left by the plain exponential fit.
        tf.shift = std::clamp(tf.shift, c.fit_shift ? c.shift_lo : c.shift0,
                              c.fit_shift ? c.shift_hi : c.shift0);
        nfev_ += tf.nfev;
        return totals_.emplace(L, std::move(tf)).first->second;
    }

    const std::vector<double>& t_;
    const AnisotropyOptions& o_;
    const Prepared& p_;
    std::vector<std::pair<int, int>> pairs_;
    const RunControl* ctl_;
    // Built with no terms of its own; only its column() is called, to compute single exponentials
    // through the instrument for the rotation grid.
    const ResponseModel probe_;
    std::map<int, TotalFit> totals_;
    int nfev_ = 0;
};

// Checks a vector of fixed values in which NaN means free. With count = 2, {4, NaN} passes and {4}
// throws, while a vector with nothing but NaN passes at any length. A negative count means the
// number of terms is to be chosen, and then nothing may be fixed.
void check_fixed(const std::vector<double>& v, int count, const char* what, bool positive,
                 double lo, double hi) {
    bool any = false;
    for (double x : v) {
        // Has to come before the range test, where a NaN would fail isfinite and be rejected.
        if (std::isnan(x)) {
            continue;
        }
        any = true;
        if (!std::isfinite(x) || (positive && !(x > 0.0)) || x < lo || x > hi) {
            throw std::invalid_argument(std::string("fixed ") + what + " out of range: " +
                                        std::to_string(x));
        }
    }
    if (any && count < 0) {
        throw std::invalid_argument(std::string("fixing ") + what + " needs its number fixed");
    }
    if (any && v.size() != static_cast<std::size_t>(count)) {
        throw std::invalid_argument(std::string("fixed ") + what + ": one entry per term (" +
                                    std::to_string(count) + "), NaN where free");
    }
}

} // namespace

// Validates the input, prepares the shared data, runs the candidate pairs through the pipeline and
// converts the chosen fit to reported quantities with errors. Bad arguments throw
// std::invalid_argument; constant data or a run in which no candidate is chosen still returns a
// result, with NaN where values are undefined.
AnisotropyResult fit_anisotropy(const std::vector<double>& t, const std::vector<double>& vv,
                                const std::vector<double>& vh, const AnisotropyOptions& o,
                                const RunControl* ctl) {
    const std::size_t n = t.size();
    const bool poisson = o.noise == Noise::poisson;
    if (vv.size() != n || vh.size() != n) {
        throw std::invalid_argument("vv and vh must have one value per sample of t");
    }
    if (!(o.g_factor > 0.0) || !std::isfinite(o.g_factor)) {
        throw std::invalid_argument("g_factor must be finite and > 0");
    }
    if (o.sigma.size() > 1 && o.sigma.size() != 2 * n) {
        throw std::invalid_argument("sigma: one value, or one per sample of vv then vh");
    }
    // Takes the n errors from position from; an empty vector or a single common value applies to
    // both halves and is returned as it is.
    auto half = [&](std::size_t from) {
        return o.sigma.size() > 1 ? std::vector<double>(o.sigma.begin() + static_cast<std::ptrdiff_t>(from),
                                                        o.sigma.begin() + static_cast<std::ptrdiff_t>(from + n))
                                  : o.sigma;
    };
    check_curve(t, vh, half(n), poisson);
    // Rotations start from every set of grid rates: their number stays small.
    for (const auto& [count, most, top, what] :
         {std::tuple{o.n_lifetimes, o.max_lifetimes, 4, "lifetimes"},
          std::tuple{o.n_rotations, o.max_rotations, 3, "rotations"}}) {
        // A count of −1 asks for a choice, and then the maximum is what must respect the limit:
        // n_rotations = −1 with max_rotations = 5 is rejected, since 5 exceeds 3.
        const int used = count == -1 ? most : count;
        if (count == 0 || count < -1 || used < 1 || used > top) {
            throw std::invalid_argument(std::string("the number of ") + what + " must be 1 to " +
                                        std::to_string(top) + " (or chosen, up to that)");
        }
    }
    check_fixed(o.fixed_lifetimes, o.n_lifetimes, "lifetimes", true, 0.0, kInf);
    check_fixed(o.fixed_rotation_times, o.n_rotations, "rotation times", true, 0.0, kInf);
    check_fixed(o.fixed_r0, o.n_rotations, "r0", false, kR0Min, kR0Max);

    ReconvolutionOptions ro;
    ro.fit.sigma = half(0);
    ro.fit.noise = o.noise;
    ro.fit.offset = o.offset;
    ro.irf = o.irf;
    ro.period = o.period;
    ro.fit_shift = o.fit_shift;
    ro.shift = o.shift;
    ro.max_shift_bins = o.max_shift_bins;
    ro.response = o.response;
    Prepared p;
    // Response, shift limits and rate ranges are taken from the VV curve alone and then used for
    // both halves.
    p.c = prepare_response_curve(t, vv, ro, true);
    const ResponseCurve& c = p.c;
    // Fixed amplitudes are checked against the model's terms in the family.
    if (!o.fixed_amplitudes.empty()) {
        (void)fixed_coefficients(o.fixed_amplitudes, o.fixed_offset, c.offset, o.n_lifetimes);
    } else {
        (void)fixed_coefficients({}, o.fixed_offset, c.offset, 1);
    }

    const auto ni = static_cast<Index>(n);
    p.y.resize(2 * ni);
    Vector w(2 * ni);
    const double g = o.g_factor;
    p.d.resize(ni);
    p.wd.resize(ni);
    p.total.resize(n);
    // The total's variance: VV + 4G²·VH for counts, from σ when given; unknown otherwise.
    p.total_sigma_known = poisson || !o.sigma.empty();
    if (p.total_sigma_known) {
        p.total_sigma.resize(n);
    }
    auto sig = [&](std::size_t i) {
        return o.sigma.empty() ? 1.0 : o.sigma[o.sigma.size() == 1 ? 0 : i];
    };
    for (std::size_t i = 0; i < n; ++i) {
        const auto s = static_cast<Index>(i);
        p.y(s) = vv[i];
        p.y(ni + s) = vh[i];
        w(s) = 1.0 / sig(i);
        w(ni + s) = 1.0 / sig(n + i);
        p.total[i] = vv[i] + 2.0 * g * vh[i];
        p.d(s) = vv[i] - g * vh[i];
        double var = 1.0;
        if (poisson) {
            // The variance of VV − G·VH for counts. The floor of 1 keeps the weights finite in
            // empty bins. With VV = 100, VH = 50 and G = 2 it is 100 + 4·50 = 300, while the
            // total's is 100 + 16·50 = 900, so σ = 30.
            var = std::max(vv[i] + g * g * vh[i], 1.0);
            p.total_sigma[i] = std::sqrt(std::max(vv[i] + 4.0 * g * g * vh[i], 1.0));
        } else if (!o.sigma.empty()) {
            var = sig(i) * sig(i) + g * g * sig(n + i) * sig(n + i);
            p.total_sigma[i] = std::sqrt(sig(i) * sig(i) + 4.0 * g * g * sig(n + i) * sig(n + i));
        }
        // Without counts or given errors the variance stays 1 and all points of the difference
        // weigh the same.
        p.wd(s) = 1.0 / std::sqrt(var);
    }
    p.noise = NoiseModel(o.noise, !o.sigma.empty(), std::move(w), p.y);

    // The pairs (L, R) to try, fewest parameters first (fewer rotations on ties).
    std::vector<std::pair<int, int>> pairs;
    const int l_lo = o.n_lifetimes > 0 ? o.n_lifetimes : 1;
    const int l_hi = o.n_lifetimes > 0 ? o.n_lifetimes : o.max_lifetimes;
    const int r_lo = o.n_rotations > 0 ? o.n_rotations : 1;
    const int r_hi = o.n_rotations > 0 ? o.n_rotations : o.max_rotations;
    for (int l = l_lo; l <= l_hi; ++l) {
        for (int r = r_lo; r <= r_hi; ++r) {
            pairs.emplace_back(l, r);
        }
    }
    // A lifetime and a rotation each bring two parameters, so ordering by L + R orders by
    // parameter count. With up to two of each the order is (1, 1), (2, 1), (1, 2), (2, 2).
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) {
        return a.first + a.second < b.first + b.second ||
               (a.first + a.second == b.first + b.second && a.second < b.second);
    });
    // Taken before oversized pairs are removed, so the fit still counts as a choice when only one
    // pair is left.
    const bool chosen_k = pairs.size() > 1;
    {
        // Counts amplitude and lifetime per lifetime, r0 and time per rotation, plus offset and
        // shift, whether or not some are fixed. The smallest pair with both extras has 6, and 2n
        // must exceed that, so 4 samples are the least. Passing this test also guarantees that the
        // removal below leaves a pair.
        const int q = 2 * pairs.front().first + 2 * pairs.front().second + (c.offset ? 1 : 0) +
                      (c.fit_shift ? 1 : 0);
        if (2 * static_cast<long>(n) < q + 1) {
            throw std::invalid_argument("too few samples: " + std::to_string(2 * n) + " for " +
                                        std::to_string(q) + " parameters");
        }
        // Candidates the samples cannot hold are not tried.
        pairs.erase(std::remove_if(pairs.begin(), pairs.end(),
                                   [&](const auto& pr) {
                                       const int qq = 2 * pr.first + 2 * pr.second +
                                                      (c.offset ? 1 : 0) + (c.fit_shift ? 1 : 0);
                                       return 2 * static_cast<long>(n) < qq + 1;
                                   }),
                    pairs.end());
    }

    AnisotropyResult out;
    // Constant data hold no decay to fit, so this returns before any solver is built.
    if (p.y.maxCoeff() == p.y.minCoeff()) {
        out.offset = mark_no_signal(out, p.y, c.offset, 2 * n);
        out.irf_shift = c.setup.response ? c.shift0 * c.width : 0.0;
        out.r0_sum = out.r0_sum_stderr = out.offset_stderr = kNaN;
        return out;
    }

    const Vector w0 = p.noise.start_weights(p.y);
    // The family copies pairs, so the local vector keeps the same order and can be indexed by
    // candidate below.
    AnisotropyFamily family(t, o, p, pairs, ctl);
    PipelineSetup setup;
    setup.y = &p.y;
    setup.noise = &p.noise;
    setup.w0 = &w0;
    // The range runs over positions in pairs, not over numbers of exponentials.
    setup.range = TermRange{1, static_cast<int>(pairs.size()), !chosen_k};
    setup.criterion = o.criterion;
    setup.options.max_iterations = o.max_iterations;
    Selection sel = run_family(family, setup, ctl);
    // The total-decay fits behind the starts run outside the pipeline's own count; they are added
    // after the run, when all have been made.
    sel.nfev += family.extra_nfev();
    for (std::size_t i = 0; i < sel.candidates.size(); ++i) {
        // Candidate i belongs to pairs[i]; its component count is set to the number of lifetimes.
        sel.candidates[i].n_components = pairs[i].first;
        out.candidate_lifetimes.push_back(pairs[i].first);
        out.candidate_rotations.push_back(pairs[i].second);
    }
    if (sel.chosen < 0) {
        mark_failed(out, sel.candidates, sel.nfev, 2 * n);
        out.r0_sum = out.r0_sum_stderr = out.offset = out.offset_stderr = kNaN;
        out.irf_shift = c.setup.response ? c.shift0 * c.width : 0.0;
        return out;
    }
    const auto chosen = static_cast<std::size_t>(sel.chosen);
    // Not const, since make_covariance() below fills in its covariance and the flag cov_ok.
    TermFit& f = sel.fits[chosen];
    TermSolver& solver = *sel.solvers[chosen];
    const auto& model = static_cast<const AnisotropyModel&>(solver.model());
    const Index L = model.lifetimes();
    const Index R = model.rotations();
    const Index m = model.columns();
    const Index pn = model.parameters();
    const int sh = c.fit_shift ? 1 : 0;
    out.n_lifetimes = static_cast<int>(L);
    out.n_rotations = static_cast<int>(R);

    const int q = solver.parameter_count();
    set_scores(out, p.noise.score(p.y, f.mu, q), q, 2 * ni, p.noise.scaled());
    solver.make_covariance(f, p.noise, p.y);
    const bool determined = f.cov_ok;

    // Reported order: lifetimes ascending (rates descending), rotation times ascending.
    std::vector<Index> ol(static_cast<std::size_t>(L)), orr(static_cast<std::size_t>(R));
    std::iota(ol.begin(), ol.end(), Index{0});
    std::iota(orr.begin(), orr.end(), Index{0});
    // The parameters are log rates, so descending theta means ascending lifetime. Only the index
    // lists are sorted; the fit keeps its own order.
    std::stable_sort(ol.begin(), ol.end(), [&](Index a, Index b) { return f.theta(a) > f.theta(b); });
    std::stable_sort(orr.begin(), orr.end(),
                     [&](Index a, Index b) { return f.theta(L + a) > f.theta(L + b); });
    std::vector<unsigned char> known;
    model.known_columns(f.theta, known);
    const Index np = 2 * L + 2 * R + (c.offset ? 1 : 0) + sh;
    // Maps the fit's parameters (m linear coefficients, then pn nonlinear ones) to the reported
    // ones: amplitudes, lifetimes, r0, rotation times, offset, shift. The row numbers used below
    // and in the error lookups depend on this order.
    Matrix jac = Matrix::Zero(np, m + pn);
    for (Index r = 0; r < L; ++r) {
        const Index i = ol[static_cast<std::size_t>(r)];
        const double tau = std::exp(-f.theta(i));
        // A fixed amplitude gets a zero row and therefore no variance. Its value is read from the
        // options by reported position r, not by column i.
        jac(r, i) = known[static_cast<std::size_t>(i)] != 0 ? 0.0 : 1.0;
        // Since τ = exp(−ln ρ), its derivative is −τ: an error of 0.05 in the log rate at τ = 4
        // becomes 0.2 in the lifetime.
        jac(L + r, m + i) = -tau;
        const double a = known[static_cast<std::size_t>(i)] != 0
                             ? o.fixed_amplitudes[static_cast<std::size_t>(r)]
                             : f.linear(i);
        out.amplitudes.push_back(a);
        out.lifetimes.push_back(tau);
    }
    for (Index s = 0; s < R; ++s) {
        const Index k = orr[static_cast<std::size_t>(s)];
        jac(2 * L + s, m + L + R + k) = 1.0;
        jac(2 * L + R + s, m + L + k) = -std::exp(-f.theta(L + k));
        out.r0.push_back(f.theta(L + R + k));
        out.rotation_times.push_back(std::exp(-f.theta(L + k)));
    }
    if (c.offset) {
        jac(2 * L + 2 * R, L) = known[static_cast<std::size_t>(L)] != 0 ? 0.0 : 1.0;
        out.offset = known[static_cast<std::size_t>(L)] != 0 ? o.fixed_offset : f.linear(L);
    }
    if (sh) {
        // Converts the shift's error from bins to time, like the reported shift itself.
        jac(np - 1, m + pn - 1) = c.width;
    }
    const Matrix cov = reported_covariance(jac, f.cov, determined);
    out.n_parameters = static_cast<std::size_t>(np);
    publish_covariance(cov, out.covariance, out.correlation);
    auto se = [&](Index k) { return std::sqrt(cov(k, k)); }; // NaN throughout when undetermined
    for (Index r = 0; r < L; ++r) {
        out.amplitudes_stderr.push_back(se(r));
        out.lifetimes_stderr.push_back(se(L + r));
    }
    Vector grad = Vector::Zero(np);
    out.r0_sum = 0.0;
    for (Index s = 0; s < R; ++s) {
        out.r0_stderr.push_back(se(2 * L + s));
        out.rotation_times_stderr.push_back(se(2 * L + R + s));
        out.r0_sum += out.r0[static_cast<std::size_t>(s)];
        grad(2 * L + s) = 1.0;
    }
    // The gradient is 1 for each r0, so covariances between rotations count. Two errors of 0.05
    // with correlation −0.8 give √0.001 ≈ 0.032, not the 0.071 of independent values.
    out.r0_sum_stderr = propagated_error(cov, grad, determined);
    out.offset_stderr = c.offset ? se(2 * L + 2 * R) : 0.0;
    out.shift_fitted = sh != 0;
    out.irf_shift = model.has_irf() ? model.shift_at(f.theta) * c.width : 0.0;
    // The error comes from the fit when the shift was fitted, is 0 when a response was used at a
    // given shift, and is NaN when there is no response to shift.
    out.irf_shift_stderr = sh ? se(np - 1) : (model.has_irf() ? 0.0 : kNaN);
    out.model.assign(f.mu.data(), f.mu.data() + f.mu.size());
    out.candidates = sel.candidates;
    out.nfev = sel.nfev;

    settle_status(out, f.converged, o.max_iterations, false, static_cast<int>(L), o.criterion,
                  "");
    if (chosen_k && f.converged) {
        append_message(out.message, std::to_string(L) + " lifetime" + (L == 1 ? "" : "s") +
                                        " and " + std::to_string(R) + " rotation" +
                                        (R == 1 ? "" : "s") + " chosen by " +
                                        criterion_name(o.criterion));
    }
    if (!sel.note.empty()) {
        append_message(out.message, sel.note);
    }
    const double excess = out.r0_sum - kR0Max;
    // A single r0 is already limited by the box, so only sums of several are tested. The excess
    // must be larger than its own error: 0.45 against 0.4 is flagged with an error of 0.03 but not
    // with 0.06.
    out.r0_sum_exceeded = R > 1 && excess > 1e-9 &&
                          !(excess <= out.r0_sum_stderr); // NaN error: any excess counts
    if (out.r0_sum_exceeded) {
        append_message(out.message, "the initial anisotropies sum to more than 0.4");
    }
    const Box& box = solver.box();
    // Covers lifetimes and rotation times, which are the first L + R parameters. Fixed ones have
    // equal limits and are skipped, as they would sit at a bound by definition; one message is
    // enough for all.
    for (Index k = 0; k < L + R; ++k) {
        if (box.lower(k) < box.upper(k) &&
            (f.theta(k) <= box.lower(k) + 1e-6 || f.theta(k) >= box.upper(k) - 1e-6)) {
            append_message(out.message, message_text(Message::rate_at_bound));
            break;
        }
    }
    if (sh && (f.theta(pn - 1) <= c.shift_lo + 1e-9 || f.theta(pn - 1) >= c.shift_hi - 1e-9)) {
        append_message(out.message, message_text(Message::shift_at_bound));
    }
    if (!determined) {
        append_message(out.message, message_text(undetermined_message(out.dof)));
    }
    return out;
}

// Fits each pair of rows of vv and vh, stored curve after curve with n samples each. Per-term
// results use a fixed width per curve, and slots a curve does not need stay NaN: at width 3, curve
// 2 with two lifetimes fills slots 6 and 7 and leaves 8.
AnisotropyBatchResult fit_anisotropy_batch(const std::vector<double>& t, const double* vv,
                                           const double* vh, std::size_t curves,
                                           const AnisotropyOptions& options, int threads,
                                           RunControl* ctl) {
    const std::size_t n = t.size();
    AnisotropyBatchResult out;
    out.curves = curves;
    const auto lw = static_cast<std::size_t>(options.n_lifetimes > 0 ? options.n_lifetimes
                                                                     : options.max_lifetimes);
    const auto rw = static_cast<std::size_t>(options.n_rotations > 0 ? options.n_rotations
                                                                     : options.max_rotations);
    out.lifetime_width = lw;
    out.rotation_width = rw;
    // A negative maximum turns into a huge unsigned width and is caught by the limit of 64. That
    // test comes first, so lw + rw cannot wrap, and the bound on curves keeps the products for the
    // output sizes from overflowing.
    if (curves > 0 && (lw > 64 || rw > 64 || curves > (std::size_t{1} << 40) / std::max<std::size_t>(lw + rw, 1))) {
        throw std::invalid_argument("fit_anisotropy_batch: too many curves or terms");
    }
    // All outputs get their full size before the parallel part, where tasks write to separate
    // slots and nothing may be reallocated.
    for (auto* v : {&out.amplitudes, &out.amplitudes_stderr, &out.lifetimes, &out.lifetimes_stderr}) {
        v->assign(curves * lw, kNaN);
    }
    for (auto* v : {&out.r0, &out.r0_stderr, &out.rotation_times, &out.rotation_times_stderr}) {
        v->assign(curves * rw, kNaN);
    }
    for (auto* v : {&out.r0_sum, &out.offset, &out.irf_shift, &out.chisqr, &out.redchi, &out.bic}) {
        v->assign(curves, kNaN);
    }
    for (auto* v : {&out.n_lifetimes, &out.n_rotations, &out.nfev, &out.status}) {
        v->assign(curves, 0);
    }
    out.success.assign(curves, 0);
    AnisotropyOptions shared = options;
    // The response is the same for all curves, so it is built once here and each fit reuses it
    // through the options.
    if (!options.irf.empty() && !shared.response) {
        shared.response = make_response(options.irf, uniform_bin_width(t, "fit_anisotropy_batch"),
                                        options.period);
    }
    constexpr int kInvalid = 4; // the pair's data are unusable
    parallel_for(
        curves, resolve_threads(threads), 1,
        [&](std::size_t begin, std::size_t end) {
            // One pair of buffers per block of curves, overwritten for each curve.
            std::vector<double> a(n), b(n);
            for (std::size_t c = begin; c < end; ++c) {
                std::copy(vv + c * n, vv + (c + 1) * n, a.begin());
                std::copy(vh + c * n, vh + (c + 1) * n, b.begin());
                AnisotropyResult r;
                try {
                    r = fit_anisotropy(t, a, b, shared, ctl);
                } catch (const std::invalid_argument&) {
                    out.status[c] = kInvalid;
                    continue;
                }
                out.status[c] = static_cast<int>(r.status);
                out.success[c] = r.success ? 1 : 0;
                out.nfev[c] = r.nfev;
                out.n_lifetimes[c] = r.n_lifetimes;
                out.n_rotations[c] = r.n_rotations;
                // The width check keeps a row from running into the next curve's slots.
                for (std::size_t i = 0; i < r.lifetimes.size() && i < lw; ++i) {
                    out.amplitudes[c * lw + i] = r.amplitudes[i];
                    out.amplitudes_stderr[c * lw + i] = r.amplitudes_stderr[i];
                    out.lifetimes[c * lw + i] = r.lifetimes[i];
                    out.lifetimes_stderr[c * lw + i] = r.lifetimes_stderr[i];
                }
                for (std::size_t k = 0; k < r.r0.size() && k < rw; ++k) {
                    out.r0[c * rw + k] = r.r0[k];
                    out.r0_stderr[c * rw + k] = r.r0_stderr[k];
                    out.rotation_times[c * rw + k] = r.rotation_times[k];
                    out.rotation_times_stderr[c * rw + k] = r.rotation_times_stderr[k];
                }
                out.r0_sum[c] = r.r0_sum;
                out.offset[c] = r.offset;
                out.irf_shift[c] = r.irf_shift;
                out.chisqr[c] = r.chisqr;
                out.redchi[c] = r.redchi;
                out.bic[c] = r.bic;
            }
        },
        ctl);
    return out;
}

} // namespace sorvane::fit
