// Stretched exponentials: the bin-averaged kernel by Gauss–Legendre quadrature graded towards
// the cusp of (s/τ)^β at s = 0, the pulse sum (near pulses term by term, far ones on a coarse
// grid of offsets), the separable model behind the variable projection, and the one-curve fit
// with its starts, Poisson likelihood and covariance.

#include "sorvane/fit/models/stretched.hpp"

#include "sorvane/fit/engine/covariance.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <stdexcept>
#include <string>
#include <utility>

#include "sorvane/fit/models/exponential.hpp"

namespace sorvane::fit {

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kPi = 3.141592653589793238462643383279502884;
constexpr int kMaxPulses = 4096;

// Gauss–Legendre on [−1, 1]: the positive nodes and their weights.
constexpr double kGL8x[4] = {0.1834346424956498, 0.5255324099163290, 0.7966664774136267,
                             0.9602898564975363};
constexpr double kGL8w[4] = {0.3626837833783620, 0.3137066458778873, 0.2223810344533745,
                             0.1012285362903763};
constexpr double kGL4x[2] = {0.3399810435848563, 0.8611363115940526};
constexpr double kGL4w[2] = {0.6521451548625461, 0.3478548451374538};

// w·f(v) and its derivatives in ln τ and β at v bins after the pulse, f = exp(−(v·κ)^β).
inline void add_point(double v, double lnk, double beta, double w, KernelValue& acc) {
    if (!(v > 0.0)) {
        if (v == 0.0) {
            acc.value += w; // f(0) = 1; both derivatives vanish there
        }
        return;
    }
    const double l = std::log(v) + lnk;
    const double z = std::exp(beta * l);
    // f < 1e-307 adds nothing; exp's underflow path is slow (far pulses, long periods).
    if (z > 708.0) {
        return;
    }
    const double f = std::exp(-z);
    acc.value += w * f;
    acc.d_lntau += w * f * beta * z;
    acc.d_beta -= w * f * z * l;
}

// ∫ f(v) dv over [lo, hi], lo ≥ 0. (v·κ)^β has a cusp at v = 0: an interval closer to it
// than its own length is split at hi/2, hi/4, … so that each piece is at least half as far
// from the cusp as it is long.
template <int Order>
void integrate(double lo, double hi, double lnk, double beta, KernelValue& acc) {
    if (!(hi > lo)) {
        return;
    }
    auto rule = [&](double a, double b) {
        const double c = 0.5 * (a + b);
        const double h = 0.5 * (b - a);
        for (int k = 0; k < Order / 2; ++k) {
            const double x = Order == 8 ? kGL8x[k] : kGL4x[k];
            const double w = h * (Order == 8 ? kGL8w[k] : kGL4w[k]);
            add_point(c - h * x, lnk, beta, w, acc);
            add_point(c + h * x, lnk, beta, w, acc);
        }
    };
    if (lo >= hi - lo) {
        rule(lo, hi);
        return;
    }
    double b = hi;
    for (;;) {
        const double a = 0.5 * b;
        if (a <= lo) {
            rule(lo, b);
            return;
        }
        if (a < 1e-13 * hi) {
            // What is left, [0, a], holds a·f ≈ a: one midpoint is exact to a·(a·κ)^β.
            rule(a, b);
            add_point(0.5 * a, lnk, beta, a, acc);
            return;
        }
        rule(a, b);
        b = a;
    }
}

// The bin average of f after an impulse e bins earlier (at the centre of its bin): the
// mean of f over [e − 1/2, e + 1/2], clipped at v = 0.
template <int Order>
KernelValue bin_kernel(double e, double lnk, double beta) {
    KernelValue acc;
    if (e + 0.5 > 0.0) {
        integrate<Order>(std::max(0.0, e - 0.5), e + 0.5, lnk, beta, acc);
    }
    return acc;
}

// Sums over pulses m = first, first + 1, … of g(x + m·P) for x in [x0, x1], where every
// argument is at least a period past the cusp of f: an analytic function of x there, so its
// values at 24 Chebyshev points give it to near rounding by barycentric interpolation (the
// nearest singularity, x = −first·P, lies beyond the interval by more than its half-width).
// Pulses are added until one adds less than `floor` at its largest or kMaxPulses is reached.
class FarPulses {
public:
    template <typename G>
    FarPulses(double x0, double x1, double period, int first, double floor, G g) {
        const int nodes = x1 > x0 ? 24 : 1;
        for (int k = 0; k < nodes; ++k) {
            const double a = kPi * (2.0 * k + 1.0) / (2.0 * nodes);
            x_.push_back(nodes > 1 ? 0.5 * (x0 + x1) + 0.5 * (x1 - x0) * std::cos(a) : x0);
            w_.push_back((k % 2 == 0 ? 1.0 : -1.0) * std::sin(a));
        }
        sums_.assign(static_cast<std::size_t>(nodes), KernelValue{});
        for (int m = first; m < kMaxPulses; ++m) {
            double largest = 0.0;
            for (std::size_t i = 0; i < sums_.size(); ++i) {
                const KernelValue k = g(x_[i] + m * period);
                sums_[i].value += k.value;
                sums_[i].d_lntau += k.d_lntau;
                sums_[i].d_beta += k.d_beta;
                largest = std::max(largest, k.value);
            }
            if (largest < floor) {
                break;
            }
        }
    }

