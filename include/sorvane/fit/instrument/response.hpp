#pragma once
// Decays as photon-counting instruments record them: sums of exponentials convolved with a
// measured instrument response (IRF) on the histogram's own bins, the IRF moved by any
// fraction of a bin, and the periodic train of excitation pulses whose earlier tails and
// wrapped response reach into the window.
//
// A histogram bin holds the IRF averaged over the bin. Read as band-limited, the IRF's values
// at the bin centres follow from the histogram by one division in frequency; each is an
// impulse there, and e^(−r·t) after an impulse, averaged over the bins, has a closed form:
// its own bin gets a0(x)·e_j, bin i > j gets b(x)·q^(i−j−1)·e_j, with x = r·Δ, q = e^(−x),
// a0 = (1 − e^(−x/2))/x, b = e^(−x/2)·(1 − e^(−x))/x. The sum over j is a first-order
// recurrence, so a column costs O(bins) (no FFT, no wrap-around). Sampling the decay's bin
// averages aliases its jump at the pulse: to first order the columns then exceed the
// band-limited convolution by μ(x)·de/dn, μ = (1 − (x/2)/sinh(x/2))/x² (1/24 for slow decays),
// which is taken off. Against the exact convolution of a Gaussian IRF of 2 bins' standard
// deviation this leaves 3e-5 to 3e-4 of the peak (1.4e-3 for a decay time of one bin), where
// treating the IRF as constant within its bins leaves 3e-3 to 1.3e-2. Pulses T apart add
// q^i·R_N·e^(−r(T − NΔ))/(1 − e^(−rT)) to the recurrence, R_N being its state after one
// period of N bins: the closed periodic sum.
//
// A narrow IRF (a few bins, fast detectors) has no band-limited reading: its values at the
// bin centres ring, go negative and reach before the pulse. Such an IRF is read as constant
// within each bin (its photons uniform over the bin), and the convolution is then exact: the
// kernel of a bin's content on a grid moved by −g of a bin (0 ≤ g < 1) is the triangle-
// smoothed exponential K(d) = G(d+1) − 2G(d) + G(d−1) at d = i − j + g, G(t) = (xt − 1 +
// e^(−xt))/x² for t > 0; K vanishes for d ≤ −1 and is (1 − q)²/x²·e^(−x(d−1)) for d ≥ 1, so
// the same recurrence carries it, with one bin of look-ahead. The reading is chosen from the
// IRF: piecewise constant when its corrected spectrum keeps more than 5 % of its sum
// anywhere in the top quarter of the band (a Gaussian narrower than about 1.05 bins'
// standard deviation, any IRF of one to three bins), band-limited otherwise.
//
// A long period needs no long circle: beyond 4 transform lengths, the excitation (zero
// outside the moved IRF and its wrapped start) is held in the transform's own layout and the
// recurrence jumps the empty stretch in closed form, so the cost does not grow with T/Δ.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <utility>
#include <vector>

#include "sorvane/fit/engine/fixed.hpp"
#include "sorvane/fit/engine/separable.hpp"
#include "sorvane/fit/instrument/circle.hpp"

namespace sorvane::fit {

// The IRF histogram as the excitation at the bin centres, moved by any shift (bins; positive:
// later). A histogram bin holds the IRF averaged over the bin; read as band-limited, dividing
// its spectrum by that average's response (sin(ω/2)/(ω/2)) gives the IRF at the bin centres,
// and a shift is a phase ramp: far closer to the moved histogram than local polynomials (a
// Gaussian of 1.7 bins' standard deviation moved by half a bin: 1e-7 of its peak, against
// 7e-3 for cubic convolution). The moves by 0, 1/32, …, 1 bin and their first two
// derivatives are made by FFT, each the first time a shift needs it; any shift is a
// whole-bin move of that table, cubic Hermite between its fractions (within 3e-7 of the
// band-limited move for content at the Nyquist frequency, far less for an IRF), so a model
// evaluation costs no transform. Threads share one object (rows are made once, locked).
// Output: `length` bins; on a circle of `circle` bins (> 0) the IRF is zero beyond its own
// n ≤ circle bins and what moves past either end wraps; otherwise it is zero outside
// [0, n). Shifts are clamped to ±max_shift() = ±n/4.
enum class IrfReading { automatic, band_limited, piecewise_constant };

struct ResponseOptions {
    IrfReading reading = IrfReading::automatic;
    bool compact = true; // a circle beyond 4 transform lengths held compactly
};

class ResponseShift {
public:
    // irf: one value per bin, normalised here to unit sum (positive and finite).
    ResponseShift(const std::vector<double>& irf, Index length, Index circle,
                  ResponseOptions options = {});

