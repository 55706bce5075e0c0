#pragma once
// Fits of recovery curves, y(t) = Σ_k M_k·(1 − c·e^(−t/T1_k)) [+ d], without a starting guess:
// saturation recovery (c = 1), inversion recovery (c = 2) or an inversion efficiency c fitted
// and shared by every term. The columns 1 − c·e^(−r·t) are linear in M_k, so the fit is the
// engine's variable projection over the log-rates (and c), from the starts of the engine's
// grid on the recovery columns, with the number of terms chosen by an information criterion.
//
// Magnitude data |Σ M_k·(1 − c·e^(−t/T1_k))| are not separable: the sign flips where the
// curve crosses zero. The polarity is restored instead: the samples before each candidate
// flip point (every point up to just past the smallest magnitude) are negated, the signed
// fit made of each, and the flip whose fit has the lowest criterion kept.

#include <cstddef>
#include <limits>
#include <utility>
#include <vector>

#include "sorvane/fit/engine/fixed.hpp"
#include "sorvane/fit/engine/noise.hpp"
#include "sorvane/fit/engine/pipeline.hpp"
#include "sorvane/fit/engine/result.hpp"
#include "sorvane/fit/engine/select.hpp"
#include "sorvane/parallel/runner.hpp"

namespace sorvane::fit {

enum class RecoveryKind : int { saturation = 0, inversion = 1, free = 2 };

// Σ_k M_k·(1 − c·e^(−r_k·t)) [+ d] at times t ≥ 0 (not shifted: t = 0 is the preparation).
// θ = (ln r_1 … ln r_K[, c]): c is a parameter when `efficiency` is NaN (and K ≥ 1), else
// fixed. Columns: the K terms, then the constant.
class RecoveryModel : public SeparableModel {
public:
    RecoveryModel(Vector t, Index terms, double efficiency, bool offset);

    Index samples() const override { return t_.size(); }
    Index columns() const override { return terms_ + (offset_ ? 1 : 0); }
    Index parameters() const override { return terms_ + (fit_c_ ? 1 : 0); }
    const std::vector<DerivativeColumn>& derivative_structure() const override {
        return structure_;
    }
    void evaluate(const Vector& theta, Matrix& basis, Matrix* derivatives) const override;
    bool degenerate(const Vector& theta, const Vector& linear) const override;

    bool efficiency_fitted() const { return fit_c_; }
    double efficiency(const Vector& theta) const { return fit_c_ ? theta(terms_) : c_; }

    // The amplitudes (by rank in ascending T1) and constant the caller fixed.
    void set_fixed(FixedCoefficients fixed) {
        coefficients_.set(std::move(fixed), terms_, {}, offset_, 0.0);
    }
    bool known_columns(const Vector& theta, std::vector<unsigned char>& known) const override {
        return coefficients_.known(theta, columns(), known);
    }
    Index known_count() const override { return coefficients_.count(); }

private:
    Vector t_;
    Index terms_;
    double c_;
    bool fit_c_;
    bool offset_;
    std::vector<DerivativeColumn> structure_;
    TermCoefficients coefficients_;
};

struct RecoveryOptions {
    RecoveryKind kind = RecoveryKind::saturation;
    int n_components = -1; // −1: chosen by the criterion
    int max_components = 4;
    // Empty: unknown noise (unit weights, covariance scaled by the reduced χ²); one value:
    // the same σ for every sample; else one σ per sample.
    std::vector<double> sigma;
    Noise noise = Noise::gaussian;
    bool offset = false;
    Criterion criterion = Criterion::bic;
    // Bounds on the recovery times; 0 (and +inf for the upper) mean the range the sampling
    // resolves.
    double t1_min = 0.0;
    double t1_max = 0.0;
    // The box of a fitted efficiency (kind free). c < 1/2 leaves a term that hardly recovers
    // (its T1 undetermined); c > 2 is beyond a perfect inversion but is what an imperfect
    // readout shows, so the box reaches past it.
    double efficiency_min = 0.5;
    double efficiency_max = 2.5;
    bool magnitude = false; // the data are |model|
    int max_iterations = 200;
    // Fixed by the caller (NaN: fitted; by rank in ascending T1; the terms' need a fixed
    // number of terms): amplitudes, recovery times, the constant, the efficiency (kind free).
    std::vector<double> fixed_amplitudes;
    std::vector<double> fixed_t1;
    double fixed_offset = std::numeric_limits<double>::quiet_NaN();
    double fixed_efficiency = std::numeric_limits<double>::quiet_NaN();
};

struct RecoveryResult : FitReport {
    // Components sorted by ascending T1. The covariance is of
    // (M_1..M_K, T1_1..T1_K[, c][, d]).
    std::vector<double> amplitudes, amplitudes_stderr;
    std::vector<double> t1, t1_stderr;
    std::vector<double> rates, rates_stderr; // 1/T1
    std::vector<double> fractions, fractions_stderr; // M_k/ΣM
    double efficiency = 0, efficiency_stderr = 0; // stderr 0 when fixed by the kind
    bool efficiency_fitted = false;
    double offset = 0, offset_stderr = 0;
    double equilibrium = 0, equilibrium_stderr = 0; // ΣM + d, the signal at t → ∞
    // The first zero crossing of the fitted curve (NaN when it has none), e.g. T1·ln 2 of one
    // inverted term.
    double null_time = 0, null_time_stderr = 0;
    // Magnitude data: the samples (earliest first) whose sign was restored as negative.
    int flipped_samples = 0;
    int n_components = 0;
};

// Throws std::invalid_argument for options that no data could make usable (an efficiency
// fitted with an offset, empty bounds, magnitude data under Poisson noise, fixed values that
// do not fit the kind or the number of terms). fit_recovery calls it first.
void check_recovery_options(const RecoveryOptions& options);

// The one-curve fit. t ≥ 0 and y of equal length (any order, finite), sigma as in the
// options. Throws std::invalid_argument for unusable input (too few samples, non-finite or
// negative times, negative counts under Poisson noise, options that leave parameters open);
// a fit that cannot be made returns with success = false and a message. Polls ctl and
// throws Interrupted.
RecoveryResult fit_recovery(const std::vector<double>& t, const std::vector<double>& y,
                            const RecoveryOptions& options, const RunControl* ctl = nullptr);

} // namespace sorvane::fit
