#pragma once
// Regularised spectra: non-negative amplitudes a_j on a grid of decay times τ_j that minimise
// ‖W(Ka + Ec − y)‖² + α²‖La‖², K the kernel's matrix, E its free extra columns (and a
// constant baseline when asked for), W = diag(w) the weights (1/σ) and L a penalty matrix,
// with α chosen from the data by generalised cross-validation or the corner of the L-curve.
//
// For an α search the kernel is compressed by its singular value decomposition once per
// weight vector, so every α of the search solves a small system (rank of WK plus the rows
// of L) from the previous α's solution. The reported solution is solved on the full system.

#include <cstddef>
#include <vector>

#include "sorvane/parallel/runner.hpp"
#include "sorvane/spectrum/kernel.hpp"

namespace sorvane::spectrum {

enum class SpectrumPenalty {
    // Second differences along every axis of the grid, the distribution taken as zero just
    // outside it.
    curvature,
    identity, // the amplitudes themselves
};

enum class AlphaRule {
    fixed,  // the given alpha
    // Generalised cross-validation N·rss/(N − df)², df the trace of the influence matrix of
    // the free set (a_j > 0) at the constrained solution: the largest α of the grid whose
    // GCV is within a factor 1 + 2/N of the minimum (one effective parameter).
    gcv,
    // Corner of the log-log L-curve (ln‖W(Ka − y)‖, ln‖La‖): the largest curvature against
    // ln α, among points whose residual norm is within 3× the smallest on the grid.
    lcurve,
    // Discrepancy principle (Morozov): the largest α of the grid whose weighted residual
    // ‖W(fit − y)‖² stays within 1.1² · N·σ², σ² the variance of one weighted residual from
    // the noise alone: `noise_variance` when given (1 when W is 1/σ), else estimated from
    // the GCV choice as rss/(N − df). GCV tends to keep noise as structure at a few percent
    // noise; this takes the smoothest solution that still fits the data to the noise.
    discrepancy,
};

struct SpectrumOptions {
    SpectrumPenalty penalty = SpectrumPenalty::curvature;
    bool offset = false;           // fit a free constant baseline c as well
    AlphaRule rule = AlphaRule::gcv;
    double alpha = 0.0;            // the α of AlphaRule::fixed, >= 0
    std::vector<double> alphas;    // the grid searched, ascending; empty: default_alpha_grid
    // AlphaRule::discrepancy: the expected squared weighted residual of one row, > 0; 0
    // estimates it from the data.
    double noise_variance = 0.0;
};

// n decay times uniform in ln τ from a tenth of the smallest positive time to ten times the
// largest time. Throws std::invalid_argument when no time is positive or n < 2.
std::vector<double> default_decay_times(const std::vector<double>& t, std::size_t n = 100);

// The α grid searched when none is given: 6 points per decade from 1e-7·s to 10·s, where
// s = ‖WK‖_F / ‖L‖₂ sets the scale at which the penalty competes with the data (‖L‖₂
// taken as 4 for curvature, 1 for identity).
std::vector<double> default_alpha_grid(double kernel_norm, SpectrumPenalty penalty);

// ‖WK‖_F for the given times, decay times and weights (empty weights: all 1), K_ij = e^(−t_i/τ_j).
double weighted_kernel_norm(const std::vector<double>& t, const std::vector<double>& tau,
                            const std::vector<double>& weights);

// Width in ln τ of each grid cell: half the distance between the neighbours, the end cells
// as wide as their one neighbour step. density_j = a_j / width_j.
std::vector<double> log_cell_widths(const std::vector<double>& tau);

struct SpectrumFit {
    std::vector<double> amplitudes;  // a_j >= 0, one per grid point
    std::vector<double> density;     // a_j per unit of ln τ (per unit area on a 2-D grid)
    double offset = 0.0;             // c (0 without the offset)
    std::vector<double> extra;       // coefficients of the kernel's extra columns
    double alpha = 0.0;              // the α used
    std::vector<double> fit;         // Ka + c + Ec at every row
    double chisqr = 0.0;             // ‖W(fit − y)‖²
    double penalty_norm = 0.0;       // ‖La‖
    double effective_params = 0.0;   // trace of the influence matrix of the free set (+1 per free column)
    double gcv = 0.0;                // N·chisqr / (N − effective_params)², inf when N <= it
    // The α searched, ascending, with the criterion (GCV, L-curve curvature with NaN where
    // it is not defined or not eligible, or for the discrepancy principle ‖W(fit − y)‖²/(N·σ²)), ‖W(fit − y)‖ and ‖La‖ at each. A fixed α gives
    // the one α with its GCV.
    std::vector<double> alphas, criterion, residual_norms, penalty_norms;
    bool at_edge = false;            // the chosen α is the first or last of the grid
    bool converged = true;           // every solve ended within its iteration cap
};

// One curve on any kernel. y (kernel.rows() finite values), tau (kernel.dimensions() axes,
// each of >= 3 positive, strictly increasing values), weights (empty or one positive finite
// value per row). Throws std::invalid_argument on bad input; Interrupted when ctl's stop flag
// is set.
SpectrumFit decay_spectrum(const Kernel& kernel, const std::vector<double>& y, const Grid& tau,
                           const std::vector<double>& weights, const SpectrumOptions& options,
                           const RunControl* ctl = nullptr);

// One decaying curve, K_ij = e^(−t_i/τ_j). t (N >= 2, finite, >= 0), y (N finite values),
// tau (M >= 3, positive, strictly increasing), weights (empty or N positive finite values).
// Throws std::invalid_argument on bad input; Interrupted when ctl's stop flag is set.
SpectrumFit decay_spectrum(const std::vector<double>& t, const std::vector<double>& y,
                           const std::vector<double>& tau, const std::vector<double>& weights,
                           const SpectrumOptions& options, const RunControl* ctl = nullptr);

// Many curves on the same kernel and decay times, flattened row-major.
struct SpectrumBatch {
    std::size_t curves = 0, samples = 0, taus = 0, grid = 0; // samples: rows per curve
    bool shared_alpha = false;
    std::vector<double> amplitudes, density;          // curves × taus
    std::vector<double> fit;                          // curves × samples
    std::vector<double> offset, alpha, chisqr, penalty_norm, effective_params, gcv; // per curve
    std::vector<unsigned char> at_edge, converged;    // per curve (at_edge: of the shared α)
    // Shared α: the grid and the pooled criterion, `grid` values each (GCV of all curves as
    // one problem; L-curve of the summed squared norms). Per-curve α: curves × grid.
    std::vector<double> alphas, criterion, residual_norms, penalty_norms;
};

// y holds curves × N values (N = kernel.rows()). weights: empty, N values shared by every
// curve, or curves × N. With shared_alpha one α is chosen for all curves (pooled criterion
// over the common grid, whose scale is the root mean square of the curves' ‖WK‖_F), else
// each curve chooses its own exactly as decay_spectrum does. Curves run on `threads` workers
// (0: all available) through parallel_for; ctl->done counts finished curves per pass (two
// passes with a searched shared α). The coefficients of a kernel's extra columns are not
// kept.
SpectrumBatch decay_spectra(const Kernel& kernel, const std::vector<double>& y,
                            std::size_t curves, const Grid& tau,
                            const std::vector<double>& weights, const SpectrumOptions& options,
                            bool shared_alpha, int threads, RunControl* ctl = nullptr);

// Many decaying curves on the same times t, the checks of the one-curve form.
SpectrumBatch decay_spectra(const std::vector<double>& t, const std::vector<double>& y,
                            std::size_t curves, const std::vector<double>& tau,
                            const std::vector<double>& weights, const SpectrumOptions& options,
                            bool shared_alpha, int threads, RunControl* ctl = nullptr);

// Curvature of the log-log L-curve (ln ρ, ln η) against ln α on an ascending α grid, one value
// per point: NaN at the ends, where the curve barely moves, and where the residual norm ρ is
// more than 3× the smallest (a corner on the over-smoothed side is no corner).
std::vector<double> lcurve_curvature(const std::vector<double>& alphas,
                                     const std::vector<double>& rho,
                                     const std::vector<double>& eta);

} // namespace sorvane::spectrum