    KernelValue at(double x) const {
        KernelValue num;
        double den = 0.0;
        for (std::size_t i = 0; i < x_.size(); ++i) {
            const double diff = x - x_[i];
            if (diff == 0.0 || x_.size() == 1) {
                return sums_[i];
            }
            const double c = w_[i] / diff;
            num.value += c * sums_[i].value;
            num.d_lntau += c * sums_[i].d_lntau;
            num.d_beta += c * sums_[i].d_beta;
            den += c;
        }
        num.value /= den;
        num.d_lntau /= den;
        num.d_beta /= den;
        return num;
    }

private:
    std::vector<double> x_, w_;
    std::vector<KernelValue> sums_;
};

} // namespace

KernelValue stretched_bin_kernel(double e, double kappa, double beta) {
    return bin_kernel<8>(e, std::log(kappa), beta);
}

double digamma(double x) {
    if (!(x > 0.0)) {
        return kNaN;
    }
    // ψ(x) = ψ(x + 1) − 1/x up to x ≥ 6, then the asymptotic series.
    double r = 0.0;
    while (x < 6.0) {
        r -= 1.0 / x;
        x += 1.0;
    }
    const double f = 1.0 / (x * x);
    return r + std::log(x) - 0.5 / x -
           f * (1.0 / 12.0 - f * (1.0 / 120.0 - f * (1.0 / 252.0 - f * (1.0 / 240.0 - f / 132.0))));
}

StretchedModel::StretchedModel(const ResponseSetup& setup, bool offset, bool fit_shift,
                               double shift_bins)
    : response_(setup.response), t_(setup.t), width_(setup.bin_width), period_(setup.period),
      offset_(offset), fit_shift_(fit_shift && setup.response != nullptr), shift_(shift_bins) {
    if (response_) {
        n_ = response_->bins();
        length_ = response_->length();
        if (!(width_ > 0.0)) {
            throw std::invalid_argument("StretchedModel: the bin width must be > 0");
        }
        period_bins_ = period_ > 0.0 ? period_ / width_ : 0.0;
        // The pulse table covers the offsets i − j the held bins reach: those before a long
        // circle's gap, then those after it (gap bins further back).
        layout_ = response_->layout();
        circle_ = layout_.length + layout_.gap;
        frac_ = period_bins_ > 0.0 ? period_bins_ - static_cast<double>(circle_) : 0.0;
        const Index after = length_ - layout_.gap_at;
        near_size_ = layout_.gap_at + n_ - 1;
        const auto size = static_cast<std::size_t>(near_size_ + (after > 0 ? after + n_ - 1 : 0));
        p_.resize(size);
        pa_.resize(size);
        pb_.resize(size);
        for (auto* v : {&e_, &de_, &slope_, &dslope_}) {
            v->resize(static_cast<std::size_t>(length_));
        }
    } else {
        n_ = static_cast<Index>(t_.size());
    }
    structure_ = {{0, 0}, {0, 1}};
    if (fit_shift_) {
        structure_.push_back({0, 2});
    }
}

