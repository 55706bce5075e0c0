#pragma once
// Non-negative least squares, min ‖Bx − d‖ subject to x >= 0: the plain entry point and the
// active-set solver behind it, which callers that need more than x (the triangular factor of
// the free columns, a warm start) use directly.

#include <cstddef>
#include <vector>

#include <Eigen/Dense>

#include "sorvane/parallel/runner.hpp"

namespace sorvane::spectrum {

struct NnlsResult {
    std::vector<double> x;        // the minimiser, every entry >= 0
    double residual_norm = 0.0;   // ‖Bx − d‖
    std::size_t iterations = 0;   // columns added plus columns dropped
    bool converged = true;        // false when the iteration cap stopped it
};

// min ‖Bx − d‖ subject to x >= 0, by the active-set method of Lawson and Hanson with the
// QR factors of the free columns updated in place (Householder steps to add a column, Givens
// rotations to drop one). `b` is rows × cols in column-major order. `start` (empty, or one
// value per column) seeds the free set with its positive entries; a start near the answer
// saves most of the work. Throws std::invalid_argument on inconsistent sizes or non-finite
// input; Interrupted when ctl's stop flag is set.
NnlsResult nnls(const std::vector<double>& b, std::size_t rows, std::size_t cols,
                const std::vector<double>& d, const std::vector<double>& start = {},
                const RunControl* ctl = nullptr);

// Lawson–Hanson with the QR factors of the free columns kept up to date: the orthogonal
// steps taken so far (a Householder reflection per column added, Givens rotations per
// column dropped) are logged and applied to d at once, and to a column of B only when it
// enters the free set. The free columns (in the order they entered) form an upper triangle
// in the top rows; the dual Bᵀ(d − Bx) is computed from B itself. B and d are taken as
// given (finite, d one value per row); nnls() above checks them first.
class ActiveSetNnls {
public:
    // Throws std::invalid_argument when d has not one value per row of B.
    ActiveSetNnls(Eigen::MatrixXd b, Eigen::VectorXd d);

    // start: empty or one value per column (its positive entries seed the free set).
    // Throws Interrupted when ctl's stop flag is set.
    void solve(const std::vector<double>& start, const RunControl* ctl);

    const Eigen::VectorXd& x() const { return x_; }
    // Free columns in the order of the triangle's columns.
    const std::vector<Eigen::Index>& free_columns() const { return free_; }
    // R with B_free = Q·R, k × k upper triangular, columns in free_columns() order.
    Eigen::MatrixXd triangle() const;
    // ‖Bx − d‖² at the solution.
    double residual_squared() const;
    std::size_t iterations() const { return iterations_; }
    bool converged() const { return converged_; }

private:
    struct Step {
        bool reflection;      // Householder (rows from `row`) or Givens (rows row, row + 1)
        Eigen::Index row;
        std::size_t offset;   // reflection: start of its vector in vectors_
        double a;             // reflection: 1/(‖v‖²/2); rotation: cos
        double b;             // rotation: sin
    };

    bool add(Eigen::Index j);
    void drop(std::size_t position);
    void transform(Eigen::Ref<Eigen::VectorXd> column) const;
    void solve_free(Eigen::VectorXd& z) const;
    bool settle(Eigen::VectorXd& z, std::size_t cap, const RunControl* ctl);
    Eigen::Index best_dual(const std::vector<char>& blocked, double tol);

    Eigen::MatrixXd b_;  // B as given
    Eigen::MatrixXd qb_; // transformed columns; only the free ones are kept current
    Eigen::VectorXd d_;  // d as given
    Eigen::VectorXd qd_; // d with every logged step applied
    std::vector<Step> steps_;
    std::vector<double> vectors_;
    std::vector<Eigen::Index> free_;
    std::vector<char> is_free_;
    Eigen::VectorXd x_;
    Eigen::VectorXd col_norm_;
    Eigen::VectorXd residual_;
    Eigen::VectorXd dual_;
    double scale_ = 0.0;
    std::size_t iterations_ = 0;
    bool converged_ = true;
};

} // namespace sorvane::spectrum
