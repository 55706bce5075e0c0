#pragma once
// Variable projection for separable least squares, y ≈ Φ(θ)·c (Golub and Pereyra, with
// Kaufman's approximation of the Jacobian): the linear parameters c are eliminated by a QR
// solve at every θ, and Levenberg–Marquardt (engine/lm.hpp) runs over the few nonlinear
// parameters θ only. The model sits behind SeparableModel (basis columns and their
// derivatives), so that sums of exponentials, reconvolved or stretched terms and shared-rate
// models use one engine.

#include <cstddef>
#include <vector>

#include <Eigen/Dense>

#include "sorvane/fit/engine/lm.hpp"
#include "sorvane/fit/engine/separable.hpp"
#include "sorvane/fit/engine/householder.hpp"
#include "sorvane/parallel/runner.hpp"

namespace sorvane::fit {


// The loop's options and statuses; `non_finite` means the model gave non-finite values at
// the start, `degenerate` that it reported merged terms or the basis lost rank.
using VarProOptions = LmOptions;
using VarProStatus = LmStatus;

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
//
// Models of a few columns (kFastColumns) and parameters (kFastParameters) without known
// columns take the normal equations: one Gram matrix of the weighted basis, its Cholesky
// factor on unit-diagonal scaling, the coefficients, and the residual formed explicitly
// (so its accuracy does not depend on the Gram matrix's). The Jacobian is formed as
// −(A − Φ·G⁻¹ΦᵀA) with A = Σ c_j ∂Φ_j, and the step's triangular factor is the Cholesky
// factor of JᵀJ. Either falls back to the pivoted QR (of Φ, or of J) when its condition
// estimate exceeds what the normal equations resolve (kFastCondition on the basis's scaled
// Gram matrix, kFastPivot on JᵀJ's pivots), when a column is zero or a sum is not finite.
class VarProSolver : private LmEvaluator {
public:
    explicit VarProSolver(const SeparableModel& model);

    // Minimises Σ w_i²·(y_i − (Φ(θ)c)_i)² over θ in [lower, upper] and c, from theta0
    // (clamped into the box). w holds the square roots of the weights (1/σ). Polls ctl.
    VarProResult solve(const Vector& y, const Vector& w, const Vector& theta0,
                       const Vector& lower, const Vector& upper, const VarProOptions& options,
                       const RunControl* ctl = nullptr);

    // The projection alone: linear parameters and cost at theta.
    VarProResult project(const Vector& y, const Vector& w, const Vector& theta);

    // The same on the data of the last set_data: several starts on one curve weight it once.
    void set_data(const Vector& y, const Vector& w);
    VarProResult solve(const Vector& theta0, const Vector& lower, const Vector& upper,
                       const VarProOptions& options, const RunControl* ctl = nullptr);
    VarProResult project(const Vector& theta);

    static constexpr Index kFastColumns = 6;
    static constexpr Index kFastParameters = 4;
    // Largest condition number of the basis's Gram matrix (columns scaled to unit norm) that
    // the normal equations take: the coefficients then carry a relative error below
    // 1e8·2⁻⁵³ ≈ 1e-8, which moves the cost by its square only.
    static constexpr double kFastCondition = 1e8;
    // The normal equations' error in Φ·c (√κ·ε·‖w∘y‖) must stay below this fraction of the
    // residual's norm, so that the cost is exact to 1e-10 relative.
    static constexpr double kFastResidual = 1e-5;
    // Smallest squared pivot of JᵀJ's Cholesky factor (unit diagonal) the step takes from it.
    static constexpr double kFastPivot = 1e-10;

private:
    using SmallMatrix = Eigen::Matrix<double, Eigen::Dynamic, Eigen::Dynamic, 0, kFastColumns,
                                      kFastColumns>;
    using SmallVector = Eigen::Matrix<double, Eigen::Dynamic, 1, 0, kFastColumns, 1>;

    struct State {
        Matrix basis;       // weighted Φ
        Matrix derivatives; // weighted ∂Φ columns
        TallQR qr;
        Vector qty; // Qᵀ·(w∘y)
        Vector linear;
        Vector residual;
        std::vector<unsigned char> known; // the model's known columns at theta
        double cost = 0;
        Index rank = 0;
        bool finite = true;
        // The normal equations served this state: chol holds the Cholesky factor of the
        // scaled Gram matrix D·ΦᵀΦ·D (lower), scale D's diagonal; residual is explicit.
        bool fast = false;
        SmallMatrix chol;
        SmallVector scale;
    };

    // The projection by the normal equations; false when it does not apply at this state
    // (ill-conditioned, zero column, not finite), which leaves the QR to the caller.
    bool project_fast(State& s);
    void linearise_fast(const State& s, Vector& gradient);
    bool factor_fast(const Vector& scale, Matrix& r, Vector& qtr);

    // with_derivatives false: the basis and projection only (the state's derivatives are stale).
    void evaluate(const Vector& theta, State& s, bool with_derivatives = true);

    // The loop's view: the projected residual and Kaufman's Jacobian.
    Index parameters() const override { return p_; }
    double evaluate(const Vector& theta) override;
    void accept() override;
    void linearise(Vector& gradient) override;
    void drop(Index k) override;
    double column_norm(Index k) const override;
    void factor(const Vector& scale, Matrix& r, Vector& qtr) override;
    bool degenerate(const Vector& theta) override;

    const SeparableModel& model_;
    Index n_, m_, p_;
    Vector y_w_;
    double y_w_norm_ = 0.0;
    Vector w_;
    bool unit_weights_ = false;
    // The loop's current and trial states (indices, so that a copied solver stays whole).
    State states_[2];
    int cur_ = 0;
    bool fast_ = false; // the model qualifies for the normal equations
    Matrix jac_;       // Kaufman Jacobian of the residual, n × p (−J after linearise_fast)
    bool jac_negated_ = false;
    SmallMatrix jtj_;  // JᵀJ and Jᵀr after linearise_fast (dropped columns zeroed)
    SmallVector jtr_;
    Matrix jac_scaled_;
    Vector work_n_;
    TallQR jac_qr_;
};

} // namespace sorvane::fit
