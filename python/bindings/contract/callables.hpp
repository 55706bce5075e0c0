#pragma once
// Adapters that turn Python callables into the core's function objects. They call back
// into the interpreter, so they may only run on the thread that holds the lock.

#include <pybind11/complex.h>
#include <pybind11/pybind11.h>

#include "sorvane/transform/forward.hpp"
#include "sorvane/inverse/inverse.hpp"

namespace sorvane_py {

namespace py = pybind11;

// f(t): called with one Python float; the result goes through Python's float conversion.
// The call goes through the one-argument vectorcall path: the quadrature makes millions of
// calls, and building an argument tuple for each one doubles the overhead.
inline sorvane::RealFunction wrap_real_callable(py::object obj) {
    return [obj = std::move(obj)](double t) -> double {
        const py::object arg = py::reinterpret_steal<py::object>(PyFloat_FromDouble(t));
        if (!arg) throw py::error_already_set();
        const py::object result =
            py::reinterpret_steal<py::object>(PyObject_CallOneArg(obj.ptr(), arg.ptr()));
        if (!result) throw py::error_already_set();
        if (PyFloat_CheckExact(result.ptr())) return PyFloat_AS_DOUBLE(result.ptr());
        return result.cast<double>();
    };
}

// F(s): called with one Python complex (also when the imaginary part is zero); the result
// goes through Python's complex conversion, so float, int and __complex__ objects pass.
inline sorvane::ComplexFunction wrap_complex_callable(py::object obj) {
    return [obj = std::move(obj)](sorvane::Complex s) -> sorvane::Complex {
        return obj(s).cast<sorvane::Complex>();
    };
}

} // namespace sorvane_py