// The pulses near the window at the `count` offsets d = lo − wraps·C, lo + 1 − wraps·C, …
// into table[from …] (C the circle's bins; wraps 0 or 1): K(d + m·P) term by term for the
// pulse itself and the next, and (wraps = 1) the one after, which the far sum of the other
// range leaves out. Returns the largest sum. Offsets are taken relative to the circle
// (P = C + frac), so a period of 1e12 bins keeps the wrapped start's offsets exact.
double StretchedModel::near_pulses(double lnk, double beta, Index lo, Index count,
                                   std::size_t from, Index wraps) const {
    const auto end = from + static_cast<std::size_t>(count);
    std::fill(p_.begin() + static_cast<std::ptrdiff_t>(from),
              p_.begin() + static_cast<std::ptrdiff_t>(end), 0.0);
    std::fill(pa_.begin() + static_cast<std::ptrdiff_t>(from),
              pa_.begin() + static_cast<std::ptrdiff_t>(end), 0.0);
    std::fill(pb_.begin() + static_cast<std::ptrdiff_t>(from),
              pb_.begin() + static_cast<std::ptrdiff_t>(end), 0.0);
    const Index pulses = period_bins_ > 0.0 ? 2 + wraps : 1;
    double top = 0.0;
    for (Index m = wraps; m < pulses; ++m) {
        for (Index k = 0; k < count; ++k) {
            const double e = static_cast<double>(lo + k + (m - wraps) * circle_) +
                             static_cast<double>(m) * frac_;
            if (!(e > -0.5)) {
                continue;
            }
            const KernelValue kv = m == 0 || e < 4.0 ? bin_kernel<8>(e, lnk, beta)
                                                     : bin_kernel<4>(e, lnk, beta);
            const std::size_t u = from + static_cast<std::size_t>(k);
            p_[u] += kv.value;
            pa_[u] += kv.d_lntau;
            pb_[u] += kv.d_beta;
            top = std::max(top, p_[u]);
        }
    }
    return top;
}

// The held bins before the gap (all of them without one) reach offsets d = i − j in
// [−(gap_at − 1), n − 1]; those after it, standing gap bins later, d = i − j − gap for j
// in [gap_at, length), which are y − P with y = i − j + length + frac in [1, n + length −
// gap_at − 1] + frac. Both take the far pulses from one sum S(x) =
// Σ_{m≥2} K(x + m·P), at x = d and x = y: one interpolant over both short ranges, so that a
// long period costs no more than a short one when the tails reach many periods back.
void StretchedModel::pulse_table(double kappa, double beta) const {
    const double lnk = std::log(kappa);
    const Index lo = -(layout_.gap_at - 1);
    double top = near_pulses(lnk, beta, lo, near_size_, 0, 0);
    const Index after = length_ - layout_.gap_at;
    const Index count = after > 0 ? after + n_ - 1 : 0;
    const auto from = static_cast<std::size_t>(near_size_);
    if (count > 0) {
        top = std::max(top, near_pulses(lnk, beta, 1, count, from, 1));
    }
    if (!(period_bins_ > 0.0)) {
        return;
    }
    double x0 = static_cast<double>(lo);
    double x1 = static_cast<double>(n_ - 1);
    if (count > 0) {
        x0 = std::min(x0, 1.0 + frac_);
        x1 = std::max(x1, static_cast<double>(count) + frac_);
    }
    const FarPulses far(x0, x1, period_bins_, 2, 1e-13 * top,
                        [&](double e) { return bin_kernel<4>(e, lnk, beta); });
    auto add = [&](std::size_t u, double x) {
        const KernelValue kv = far.at(x);
        p_[u] += kv.value;
        pa_[u] += kv.d_lntau;
        pb_[u] += kv.d_beta;
    };
    for (Index k = 0; k < near_size_; ++k) {
        add(static_cast<std::size_t>(k), static_cast<double>(lo + k));
    }
    for (Index k = 0; k < count; ++k) {
        add(from + static_cast<std::size_t>(k), static_cast<double>(1 + k) + frac_);
    }
}

