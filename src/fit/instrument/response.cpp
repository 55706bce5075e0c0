// The instrument's side of reconvolution: the binned IRF convolution by the exponential
// recurrence, the IRF's fractional shift, the periodic pulse train, and the model behind the
// variable projection.

#include "sorvane/fit/instrument/response.hpp"

#include "sorvane/fit/engine/select.hpp"
#include "sorvane/fit/models/exp_basis.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

namespace sorvane::fit {

namespace {

constexpr double kPi = 3.141592653589793238462643383279502884;

// (1 − e^(−y))/y and its y·d/dy = e^(−y) − (1 − e^(−y))/y; below y = 1 by the series
// Σ (−y)^k/(k+1)!, which avoids the cancellation (terms fall by at least y/2 each).
void unit_step_mean(double y, double& g, double& yg) {
    if (y < 1.0) {
        g = 0.0;
        yg = 0.0;
        double p = 1.0;
        double f = 1.0;
        for (int k = 0; k <= 20; ++k) {
            const double kk = static_cast<double>(k);
            g += p * f;
            yg += kk * p * f;
            p *= -y;
            f /= kk + 2.0;
        }
        return;
    }
    g = -std::expm1(-y) / y;
    yg = std::exp(-y) - g;
}

// The kernel of an impulse at a bin centre averaged over the bins, at x = r·Δ: q = e^(−x),
// a0 = (1 − e^(−x/2))/x (its own bin, the half after it), b = e^(−x/2)·(1 − e^(−x))/x
// (the next; later bins q^(i−j−1)·b), and their derivatives in ln r (x·d/dx).
struct BinFactors {
    double q, a0, xa0, b, xb;
};

BinFactors bin_factors(double x) {
    BinFactors f{};
    f.q = std::exp(-x);
    double g, xg, gh, xgh;
    unit_step_mean(x, g, xg);
    unit_step_mean(0.5 * x, gh, xgh);
    f.a0 = 0.5 * gh;
    f.xa0 = 0.5 * xgh;
    const double h = std::exp(-0.5 * x);
    f.b = h * g;
    f.xb = h * (xg - 0.5 * x * g);
    return f;
}

// The first-order alias of the sampled kernel: samples of the decay's bin average, against
// its band-limited version, differ by μ(x)·d/dn at low frequencies, μ = (1 − y/sinh y)/x²
// with y = x/2 (1/24 as x → 0; the decay's jump at the pulse causes it). Returns μ and
// x·dμ/dx, by their series below y = 1/4.
void alias_factor(double x, double& mu, double& xmu) {
    const double y = 0.5 * x;
    if (y < 0.25) {
        const double y2 = y * y;
        mu = 1.0 / 24.0 - y2 * (7.0 / 1440.0 - y2 * (31.0 / 60480.0 - y2 * 127.0 / 2419200.0));
        xmu = -y2 * (7.0 / 720.0 - y2 * (31.0 / 15120.0 - y2 * 127.0 / 403200.0));
        return;
    }
    const double phi = y < 700.0 ? y / std::sinh(y) : 0.0;
    const double yphi = y < 700.0 ? phi * (1.0 - y / std::tanh(y)) : 0.0; // y·φ'(y)
    mu = (1.0 - phi) / (x * x);
    xmu = (-yphi - 2.0 * (1.0 - phi)) / (4.0 * y * y);
}

} // namespace

namespace {

// In-place iterative radix-2 FFT (Cooley–Tukey) of m = 2^k points held as real and
// imaginary parts; rev is the bit-reversal permutation, (wr, wi) = e^(±2πi·j/m) for j < m/2
// (the sign chooses the direction). Unnormalised.
void fft(double* re, double* im, std::size_t m, const std::uint32_t* rev, const double* wr,
         const double* wi) {
    for (std::size_t i = 0; i < m; ++i) {
        const std::size_t j = rev[i];
        if (i < j) {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }
    for (std::size_t len = 2; len <= m; len <<= 1) {
        const std::size_t half = len >> 1;
        const std::size_t step = m / len;
        for (std::size_t i = 0; i < m; i += len) {
            double* ar = re + i;
            double* ai = im + i;
            for (std::size_t k = 0; k < half; ++k) {
                const double c = wr[k * step];
                const double d = wi[k * step];
                const double vr = ar[k + half] * c - ai[k + half] * d;
                const double vi = ar[k + half] * d + ai[k + half] * c;
                const double ur = ar[k];
                const double ui = ai[k];
                ar[k] = ur + vr;
                ai[k] = ui + vi;
                ar[k + half] = ur - vr;
                ai[k + half] = ui - vi;
            }
        }
    }
}

} // namespace

ResponseShift::ResponseShift(const std::vector<double>& irf, Index length, Index circle,
                             ResponseOptions options)
    : n_(static_cast<Index>(irf.size())), length_(length), circle_(circle) {
    double sum = 0.0;
    for (double v : irf) {
        sum += v;
    }
    if (!(sum > 0.0) || !std::isfinite(sum)) {
        throw std::invalid_argument("the IRF must have a positive, finite sum");
    }
    if (circle > 0 ? (circle < n_ || length != circle) : length != n_) {
        throw std::invalid_argument("ResponseShift: inconsistent length and circle");
    }
    max_shift_ = std::max(2.0, std::floor(static_cast<double>(n_) / 4.0));
    // Room for the moved IRF and its ringing on both sides before the transform wraps.
    lead_ = n_ + static_cast<Index>(max_shift_) + 4;
    const Index need = n_ + 2 * static_cast<Index>(max_shift_) + 8;
    m_ = 1;
    while (m_ < need) {
        m_ <<= 1;
    }
    const auto m = static_cast<std::size_t>(m_);
    rev_.resize(m);
    std::size_t bits = 0;
    while ((std::size_t{1} << bits) < m) {
        ++bits;
    }
    for (std::size_t i = 0; i < m; ++i) {
        std::size_t r = 0;
        for (std::size_t b = 0; b < bits; ++b) {
            r |= ((i >> b) & 1U) << (bits - 1 - b);
        }
        rev_[i] = static_cast<std::uint32_t>(r);
    }
    cos_.resize(m / 2);
    sin_.resize(m / 2);
    std::vector<double> nsin(m / 2);
    for (std::size_t j = 0; j < m / 2; ++j) {
        const double a = 2.0 * kPi * static_cast<double>(j) / static_cast<double>(m);
        cos_[j] = std::cos(a);
        sin_[j] = std::sin(a);
        nsin[j] = -sin_[j];
    }
    spec_re_.assign(m, 0.0);
    spec_im_.assign(m, 0.0);
    for (Index i = 0; i < n_; ++i) {
        spec_re_[static_cast<std::size_t>(i)] = irf[static_cast<std::size_t>(i)] / sum;
    }
    fft(spec_re_.data(), spec_im_.data(), m, rev_.data(), cos_.data(), nsin.data());
    // Each bin holds the IRF averaged over the bin: dividing by that average's response,
    // sin(ω/2)/(ω/2) (at most π/2 at the Nyquist frequency), leaves its values at the bin
    // centres.
    for (std::size_t k = 1; k <= m / 2; ++k) {
        const double half = kPi * static_cast<double>(k) / static_cast<double>(m);
        const double gain = half / std::sin(half);
        spec_re_[k] *= gain;
        spec_im_[k] *= gain;
        if (k < m / 2) {
            spec_re_[m - k] *= gain;
            spec_im_[m - k] *= gain;
        }
    }
    irf_.resize(static_cast<std::size_t>(n_));
    for (Index i = 0; i < n_; ++i) {
        irf_[static_cast<std::size_t>(i)] = irf[static_cast<std::size_t>(i)] / sum;
    }
    if (options.reading == IrfReading::automatic) {
        // Content near the Nyquist frequency makes the band-limited reading ring.
        double top = 0.0;
        for (std::size_t k = (3 * m) / 8; k <= m / 2; ++k) {
            top = std::max(top, std::hypot(spec_re_[k], spec_im_[k]));
        }
        piecewise_ = top > 0.05;
    } else {
        piecewise_ = options.reading == IrfReading::piecewise_constant;
    }
    // A long circle held in the transform's layout: positions from lead_ on stand for the
    // circle's last m − lead_ bins.
    if (options.compact && circle_ > 4 * m_) {
        gap_ = circle_ - m_;
        length_ = m_;
    }
    const auto rows = static_cast<std::size_t>(kFractions + 1);
    rows_.reset(new double[rows * 3 * m]);
    made_ = std::make_unique<std::once_flag[]>(rows);
}

const double* ResponseShift::row(std::size_t j) const {
    const auto m = static_cast<std::size_t>(m_);
    double* out = rows_.get() + j * 3 * m;
    std::call_once(made_[j], [&] {
        const double s = static_cast<double>(j) / static_cast<double>(kFractions);
        const double dw = 2.0 * kPi / static_cast<double>(m);
        std::vector<double> wr(m), wi(m), zr(m), zi(m, 0.0);
        for (std::size_t k = 0; k <= m / 2; ++k) {
            const double w = dw * static_cast<double>(k);
            const double pr = std::cos(w * s);
            const double pi = -std::sin(w * s);
            // g = spectrum·e^(−iωs), d = ∂g/∂s = −iω·g, c = ∂²g/∂s² = −ω²·g.
            double gr = spec_re_[k] * pr - spec_im_[k] * pi;
            double gi = spec_re_[k] * pi + spec_im_[k] * pr;
            double dr = w * gi;
            double di = -w * gr;
            double cr = -w * w * gr;
            double ci = -w * w * gi;
            if (k == m / 2) {
                // The Nyquist term of a real sequence moves as cos(πs).
                gr = spec_re_[k] * std::cos(kPi * s);
                dr = spec_re_[k] * (-kPi * std::sin(kPi * s));
                cr = -kPi * kPi * gr;
                gi = di = ci = 0.0;
            }
            // The inverse transforms are real: one complex transform of g + i·d gives both.
            wr[k] = gr - di;
            wi[k] = gi + dr;
            zr[k] = cr;
            zi[k] = ci;
            if (k > 0 && k < m / 2) {
                wr[m - k] = gr + di; // conj(g) + i·conj(d) at −ω
                wi[m - k] = -gi + dr;
                zr[m - k] = cr;
                zi[m - k] = -ci;
            }
        }
        fft(wr.data(), wi.data(), m, rev_.data(), cos_.data(), sin_.data());
        fft(zr.data(), zi.data(), m, rev_.data(), cos_.data(), sin_.data());
        for (std::size_t q = 0; q < m; ++q) {
            out[q] = wr[q] / static_cast<double>(m);
            out[m + q] = wi[q] / static_cast<double>(m);
            out[2 * m + q] = zr[q] / static_cast<double>(m);
        }
    });
    return out;
}

void ResponseShift::apply(double shift, double* value, double* value_ds, double* slope,
                          double* slope_ds) const {
    const double s = std::clamp(shift, -max_shift_, max_shift_);
    const double whole = std::floor(s);
    const double frac = (s - whole) * static_cast<double>(kFractions);
    const double node = std::min(std::floor(frac), static_cast<double>(kFractions - 1));
    const double u = frac - node;
    const auto k = static_cast<Index>(whole);
    const auto row = static_cast<std::size_t>(node);
    const auto m = static_cast<std::size_t>(m_);
    const double* r0 = this->row(row);
    const double* r1 = this->row(row + 1);
    // Cubic Hermite in the fraction on a node spacing h = 1/32 bin: the values with their
    // first derivatives, the first derivatives with the second; both exact in s.
    const double h = 1.0 / static_cast<double>(kFractions);
    const double u2 = u * u;
    const double u3 = u2 * u;
    const double h00 = 2.0 * u3 - 3.0 * u2 + 1.0;
    const double h10 = (u3 - 2.0 * u2 + u) * h;
    const double h01 = -2.0 * u3 + 3.0 * u2;
    const double h11 = (u3 - u2) * h;
    const double g00 = (6.0 * u2 - 6.0 * u) / h;
    const double g10 = 3.0 * u2 - 4.0 * u + 1.0;
    const double g01 = (-6.0 * u2 + 6.0 * u) / h;
    const double g11 = 3.0 * u2 - 2.0 * u;
    const double hk[4] = {h00, h10, h01, h11};
    const double gk[4] = {g00, g10, g01, g11};
    double* outs[4] = {value, value_ds, slope, slope_ds};
    for (double* o : outs) {
        if (o != nullptr) {
            std::fill(o, o + length_, 0.0);
        }
    }
    // Position q of the moved sequence (q below lead_, q − m above) reads the fraction's rows
    // at q − k (cyclically) and lands on the circle (or the line) at its position: taken in
    // runs over which both indices advance by one.
    auto wrap = [](Index x, Index mod) {
        x %= mod;
        return x < 0 ? x + mod : x;
    };
    Index q = 0;
    while (q < m_) {
        const Index pos = q < lead_ ? q : q - m_;
        const Index end_q = q < lead_ ? lead_ : m_;
        Index dst;
        Index len = end_q - q;
        if (gap_ > 0) {
            dst = q; // the compact layout is the transform's own
        } else if (circle_ > 0) {
            dst = wrap(pos, circle_);
            len = std::min(len, circle_ - dst);
        } else if (pos < 0) {
            q += std::min(len, -pos); // before the line: nothing lands
            continue;
        } else if (pos >= length_) {
            q = end_q;
            continue;
        } else {
            dst = pos;
            len = std::min(len, length_ - dst);
        }
        const Index src = wrap(q - k, m_);
        len = std::min(len, m_ - src);
        const double* v0 = r0 + src;
        const double* d0 = r0 + m + src;
        const double* c0 = r0 + 2 * m + src;
        const double* v1 = r1 + src;
        const double* d1 = r1 + m + src;
        const double* c1 = r1 + 2 * m + src;
        // The Hermite blend of two nodes' values a and slopes b, with coefficients k.
        auto blend = [len](double* o, const double k[4], const double* a0, const double* b0,
                           const double* a1, const double* b1) {
            for (Index i = 0; i < len; ++i) {
                o[i] += k[0] * a0[i] + k[1] * b0[i] + k[2] * a1[i] + k[3] * b1[i];
            }
        };
        blend(value + dst, hk, v0, d0, v1, d1);
        if (value_ds != nullptr) {
            blend(value_ds + dst, gk, v0, d0, v1, d1);
        }
        if (slope != nullptr) {
            blend(slope + dst, hk, d0, c0, d1, c1);
        }
        if (slope_ds != nullptr) {
            blend(slope_ds + dst, gk, d0, c0, d1, c1);
        }
        q += len;
    }
}

double ResponseShift::apply_piecewise(double shift, double* value) const {
    const double s = std::clamp(shift, -max_shift_, max_shift_);
    const double whole = std::ceil(s);
    const auto k = static_cast<Index>(whole);
    std::fill(value, value + length_, 0.0);
    for (Index i = 0; i < n_; ++i) {
        Index pos = i + k;
        if (circle_ > 0) {
            pos %= circle_;
            pos = layout().held(pos < 0 ? pos + circle_ : pos);
        } else if (pos < 0 || pos >= length_) {
            continue; // off the line
        }
        value[pos] += irf_[static_cast<std::size_t>(i)];
    }
    return whole - s;
}

std::shared_ptr<const ResponseShift> make_response(const std::vector<double>& irf,
                                                   double bin_width, double period,
                                                   ResponseOptions options) {
    const auto n = static_cast<Index>(irf.size());
    if (!(bin_width > 0.0) || !std::isfinite(bin_width)) {
        throw std::invalid_argument("the bin width must be positive and finite");
    }
    Index circle = 0;
    if (period > 0.0) {
        const double bins = period / bin_width;
        if (!(bins >= static_cast<double>(n) * (1.0 - 1e-6))) {
            throw std::invalid_argument("the period must be at least the span of the bins");
        }
        circle = std::max(n, static_cast<Index>(std::floor(std::min(bins, 1e15) + 1e-6)));
    }
    return std::make_shared<const ResponseShift>(irf, circle > 0 ? circle : n, circle, options);
}

namespace {

// The recurrences of convolve_exponential: R_i = Σ_{j<i} e_j·q^(i−1−j), its ln r derivative
// D and the shift derivative's Rs. The states are stored first, two bins per step so that
// each chain advances by one operation per pair (a chain of single steps is bound by the
// latency of its multiply-adds), and turned into the outputs by loops that vectorise.
// Returns the states after `length` bins.
template <bool Lnr, bool Shift>
void recurrences(const BinFactors& f, double x, const double* e, const double* de,
                 Index length, Index n_out, double* col, double* d_lnr, double* d_shift,
                 Index gap_at, Index gap, double& r_out, double& d_out, double& rs_out) {
    const double q = f.q;
    const double q2 = q * q;
    const double qx = q * x;
    double r = 0.0;
    double d = 0.0;
    double rs = 0.0;
    const Index head = std::min(length, n_out);
    // D_{i+1} = q·D_i − q·x·R_i, so D_{i+2} = q²·D_i − (q·qx·R_i + qx·R_{i+1}).
    auto pair = [&](Index i, bool store) {
        const double r1 = q * r + e[i];
        if (store) {
            col[i] = r;
            col[i + 1] = r1;
        }
        if constexpr (Lnr) {
            if (store) {
                d_lnr[i] = d;
                d_lnr[i + 1] = q * d - qx * r;
            }
            d = q2 * d - (q * qx * r + qx * r1);
        }
        if constexpr (Shift) {
            if (store) {
                d_shift[i] = rs;
                d_shift[i + 1] = q * rs + de[i];
            }
            rs = q2 * rs + (q * de[i] + de[i + 1]);
        }
        r = q2 * r + (q * e[i] + e[i + 1]);
    };
    auto single = [&](Index i, bool store) {
        if (store) {
            col[i] = r;
            if constexpr (Lnr) {
                d_lnr[i] = d;
            }
            if constexpr (Shift) {
                d_shift[i] = rs;
            }
        }
        if constexpr (Lnr) {
            d = q * d - qx * r;
        }
        if constexpr (Shift) {
            rs = q * rs + de[i];
        }
        r = q * r + e[i];
    };
    Index i = 0;
    for (; i + 1 < head; i += 2) {
        pair(i, true);
    }
    if (i < head) {
        single(i, true);
        ++i;
    }
    if (gap > 0) {
        auto run = [&](Index from, Index to) {
            Index j = from;
            for (; j + 1 < to; j += 2) {
                pair(j, false);
            }
            if (j < to) {
                single(j, false);
            }
        };
        run(i, gap_at);
        // gap empty bins: R → q^g·R, D → q^g·(D − g·x·R).
        const double qg = std::exp(-x * static_cast<double>(gap));
        if constexpr (Lnr) {
            d = qg * (d - static_cast<double>(gap) * x * r);
        }
        if constexpr (Shift) {
            rs *= qg;
        }
        r *= qg;
        run(gap_at, length);
    } else {
        for (; i + 1 < length; i += 2) {
            pair(i, false);
        }
        if (i < length) {
            single(i, false);
        }
    }
    if constexpr (Lnr) {
        for (Index k = 0; k < head; ++k) {
            d_lnr[k] = f.xa0 * e[k] + f.xb * col[k] + f.b * d_lnr[k];
        }
    }
    if constexpr (Shift) {
        for (Index k = 0; k < head; ++k) {
            d_shift[k] = f.a0 * de[k] + f.b * d_shift[k];
        }
    }
    for (Index k = 0; k < head; ++k) {
        col[k] = f.a0 * e[k] + f.b * col[k];
    }
    r_out = r;
    d_out = d;
    rs_out = rs;
}

} // namespace

namespace {

void convolve_with(const BinFactors& f, const double* e, Index length, Index n_out, double x,
                   double period_bins, double* col, double* d_lnr, const double* de,
                   double* d_shift, Index gap_at, Index gap) {
    const double q = f.q;
    const bool shift = de != nullptr && d_shift != nullptr;
    double r = 0.0;
    double d = 0.0;
    double rs = 0.0;
    // Without the derivative in ln r, D is not needed for the periodic part either.
    if (d_lnr != nullptr && shift) {
        recurrences<true, true>(f, x, e, de, length, n_out, col, d_lnr, d_shift, gap_at, gap,
                                 r, d, rs);
    } else if (d_lnr != nullptr) {
        recurrences<true, false>(f, x, e, de, length, n_out, col, d_lnr, d_shift, gap_at, gap,
                                 r, d, rs);
    } else if (shift) {
        recurrences<false, true>(f, x, e, de, length, n_out, col, d_lnr, d_shift, gap_at, gap,
                                 r, d, rs);
    } else {
        recurrences<false, false>(f, x, e, de, length, n_out, col, d_lnr, d_shift, gap_at, gap,
                                 r, d, rs);
    }
    if (!(period_bins > 0.0)) {
        return;
    }
    // Earlier pulses: their summed state entering the window is C = R_L·h, with
    // h = e^(−x(P − L))/(1 − e^(−xP)); it decays into bin i as q^i.
    const double xp = x * period_bins;
    const double len = static_cast<double>(length + gap);
    const double h = std::exp(-x * (period_bins - len)) / -std::expm1(-xp);
    const double tail = xp > 1e-300 ? xp / std::expm1(xp) : 1.0;
    const double xlh = -x * (period_bins - len) - tail; // x·d ln h/dx
    const double c0 = r * h;
    const double bc = f.b * c0;
    const double dc = d * h + c0 * xlh;
    // q^i in four lanes (a single chain of products is bound by its latency), up to where
    // it falls below 1e-300: past that the terms are nothing and subnormal products slow.
    const Index terms = x > 0.0 ? static_cast<Index>(std::min(static_cast<double>(n_out),
                                                              std::ceil(700.0 / x)))
                                : n_out;
    auto powers = [&](auto&& add) {
        double p[4] = {1.0, q, q * q, q * q * q};
        const double q4 = p[2] * p[2];
        Index i = 0;
        for (; i + 3 < terms; i += 4) {
            for (int j = 0; j < 4; ++j) {
                add(i + j, p[j]);
                p[j] *= q4;
            }
        }
        for (int j = 0; i < terms; ++i, ++j) {
            add(i, p[j]);
        }
    };
    powers([&](Index i, double qi) { col[i] += bc * qi; });
    if (d_lnr != nullptr) {
        const double xb = f.xb * c0 + f.b * dc;
        const double bx = f.b * x * c0;
        powers([&](Index i, double qi) { d_lnr[i] += qi * (xb - static_cast<double>(i) * bx); });
    }
    if (shift) {
        const double bs = f.b * rs * h;
        powers([&](Index i, double qi) { d_shift[i] += bs * qi; });
    }
}

// Second and first antiderivatives of e^(−x·t) (t > 0; zero before): G(t) = t²·ψ(xt),
// ψ(y) = (y − 1 + e^(−y))/y², and G'(t) = t·(1 − e^(−xt))/(xt); ψ by its series below 1.
struct Antiderivatives {
    double g2, g1, xg2; // G, G', x·∂G/∂x = t·G' − 2G
};

Antiderivatives antiderivatives(double t, double x) {
    Antiderivatives a{0.0, 0.0, 0.0};
    if (!(t > 0.0)) {
        return a;
    }
    const double y = x * t;
    double psi;
    if (y < 1.0) {
        psi = 0.0;
        double p = 1.0;
        double f = 0.5;
        for (int k = 0; k <= 20; ++k) {
            psi += p * f;
            p *= -y;
            f /= static_cast<double>(k) + 3.0;
        }
    } else {
        psi = (y - 1.0 + std::exp(-y)) / (y * y);
    }
    double g, yg;
    unit_step_mean(y, g, yg);
    a.g2 = t * t * psi;
    a.g1 = t * g;
    a.xg2 = t * a.g1 - 2.0 * a.g2;
    return a;
}

// K(d) = G(d+1) − 2G(d) + G(d−1): a bin of constant content d bins before the output bin
// (centre to centre), averaged over it; with K' = ∂K/∂d and x·∂K/∂x.
struct KernelAt {
    double k, dk, xk;
};

KernelAt box_kernel(double d, double x) {
    KernelAt out{0.0, 0.0, 0.0};
    const double c[3] = {1.0, -2.0, 1.0};
    for (int j = 0; j < 3; ++j) {
        const Antiderivatives a = antiderivatives(d + 1.0 - static_cast<double>(j), x);
        out.k += c[j] * a.g2;
        out.dk += c[j] * a.g1;
        out.xk += c[j] * a.xg2;
    }
    return out;
}

} // namespace

void convolve_exponential(const double* e, Index length, Index n_out, double x,
                          double period_bins, double* col, double* d_lnr, const double* de,
                          double* d_shift, Index gap_at, Index gap) {
    convolve_with(bin_factors(x), e, length, n_out, x, period_bins, col, d_lnr, de, d_shift,
                  gap_at, gap);
}

void convolve_piecewise(const double* e, Index length, Index n_out, double x,
                        double period_bins, double g, double* col, double* d_lnr,
                        double* d_shift, Index gap_at, Index gap) {
    // col_i = A·e_(i+1) + B·e_i + β·R_i: A = K(g − 1), B = K(g), and the earlier bins
    // K(i − j + g) = β·q^(i−1−j) with β = (1 − q)²·e^(−xg)/x².
    const KernelAt ka = box_kernel(g - 1.0, x);
    const KernelAt kb = box_kernel(g, x);
    double u, xu;
    unit_step_mean(x, u, xu); // (1 − q)/x
    BinFactors f{};
    f.q = std::exp(-x);
    f.a0 = kb.k;
    f.xa0 = kb.xk;
    f.b = u * u * std::exp(-x * g);
    f.xb = f.b * (2.0 * xu / u - x * g);
    convolve_with(f, e, length, n_out, x, period_bins, col, d_lnr, nullptr, nullptr, gap_at, gap);
    const Index head = std::min(length, n_out);
    for (Index i = 0; i + 1 < length && i < head; ++i) {
        col[i] += ka.k * e[i + 1];
        if (d_lnr != nullptr) {
            d_lnr[i] += ka.xk * e[i + 1];
        }
    }
    // A window spanning the whole circle: its last bin reaches the next pulse's first.
    double next = 0.0;
    KernelAt kn{0.0, 0.0, 0.0};
    if (period_bins > 0.0 && gap == 0 && n_out >= length && length > 0) {
        const double dn = static_cast<double>(length - 1) - period_bins + g;
        if (dn > -1.0) {
            kn = box_kernel(dn, x);
            next = e[0];
            col[length - 1] += kn.k * next;
            if (d_lnr != nullptr) {
                d_lnr[length - 1] += kn.xk * next;
            }
        }
    }
    if (d_shift != nullptr) {
        // ∂/∂shift = −∂/∂g; the β part moves as x·β·R.
        for (Index i = 0; i < head; ++i) {
            const double ahead = i + 1 < length ? e[i + 1] : 0.0;
            const double rest = col[i] - ka.k * ahead - kb.k * e[i];
            d_shift[i] = x * rest - ka.dk * ahead - kb.dk * e[i];
        }
        if (next != 0.0) {
            const Index i = length - 1;
            d_shift[i] -= x * kn.k * next + kn.dk * next;
        }
    }
}

double uniform_bin_width(const std::vector<double>& t, const char* what) {
    const std::size_t n = t.size();
    if (n < 2) {
        throw std::invalid_argument(std::string(what) + ": needs at least two bins");
    }
    const double width = (t[n - 1] - t[0]) / static_cast<double>(n - 1);
    if (!(width > 0.0) || !std::isfinite(width)) {
        throw std::invalid_argument(std::string(what) +
                                    ": t must be the uniform, ascending bin centres of the histogram");
    }
    for (std::size_t i = 0; i < n; ++i) {
        const double expected = t[0] + width * static_cast<double>(i);
        if (!(std::abs(t[i] - expected) <= 1e-3 * width)) {
            throw std::invalid_argument(
                std::string(what) + ": t must be the uniform, ascending bin centres of the histogram "
                                    "(bin " + std::to_string(i) + " is off the uniform grid)");
        }
    }
    return width;
}

ResponseModel::ResponseModel(const ResponseSetup& setup, Index free_terms,
                             std::vector<double> fixed_rates, bool offset, bool fit_shift,
                             double shift_bins)
    : response_(setup.response), t_(setup.t), width_(setup.bin_width), period_(setup.period),
      free_(free_terms), fixed_(static_cast<Index>(fixed_rates.size())),
      fixed_rates_(std::move(fixed_rates)), offset_(offset),
      fit_shift_(fit_shift && setup.response != nullptr), shift_(shift_bins) {
    if (response_) {
        n_ = response_->bins();
        length_ = response_->length();
        if (!(width_ > 0.0)) {
            throw std::invalid_argument("ResponseModel: the bin width must be > 0");
        }
        period_bins_ = period_ > 0.0 ? period_ / width_ : 0.0;
        for (auto* v : {&e_, &de_, &slope_, &dslope_}) {
            v->resize(static_cast<std::size_t>(length_));
        }
    } else {
        n_ = static_cast<Index>(t_.size());
    }
    for (Index k = 0; k < free_; ++k) {
        structure_.push_back({k, k});
    }
    if (fit_shift_) {
        for (Index c = 0; c < free_ + fixed_; ++c) {
            structure_.push_back({c, free_});
        }
    }
}

void ResponseModel::shifted(double shift_bins, bool with_derivative) const {
    // Most calls repeat the last shift (start grids, a fixed shift): keep its result.
    if (cached_ && shift_bins == cached_shift_ && (cached_derivative_ || !with_derivative)) {
        return;
    }
    if (response_->piecewise()) {
        cached_g_ = response_->apply_piecewise(shift_bins, e_.data());
    } else {
        response_->apply(shift_bins, e_.data(), with_derivative ? de_.data() : nullptr,
                         slope_.data(), with_derivative ? dslope_.data() : nullptr);
    }
    cached_ = true;
    cached_shift_ = shift_bins;
    cached_derivative_ = with_derivative;
}

void ResponseModel::term(double rate, double* col, double* d_lnr, double* d_shift) const {
    const double x = rate * width_;
    const Index gap_at = response_->gap_at();
    const Index gap = response_->gap();
    if (response_->piecewise()) {
        convolve_piecewise(e_.data(), length_, n_, x, period_bins_, cached_g_, col, d_lnr, d_shift,
                           gap_at, gap);
        return;
    }
    convolve_exponential(e_.data(), length_, n_, x, period_bins_, col, d_lnr,
                         d_shift != nullptr ? de_.data() : nullptr, d_shift, gap_at, gap);
    // The impulses at the bin centres against the band-limited IRF: the alias correction
    // μ·(−de/dn) = μ·∂e/∂shift.
    double mu, xmu;
    alias_factor(x, mu, xmu);
    const double* slope = slope_.data();
    for (Index i = 0; i < n_; ++i) {
        col[i] += mu * slope[i];
    }
    if (d_lnr != nullptr) {
        for (Index i = 0; i < n_; ++i) {
            d_lnr[i] += xmu * slope[i];
        }
    }
    if (d_shift != nullptr) {
        const double* dslope = dslope_.data();
        for (Index i = 0; i < n_; ++i) {
            d_shift[i] += mu * dslope[i];
        }
    }
}

void ResponseModel::column(double rate, double shift_bins, double* out) const {
    if (has_irf()) {
        shifted(shift_bins, false);
        term(rate, out, nullptr, nullptr);
        return;
    }
    const double g = period_ > 0.0 ? 1.0 / -std::expm1(-rate * period_) : 1.0;
    for (Index i = 0; i < n_; ++i) {
        out[i] = g * std::exp(-rate * t_[static_cast<std::size_t>(i)]);
    }
}

void ResponseModel::evaluate(const Vector& theta, Matrix& basis, Matrix* derivatives) const {
    const Index terms = free_ + fixed_;
    if (has_irf()) {
        const bool with_de = fit_shift_ && derivatives != nullptr;
        shifted(shift_at(theta), with_de);
        for (Index k = 0; k < terms; ++k) {
            const double rate = k < free_ ? std::exp(theta(k))
                                          : fixed_rates_[static_cast<std::size_t>(k - free_)];
            double* d_lnr = derivatives != nullptr && k < free_ ? derivatives->col(k).data() : nullptr;
            double* d_shift = with_de ? derivatives->col(free_ + k).data() : nullptr;
            term(rate, basis.col(k).data(), d_lnr, d_shift);
        }
    } else {
        for (Index k = 0; k < terms; ++k) {
            const double rate = k < free_ ? std::exp(theta(k))
                                          : fixed_rates_[static_cast<std::size_t>(k - free_)];
            const double g = period_ > 0.0 ? 1.0 / -std::expm1(-rate * period_) : 1.0;
            // ∂ ln g/∂ ln r = −rT/(e^(rT) − 1).
            const double rt = rate * period_;
            const double lg = period_ > 0.0 ? (rt > 1e-300 ? -rt / std::expm1(rt) : -1.0) : 0.0;
            double* d = derivatives != nullptr && k < free_ ? derivatives->col(k).data() : nullptr;
            simd::exp_column(rate, g, lg, t_.data(), static_cast<std::size_t>(n_),
                             basis.col(k).data(), d);
        }
    }
    if (offset_) {
        basis.col(terms).setOnes();
    }
    coefficients_.apply(theta, structure_, basis, derivatives);
}

bool ResponseModel::degenerate(const Vector& theta, const Vector& linear) const {
    return merged_rates(theta, linear, free_);
}

} // namespace sorvane::fit