    Index bins() const { return n_; }
    // The bins of the excitation arrays: the circle, or (compact) the transform's length,
    // positions from gap_at() on standing for gap() bins later on the circle.
    Index length() const { return length_; }
    Index gap_at() const { return gap_ > 0 ? lead_ : 0; }
    Index gap() const { return gap_; }
    CircleLayout layout() const { return {length_, gap_ > 0 ? lead_ : length_, gap_}; }
    double max_shift() const { return max_shift_; }
    bool piecewise() const { return piecewise_; }
    // Piecewise-constant reading: the histogram moved by the whole bins ⌈shift⌉ (same
    // layout as apply); returns g = ⌈shift⌉ − shift in [0, 1), the rest of the move.
    double apply_piecewise(double shift, double* value) const;
    // The moved excitation e and, when not null, ∂e/∂shift, the slope −de/dn (the
    // interpolated derivative, for the alias correction) and ∂slope/∂shift: length() values
    // each. e sums to 1.
    void apply(double shift, double* value, double* value_ds, double* slope,
               double* slope_ds) const;

private:
    static constexpr Index kFractions = 32;
    const double* row(std::size_t j) const;

    Index n_ = 0, length_ = 0, circle_ = 0, m_ = 0, lead_ = 0, gap_ = 0;
    bool piecewise_ = false;
    std::vector<double> irf_; // normalised
    double max_shift_ = 0;
    std::vector<std::uint32_t> rev_;
    std::vector<double> cos_, sin_, spec_re_, spec_im_; // twiddles; the IRF's spectrum
    // Row j: the excitation moved by j/32 bin over the m positions of the transform (index q
    // holds position q below lead_, q − m above), then its first and second derivatives in
    // the shift.
    std::unique_ptr<double[]> rows_; // left uninitialised: a row is written when first used
    std::unique_ptr<std::once_flag[]> made_;
};

// The response of an IRF on bins of width `bin_width` under pulses `period` apart (0: one):
// its circle is period/Δ bins (at least the IRF's), rounded down.
std::shared_ptr<const ResponseShift> make_response(const std::vector<double>& irf,
                                                   double bin_width, double period,
                                                   ResponseOptions options = {});

// One column of the bin averages of e^(−r·t) after impulses e_j at the bin centres (length
// bins; the first n_out are returned), x = r·Δ. period_bins > 0 makes it periodic
// (period_bins ≥ length: the pulses are period_bins bins apart, the bins from `length` on
// are empty). d_lnr (may be null) receives ∂col/∂ln r. With de (∂e/∂shift) and d_shift
// given, d_shift receives the same convolution of de.
// gap > 0: the `length` bins stand for a circle of length + gap, the bins from gap_at on
// lying gap bins later (all of the gap empty).
void convolve_exponential(const double* e, Index length, Index n_out, double x,
                          double period_bins, double* col, double* d_lnr,
                          const double* de = nullptr, double* d_shift = nullptr,
                          Index gap_at = 0, Index gap = 0);

// The same for an IRF read as constant within its bins, its content e_j on bins moved by −g
// (0 ≤ g < 1): exact bin averages. d_shift (may be null) receives ∂col/∂shift (= −∂/∂g).
void convolve_piecewise(const double* e, Index length, Index n_out, double x,
                        double period_bins, double g, double* col, double* d_lnr,
                        double* d_shift, Index gap_at = 0, Index gap = 0);

// Where the model lives: an IRF on uniform bins, or (irf empty) point samples t ≥ 0 after
// the pulse; period 0 for a single pulse.
struct ResponseSetup {
    std::shared_ptr<const ResponseShift> response; // from make_response; null: point samples
    double bin_width = 0;                          // Δ, with an IRF
    std::vector<double> t;                         // the sample times, without an IRF
    double period = 0;                             // T in units of t; 0: one pulse
};

// Σ_k A_k·(IRF ⊛ e^(−r_k·t)) [+ c] on the bins, or Σ_k A_k·e^(−r_k·t)/(1 − e^(−r_k·T))
// [+ c] at point samples. Parameters θ: ln r of the free terms, then (fit_shift) the IRF
// shift in bins. Columns: free terms, fixed-rate terms, the constant. Evaluation uses work
// arrays inside the model: one model per thread.
class ResponseModel : public SeparableModel {
public:
    ResponseModel(const ResponseSetup& setup, Index free_terms, std::vector<double> fixed_rates,
                  bool offset, bool fit_shift, double shift_bins);

