// Bindings of the forward transform: forward, forward_batch, forward_discrete.

#include <complex>

#include "callables.hpp"
#include "convert.hpp"
#include "register.hpp"
#include "sorvane/forward.hpp"

namespace sorvane_py {

// Binds forward by wrapping the Python callable for the core quadrature, which keeps the
// interpreter lock because every evaluation calls back into Python.
void register_transform(py::module_& m) {
    using sorvane::TransformConfig;

    // TransformConfig must already be registered, since the default cfg is converted here.
    m.def(
        "forward",
        [](const py::object& f, std::complex<double> s, const TransformConfig& cfg) {
            return sorvane::forward(wrap_real_callable(f), s, cfg);
        },
        py::arg("f"), py::arg("s"), py::arg("cfg") = TransformConfig(),
        "Compute F(s) = ∫₀^∞ f(t) exp(-st) dt via adaptive Gauss-Kronrod quadrature.");
}

} // namespace sorvane_py
