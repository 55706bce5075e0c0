// The relaxation family in the frequency domain: its model (stacked real and imaginary rows),
// its starts (the engine's grid on the shape's columns), its significance rule and its report
// (strengths and τ in ascending τ, the shape exponents, L or σ0 and N).

#include "sorvane/fit/models/relaxation.hpp"

#include <algorithm>
#include <cmath>
#include <complex>
#include <numeric>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>

#include "sorvane/fit/engine/covariance.hpp"
#include "sorvane/fit/engine/starts.hpp"

namespace sorvane::fit {

namespace {

// NaN doubles as the mark for "not given": a fixed value in the options, or extra_value_ in the
// model, is free when it is NaN. Test it with std::isnan, since a NaN compares unequal even to
// itself.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kHalfPi = 1.5707963267948966;
// Free rates reach this factor beyond the measured angular frequencies; the start grid a
// third of it. A relaxation further out is a constant (or a slope) inside the window.
constexpr double kBoundReach = 100.0;
// With frequencies from 1 to 1000 the start grid runs from 1/3 to 3000, while the free rates may
// move between 0.01 and 1e5, so a start on the grid's edge still has room on both sides.
constexpr double kGridReach = 3.0;

using Complex = std::complex<double>;

} // namespace

bool shape_has_alpha(RelaxationShape s) {
    return s == RelaxationShape::cole_cole || s == RelaxationShape::havriliak_negami;
}

bool shape_has_beta(RelaxationShape s) {
    return s == RelaxationShape::cole_davidson || s == RelaxationShape::havriliak_negami;
}

// θ holds the log-rates ln(1/τ) first, then α, then β, then N, leaving out those the shape or the
// extra term lacks. structure_ pairs each derivative column with its basis column and its index in
// θ, and evaluate() must fill the derivatives in this same order. Two Havriliak-Negami terms with
// a conductivity give {0,0}, {1,1}, {0,2}, {1,2}, {0,3}, {1,3} and last {columns() - 1, 4}.
RelaxationModel::RelaxationModel(Vector omega, Index terms, RelaxationShape shape, bool high,
                                 Extra extra)
    : omega_(std::move(omega)), terms_(terms), shape_(shape), high_(high), extra_(extra) {
    log_omega_ = omega_.array().log().matrix();
    // The geometric mean of the frequencies, 10 for 1, 10 and 100. It scales the extra column to
    // order one, and report() has to undo it to obtain L or σ0.
    omega_ref_ = omega_.size() > 0 ? std::exp(log_omega_.mean()) : 1.0;
    const Index ns = n_shape();
    for (Index k = 0; k < terms_; ++k) {
        structure_.push_back({k, k});
    }
    for (Index s = 0; s < ns; ++s) {
        for (Index k = 0; k < terms_; ++k) {
            structure_.push_back({k, terms_ + s});
        }
    }
    if (fit_n()) {
        structure_.push_back({columns() - 1, terms_ + ns});
    }
}

// An absent exponent reads as 1, which turns the general formula in evaluate() into the simpler
// shape without a separate branch. With no terms θ has no exponents at all, so the index must not
// be touched.
double RelaxationModel::alpha(const Vector& theta) const {
    return terms_ > 0 && shape_has_alpha(shape_) ? theta(terms_) : 1.0;
}

double RelaxationModel::beta(const Vector& theta) const {
    if (terms_ == 0 || !shape_has_beta(shape_)) {
        return 1.0;
    }
    // β moves up one place when α stands before it.
    return theta(terms_ + (shape_has_alpha(shape_) ? 1 : 0));
}

void RelaxationModel::set_fixed(FixedCoefficients fixed, double extra_value) {
    coefficients_.set(std::move(fixed), terms_, {}, high_, 0.0);
    // A value passed without an extra term is dropped, so a number in extra_value_ also implies
    // that the extra column exists.
    extra_value_ = extra_ != Extra::none ? extra_value : kNaN;
}

bool RelaxationModel::known_columns(const Vector& theta, std::vector<unsigned char>& known) const {
    // The coefficients set their flags first and the extra column is marked on top; the index
    // below relies on the vector already having one entry per column.
    bool any = coefficients_.known(theta, columns(), known);
    if (!std::isnan(extra_value_)) {
        known[static_cast<std::size_t>(extra_column())] = 1;
        any = true;
    }
    return any;
}

// Writes into matrices the caller has sized: rows 0 to n − 1 are real parts, n to 2n − 1 imaginary
// parts. The basis columns are the terms, then the constant, then the extra term. Pass a null
// derivatives pointer when only the basis is needed.
void RelaxationModel::evaluate(const Vector& theta, Matrix& basis, Matrix* derivatives) const {
    const Index n = omega_.size();
    const double a = alpha(theta);
    const double b = beta(theta);
    const bool has_a = n_shape() > 0 && shape_has_alpha(shape_);
    const bool has_b = n_shape() > 0 && shape_has_beta(shape_);
    const Index da = terms_;                      // first derivative column in α
    // The β block follows the α block if there is one. With 3 terms it starts at column 6 for
    // Havriliak-Negami and at column 3 for Cole-Davidson, as laid out in structure_.
    const Index db = terms_ * (has_a ? 2 : 1);    // first in β
    for (Index k = 0; k < terms_; ++k) {
        for (Index i = 0; i < n; ++i) {
            // ψ = (1 + u)^(−β), u = (iωτ)^α = e^(α·L), L = ln(ωτ) + iπ/2.
            const Complex l(log_omega_(i) - theta(k), kHalfPi);
            const Complex u = std::exp(a * l);
            const Complex d = 1.0 + u;
            // For 0 < α ≤ 1 the argument of u is απ/2, at most π/2, so the real part of 1 + u
            // stays at or above 1. The principal logarithm therefore never meets its branch cut,
            // and ψ is smooth in all parameters. The logarithm is kept because the β derivative
            // needs it again.
            const Complex logd = std::log(d);
            const Complex f = std::exp(-b * logd);
            basis(i, k) = f.real();
            basis(n + i, k) = f.imag();
            if (derivatives == nullptr) {
                continue;
            }
            // ∂ψ/∂ln r = αβ·u·ψ/(1 + u); ∂ψ/∂α = −β·L·u·ψ/(1 + u); ∂ψ/∂β = −ln(1 + u)·ψ.
            const Complex g = u * f / d;
            // The derivative is in ln r, not in ln τ, hence the positive sign. At ωτ = 1 in the
            // Debye case it equals 0.5 with no imaginary part.
            const Complex dr = (a * b) * g;
            (*derivatives)(i, k) = dr.real();
            (*derivatives)(n + i, k) = dr.imag();
            if (has_a) {
                const Complex dalpha = -b * l * g;
                (*derivatives)(i, da + k) = dalpha.real();
                (*derivatives)(n + i, da + k) = dalpha.imag();
            }
            if (has_b) {
                const Complex dbeta = -logd * f;
                (*derivatives)(i, db + k) = dbeta.real();
                (*derivatives)(n + i, db + k) = dbeta.imag();
            }
        }
    }
    Index col = terms_;
    // The constant is real, so it enters the real rows alone. It takes the column right after the
    // terms, where report() reads it back as f.linear(k).
    if (high_) {
        basis.col(col).head(n).setOnes();
        basis.col(col).tail(n).setZero();
        ++col;
    }
    const bool fixed_extra = !std::isnan(extra_value_);
    if (extra_ == Extra::inductance) {
        // iω/ω_ref, or iωL when L is fixed.
        const double scale = fixed_extra ? extra_value_ : 1.0 / omega_ref_;
        basis.col(col).head(n).setZero();
        basis.col(col).tail(n) = omega_ * scale;
    } else if (extra_ == Extra::conductivity) {
        // −i(ω_ref/ω)^N, or −iσ0/(ε0·ω^N) when σ0 is fixed; the derivative in N.
        const double nn = theta(terms_ + n_shape());
        const double lref = std::log(omega_ref_);
        basis.col(col).head(n).setZero();
        // The constructor pushes the entry for N last, so its derivative is the last column
        // whatever the shape.
        const Index dn = static_cast<Index>(structure_.size()) - 1;
        if (derivatives != nullptr) {
            derivatives->col(dn).head(n).setZero();
        }
        for (Index i = 0; i < n; ++i) {
            // Working with the logarithm gives both the power and its derivative: v =
            // −scale·e^(N·lx) and ∂v/∂N = v·lx. With ω_ref = 10, ω = 100 and N = 1, lx is −2.303,
            // v is −0.1 and the derivative 0.2303.
            const double lx = fixed_extra ? -log_omega_(i) : lref - log_omega_(i);
            const double scale = fixed_extra ? extra_value_ / kVacuumPermittivity : 1.0;
            const double v = -scale * std::exp(nn * lx);
            basis(n + i, col) = v;
            if (derivatives != nullptr) {
                (*derivatives)(n + i, dn) = v * lx;
            }
        }
    }
    if (coefficients_.any()) {
        // The fixed amplitudes and constant; the extra column is scaled above.
        std::vector<unsigned char> known;
        // Asks the coefficients directly instead of known_columns(), which would also flag an
        // extra column that already contains its fixed value.
        coefficients_.known(theta, columns(), known);
        std::vector<double> rates(static_cast<std::size_t>(terms_));
        for (Index k = 0; k < terms_; ++k) {
            rates[static_cast<std::size_t>(k)] = std::exp(theta(k));
        }
        scale_known(coefficients_.fixed(), known, rates.data(), terms_, terms_,
                    high_ ? terms_ : -1, 0.0, structure_, basis, derivatives);
    }
    // Must come last, so that the factors reach every column, the fixed ones included, and the
    // derivatives with them. fit_relaxation() has multiplied the data rows by the same factors.
    if (row_scale_.size() > 0) {
        basis.array().colwise() *= row_scale_.array();
        if (derivatives != nullptr) {
            derivatives->array().colwise() *= row_scale_.array();
        }
    }
}

bool RelaxationModel::degenerate(const Vector& theta, const Vector& linear) const {
    return merged_rates(theta, linear, terms_);
}

namespace {

// The columns of the shape (α, β) at the given log-rates, stacked.
Matrix shape_columns(const Vector& omega, const std::vector<double>& log_rates, double a,
                     double b) {
    // The same expression as in evaluate(), for rates that are not in a θ vector. Keep the two in
    // step, or the starts will be chosen for a different curve than the one fitted.
    const Index n = omega.size();
    Matrix m(2 * n, static_cast<Index>(log_rates.size()));
    for (Index j = 0; j < m.cols(); ++j) {
        for (Index i = 0; i < n; ++i) {
            const Complex l(std::log(omega(i)) - log_rates[static_cast<std::size_t>(j)], kHalfPi);
            const Complex f = std::exp(-b * std::log(1.0 + std::exp(a * l)));
            m(i, j) = f.real();
            m(n + i, j) = f.imag();
        }
    }
    return m;
}

// x less the w²-weighted mean of its real rows, on its real rows: the constant (1 on the
// real rows, 0 on the imaginary ones) projected out in the weighted norm, so that the grid's
// non-negative spectrum sees the data with R∞ free.
void remove_constant(Matrix& x, const Vector& w, Index n) {
    // The weights are 1/σ, so their squares are the inverse variances of least squares. Real rows
    // 1 and 3 with weights 1 and 2 have the mean (1 + 12)/5 = 2.6 and become −1.6 and 0.4, whose
    // weighted sum is 0. The imaginary rows stay as they are, because the constant is zero there.
    const Vector w2 = w.head(n).cwiseAbs2();
    const double total = w2.sum();
    for (Index j = 0; j < x.cols(); ++j) {
        const double mean = w2.dot(x.col(j).head(n)) / total;
        x.col(j).head(n).array() -= mean;
    }
}

// Filled once by fit_relaxation() and only read afterwards. Vectors called stacked have 2n rows,
// the real parts before the imaginary ones.
struct Spectrum {
    Vector omega;
    Vector y, w; // stacked, as the fit sees them (weighted rows when the level is unknown)
    Vector y0, w0; // stacked, as given, w0 = 1/σ: the starts'
    Vector row_scale; // the factor of each row of y (empty: none)
    Index n = 0;
    double omega_lo = 0, omega_hi = 0;
};

// Supplies the engine with what depends on the number of terms: a bounded solver, the starting
// vectors and the verdict on weak terms. The start grids are prepared once in the constructor and
// used again for each count. The spectrum and the options are held by reference and must outlive
// the family.
class RelaxationFamily : public Family {
public:
    RelaxationFamily(const Spectrum& s, const RelaxationOptions& o)
        : s_(s), o_(o), shape_(o.shape), high_(o.high_frequency),
          extra_(o.inductance ? RelaxationModel::Extra::inductance
                              : o.conductivity ? RelaxationModel::Extra::conductivity
                                               : RelaxationModel::Extra::none),
          coefficients_(fixed_coefficients(o.fixed_amplitudes, o.fixed_high, o.high_frequency,
                                           o.n_components)) {
        const std::vector<double> lr =
            grid_log_rates(s.omega_lo / kGridReach, s.omega_hi * kGridReach);
        // A shaped model starts from a near-Debye shape and from a broad one.
        std::vector<std::pair<double, double>> shapes;
        const bool ha = shape_has_alpha(shape_);
        const bool hb = shape_has_beta(shape_);
        // A fixed exponent replaces both trial values, and a pair equal to the one before is
        // skipped. Cole-Cole with α fixed at 0.7 gives (0.7, 1) twice and so one grid;
        // Havriliak-Negami with the same α keeps (0.7, 0.9) and (0.7, 0.55).
        for (double x : {0.9, 0.55}) {
            double a = ha ? x : 1.0;
            double b = hb ? x : 1.0;
            a = std::isnan(o.fixed_alpha) ? a : o.fixed_alpha;
            b = std::isnan(o.fixed_beta) ? b : o.fixed_beta;
            if (shapes.empty() || shapes.back() != std::make_pair(a, b)) {
                shapes.emplace_back(a, b);
            }
            // Without exponents the second pass would only repeat the pair (1, 1).
            if (!ha && !hb) {
                break;
            }
        }
        y0_ = s.y0;
        // Data and grid columns must lose the constant with the same weights; projecting only one
        // of them would leave an offset for the grid's spectrum to explain.
        if (high_) {
            Matrix yy = y0_;
            remove_constant(yy, s.w0, s.n);
            y0_ = yy.col(0);
        }
        grids_.reserve(shapes.size());
        for (const auto& [a, b] : shapes) {
            auto columns = std::make_shared<Matrix>(shape_columns(s.omega, lr, a, b));
            if (high_) {
                remove_constant(*columns, s.w0, s.n);
            }
            grids_.push_back({a, b, StartGrid(lr, std::move(columns), s.w0, false, false),
                              std::nullopt});
        }
        // The plans are made in a second pass, when grids_ has its final size, so no g.grid
        // changes its address after a plan has been built from it. This is also why the plan is
        // optional.
        for (Grid& g : grids_) {
            g.plan.emplace(g.grid, y0_, std::vector<double>{});
        }
        n_start_ = std::isnan(o.fixed_n) ? 1.0 : o.fixed_n;
    }

