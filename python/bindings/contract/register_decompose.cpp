// Bindings of the two decompositions: decompose, decompose_deflate.

#include <pybind11/stl.h>

#include "convert.hpp"
#include "register.hpp"
#include "sorvane/decompose/decompose.hpp"

namespace sorvane_py {

void register_decompose(py::module_& m) {
    using sorvane::DecomposeConfig;

    m.def(
        "decompose",
        [](const DoubleArray& t, const DoubleArray& f, const DecomposeConfig& cfg) {
            return sorvane::decompose(to_vector(t), to_vector(f), cfg);
        },
        py::arg("t"), py::arg("f"), py::arg("cfg") = DecomposeConfig(),
        "Decompose a time-series into exponential components using wavelet ridges in log-plane.");

    m.def(
        "decompose_deflate",
        [](const DoubleArray& t, const DoubleArray& f, const DecomposeConfig& cfg,
           std::int32_t max_components, double energy_tol) {
            return sorvane::decompose_deflate(to_vector(t), to_vector(f), cfg, max_components,
                                              energy_tol);
        },
        py::arg("t"), py::arg("f"), py::arg("cfg") = DecomposeConfig(),
        py::arg("max_components") = 5, py::arg("energy_tol") = 1e-6,
        "Decompose using iterative deflation: extracts dominant mode from residual repeatedly, "
        "then joint ALS refinement.");
}

} // namespace sorvane_py