void StretchedModel::point_columns(double tau, double beta, double* col, double* d_lntau,
                                   double* d_beta) const {
    const double lnk = -std::log(tau); // arguments in units of t: κ = 1/τ
    double top = 0.0;
    double tmin = kInf;
    double tmax = -kInf;
    for (Index i = 0; i < n_; ++i) {
        KernelValue acc;
        const double ti = t_[static_cast<std::size_t>(i)];
        add_point(ti, lnk, beta, 1.0, acc);
        if (period_ > 0.0) {
            add_point(ti + period_, lnk, beta, 1.0, acc);
        }
        col[i] = acc.value;
        d_lntau[i] = acc.d_lntau;
        d_beta[i] = acc.d_beta;
        top = std::max(top, acc.value);
        tmin = std::min(tmin, ti);
        tmax = std::max(tmax, ti);
    }
    if (!(period_ > 0.0)) {
        return;
    }
    const FarPulses far(tmin, tmax, period_, 2, 1e-13 * top, [&](double x) {
        KernelValue k;
        add_point(x, lnk, beta, 1.0, k);
        return k;
    });
    for (Index i = 0; i < n_; ++i) {
        const KernelValue k = far.at(t_[static_cast<std::size_t>(i)]);
        col[i] += k.value;
        d_lntau[i] += k.d_lntau;
        d_beta[i] += k.d_beta;
    }
}

void StretchedModel::evaluate(const Vector& theta, Matrix& basis, Matrix* derivatives) const {
    const double tau = std::exp(theta(0));
    const double beta = theta(1);
    double* col = basis.col(0).data();
    if (!response_) {
        Vector da(n_), db(n_);
        point_columns(tau, beta, col, da.data(), db.data());
        if (derivatives != nullptr) {
            derivatives->col(0) = da;
            derivatives->col(1) = db;
        }
    } else {
        const bool with_de = fit_shift_ && derivatives != nullptr;
        response_->apply(shift_at(theta), e_.data(), with_de ? de_.data() : nullptr,
                         slope_.data(), with_de ? dslope_.data() : nullptr);
        pulse_table(width_ / tau, beta);
        // col_i = Σ_j e_j·p(i − pos(j)): the held bins before the gap, then those after it;
        // without a period the later bins of the IRF do not reach i.
        const Index before = layout_.gap_at;
        for (Index i = 0; i < n_; ++i) {
            double v = 0.0, a = 0.0, b = 0.0, s = 0.0;
            auto run = [&](Index j0, Index j1, Index base) {
                for (Index j = j0; j < j1; ++j) {
                    const auto u = static_cast<std::size_t>(base + i - j);
                    const double ej = e_[static_cast<std::size_t>(j)];
                    v += ej * p_[u];
                    a += ej * pa_[u];
                    b += ej * pb_[u];
                    if (with_de) {
                        s += de_[static_cast<std::size_t>(j)] * p_[u];
                    }
                }
            };
            run(0, period_bins_ > 0.0 ? before : std::min(i + 1, before), before - 1);
            if (before < length_) {
                run(before, length_, near_size_ + length_ - 1);
            }
            // The alias of the decay's jump at the pulse, as for exponentials with slow decays:
            // 1/24 of −de/dn.
            const auto ui = static_cast<std::size_t>(i);
            col[i] = v + slope_[ui] / 24.0;
            if (derivatives != nullptr) {
                (*derivatives)(i, 0) = a;
                (*derivatives)(i, 1) = b;
                if (with_de) {
                    (*derivatives)(i, 2) = s + dslope_[ui] / 24.0;
                }
            }
        }
    }
    if (offset_) {
        basis.col(1).setOnes();
    }
    if (fixed_.any()) {
        // One term: its rank is 1 whatever τ is.
        const double rate = 1.0;
        known_.resize(static_cast<std::size_t>(columns()));
        mark_known(fixed_, &rate, 1, offset_ ? 1 : -1, known_);
        scale_known(fixed_, known_, &rate, 1, 0, offset_ ? 1 : -1, 0.0, structure_, basis,
                    derivatives);
    }
}

