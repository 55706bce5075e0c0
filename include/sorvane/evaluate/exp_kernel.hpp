#pragma once
// A branch-free exponential that compilers vectorise, for evaluating sums of exponentials over
// long time arrays. Within 2 ulp of std::exp for every double; NaN gives NaN, overflow inf,
// underflow (gradually) 0.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace sorvane {

namespace exp_kernel_detail {

inline double from_bits(std::uint64_t u) {
    double d;
    std::memcpy(&d, &u, sizeof d);
    return d;
}

inline std::uint64_t to_bits(double d) {
    std::uint64_t u;
    std::memcpy(&u, &d, sizeof u);
    return u;
}

// 2^m for an integer-valued m in [-1022, 1023], built in the exponent field. Adding 1.5·2^52
// puts the integer in the low mantissa bits, where integer arithmetic can move it.
inline double pow2(double m) {
    constexpr double shifter = 6755399441055744.0; // 1.5·2^52
    const std::uint64_t biased = to_bits(m + 1023.0 + shifter) - to_bits(shifter);
    return from_bits(biased << 52);
}

} // namespace exp_kernel_detail

inline double exp_vectorizable(double x) {
    using namespace exp_kernel_detail;
    constexpr double log2e = 1.4426950408889634074;
    constexpr double ln2_hi = 6.93147180369123816490e-01; // ln 2 with 20 trailing zero bits
    constexpr double ln2_lo = 1.90821492927058770002e-10;
    constexpr double shifter = 6755399441055744.0;
    // Clamping keeps the scale in range; NaN passes through both comparisons unchanged.
    double xc = x < -745.2 ? -745.2 : x;
    xc = xc > 709.8 ? 709.8 : xc;
    const double n = (xc * log2e + shifter) - shifter; // round to nearest
    double r = xc - n * ln2_hi;
    r = r - n * ln2_lo; // |r| <= ln2/2
    // Taylor series to degree 13: truncation below 2e-16 relative on |r| <= ln2/2.
    double p = 1.0 / 6227020800.0;
    p = p * r + 1.0 / 479001600.0;
    p = p * r + 1.0 / 39916800.0;
    p = p * r + 1.0 / 3628800.0;
    p = p * r + 1.0 / 362880.0;
    p = p * r + 1.0 / 40320.0;
    p = p * r + 1.0 / 5040.0;
    p = p * r + 1.0 / 720.0;
    p = p * r + 1.0 / 120.0;
    p = p * r + 1.0 / 24.0;
    p = p * r + 1.0 / 6.0;
    p = p * r + 0.5;
    p = p * r + 1.0;
    p = p * r + 1.0;
    // 2^n in two halves so that results in the subnormal range and near overflow stay exact
    // in scaling.
    const double half = (n * 0.5 + shifter) - shifter;
    return p * pow2(half) * pow2(n - half);
}

// out[i] = Σ_k amplitudes[k]·e^(−rates[k]·t[i]), terms added in k order from 0.
void exp_sum_into(const double* amplitudes, const double* rates, std::size_t k, const double* t,
                  std::size_t n, double* out);

} // namespace sorvane
