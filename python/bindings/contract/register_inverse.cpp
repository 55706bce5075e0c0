// Binding of the inverse transform: inverse_weeks.

#include <cstdint>

#include <pybind11/stl.h>

#include "callables.hpp"
#include "convert.hpp"
#include "register.hpp"
#include "sorvane/inverse/inverse.hpp"

namespace sorvane_py {

void register_inverse(py::module_& m) {
    using sorvane::TransformConfig;

    m.def(
        "inverse_weeks",
        [](const py::object& F, const DoubleArray& t_eval, double sigma, double b,
           std::int32_t N, const TransformConfig& cfg) {
            return sorvane::inverse_weeks(wrap_complex_callable(F), to_vector(t_eval), sigma, b,
                                          N, cfg);
        },
        py::arg("F"), py::arg("t_eval"), py::arg("sigma") = 0.0, py::arg("b") = 0.0,
        py::arg("N") = 64, py::arg("cfg") = TransformConfig(),
        "Approximate inverse Laplace transform via Weeks–Laguerre method.");
}

} // namespace sorvane_py
