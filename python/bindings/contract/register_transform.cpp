// Bindings of the forward transform: forward, forward_batch, forward_discrete.

#include <complex>
#include <vector>

#include <pybind11/stl.h>

#include "callables.hpp"
#include "convert.hpp"
#include "register.hpp"
#include "sorvane/transform/forward.hpp"
#include "sorvane/transform/spline.hpp"

namespace sorvane_py {

void register_transform(py::module_& m) {
    using sorvane::TransformConfig;

    m.def(
        "forward",
        [](const py::object& f, std::complex<double> s, const TransformConfig& cfg) {
            return sorvane::forward(wrap_real_callable(f), s, cfg);
        },
        py::arg("f"), py::arg("s"), py::arg("cfg") = TransformConfig(),
        "Compute F(s) = ∫₀^∞ f(t) exp(-st) dt via adaptive Gauss-Kronrod quadrature.");

    // Sequential on purpose: the Python callable may only run on the thread holding the lock.
    m.def(
        "forward_batch",
        [](const py::object& f, const ComplexArray& s_vals, const TransformConfig& cfg) {
            const std::vector<sorvane::Complex> s = to_vector(s_vals);
            const sorvane::RealFunction fn = wrap_real_callable(f);
            std::vector<sorvane::Complex> out;
            out.reserve(s.size());
            for (const sorvane::Complex& si : s) out.push_back(sorvane::forward(fn, si, cfg));
            return out;
        },
        py::arg("f"), py::arg("s_vals"), py::arg("cfg") = TransformConfig(),
        "Compute F(s) for an array of complex frequencies (sequential evaluation, GIL-safe).");

    // The workers touch no Python object, so the lock may stay held while they run.
    m.def(
        "forward_discrete",
        [](const DoubleArray& t, const DoubleArray& f, const ComplexArray& s_vals,
           const TransformConfig& cfg) {
            return sorvane::forward_discrete(to_vector(t), to_vector(f), to_vector(s_vals), cfg);
        },
        py::arg("t"), py::arg("f"), py::arg("s_vals"), py::arg("cfg") = TransformConfig(),
        "Forward Laplace transform from discrete samples (cubic-spline interpolated).");
}

} // namespace sorvane_py