    // A model without terms has no shape, so its θ must not reserve places for α and β.
    Index n_shape(int terms) const {
        return terms > 0 ? (shape_has_alpha(shape_) ? 1 : 0) + (shape_has_beta(shape_) ? 1 : 0) : 0;
    }

    std::unique_ptr<TermSolver> solver(int terms) const override {
        const Index ns = n_shape(terms);
        const bool fit_n = extra_ == RelaxationModel::Extra::conductivity;
        const Index np = terms + ns + (fit_n ? 1 : 0);
        // Every entry first gets the range of a log-rate; those of the exponents and of N are
        // overwritten below. For frequencies from 1 to 1000 the range is ln 0.01 = −4.605 to ln
        // 1e5 = 11.513.
        Box box{Vector::Constant(np, std::log(s_.omega_lo / kBoundReach)),
                Vector::Constant(np, std::log(s_.omega_hi * kBoundReach))};
        // The order α, β, N has to match the layout of θ that the model reads; a shift by one
        // would put the bounds of one parameter on another.
        Index at = terms;
        if (ns > 0 && shape_has_alpha(shape_)) {
            set_box(box, at++, o_.shape_min, 1.0, o_.fixed_alpha);
        }
        if (ns > 0 && shape_has_beta(shape_)) {
            set_box(box, at++, o_.shape_min, 1.0, o_.fixed_beta);
        }
        if (fit_n) {
            set_box(box, at, o_.n_min, 1.0, o_.fixed_n);
        }
        // A fixed τ holds the log-rate of its rank; the starts come in that order.
        for (Index i = 0; i < terms && i < static_cast<Index>(o_.fixed_tau.size()); ++i) {
            const double tau = o_.fixed_tau[static_cast<std::size_t>(i)];
            if (!std::isnan(tau)) {
                // Equal bounds hold the parameter in place. A τ of 0.01 becomes the log-rate
                // 4.605; it may lie outside the range of the free rates.
                box.lower(i) = box.upper(i) = -std::log(tau);
            }
        }
        auto model = std::make_unique<RelaxationModel>(s_.omega, terms, shape_, high_, extra_);
        model->set_fixed(coefficients_, o_.fixed_extra);
        if (s_.row_scale.size() > 0) {
            model->set_row_scale(s_.row_scale);
        }
        return std::make_unique<TermSolver>(std::move(model), std::move(box));
    }