void StretchedModel::set_fixed(double amplitude, double offset) {
    fixed_.amplitudes.clear();
    if (!std::isnan(amplitude)) {
        fixed_.amplitudes.push_back(amplitude);
    }
    fixed_.offset = offset_ ? offset : kNaN;
}

bool StretchedModel::known_columns(const Vector& /*theta*/,
                                   std::vector<unsigned char>& known) const {
    known.assign(static_cast<std::size_t>(columns()), 0);
    const double rate = 1.0;
    return fixed_.any() && mark_known(fixed_, &rate, 1, offset_ ? 1 : -1, known);
}

namespace {

// One stretched term: its model, box and starts; no number of terms to choose.
class StretchedFamily : public Family {
public:
    StretchedFamily(const ResponseCurve& c, Box box, std::vector<Vector> starts)
        : c_(c), box_(std::move(box)), starts_(std::move(starts)) {}

    std::unique_ptr<TermSolver> solver(int /*terms*/) const override {
        auto model = std::make_unique<StretchedModel>(c_.setup, c_.offset, c_.fit_shift, c_.shift0);
        model->set_fixed(amplitude_, offset_);
        return std::make_unique<TermSolver>(std::move(model), box_);
    }
    void fix(double amplitude, double offset) {
        amplitude_ = amplitude;
        offset_ = offset;
    }
    std::vector<Vector> starts(int /*terms*/, const std::vector<TermFit>& /*earlier*/) override {
        return starts_;
    }
    Note significance(const TermSolver& /*solver*/, const TermFit& /*f*/) const override {
        return Note::none;
    }
    bool sums_of_terms() const override { return false; }

private:
    const ResponseCurve& c_;
    Box box_;
    std::vector<Vector> starts_;
    double amplitude_ = kNaN, offset_ = kNaN;
};

} // namespace

