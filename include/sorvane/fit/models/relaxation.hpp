#pragma once
// Fits of relaxation spectra in the frequency domain without a starting guess: impedance
// Z(ω) = R∞ + Σ_k R_k·ψ(ωτ_k) [+ iωL] or permittivity ε*(ω) = ε∞ + Σ_k Δε_k·ψ(ωτ_k)
// [− iσ0/(ε0·ω^N)], where ψ is one relaxation shape shared by every term:
//
//     Debye              ψ = 1/(1 + iωτ)
//     Cole–Cole          ψ = 1/(1 + (iωτ)^α)
//     Cole–Davidson      ψ = 1/(1 + iωτ)^β
//     Havriliak–Negami   ψ = 1/(1 + (iωτ)^α)^β
//
// The complex data enter the engine as stacked rows, the real parts then the imaginary ones.
// The strengths R_k (Δε_k), R∞ (ε∞), L and σ0 are linear; the log-rates ln(1/τ_k), the shape
// exponents and N are the nonlinear parameters of the engine's variable projection, with
// starts from the engine's grid on the shape's columns and the number of terms chosen by an
// information criterion, as for sums of exponentials.

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include "sorvane/fit/engine/fixed.hpp"
#include "sorvane/fit/engine/noise.hpp"
#include "sorvane/fit/engine/pipeline.hpp"
#include "sorvane/fit/engine/result.hpp"
#include "sorvane/fit/engine/select.hpp"
#include "sorvane/parallel/runner.hpp"

namespace sorvane::fit {

enum class RelaxationKind : int { impedance = 0, permittivity = 1 };
enum class RelaxationShape : int { debye = 0, cole_cole = 1, cole_davidson = 2, havriliak_negami = 3 };

// The vacuum permittivity, F/m: the conductivity term's σ0 is in S/m (at N = 1).
constexpr double kVacuumPermittivity = 8.8541878128e-12;

bool shape_has_alpha(RelaxationShape s);
bool shape_has_beta(RelaxationShape s);

// The columns at angular frequencies ω, stacked (Re rows, then Im rows). θ = (ln r_1 … ln r_K
// [, α][, β][, N]) with r = 1/τ; α and β only with terms. Columns: the K terms, then the
// constant (R∞, ε∞: 1 on the real rows), then the inductance iω/ω_ref or the conductivity
// −i(ω_ref/ω)^N, scaled by ω_ref (the geometric mean of ω) so that every column is of order
// one; the coefficients are L·ω_ref and σ0/(ε0·ω_ref^N).
class RelaxationModel : public SeparableModel {
public:
    enum class Extra : int { none = 0, inductance = 1, conductivity = 2 };

    RelaxationModel(Vector omega, Index terms, RelaxationShape shape, bool high, Extra extra);

    Index samples() const override { return 2 * omega_.size(); }
    Index columns() const override { return terms_ + (high_ ? 1 : 0) + (extra_ != Extra::none ? 1 : 0); }
    Index parameters() const override { return terms_ + n_shape() + (fit_n() ? 1 : 0); }
    const std::vector<DerivativeColumn>& derivative_structure() const override {
        return structure_;
    }
    void evaluate(const Vector& theta, Matrix& basis, Matrix* derivatives) const override;
    bool degenerate(const Vector& theta, const Vector& linear) const override;

    Index terms() const { return terms_; }
    Index n_shape() const {
        return terms_ > 0 ? (shape_has_alpha(shape_) ? 1 : 0) + (shape_has_beta(shape_) ? 1 : 0) : 0;
    }
    bool fit_n() const { return extra_ == Extra::conductivity; }
    double alpha(const Vector& theta) const;
    double beta(const Vector& theta) const;
    double omega_ref() const { return omega_ref_; }
    Index extra_column() const { return extra_ != Extra::none ? columns() - 1 : -1; }

    // Every row multiplied by its factor (2N; empty: none): with noise proportional to known
    // weights and of unknown level, the fit runs on the weighted rows with unit weights, so
    // that the engine's profiled likelihood and its scaled covariance hold.
    void set_row_scale(Vector scale) { row_scale_ = std::move(scale); }
    const Vector& row_scale() const { return row_scale_; }

    // The term amplitudes (by rank in ascending τ) and constant the caller fixed, and a fixed
    // L or σ0 (NaN: free).
    void set_fixed(FixedCoefficients fixed, double extra_value);
    bool known_columns(const Vector& theta, std::vector<unsigned char>& known) const override;
    Index known_count() const override {
        return coefficients_.count() + (std::isnan(extra_value_) ? 0 : 1);
    }

private:
    Vector omega_;
    Vector log_omega_;
    Index terms_;
    RelaxationShape shape_;
    bool high_;
    Extra extra_;
    double omega_ref_ = 1.0;
    double extra_value_ = std::numeric_limits<double>::quiet_NaN();
    Vector row_scale_;
    std::vector<DerivativeColumn> structure_;
    TermCoefficients coefficients_;
};

struct RelaxationOptions {
    RelaxationKind kind = RelaxationKind::impedance;
    RelaxationShape shape = RelaxationShape::debye;
    int n_components = -1; // −1: chosen by the criterion
    int max_components = 4;
    bool high_frequency = true; // R∞ or ε∞
    bool inductance = false;    // + iωL (impedance)
    bool conductivity = false;  // − iσ0/(ε0·ω^N) (permittivity)
    // Empty: unit weights; one value or one per frequency, for the real and imaginary part
    // alike. sigma_known false: the values are relative weights only, the noise level is
    // estimated from the residuals (covariance scaled by the reduced χ²).
    std::vector<double> sigma;
    bool sigma_known = true;
    Criterion criterion = Criterion::bic;
    int max_iterations = 200;
    // Bounds of the shape exponents and of N.
    double shape_min = 0.05;
    double n_min = 0.05;
    // Fixed by the caller (NaN: fitted). Amplitudes and τ by rank in ascending τ (they need
    // a fixed number of terms); the constant, L or σ0, α, β, N.
    std::vector<double> fixed_amplitudes;
    std::vector<double> fixed_tau;
    double fixed_high = std::numeric_limits<double>::quiet_NaN();
    double fixed_extra = std::numeric_limits<double>::quiet_NaN();
    double fixed_alpha = std::numeric_limits<double>::quiet_NaN();
    double fixed_beta = std::numeric_limits<double>::quiet_NaN();
    double fixed_n = std::numeric_limits<double>::quiet_NaN();
};

struct RelaxationResult : FitReport {
    // The reported parameters in the covariance's order: [R∞|ε∞], R_1…R_K (Δε_k), τ_1…τ_K
    // (ascending), [alpha], [beta], [L|sigma0], [n].
    std::vector<std::string> names;
    std::vector<double> values, stderrs;
    std::vector<unsigned char> held; // fixed by the caller
    int n_components = 0;
    // model: the fitted values, Re then Im, at the input frequencies (2N).
};

// Throws std::invalid_argument for options no data could make usable.
void check_relaxation_options(const RelaxationOptions& options);

// The one-spectrum fit at angular frequencies omega (> 0, distinct, any order) of the
// complex data given as real and imaginary parts. Throws std::invalid_argument for unusable
// input; a fit that cannot be made returns success = false with a message. Polls ctl.
RelaxationResult fit_relaxation(const std::vector<double>& omega, const std::vector<double>& re,
                                const std::vector<double>& im, const RelaxationOptions& options,
                                const RunControl* ctl = nullptr);

} // namespace sorvane::fit
