#pragma once
// Time-resolved fluorescence anisotropy: the parallel (VV) and perpendicular (VH) decays
// fitted together through the instrument,
//
//     I∥(t) = I(t)·(1 + 2r(t))/3,      I⊥(t) = I(t)·(1 − r(t))/(3G),
//     I(t) = Σ_i a_i·e^(−t/τ_i),        r(t) = Σ_k r0_k·e^(−t/θ_k),
//
// G being the detection's sensitivity ratio as it enters r(t) = (VV − G·VH)/(VV + 2G·VH)
// (the total intensity is VV + 2G·VH). Each product e^(−t/τ_i)·e^(−t/θ_k) is one exponential
// of rate 1/τ_i + 1/θ_k, so every column is a combination of the instrument's exponential
// columns (fit/models/reconvolution.hpp): the a_i are linear, the τ_i, θ_k, r0_k and the IRF
// shift nonlinear. Data enter as the VV rows stacked above the VH rows.
//
// Bounds: each r0_k in [−0.2, 0.4]. The sum Σ r0_k ≤ 0.4 is not imposed during the fit (it
// couples the boxes of the r0_k); a fit whose sum exceeds 0.4 by more than its standard error
// says so in its message and in r0_sum_exceeded.

#include <limits>
#include <memory>
#include <vector>

#include "sorvane/fit/engine/fixed.hpp"
#include "sorvane/fit/engine/noise.hpp"
#include "sorvane/fit/engine/result.hpp"
#include "sorvane/fit/engine/select.hpp"
#include "sorvane/fit/models/reconvolution.hpp"
#include "sorvane/parallel/runner.hpp"

namespace sorvane::fit {

constexpr double kR0Min = -0.2;
constexpr double kR0Max = 0.4;

// The stacked VV/VH model of L lifetimes and R rotations. θ = (ln(1/τ_1..L), ln(1/θ_1..R),
// r0_1..R[, shift in bins]); columns: one per lifetime, then the constant (the same
// background in both channels). Work arrays inside: one model per thread.
class AnisotropyModel : public SeparableModel {
public:
    AnisotropyModel(const ResponseSetup& setup, Index lifetimes, Index rotations, double g_factor,
                    bool offset, bool fit_shift, double shift_bins);

    Index samples() const override { return 2 * n_; }
    Index columns() const override { return lifetimes_ + (offset_ ? 1 : 0); }
    Index parameters() const override { return lifetimes_ + 2 * rotations_ + (fit_shift_ ? 1 : 0); }
    const std::vector<DerivativeColumn>& derivative_structure() const override {
        return structure_;
    }
    void evaluate(const Vector& theta, Matrix& basis, Matrix* derivatives) const override;
    // Merged lifetimes (as for sums of exponentials) or two rotation times within 0.1 %.
    bool degenerate(const Vector& theta, const Vector& linear) const override;

    // Amplitudes by rank in ascending lifetime, and the constant, fixed by the caller.
    void set_fixed(FixedCoefficients fixed) {
        coefficients_.set(std::move(fixed), lifetimes_, {}, offset_, 0.0);
    }
    bool known_columns(const Vector& theta, std::vector<unsigned char>& known) const override {
        return coefficients_.known(theta, columns(), known);
    }
    Index known_count() const override { return coefficients_.count(); }