    // Returns starting vectors for kf terms, drawn from each grid. If the last earlier fit is
    // finite and has one term fewer, its rates, exponents and N are carried over and the plan adds
    // to them; otherwise the starts come from the grid alone.
    std::vector<Vector> starts(int kf, const std::vector<TermFit>& earlier) override {
        const bool fit_n = extra_ == RelaxationModel::Extra::conductivity;
        if (kf == 0) {
            // With no terms θ is just N, or empty when there is no conductivity.
            return {Vector::Constant(fit_n ? 1 : 0, n_start_)};
        }
        const Index ns = n_shape(kf);
        const TermFit* last = earlier.empty() ? nullptr : &earlier.back();
        // The length θ must have for kf − 1 terms. For a third Havriliak-Negami term with
        // conductivity it is 2 + 2 + 1 = 5; any other length means the last fit cannot be extended
        // by one term.
        const Index last_size = (kf - 1) + n_shape(kf - 1) + (fit_n ? 1 : 0);
        const bool grow = last != nullptr && last->finite && last->theta.size() == last_size;
        std::vector<Vector> out;
        for (const Grid& g : grids_) {
            std::vector<double> grown;
            double a = g.alpha;
            double b = g.beta;
            double nn = n_start_;
            if (grow) {
                // Only the leading log-rates are copied; the exponents and N behind them are read
                // separately.
                grown.assign(last->theta.data(), last->theta.data() + (kf - 1));
                // The grown start keeps the shape it was fitted with.
                if (kf > 1) {
                    Index at = kf - 1;
                    if (shape_has_alpha(shape_)) a = last->theta(at++);
                    if (shape_has_beta(shape_)) b = last->theta(at++);
                }
                if (fit_n) nn = last->theta(last->theta.size() - 1);
            }
            // Gives the plan the columns of the rates already placed, followed by the constant and
            // the extra term, so that these are not mistaken for further relaxations. It captures
            // a, b and nn by reference and thus uses the values settled above for this grid.
            auto existing = [&](const std::vector<double>& log_rates) {
                Matrix cols = shape_columns(s_.omega, log_rates, a, b);
                const Index k = cols.cols();
                const Index more = (high_ ? 1 : 0) + (extra_ != RelaxationModel::Extra::none ? 1 : 0);
                cols.conservativeResize(Eigen::NoChange, k + more);
                Index c = k;
                const Index n = s_.n;
                if (high_) {
                    cols.col(c).head(n).setOnes();
                    cols.col(c).tail(n).setZero();
                    ++c;
                }
                if (extra_ == RelaxationModel::Extra::inductance) {
                    cols.col(c).head(n).setZero();
                    // Divided by the largest frequency so that the column does not exceed 1; the
                    // conductivity column uses the smallest frequency to the same end. The model
                    // scales by ω_ref instead, so coefficients found with these columns are not
                    // those of evaluate().
                    cols.col(c).tail(n) = s_.omega / s_.omega.maxCoeff();
                } else if (extra_ == RelaxationModel::Extra::conductivity) {
                    cols.col(c).head(n).setZero();
                    cols.col(c).tail(n) =
                        -(s_.omega.minCoeff() / s_.omega.array()).pow(nn).matrix();
                }
                return cols;
            };
            // Turns kf log-rates into a full θ. conservativeResize leaves the new entries
            // uninitialised, so each of them has to be written here.
            auto with_shape = [&](Vector v) {
                v.conservativeResize(kf + ns + (fit_n ? 1 : 0));
                Index at = kf;
                if (shape_has_alpha(shape_)) v(at++) = a;
                if (shape_has_beta(shape_)) v(at++) = b;
                if (fit_n) v(at) = nn;
                return v;
            };
            for (Vector& v : g.plan->rates(kf, grow ? &grown : nullptr, y0_, existing)) {
                out.push_back(with_shape(std::move(v)));
            }
        }
        if (!o_.fixed_tau.empty()) {
            // Descending rates are ascending τ, the order in which solver() assigns the entries of
            // fixed_tau to positions. Unsorted, a fixed τ would land on a start meant for another
            // term.
            for (Vector& v : out) {
                std::sort(v.data(), v.data() + kf, [](double x, double y) {
                    return (!std::isnan(x) && std::isnan(y)) || x > y; // NaN last
                });
            }
        }
        // The tolerance is a quarter of a grid step in log-rate, so starts are compared relative
        // to the resolution of the grid they came from.
        return distinct_starts(out, 0.25 * grids_.front().grid.spacing());
    }

