#pragma once
// Kernels of a decay-time spectrum: data y ≈ K·a + E·c, with a >= 0 on a grid of decay times
// (the penalised part) and c free (unpenalised extra columns, such as a baseline). A kernel
// holds its sample points and builds K on any grid, so that one regularised solver and one
// α search serve decays, recoveries, dielectric relaxation and 2-D products alike.

#include <cstddef>
#include <memory>
#include <vector>

#include <Eigen/Dense>

#include "sorvane/parallel/runner.hpp"

namespace sorvane::spectrum {

using Matrix = Eigen::MatrixXd;
using Vector = Eigen::VectorXd;
using Index = Eigen::Index;

// Decay times of the columns, one axis per dimension of the kernel. Columns run over the
// outer product of the axes with the last axis fastest (the order of a row-major ravel and
// of the Kronecker product).
struct Grid {
    std::vector<std::vector<double>> axes;

    Grid() = default;
    Grid(std::vector<double> tau) : axes{std::move(tau)} {} // NOLINT: a 1-D grid reads as its times
    explicit Grid(std::vector<std::vector<double>> all) : axes(std::move(all)) {}

    // Columns of the grid, the product of the axis sizes (0 without axes). Throws
    // std::invalid_argument when the product overflows.
    std::size_t size() const;
};

class Kernel {
public:
    virtual ~Kernel() = default;

    // Rows of the matrix: one per sample for a real kernel; a complex kernel gives its real
    // parts for every sample, then its imaginary parts (two rows per sample).
    virtual std::size_t rows() const = 0;
    // Axes of the grid the kernel takes.
    virtual std::size_t dimensions() const { return 1; }
    // rows() × grid.size(). Throws std::invalid_argument when the grid has not dimensions()
    // axes or a decay time is not finite and positive.
    virtual Matrix matrix(const Grid& tau) const = 0;
    // rows() × p: columns fitted with free sign and no penalty (p = 0 for most kernels).
    virtual Matrix extra() const { return Matrix(static_cast<Index>(rows()), 0); }
};

// K_ij = e^(−t_i/τ_j).
class ExponentialKernel final : public Kernel {
public:
    // t finite; throws std::invalid_argument otherwise.
    explicit ExponentialKernel(std::vector<double> t);
    std::size_t rows() const override { return t_.size(); }
    Matrix matrix(const Grid& tau) const override;

private:
    std::vector<double> t_;
};

// Recovery towards a plateau, with a free baseline c as the one extra column:
// inversion K_ij = 1 − 2e^(−t_i/τ_j), saturation K_ij = 1 − e^(−t_i/τ_j).
class RecoveryKernel final : public Kernel {
public:
    enum class Kind { inversion, saturation };
    // t finite; throws std::invalid_argument otherwise.
    RecoveryKernel(std::vector<double> t, Kind kind);
    std::size_t rows() const override { return t_.size(); }
    Matrix matrix(const Grid& tau) const override;
    Matrix extra() const override; // a column of ones

private:
    std::vector<double> t_;
    Kind kind_;
};

// Debye relaxation 1/(1 + iω_iτ_j): rows Re = 1/(1 + (ωτ)²) for every ω, then
// Im = −ωτ/(1 + (ωτ)²). Extra columns, in this order: with `high_frequency_limit` a free
// constant on the real rows (the permittivity or resistance left at high frequency); with
// `series_inductance` a free iωL, ω on the imaginary rows (the leads of an impedance cell).
class DebyeKernel final : public Kernel {
public:
    // omega finite and >= 0; throws std::invalid_argument otherwise.
    explicit DebyeKernel(std::vector<double> omega, bool high_frequency_limit = false,
                         bool series_inductance = false);
    std::size_t rows() const override { return 2 * omega_.size(); }
    Matrix matrix(const Grid& tau) const override;
    Matrix extra() const override;

private:
    std::vector<double> omega_;
    bool limit_;
    bool inductance_;
};

// The Kronecker product A ⊗ B: data on the product of the two sample sets, row-major
// (A's samples slowest), on a grid of A's axes followed by B's. Factors with extra columns
// are refused: a product of a free column with the other factor's τ columns would be neither
// penalised nor constrained as it should.
class KroneckerKernel final : public Kernel {
public:
    // Throws std::invalid_argument on a null factor or one with extra columns.
    KroneckerKernel(std::shared_ptr<const Kernel> a, std::shared_ptr<const Kernel> b);
    std::size_t rows() const override;
    std::size_t dimensions() const override { return a_->dimensions() + b_->dimensions(); }
    Matrix matrix(const Grid& tau) const override;

private:
    std::shared_ptr<const Kernel> a_, b_;
};

// A weighted kernel matrix reduced by its singular value decomposition, for solving many
// systems with one matrix (an α search): for any a and b,
// ‖Aa − b‖² = ‖S·Vᵀa − Uᵀb‖² + ‖(I − UUᵀ)b‖², U, S, V truncated at the numerical rank.
//
// The rows are taken in blocks, each merged into the running factor S·Vᵀ by the SVD of the
// stacked [S·Vᵀ; block] (a sequential tall-skinny reduction, truncated as it goes): a kernel of
// decays has a numerical rank far below its column count, so every merge is small, the work
// grows with rows × columns × rank instead of rows × columns², and the stop flag is polled
// between merges. U is kept as the chain of each merge's left factors.
class Compression {
public:
    // Throws Interrupted when ctl's stop flag is set.
    explicit Compression(const Matrix& a, const RunControl* ctl = nullptr);

    // S·Vᵀ, rank × columns.
    const Matrix& s_vt() const { return s_vt_; }
    Index rank() const { return s_vt_.rows(); }

    // b in the compressed coordinates: Uᵀb and ‖(I − UUᵀ)b‖².
    struct Projected {
        Vector b;
        double rest = 0.0;
    };
    Projected project(const Vector& b) const;

private:
    // Rows [first, first + rows) of A merged into the factor of the rows before them: the
    // stacked (previous rank + rows) vector maps to this merge's coordinates by uᵀ.
    struct Merge {
        Index first = 0;
        Index rows = 0;
        Matrix u;
    };
    Index n_ = 0;
    std::vector<Merge> merges_;
    Matrix s_vt_;
};

} // namespace sorvane::spectrum
