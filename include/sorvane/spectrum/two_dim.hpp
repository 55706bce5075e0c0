#pragma once
// Two-dimensional distributions (T1–T2, D–T2 maps): data Y (N1 × N2) on two sets of sample
// points, Y ≈ K1·F·K2ᵀ with F >= 0 on a grid of τ1 × τ2, found as
//   min ‖(K1 ⊗ K2) vec F − vec Y‖² + α²‖F‖²  over F >= 0.
//
// The Kronecker product of the full kernels is never formed. Each kernel is compressed by its
// own truncated SVD, K = U·S·Vᵀ, the data to U1ᵀ·Y·U2 (r1 × r2), and the problem is solved in
// that space (r1·r2 rows) after Butler, Reeds and Dawson: F = max(0, K̃ᵀc) with c, one value
// per compressed datum, the minimiser of the smooth convex
//   χ(c) = ½‖max(0, K̃ᵀc)‖² + ½α²‖c‖² − cᵀm,
// K̃ = S1V1ᵀ ⊗ S2V2ᵀ, m the compressed data, by Newton steps with a backtracking line search.
// The Hessian K̃·H·K̃ᵀ (H the free cells) is assembled from the two factors without the
// product: (r1² × M1)·H·(M2 × r2²).
//
// A recovery kernel's free baseline is a constant along its axis, so in 2-D it is a free
// function of the other axis: it is removed by projecting the data and the kernel's columns
// onto the complement of the constants along that axis (exact, not penalised, either sign) and
// recovered from the residual afterwards.

#include <cstddef>
#include <vector>

#include "sorvane/parallel/runner.hpp"
#include "sorvane/spectrum/kernel.hpp"

namespace sorvane::spectrum {

enum class AxisKernel {
    exponential,         // e^(−t/τ)
    inversion_recovery,  // 1 − 2e^(−t/τ), with a free baseline along the axis
    saturation_recovery, // 1 − e^(−t/τ), with a free baseline along the axis
    diffusion,           // e^(−b·D): the samples are b-values, the grid diffusion coefficients D
};

enum class Alpha2DRule {
    fixed, // the given alpha
    // Generalised cross-validation over the α grid, N·rss/(N − df)², N the data less the
    // baseline's dimensions, rss including what the compression leaves out, df the trace of
    // the influence matrix of the free cells: the largest α within a factor 1 + 2/N of the
    // minimum (one effective parameter), as for one curve.
    gcv,
    // The Butler–Reeds–Dawson fixed point α² ← σ·√(r1·r2)/‖c‖, which holds the compressed
    // residual at σ²·r1·r2 (a discrepancy rule: smoother maps). σ the given noise or, without
    // it, the root mean square of what the compression leaves out.
    brd,
    // Corner of the log-log L-curve (ln‖K1·F·K2ᵀ − Y‖, ln‖F‖) over the α grid, as for one
    // curve: the largest curvature among points whose residual is within 3× the smallest; the
    // GCV choice where no point qualifies.
    lcurve,
};

struct Spectrum2DOptions {
    AxisKernel kernel1 = AxisKernel::inversion_recovery;
    AxisKernel kernel2 = AxisKernel::exponential;
    Alpha2DRule rule = Alpha2DRule::gcv;
    double alpha = 0.0;          // the α of Alpha2DRule::fixed (> 0), the start of brd (0: 1e-2·s)
    std::vector<double> alphas;  // the gcv grid, ascending; empty: 5 per decade from 1e-5·s to s,
                                 // s the largest singular value of K1 ⊗ K2
    double sigma = 0.0;          // noise standard deviation per datum; 0: estimated
    // Singular values of each kernel kept: those above rank_tolerance times its largest.
    double rank_tolerance = 1e-4;
    int threads = 1;             // workers of the α grid (0: all available)
};

struct Spectrum2D {
    std::size_t rows1 = 0, rows2 = 0;    // N1, N2
    std::size_t taus1 = 0, taus2 = 0;    // M1, M2
    std::vector<double> amplitudes;      // M1 × M2, row-major (τ1 slowest)
    std::vector<double> fit;             // N1 × N2: K1·F·K2ᵀ + baseline
    std::vector<double> baseline;        // N1 × N2 (zeros without a recovery kernel)
    double alpha = 0.0;
    double chisqr = 0.0;                 // ‖fit − Y‖² / σ² (σ = 1 when neither given nor estimated)
    double rss = 0.0;                    // ‖fit − Y‖²
    double sigma = 0.0;                  // the σ given, or the estimate
    double effective_params = 0.0;       // df of the influence matrix, compressed space
    double gcv = 0.0;
    std::size_t rank1 = 0, rank2 = 0;    // kept singular values of each kernel
    std::vector<double> alphas, criterion; // the searched α with GCV or L-curve curvature
                                           // (brd: the iterates, ‖c‖)
    bool at_edge = false;
    bool converged = true;
    std::size_t iterations = 0;          // Newton steps in all
};

// The kernel of one axis on the grid tau (> 0, finite), sample points t finite (>= 0 for the
// decays and recoveries, b >= 0 for diffusion). Without the baseline column.
Matrix axis_matrix(AxisKernel kind, const std::vector<double>& t, const std::vector<double>& tau);

// y holds N1 × N2 values row-major (t1 slowest). t1, t2 >= 2 samples each; tau1, tau2 >= 3
// values, positive and strictly increasing. Throws std::invalid_argument on bad input;
// Interrupted when ctl's stop flag is set; ctl->done counts the α of the GCV grid solved.
Spectrum2D decay_spectrum_2d(const std::vector<double>& t1, const std::vector<double>& t2,
                             const std::vector<double>& y, const std::vector<double>& tau1,
                             const std::vector<double>& tau2, const Spectrum2DOptions& options,
                             RunControl* ctl = nullptr);

} // namespace sorvane::spectrum
