#include "sorvane/fit/engine/separable.hpp"

namespace sorvane::fit {

Vector model_values(const SeparableModel& model, const Vector& theta, const Vector& linear) {
    Matrix basis(model.samples(), model.columns());
    model.evaluate(theta, basis, nullptr);
    return basis * linear;
}

Matrix model_jacobian(const SeparableModel& model, const Vector& theta, const Vector& linear) {
    const Index n = model.samples();
    const Index m = model.columns();
    const auto& structure = model.derivative_structure();
    Matrix basis(n, m);
    Matrix deriv(n, static_cast<Index>(structure.size()));
    model.evaluate(theta, basis, &deriv);
    Matrix jac = Matrix::Zero(n, m + model.parameters());
    jac.leftCols(m) = basis;
    for (std::size_t d = 0; d < structure.size(); ++d) {
        jac.col(m + structure[d].parameter) +=
            linear(structure[d].column) * deriv.col(static_cast<Index>(d));
    }
    return jac;
}

} // namespace sorvane::fit