    // A term whose strength is within one standard error of zero explains noise only. When
    // its τ is not determined either (a standard error of ln τ above 1) or its strength is
    // negligible beside the others', the term is nothing the data show, however much the
    // criterion prefers it: on exact data a term of no strength lowers a χ² of round-off.
    Note significance(const TermSolver& solver, const TermFit& f) const override {
        const auto& model = static_cast<const RelaxationModel&>(solver.model());
        // The covariance lists the m linear coefficients before θ, which makes (m + j, m + j) the
        // variance of the log-rate of term j and its root the standard error of ln τ.
        const Index m = model.columns();
        const double largest = f.linear.head(model.terms()).cwiseAbs().maxCoeff();
        for (Index j = 0; j < model.terms(); ++j) {
            // Written as a negated "greater than" so that a NaN variance also counts as not
            // significant. A strength of 0.3 with variance 0.16 has a standard error of 0.4 and
            // fails. The first term to fail decides the note.
            if (!(std::abs(f.linear(j)) > std::sqrt(f.cov(j, j)))) {
                const bool nothing = std::abs(f.linear(j)) < 1e-8 * largest ||
                                     std::sqrt(f.cov(m + j, m + j)) > 1.0;
                return nothing ? Note::undetermined : Note::insignificant_term;
            }
        }
        return Note::none;
    }

private:
    // A fixed value closes the interval to a point; fit_relaxation() later recognises held
    // parameters by lower equal to upper.
    static void set_box(Box& box, Index at, double lo, double hi, double fixed) {
        box.lower(at) = std::isnan(fixed) ? lo : fixed;
        box.upper(at) = std::isnan(fixed) ? hi : fixed;
    }