    Index lifetimes() const { return lifetimes_; }
    Index rotations() const { return rotations_; }
    Index bins() const { return n_; }
    bool has_irf() const { return inner_.has_irf(); }
    double shift_at(const Vector& theta) const {
        return fit_shift_ ? theta(parameters() - 1) : shift_;
    }

private:
    ResponseModel inner_; // the exponential columns: rates 1/τ_i, then 1/τ_i + 1/θ_k
    Index n_, lifetimes_, rotations_;
    double g_;
    bool offset_, fit_shift_;
    double shift_;
    std::vector<DerivativeColumn> structure_;
    TermCoefficients coefficients_;
    mutable Vector inner_theta_;
    mutable Matrix inner_basis_, inner_derivatives_;
};

struct AnisotropyOptions {
    // Empty: unknown noise (Gaussian); one value: the same σ everywhere; else 2n values, the
    // VV samples' then the VH samples'. Not with Poisson noise.
    std::vector<double> sigma;
    Noise noise = Noise::poisson;
    bool offset = false;
    double g_factor = 1.0;
    std::vector<double> irf; // one per bin of uniform ascending t; empty: point samples t ≥ 0
    double period = 0;       // 0: one pulse
    bool fit_shift = true;   // with an IRF
    double shift = 0;        // units of t: the fixed shift, or where a fitted one starts
    double max_shift_bins = 0;
    int n_lifetimes = -1; // −1: chosen by the criterion up to max_lifetimes
    int max_lifetimes = 3;
    int n_rotations = -1; // −1: chosen up to max_rotations
    int max_rotations = 2;
    Criterion criterion = Criterion::bic;
    int max_iterations = 200;
    // Parameters the caller fixed, by rank (ascending lifetime, ascending rotation time;
    // NaN: fitted; empty: none). They need the matching number to be fixed.
    std::vector<double> fixed_lifetimes, fixed_amplitudes, fixed_rotation_times, fixed_r0;
    double fixed_offset = std::numeric_limits<double>::quiet_NaN();
    // make_response(irf, Δ, period) shared by the curves of a batch; null: each fit makes
    // its own. The result is the same.
    std::shared_ptr<const ResponseShift> response;
};

struct AnisotropyResult : FitReport {
    // Lifetime terms by ascending lifetime, rotations by ascending rotation time. The
    // covariance is of (a_1..L, τ_1..L, r0_1..R, θ_1..R[, c][, shift]); fixed ones have zero
    // rows. model: the VV values, then the VH values.
    int n_lifetimes = 0, n_rotations = 0;
    std::vector<double> amplitudes, amplitudes_stderr, lifetimes, lifetimes_stderr;
    std::vector<double> r0, r0_stderr, rotation_times, rotation_times_stderr;
    double r0_sum = 0, r0_sum_stderr = 0;
    bool r0_sum_exceeded = false;
    double offset = 0, offset_stderr = 0;
    double irf_shift = 0, irf_shift_stderr = std::numeric_limits<double>::quiet_NaN();
    bool shift_fitted = false;
    // The (L, R) of each candidate, beside `candidates` (whose n_components is L).
    std::vector<int> candidate_lifetimes, candidate_rotations;
};

// The fit of one pair of decays on the same samples. With an IRF, t is the uniform ascending
// bin centres (the IRF one value per bin); without, the time since the pulse. Throws
// std::invalid_argument for unusable input; polls ctl.
AnisotropyResult fit_anisotropy(const std::vector<double>& t, const std::vector<double>& vv,
                                const std::vector<double>& vh, const AnisotropyOptions& options,
                                const RunControl* ctl = nullptr);

// Fits of many pairs of decays on the same samples through one IRF (the options' irf): the
// pairs' rows are curves × n, row c of vv with row c of vh. Each curve's figures are those of
// fit_anisotropy on that pair alone; a pair with a non-finite value or that cannot be fitted
// gets NaN figures and success 0, its status saying why (FitStatus, or 4 for unusable data).
// Per-term arrays are curves × width (terms by rank, NaN past a curve's count): width the
// number of lifetimes (rotations) when fixed, else its maximum.
struct AnisotropyBatchResult {
    std::size_t curves = 0, lifetime_width = 0, rotation_width = 0;
    std::vector<double> amplitudes, amplitudes_stderr, lifetimes, lifetimes_stderr;
    std::vector<double> r0, r0_stderr, rotation_times, rotation_times_stderr;
    std::vector<double> r0_sum, offset, irf_shift, chisqr, redchi, bic;
    std::vector<int> n_lifetimes, n_rotations, nfev, status;
    std::vector<unsigned char> success;
};

AnisotropyBatchResult fit_anisotropy_batch(const std::vector<double>& t, const double* vv,
                                           const double* vh, std::size_t curves,
                                           const AnisotropyOptions& options, int threads,
                                           RunControl* ctl = nullptr);

} // namespace sorvane::fit
