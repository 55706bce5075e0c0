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

std::vector<unsigned char> held_parameters(const SeparableModel& model, const Vector& theta,
                                           const Vector& lower, const Vector& upper) {
    const Index m = model.columns();
    const Index p = model.parameters();
    std::vector<unsigned char> known;
    model.known_columns(theta, known);
    std::vector<unsigned char> held(static_cast<std::size_t>(m + p), 0);
    for (Index j = 0; j < m; ++j) {
        held[static_cast<std::size_t>(j)] = known[static_cast<std::size_t>(j)];
    }
    for (Index k = 0; k < p && k < lower.size() && k < upper.size(); ++k) {
        held[static_cast<std::size_t>(m + k)] = lower(k) == upper(k) ? 1 : 0;
    }
    return held;
}

} // namespace sorvane::fit