    struct Grid {
        double alpha, beta;
        StartGrid grid;
        std::optional<SpectrumStarts> plan;
    };

    const Spectrum& s_;
    const RelaxationOptions& o_;
    RelaxationShape shape_;
    bool high_;
    RelaxationModel::Extra extra_;
    FixedCoefficients coefficients_;
    Vector y0_; // the data with the constant projected out, when there is one
    double n_start_ = 1.0;
    std::vector<Grid> grids_;
};

// Reported parameters, covariance and standard errors of the chosen fit; returns whether the
// covariance is determined.
bool report(const TermSolver& solver, TermFit& f, const NoiseModel& noise, const Spectrum& s,
            const RelaxationOptions& o, RelaxationResult& out) {
    const auto& model = static_cast<const RelaxationModel&>(solver.model());
    const Index m = model.columns();
    const Index k = model.terms();
    const int q = solver.parameter_count();
    // s.y and f.mu are both in the scaled rows when row_scale is in use, so the scores compare
    // like with like.
    set_scores(out, noise.score(s.y, f.mu, q), q, s.y.size(), noise.scaled());
    solver.make_covariance(f, noise, s.y);
    const bool determined = f.cov_ok;
    const bool impedance = o.kind == RelaxationKind::impedance;

    // ord maps the reported rank to the position in θ. Log-rates 2.3 and 6.9 mean τ of about 0.1
    // and 0.001, so ord is {1, 0} and tau1 is the second entry of θ.
    std::vector<Index> ord(static_cast<std::size_t>(k));
    std::iota(ord.begin(), ord.end(), Index{0});
    std::stable_sort(ord.begin(), ord.end(), [&](Index a, Index b) {
        return f.theta(a) > f.theta(b); // ascending τ
    });
    const Index ns = model.n_shape();
    const Index pn = model.parameters();
    const Index extra = model.extra_column();
    const double wref = model.omega_ref();
    std::vector<std::string>& names = out.names;
    std::vector<double>& values = out.values;
    std::vector<unsigned char>& held = out.held;
    std::vector<Vector> rows; // rows of ∂(reported)/∂(linear, θ)
    // Extends names, values, held and rows together, so that one index serves all four. It returns
    // the index and not a reference, since a later push_back may move the rows.
    auto add = [&](std::string name, double value, bool fixed) {
        names.push_back(std::move(name));
        values.push_back(value);
        held.push_back(fixed ? 1 : 0);
        rows.push_back(Vector::Zero(m + pn));
        return static_cast<Index>(rows.size() - 1);
    };
    if (o.high_frequency) {
        const bool fixed = !std::isnan(o.fixed_high);
        const Index r = add(impedance ? "R_inf" : "eps_inf", fixed ? o.fixed_high : f.linear(k), fixed);
        // A fixed quantity keeps a zero row, and with it zero variance and no covariance with the
        // others.
        rows[static_cast<std::size_t>(r)](k) = fixed ? 0.0 : 1.0;
    }
    for (Index i = 0; i < k; ++i) {
        const Index j = ord[static_cast<std::size_t>(i)];
        const auto u = static_cast<std::size_t>(i);
        // Fixed amplitudes are looked up by reported rank i, fitted ones by their place j in the
        // model.
        const bool fixed = u < o.fixed_amplitudes.size() && !std::isnan(o.fixed_amplitudes[u]);
        const Index r = add((impedance ? "R" : "delta_eps") + std::to_string(i + 1),
                            fixed ? o.fixed_amplitudes[u] : f.linear(j), fixed);
        rows[static_cast<std::size_t>(r)](j) = fixed ? 0.0 : 1.0;
    }
    for (Index i = 0; i < k; ++i) {
        const Index j = ord[static_cast<std::size_t>(i)];
        const auto u = static_cast<std::size_t>(i);
        const bool fixed = u < o.fixed_tau.size() && !std::isnan(o.fixed_tau[u]);
        const double tau = std::exp(-f.theta(j));
        const Index r = add("tau" + std::to_string(i + 1), tau, fixed);
        // τ = e^(−θ), so ∂τ/∂θ = −τ. A standard error of 0.1 in the log-rate at τ = 0.01 becomes
        // 0.001 in τ.
        rows[static_cast<std::size_t>(r)](m + j) = -tau;
    }
    // Walks through θ behind the log-rates; each exponent present advances it, so that it points
    // at N when the conductivity is reached.
    Index at = k;
    if (ns > 0 && shape_has_alpha(o.shape)) {
        const Index r = add("alpha", f.theta(at), !std::isnan(o.fixed_alpha));
        rows[static_cast<std::size_t>(r)](m + at++) = 1.0;
    }
    if (ns > 0 && shape_has_beta(o.shape)) {
        const Index r = add("beta", f.theta(at), !std::isnan(o.fixed_beta));
        rows[static_cast<std::size_t>(r)](m + at++) = 1.0;
    }
    const bool fixed_extra = !std::isnan(o.fixed_extra);
    if (o.inductance) {
        // Undoes the scaling of the free column ω/ω_ref, in the value here and in its derivative
        // below.
        const Index r = add("L", fixed_extra ? o.fixed_extra : f.linear(extra) / wref, fixed_extra);
        rows[static_cast<std::size_t>(r)](extra) = fixed_extra ? 0.0 : 1.0 / wref;
    } else if (o.conductivity) {
        const double nn = f.theta(at);
        // Equating c·(ω_ref/ω)^N with σ0/(ε0·ω^N) gives σ0 = c·ε0·ω_ref^N. It depends on N as well
        // as on c, hence the second derivative σ0·ln ω_ref in its row; without it the error of σ0
        // would ignore the uncertainty of N.
        const double scale = kVacuumPermittivity * std::pow(wref, nn);
        const double sigma0 = fixed_extra ? o.fixed_extra : f.linear(extra) * scale;
        const Index r = add("sigma0", sigma0, fixed_extra);
        if (!fixed_extra) {
            rows[static_cast<std::size_t>(r)](extra) = scale;
            rows[static_cast<std::size_t>(r)](m + at) = sigma0 * std::log(wref);
        }
        const Index rn = add("n", nn, !std::isnan(o.fixed_n));
        rows[static_cast<std::size_t>(rn)](m + at) = 1.0;
    }
    const auto np = static_cast<Index>(rows.size());
    // Stacks the rows into the Jacobian that carries the covariance of (linear, θ) over to the
    // reported parameters in their reported order.
    Matrix g(np, m + pn);
    for (Index i = 0; i < np; ++i) {
        g.row(i) = rows[static_cast<std::size_t>(i)].transpose();
    }
    const Matrix cov = reported_covariance(g, f.cov, determined);
    out.n_components = static_cast<int>(k);
    out.n_parameters = static_cast<std::size_t>(np);
    publish_covariance(cov, out.covariance, out.correlation);
    out.stderrs.resize(static_cast<std::size_t>(np));
    for (Index i = 0; i < np; ++i) {
        // Round-off can leave a variance slightly below zero, which is reported as 0. An
        // undetermined variance is NaN and has to stay NaN, so it is set explicitly below.
        out.stderrs[static_cast<std::size_t>(i)] = std::sqrt(std::max(cov(i, i), 0.0));
        if (std::isnan(cov(i, i))) {
            out.stderrs[static_cast<std::size_t>(i)] = kNaN;
        }
    }
    return determined;
}

} // namespace

// Throws std::invalid_argument at the first option that contradicts the model; NaN in a fixed
// value means free and passes. fit_relaxation() calls it before using any option.
void check_relaxation_options(const RelaxationOptions& o) {
    if (o.inductance && o.kind != RelaxationKind::impedance) {
        throw std::invalid_argument("an inductance belongs to an impedance");
    }
    if (o.conductivity && o.kind != RelaxationKind::permittivity) {
        throw std::invalid_argument("a conductivity term belongs to a permittivity");
    }
    // The negated form also rejects NaN bounds, for which each comparison is false.
    if (!(o.shape_min > 0.0 && o.shape_min < 1.0) || !(o.n_min > 0.0 && o.n_min < 1.0)) {
        throw std::invalid_argument("the lower bounds of the exponents must lie in (0, 1)");
    }
    // Fixed τ are assigned by rank, which has a meaning only when the number of terms is set in
    // advance; a negative n_components is therefore refused here.
    if (!o.fixed_tau.empty()) {
        if (o.n_components < 0 || o.fixed_tau.size() != static_cast<std::size_t>(o.n_components)) {
            throw std::invalid_argument("fixed tau values: one entry per term of a fixed number "
                                        "of terms, NaN where free");
        }
        for (double tau : o.fixed_tau) {
            if (!std::isnan(tau) && !(tau > 0.0 && std::isfinite(tau))) {
                throw std::invalid_argument("a fixed tau must be finite and > 0");
            }
        }
    }
    for (double x : {o.fixed_alpha, o.fixed_beta, o.fixed_n}) {
        // Zero is excluded, while 1 is allowed: it is the value at which the exponent drops out of
        // the formula.
        if (!std::isnan(x) && !(x > 0.0 && x <= 1.0)) {
            throw std::invalid_argument("a fixed exponent must lie in (0, 1]");
        }
    }
    if (!std::isnan(o.fixed_alpha) && !shape_has_alpha(o.shape)) {
        throw std::invalid_argument("alpha belongs to the Cole-Cole and Havriliak-Negami shapes");
    }
    if (!std::isnan(o.fixed_beta) && !shape_has_beta(o.shape)) {
        throw std::invalid_argument("beta belongs to the Cole-Davidson and Havriliak-Negami shapes");
    }
    if (!std::isnan(o.fixed_n) && !o.conductivity) {
        throw std::invalid_argument("n belongs to the conductivity term");
    }
    if (!std::isnan(o.fixed_extra) && (!(o.inductance || o.conductivity) || !std::isfinite(o.fixed_extra))) {
        throw std::invalid_argument("a fixed L or sigma0 must be finite and its term in the model");
    }
    (void)fixed_coefficients(o.fixed_amplitudes, o.fixed_high, o.high_frequency, o.n_components);
}

// Checks the input, stacks it into one real vector, lets run_family() choose the number of terms
// and turns the chosen fit into reported parameters. Bad input throws, whereas data that are all
// zero or a search without a usable fit return a marked result.
RelaxationResult fit_relaxation(const std::vector<double>& omega, const std::vector<double>& re,
                                const std::vector<double>& im, const RelaxationOptions& o,
                                const RunControl* ctl) {
    check_relaxation_options(o);
    const std::size_t n = omega.size();
    if (re.size() != n || im.size() != n) {
        throw std::invalid_argument("omega, re and im must have equal lengths");
    }
    if (!(o.sigma.empty() || o.sigma.size() == 1 || o.sigma.size() == n)) {
        throw std::invalid_argument("sigma: one value or one per frequency");
    }
    Spectrum s;
    s.n = static_cast<Index>(n);
    s.omega.resize(s.n);
    s.y.resize(2 * s.n);
    s.w.resize(2 * s.n);
    for (std::size_t i = 0; i < n; ++i) {
        const auto u = static_cast<Index>(i);
        // No sigma means 1 everywhere, a single value is shared by all frequencies. The real and
        // imaginary parts of one frequency get the same weight.
        const double sg = o.sigma.empty() ? 1.0 : o.sigma[o.sigma.size() == 1 ? 0 : i];
        if (!(omega[i] > 0.0 && std::isfinite(omega[i])) || !std::isfinite(re[i]) ||
            !std::isfinite(im[i]) || !(sg > 0.0 && std::isfinite(sg))) {
            throw std::invalid_argument("frequencies must be finite and > 0, the data and sigma "
                                        "finite (sigma > 0)");
        }
        s.omega(u) = omega[i];
        s.y(u) = re[i];
        s.y(s.n + u) = im[i];
        s.w(u) = s.w(s.n + u) = 1.0 / sg;
    }
    // The unscaled copies must be taken before the block below rewrites y and w, because the
    // starts work on the data as given.
    s.y0 = s.y;
    s.w0 = s.w;
    if (!o.sigma.empty() && !o.sigma_known) {
        // Relative weights of unknown level: the weighted rows with unit weights.
        s.row_scale = s.w;
        // row_scale has to be saved before w is overwritten with ones. With σ = 2 a datum of 6
        // becomes 3, with factor 0.5 and weight 1.
        s.y = s.y.cwiseProduct(s.w);
        s.w.setOnes();
    }
    // The test for n == 0 comes first because maxCoeff() needs at least one element. A single
    // frequency, or one repeated, is refused as well.
    if (n == 0 || !(s.omega.maxCoeff() > s.omega.minCoeff())) {
        throw std::invalid_argument("the frequencies must span an interval");
    }
    s.omega_lo = s.omega.minCoeff();
    s.omega_hi = s.omega.maxCoeff();
    // Conductivity counts twice, for σ0 and for N; inductance counts once. Havriliak-Negami with
    // conductivity gives 4. Values held fixed are counted too.
    const int extra_params = (o.conductivity ? 1 : 0) + (o.inductance || o.conductivity ? 1 : 0) +
                             (shape_has_alpha(o.shape) ? 1 : 0) + (shape_has_beta(o.shape) ? 1 : 0);
    const TermRange range = term_range(o.n_components, o.max_components, 0, 0, o.high_frequency,
                                       static_cast<long>(2 * n), extra_params);
    RelaxationResult out;
    // Data of zeros hold nothing to fit and return before the noise model and the family are
    // built.
    if (s.y.cwiseAbs().maxCoeff() == 0.0) {
        mark_no_signal(out, s.y, false, 2 * n);
        return out;
    }
    // Built after y and w have taken their final form; earlier it would see the unscaled rows.
    const NoiseModel noise(Noise::gaussian, !o.sigma.empty() && o.sigma_known, s.w, s.y);
    RelaxationFamily family(s, o);
    PipelineSetup setup;
    // setup keeps pointers to locals, so y, noise and w0 must stay alive and in place until
    // run_family() returns.
    setup.y = &s.y;
    setup.noise = &noise;
    const Vector w0 = noise.start_weights(s.y);
    setup.w0 = &w0;
    setup.range = range;
    setup.criterion = o.criterion;
    setup.options.max_iterations = o.max_iterations;
    Selection sel = run_family(family, setup, ctl);
    if (sel.chosen < 0) {
        mark_failed(out, sel.candidates, sel.nfev, 2 * n);
        return out;
    }
    const auto chosen = static_cast<std::size_t>(sel.chosen);
    if (range.fixed && sel.candidates[chosen].usable && sel.candidates[chosen].reason == Note::none) {
        // A model of no terms (R∞ with L or σ0) asked for is a fit, not a flat signal.
        sel.note.clear();
    }
    TermFit& f = sel.fits[chosen];
    const bool determined = report(*sel.solvers[chosen], f, noise, s, o, out);
    // Divides the row factors out again, so that the published curve is in the units of the
    // caller's data. It stays stacked, real parts first.
    const Vector mu = s.row_scale.size() > 0 ? Vector(f.mu.cwiseQuotient(s.row_scale)) : f.mu;
    out.model.assign(mu.data(), mu.data() + mu.size());
    out.candidates = sel.candidates;
    out.nfev = sel.nfev;
    settle_status(out, f.converged, o.max_iterations, !range.fixed, out.n_components, o.criterion,
                  sel.note);
    const Box& box = sel.solvers[chosen]->box();
    // Looks at the log-rates only, not at the exponents. Entries with equal bounds are fixed τ and
    // are skipped, as they would otherwise sit at their bound by design. The loop stops at the
    // first hit, so the message appears once.
    for (Index j = 0; j < out.n_components; ++j) {
        if (box.lower(j) < box.upper(j) &&
            (f.theta(j) <= box.lower(j) + 1e-9 || f.theta(j) >= box.upper(j) - 1e-9)) {
            append_message(out.message, "a relaxation time sits at its bound, beyond the "
                                        "measured frequencies");
            break;
        }
    }
    if (!determined) {
        append_message(out.message, message_text(undetermined_message(out.dof)));
    }
    return out;
}

} // namespace sorvane::fit
