#pragma once
// Stretched exponentials A·exp(−(t/τ)^β) [+ c], 0 < β ≤ 1 (Kohlrausch–Williams–Watts), at
// point samples or through a measured instrument response, single pulse or a pulse train.
//
// No recurrence or closed periodic sum exists for them, so through an IRF (its values at the
// bin centres, as for exponentials) the decay is a direct convolution with the bin averages
// of f after an impulse (K(e) = mean of f over [e − 1/2, e + 1/2] bins), with the same
// first-order alias correction as slow exponentials, and earlier pulses are a truncated sum:
// the near ones term by term, the far ones (analytic in the offset) by Chebyshev
// interpolation, up to 4096 periods back or until a pulse adds less than 1e-13.

#include <cstddef>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "sorvane/fit/engine/fixed.hpp"
#include "sorvane/fit/models/reconvolution.hpp"
#include "sorvane/fit/engine/varpro.hpp"
#include "sorvane/parallel/runner.hpp"

namespace sorvane::fit {

// exp(−(s/τ)^β) averaged over a bin after an impulse at the centre of the bin e bins earlier:
// K(e), with its derivatives in ln τ and β (the derivative in β at s = 0 is its limit, 0).
// kappa = Δ/τ. Zero for e ≤ −1/2.
struct KernelValue {
    double value = 0, d_lntau = 0, d_beta = 0;
};
KernelValue stretched_bin_kernel(double e, double kappa, double beta);

// A·exp(−(t/τ)^β) [+ c]. θ = (ln τ, β[, shift in bins]); columns: the stretched term, then
// the constant. Work arrays inside: one model per thread.
class StretchedModel : public SeparableModel {
public:
    StretchedModel(const ResponseSetup& setup, bool offset, bool fit_shift, double shift_bins);

    Index samples() const override { return n_; }
    Index columns() const override { return offset_ ? 2 : 1; }
    Index parameters() const override { return fit_shift_ ? 3 : 2; }
    const std::vector<DerivativeColumn>& derivative_structure() const override {
        return structure_;
    }
    void evaluate(const Vector& theta, Matrix& basis, Matrix* derivatives) const override;

    double shift_at(const Vector& theta) const { return fit_shift_ ? theta(2) : shift_; }
    bool has_irf() const { return response_ != nullptr; }

    // The amplitude and constant the caller fixed (NaN: fitted).
    void set_fixed(double amplitude, double offset);
    bool known_columns(const Vector& theta, std::vector<unsigned char>& known) const override;
    Index known_count() const override { return fixed_.count(); }

private:
    void pulse_table(double kappa, double beta) const;
    double near_pulses(double lnk, double beta, Index lo, Index count, std::size_t from,
                       Index wraps) const;
    void point_columns(double tau, double beta, double* col, double* d_lntau,
                       double* d_beta) const;

    std::shared_ptr<const ResponseShift> response_;
    std::vector<double> t_;
    double width_ = 0, period_ = 0, period_bins_ = 0;
    Index n_ = 0, length_ = 0;
    bool offset_, fit_shift_;
    double shift_;
    std::vector<DerivativeColumn> structure_;
    FixedCoefficients fixed_;
    mutable std::vector<unsigned char> known_;
    CircleLayout layout_; // where the held excitation bins lie on the circle
    Index near_size_ = 0; // offsets reached from before the gap
    Index circle_ = 0;    // the circle's bins, and P − circle
    double frac_ = 0;
    // The kernel summed over the pulses at the offsets the held bins reach (pulse_table).
    mutable std::vector<double> p_, pa_, pb_, e_, de_, slope_, dslope_;
};

struct StretchedOptions {
    // Empty: unknown noise (unit weights, covariance scaled by the reduced χ²); one value:
    // the same σ for every sample; else one σ per sample.
    std::vector<double> sigma;
    Noise noise = Noise::gaussian;
    bool offset = false;
    std::vector<double> irf; // one per bin of uniform ascending t; empty: point samples t ≥ 0
    double period = 0;       // 0: one pulse
    bool fit_shift = true;   // with an IRF
    double shift = 0;        // units of t: the fixed shift, or where a fitted one starts
    double max_shift_bins = 0;
    double beta_min = 0.05;
    int max_iterations = 200;
    // Parameters the caller fixed (NaN: fitted): τ, β (in (0, 1]), A, the constant.
    double fixed_decay_time = std::numeric_limits<double>::quiet_NaN();
    double fixed_beta = std::numeric_limits<double>::quiet_NaN();
    double fixed_amplitude = std::numeric_limits<double>::quiet_NaN();
    double fixed_offset = std::numeric_limits<double>::quiet_NaN();
};

struct StretchedResult : FitReport {
    // The covariance is of (A, τ, β[, c][, shift]).
    double amplitude = 0, amplitude_stderr = 0;
    double decay_time = 0, decay_time_stderr = 0;
    double beta = 0, beta_stderr = 0;
    double mean_decay_time = 0, mean_decay_time_stderr = 0; // τ/β·Γ(1/β)
    double offset = 0, offset_stderr = 0;
    double irf_shift = 0, irf_shift_stderr = std::numeric_limits<double>::quiet_NaN();
    bool shift_fitted = false;
};

// The one-curve fit. Without an IRF, t is the time since the pulse (≥ 0, any order); with
// one, the uniform ascending bin centres. Throws std::invalid_argument for unusable input;
// polls ctl.
StretchedResult fit_stretched(const std::vector<double>& t, const std::vector<double>& y,
                              const StretchedOptions& options, const RunControl* ctl = nullptr);

// ψ(x), the digamma function, for x > 0.
double digamma(double x);

} // namespace sorvane::fit