StretchedResult fit_stretched(const std::vector<double>& t, const std::vector<double>& y,
                              const StretchedOptions& so, const RunControl* ctl) {
    ReconvolutionOptions ro;
    ro.fit.sigma = so.sigma;
    ro.fit.noise = so.noise;
    ro.fit.offset = so.offset;
    ro.fit.max_iterations = so.max_iterations;
    ro.irf = so.irf;
    ro.period = so.period;
    ro.fit_shift = so.fit_shift;
    ro.shift = so.shift;
    ro.max_shift_bins = so.max_shift_bins;
    if (!(so.beta_min > 0.0) || !(so.beta_min < 1.0)) {
        throw std::invalid_argument("beta_min must lie in (0, 1)");
    }
    const ResponseCurve c = prepare_response_curve(t, y, ro, true);
    const bool irf = c.setup.response != nullptr;
    const int sh = c.fit_shift ? 1 : 0;
    const bool tau_fixed = !std::isnan(so.fixed_decay_time);
    const bool beta_fixed = !std::isnan(so.fixed_beta);
    if (tau_fixed && !(so.fixed_decay_time > 0.0 && std::isfinite(so.fixed_decay_time))) {
        throw std::invalid_argument("a fixed decay time must be finite and > 0");
    }
    if (beta_fixed && !(so.fixed_beta > 0.0 && so.fixed_beta <= 1.0)) {
        throw std::invalid_argument("a fixed beta must lie in (0, 1]");
    }
    if (!std::isnan(so.fixed_amplitude) && !std::isfinite(so.fixed_amplitude)) {
        throw std::invalid_argument("a fixed amplitude must be finite");
    }
    const FixedCoefficients coefficients =
        fixed_coefficients({}, so.fixed_offset, so.offset, 1);
    const int held = (tau_fixed ? 1 : 0) + (beta_fixed ? 1 : 0) +
                     (std::isnan(so.fixed_amplitude) ? 0 : 1) + (coefficients.any() ? 1 : 0);
    const int q = 3 + (c.offset ? 1 : 0) + sh - held;
    if (static_cast<int>(c.n) < q + 1) {
        throw std::invalid_argument("too few samples: " + std::to_string(c.n) + " for " +
                                    std::to_string(q) + " parameters");
    }
    StretchedResult out;
    if (c.y.maxCoeff() == c.y.minCoeff()) {
        out.offset = mark_no_signal(out, c.y, c.offset, t.size());
        out.amplitude = out.amplitude_stderr = out.decay_time = out.decay_time_stderr = kNaN;
        out.beta = out.beta_stderr = out.mean_decay_time = out.mean_decay_time_stderr = kNaN;
        out.offset_stderr = kNaN;
        out.irf_shift = irf ? c.shift0 * c.width : 0.0;
        return out;
    }

    // Starts: a one-term exponential fit through the same instrument gives the scale and the
    // shift; a stretched decay with the same mean decay time has τ = τ₁·β/Γ(1/β).
    double tau1 = kNaN;
    double shift1 = c.shift0;
    int nfev = 0;
    try {
        ExpFitOptions eo;
        eo.n_components = 1;
        eo.sigma = so.sigma;
        eo.noise = so.noise;
        eo.offset = so.offset;
        if (irf || so.period > 0.0) {
            ReconvolutionOptions r1 = ro;
            r1.fit = eo;
            const ReconvolutionResult r = fit_reconvolution(t, y, r1, ctl);
            nfev += r.nfev;
            if (!r.decay_times.empty()) {
                tau1 = r.decay_times[0];
                if (r.shift_fitted) {
                    shift1 = r.irf_shift / c.width;
                }
            }
        } else {
            const ExpFitResult r = fit_exponentials(t, y, eo, ctl);
            nfev += r.nfev;
            if (!r.decay_times.empty()) {
                tau1 = r.decay_times[0];
            }
        }
    } catch (const std::invalid_argument&) {
        tau1 = kNaN;
    }
    double span = c.width * static_cast<double>(c.n);
    double min_gap = c.width;
    if (!irf) {
        std::vector<double> ts(t);
        std::sort(ts.begin(), ts.end(), [](double a, double b) { return a < b; });
        span = ts.back();
        min_gap = kInf;
        for (std::size_t i = 1; i < ts.size(); ++i) {
            if (ts[i] > ts[i - 1]) {
                min_gap = std::min(min_gap, ts[i] - ts[i - 1]);
            }
        }
        if (!(span > 0.0) || !std::isfinite(min_gap)) {
            throw std::invalid_argument("t must span an interval (all times are equal)");
        }
    }
    if (!(tau1 > 0.0) || !std::isfinite(tau1)) {
        tau1 = span / 3.0;
    }
    const double lt_lo = std::log(min_gap * 1e-3);
    const double lt_hi = std::log(span * 1e3);
    Vector lower(2 + sh), upper(2 + sh);
    lower(0) = lt_lo;
    upper(0) = lt_hi;
    lower(1) = so.beta_min;
    upper(1) = 1.0;
    if (tau_fixed) {
        lower(0) = upper(0) = std::log(so.fixed_decay_time);
    }
    if (beta_fixed) {
        lower(1) = upper(1) = so.fixed_beta;
    }
    if (sh) {
        lower(2) = c.shift_lo;
        upper(2) = c.shift_hi;
    }
    std::vector<Vector> starts;
    for (double b : {1.0, 0.7, 0.45}) {
        const double bb = std::max(b, so.beta_min);
        Vector s(2 + sh);
        s(0) = std::clamp(std::log(tau1 * bb / std::tgamma(1.0 / bb)), lt_lo, lt_hi);
        s(1) = bb;
        if (sh) {
            s(2) = std::clamp(shift1, c.shift_lo, c.shift_hi);
        }
        starts.push_back(s);
    }
    StretchedFamily family(c, Box{lower, upper}, std::move(starts));
    family.fix(so.fixed_amplitude, so.fixed_offset);
    const Vector w0 = c.noise.start_weights(c.y);
    PipelineSetup setup;
    setup.y = &c.y;
    setup.noise = &c.noise;
    setup.w0 = &w0;
    setup.range = TermRange{1, 1, true};
    setup.options.max_iterations = so.max_iterations;
    Selection sel = run_family(family, setup, ctl);
    out.nfev = nfev + sel.nfev;
    if (sel.chosen < 0) {
        mark_failed(out, sel.candidates, out.nfev, t.size());
        out.amplitude = out.amplitude_stderr = out.decay_time = out.decay_time_stderr = kNaN;
        out.beta = out.beta_stderr = out.mean_decay_time = out.mean_decay_time_stderr = kNaN;
        out.offset = out.offset_stderr = kNaN;
        return out;
    }
    TermSolver& solver = *sel.solvers[0];
    TermFit& best = sel.fits[0];
    out.candidates = sel.candidates;
    const auto& model = static_cast<const StretchedModel&>(solver.model());

    const FitScores sc = c.noise.score(c.y, best.mu, q);
    set_scores(out, sc, q, c.n, c.noise.scaled());
    const int dof = out.dof;
    solver.make_covariance(best, c.noise, c.y);
    const bool determined = best.cov_ok;
    // Internal (A[, c], ln τ, β[, shift]) → reported (A, τ, β[, c][, shift]).
    const Index m = model.columns();
    const Index np = 3 + (c.offset ? 1 : 0) + sh;
    Matrix g = Matrix::Zero(np, m + model.parameters());
    const double tau = std::exp(best.theta(0));
    const double beta = best.theta(1);
    g(0, 0) = 1.0;
    g(1, m) = tau;
    g(2, m + 1) = 1.0;
    if (c.offset) {
        g(3, 1) = 1.0;
    }
    if (sh) {
        g(np - 1, m + 2) = c.width;
    }
    const Matrix cov = reported_covariance(g, best.cov, determined);
    out.n_parameters = static_cast<std::size_t>(np);
    publish_covariance(cov, out.covariance, out.correlation);
    out.amplitude = std::isnan(so.fixed_amplitude) ? best.linear(0) : so.fixed_amplitude;
    out.amplitude_stderr = std::sqrt(cov(0, 0));
    out.decay_time = tau;
    out.decay_time_stderr = std::sqrt(cov(1, 1));
    out.beta = beta;
    out.beta_stderr = std::sqrt(cov(2, 2));
    out.offset = c.offset ? (std::isnan(so.fixed_offset) ? best.linear(1) : so.fixed_offset) : 0.0;
    out.offset_stderr = c.offset ? std::sqrt(cov(3, 3)) : 0.0;
    out.shift_fitted = sh != 0;
    out.irf_shift = irf ? model.shift_at(best.theta) * c.width : 0.0;
    out.irf_shift_stderr = sh ? std::sqrt(cov(np - 1, np - 1)) : (irf ? 0.0 : kNaN);
    // ⟨τ⟩ = τ/β·Γ(1/β); ∂/∂τ = Γ(1/β)/β, ∂/∂β = −⟨τ⟩·(1 + ψ(1/β)/β)/β.
    const double gm = std::tgamma(1.0 / beta);
    out.mean_decay_time = tau / beta * gm;
    const double dt = gm / beta;
    const double db = -out.mean_decay_time * (1.0 + digamma(1.0 / beta) / beta) / beta;
    const double var = dt * dt * cov(1, 1) + 2.0 * dt * db * cov(1, 2) + db * db * cov(2, 2);
    out.mean_decay_time_stderr = determined ? std::sqrt(std::max(var, 0.0)) : kNaN;
    out.model.assign(best.mu.data(), best.mu.data() + best.mu.size());

    settle_status(out, best.converged, so.max_iterations, false, 1, Criterion::bic, sel.note);
    if (!beta_fixed && beta <= so.beta_min + 1e-9) {
        append_message(out.message, message_text(Message::beta_at_bound));
    }
    if (!tau_fixed && (best.theta(0) <= lt_lo + 1e-9 || best.theta(0) >= lt_hi - 1e-9)) {
        append_message(out.message, message_text(Message::decay_time_at_bound));
    }
    if (sh && (best.theta(2) <= c.shift_lo + 1e-9 || best.theta(2) >= c.shift_hi - 1e-9)) {
        append_message(out.message, message_text(Message::shift_at_bound));
    }
    if (!determined) {
        append_message(out.message, message_text(undetermined_message(dof)));
    }
    return out;
}

} // namespace sorvane::fit
