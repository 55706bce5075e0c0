#pragma once
// Variable projection for separable least squares, y ≈ Φ(θ)·c (Golub and Pereyra, with
// Kaufman's approximation of the Jacobian): the linear parameters c are eliminated by a QR
// solve at every θ, and Levenberg–Marquardt runs over the few nonlinear parameters θ only.
// The model sits behind SeparableModel (basis columns and their derivatives), so that sums
// of exponentials, reconvolved or stretched terms and shared-rate models use one engine.

#include <cstddef>
#include <limits>
#include <vector>

#include <Eigen/Dense>

#include "sorvane/fit/engine/separable.hpp"
#include "sorvane/fit/householder.hpp"
#include "sorvane/parallel.hpp"

namespace sorvane::fit {

struct VarProOptions {
    int max_iterations = 200;
    double ftol = 1e-15; // relative decrease of the cost, actual and predicted
    double xtol = 1e-11; // scaled step relative to the scaled parameters
    double gtol = 1e-13; // largest cosine between a Jacobian column and the residual
    // A secondary start is given up after `abandon_after` iterations when its cost is still
    // above abandon_cost (the best found so far): it is heading for a worse optimum.
    double abandon_cost = std::numeric_limits<double>::infinity();
    int abandon_after = 5;
};

enum class VarProStatus : int {
    converged = 0,
    max_iterations = 1,
    non_finite = 2, // the model gave non-finite values at the start
    degenerate = 3, // the model reported merged terms
    abandoned = 4,  // a secondary start stayed above abandon_cost
};

struct VarProResult {
    Vector theta;    // nonlinear parameters
    Vector linear;   // linear parameters c at theta
    double cost = 0; // Σ w_i²·(y_i − (Φc)_i)²
    Index rank = 0;  // numerical rank of the weighted basis at theta
    int iterations = 0;
    int nfev = 0; // evaluations of the model
    VarProStatus status = VarProStatus::converged;
};

// One solver per model; it owns every work array, so repeated solves (starts, reweighting,
// many curves) do not allocate in the iteration. Not shareable between threads.
class VarProSolver {
public:
    explicit VarProSolver(const SeparableModel& model);

    // Minimises Σ w_i²·(y_i − (Φ(θ)c)_i)² over θ in [lower, upper] and c, from theta0
    // (clamped into the box). w holds the square roots of the weights (1/σ). Polls ctl.
    VarProResult solve(const Vector& y, const Vector& w, const Vector& theta0,
                       const Vector& lower, const Vector& upper, const VarProOptions& options,
                       const RunControl* ctl = nullptr);

    // The projection alone: linear parameters and cost at theta.
    VarProResult project(const Vector& y, const Vector& w, const Vector& theta);

private:
    struct State {
        Matrix basis;       // weighted Φ
        Matrix derivatives; // weighted ∂Φ columns
        TallQR qr;
        Vector qty; // Qᵀ·(w∘y)
        Vector linear;
        Vector residual;
        double cost = 0;
        Index rank = 0;
        bool finite = true;
    };

    // with_derivatives false: the basis and projection only (the state's derivatives are stale).
    void evaluate(const Vector& theta, State& s, bool with_derivatives = true);
    void jacobian(const State& s);

    const SeparableModel& model_;
    Index n_, m_, p_;
    Vector y_w_;
    Vector w_;
    State current_, trial_;
    Matrix jac_;       // Kaufman Jacobian of the residual, n × p
    Matrix jac_scaled_;
    Vector work_n_;
    TallQR jac_qr_;
    Matrix jac_r_;
    Eigen::JacobiSVD<Matrix> svd_;
};

} // namespace sorvane::fit
