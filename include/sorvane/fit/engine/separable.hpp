#pragma once
// Separable models y ≈ Φ(θ)·c: the basis columns and their derivatives in the few nonlinear
// parameters θ, which every part of the fit engine (variable projection, the Poisson
// refinement, the covariance) evaluates through this one interface.

#include <vector>

#include <Eigen/Dense>

namespace sorvane::fit {

using Matrix = Eigen::MatrixXd;
using Vector = Eigen::VectorXd;
using Index = Eigen::Index;

// Derivative column d of a model is ∂Φ[:, column]/∂θ[parameter]; the derivatives not
// listed are zero (most basis columns depend on one or two parameters).
struct DerivativeColumn {
    Index column = 0;
    Index parameter = 0;
};

class SeparableModel {
public:
    virtual ~SeparableModel() = default;
    virtual Index samples() const = 0;
    virtual Index columns() const = 0;
    virtual Index parameters() const = 0;
    virtual const std::vector<DerivativeColumn>& derivative_structure() const = 0;
    // Fills basis (samples × columns) and, when derivatives is not null, the derivative
    // columns (samples × derivative_structure().size()), both unweighted. The matrices come
    // sized; an implementation must not resize them (the solver reuses them).
    virtual void evaluate(const Vector& theta, Matrix& basis, Matrix* derivatives) const = 0;
    // True when the parameters describe a model with fewer terms than it has (merged terms):
    // the solver stops there instead of crawling along the flat valley such fits end in.
    virtual bool degenerate(const Vector& /*theta*/, const Vector& /*linear*/) const {
        return false;
    }
    // Columns whose coefficient the caller fixed. The model scales such a column by the fixed
    // value (and by whatever factor of θ the reported value carries), so its coefficient is 1
    // and takes no part in the projection. Which columns these are may change with θ (an
    // amplitude fixed by its term's rank among the decay times), never how many: known_count.
    // Returns whether any is; `known` gets one flag per column.
    virtual bool known_columns(const Vector& /*theta*/, std::vector<unsigned char>& known) const {
        known.assign(static_cast<std::size_t>(columns()), 0);
        return false;
    }
    virtual Index known_count() const { return 0; }
};

// Flags over (linear, θ) of what a fit holds: the known columns at theta and the nonlinear
// parameters whose box is a single value.
std::vector<unsigned char> held_parameters(const SeparableModel& model, const Vector& theta,
                                           const Vector& lower, const Vector& upper);

// Φ(θ)·c at the model's samples.
Vector model_values(const SeparableModel& model, const Vector& theta, const Vector& linear);

// ∂(Φ(θ)·c)/∂(c, θ), unweighted: the basis, then one column per nonlinear parameter.
Matrix model_jacobian(const SeparableModel& model, const Vector& theta, const Vector& linear);

} // namespace sorvane::fit