    Index samples() const override { return n_; }
    Index columns() const override { return free_ + fixed_ + (offset_ ? 1 : 0); }
    Index parameters() const override { return free_ + (fit_shift_ ? 1 : 0); }
    const std::vector<DerivativeColumn>& derivative_structure() const override {
        return structure_;
    }
    void evaluate(const Vector& theta, Matrix& basis, Matrix* derivatives) const override;
    // Two free rates within 0.1 % of each other, or within 10 % with amplitudes that cancel.
    bool degenerate(const Vector& theta, const Vector& linear) const override;

    // Amplitudes (as reported: the height right after the pulse) and the constant the
    // caller fixed.
    void set_fixed(FixedCoefficients fixed) {
        coefficients_.set(std::move(fixed), free_, fixed_rates_, offset_, 0.0);
    }
    bool known_columns(const Vector& theta, std::vector<unsigned char>& known) const override {
        return coefficients_.known(theta, columns(), known);
    }
    Index known_count() const override { return coefficients_.count(); }

    // The shift (bins) the model uses at theta.
    double shift_at(const Vector& theta) const { return fit_shift_ ? theta(free_) : shift_; }
    // The exponential column of rate r at `shift` bins (no derivatives), for starts.
    void column(double rate, double shift_bins, double* out) const;
    bool has_irf() const { return response_ != nullptr; }
    double bin_width() const { return width_; }

private:
    void shifted(double shift_bins, bool with_derivative) const;
    void term(double rate, double* col, double* d_lnr, double* d_shift) const;

    std::shared_ptr<const ResponseShift> response_;
    std::vector<double> t_;
    double width_ = 0;
    double period_ = 0;
    double period_bins_ = 0; // T/Δ
    Index n_ = 0;
    Index length_ = 0;       // bins of the excitation (n, or the circle)
    Index free_, fixed_;
    std::vector<double> fixed_rates_;
    bool offset_;
    bool fit_shift_;
    double shift_;
    std::vector<DerivativeColumn> structure_;
    TermCoefficients coefficients_;
    mutable std::vector<double> e_, de_, slope_, dslope_;
    mutable bool cached_ = false, cached_derivative_ = false;
    mutable double cached_shift_ = 0;
    mutable double cached_g_ = 0; // the piecewise reading's rest of the move
};

// The bin width of uniform ascending bin centres t; throws std::invalid_argument naming
// `what` when they are not (a gap differing by more than 0.1 % of a bin).
double uniform_bin_width(const std::vector<double>& t, const char* what);

} // namespace sorvane::fit
