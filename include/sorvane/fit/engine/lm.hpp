#pragma once
// Levenberg–Marquardt over a few nonlinear parameters in a box, for least squares whose
// Jacobian the caller factorises itself. Variable projection and the shared-rate global fit
// both run on this one loop; each supplies what a step needs through LmEvaluator.
//
// The step strategy: Moré's scaling by the running maxima of the Jacobian's column norms; a
// parameter held at a bound by the descent direction takes no part in the step; the step
// comes from an SVD of the scaled triangular factor, so trying several damping values costs
// no new factorisation; Nielsen's damping update, with the decrease predicted for the step
// as clipped to the box.
//
// Implementing an evaluator, for r(θ) = y − exp(θ₀·t) on a few samples (p = 1):
//
//     class OneRate : public LmEvaluator {
//     public:
//         Index parameters() const override { return 1; }
//         double evaluate(const Vector& th) override {         // the trial point
//             trial_r_ = y_ - (th(0) * t_).array().exp().matrix();
//             trial_th_ = th;
//             const double c = trial_r_.squaredNorm();
//             return std::isfinite(c) ? c : std::numeric_limits<double>::infinity();
//         }
//         void accept() override { std::swap(r_, trial_r_); std::swap(th_, trial_th_); }
//         void linearise(Vector& g) override {                 // J = ∂r/∂θ and Jᵀr
//             j_ = -(t_.array() * (th_(0) * t_).array().exp()).matrix();
//             g(0) = j_.dot(r_);
//         }
//         void drop(Index) override { j_.setZero(); }
//         double column_norm(Index) const override { return j_.norm(); }
//         void factor(const Vector& s, Matrix& rr, Vector& qtr) override {
//             // J/s = q·R with q = J/‖J‖ (one column): R = ‖J‖/s, Qᵀr = q·r.
//             const double n = j_.norm();
//             rr(0, 0) = n / s(0);
//             qtr(0) = n > 0.0 ? j_.dot(r_) / n : 0.0;
//         }
//     private:
//         Vector t_, y_, r_, trial_r_, j_, th_, trial_th_;
//     };
//
//     OneRate ev(...);
//     const LmResult res = levenberg_marquardt(ev, theta0, lower, upper, LmOptions{});

#include <limits>

#include <Eigen/Dense>

#include "sorvane/parallel/runner.hpp"

namespace sorvane::fit {

using Matrix = Eigen::MatrixXd;
using Vector = Eigen::VectorXd;
using Index = Eigen::Index;

struct LmOptions {
    int max_iterations = 200;
    double ftol = 1e-15; // relative decrease of the cost, actual and predicted
    double xtol = 1e-11; // scaled step relative to the scaled parameters
    double gtol = 1e-13; // largest cosine between a Jacobian column and the residual
    // A secondary start is given up after `abandon_after` iterations when its cost is still
    // above abandon_cost (the best found so far): it is heading for a worse optimum.
    double abandon_cost = std::numeric_limits<double>::infinity();
    int abandon_after = 5;
    // The optimum an earlier start reached: a secondary start is given up once it stands
    // within joined_tol of it in every parameter (relative, absolute below 1), at no lower
    // cost. It is running into the same optimum, and finishing it would find nothing new.
    const Vector* joined = nullptr;
    double joined_tol = 1e-2;
};

enum class LmStatus : int {
    converged = 0,
    max_iterations = 1,
    non_finite = 2, // the cost was not finite at the start
    degenerate = 3, // the evaluator reported a degenerate point (merged terms, rank loss)
    abandoned = 4,  // a secondary start stayed above abandon_cost
    joined = 5,     // a secondary start ran into the optimum given as `joined`
};

struct LmResult {
    Vector theta;                                     // the accepted parameters
    double cost = std::numeric_limits<double>::infinity(); // ‖r‖² at theta
    int iterations = 0;
    int nfev = 0; // evaluations of the cost, the start included
    LmStatus status = LmStatus::converged;
};

// What one step needs. The evaluator keeps two states, the current one and a trial; every
// method but evaluate() reads the current one.
class LmEvaluator {
public:
    virtual ~LmEvaluator() = default;
    virtual Index parameters() const = 0;
    // The cost ‖r(θ)‖² at theta, kept as the trial state; +inf when anything is not finite.
    virtual double evaluate(const Vector& theta) = 0;
    // The trial state becomes the current one.
    virtual void accept() = 0;
    // Forms the Jacobian J = ∂r/∂θ at the current state and returns the gradient Jᵀr.
    virtual void linearise(Vector& gradient) = 0;
    // Column k of J is taken as zero until the next linearise (its parameter is held).
    virtual void drop(Index k) = 0;
    // ‖J[:, k]‖.
    virtual double column_norm(Index k) const = 0;
    // J·diag(1/scale) = Q·R: the p × p upper triangular R and the first p entries of Qᵀr.
    virtual void factor(const Vector& scale, Matrix& r, Vector& qtr) = 0;
    // True when the current state is degenerate (merged terms, a rank-deficient basis): the
    // loop stops there instead of crawling along the flat valley such fits end in.
    virtual bool degenerate(const Vector& /*theta*/) { return false; }
};

// Minimises the evaluator's cost over θ in [lower, upper] from theta0 (clamped into the box).
// Polls ctl and throws Interrupted when its stop flag is set; std::invalid_argument when
// theta0, lower or upper is not of the evaluator's size.
LmResult levenberg_marquardt(LmEvaluator& ev, const Vector& theta0, const Vector& lower,
                             const Vector& upper, const LmOptions& options,
                             const RunControl* ctl = nullptr);

} // namespace sorvane::fit
