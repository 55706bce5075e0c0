// Bindings of the component evaluation: reconstruct, reconstruct_laplace.

#include <vector>

#include <pybind11/stl.h>

#include "convert.hpp"
#include "register.hpp"
#include "sorvane/inverse/reconstruct.hpp"

namespace sorvane_py {

void register_reconstruct(py::module_& m) {
    using Components = std::vector<sorvane::ExponentialComponent>;

    // The component list goes through pybind11's list conversion: any sequence or the
    // iterables it accepts (generators, sets, dict views, map, zip), never str or bytes.
    m.def(
        "reconstruct",
        [](const Components& components, const DoubleArray& t_eval) {
            return sorvane::reconstruct(components, to_vector(t_eval));
        },
        py::arg("components"), py::arg("t_eval"),
        "Reconstruct f(t) = Σ A_k exp(-λ_k t) from ExponentialComponent list.");

    m.def(
        "reconstruct_laplace",
        [](const Components& components, const ComplexArray& s_eval) {
            return sorvane::reconstruct_laplace(components, to_vector(s_eval));
        },
        py::arg("components"), py::arg("s_eval"),
        "Compute F(s) = Σ A_k / (s + λ_k) analytically from ExponentialComponent list.");
}

} // namespace sorvane_py
