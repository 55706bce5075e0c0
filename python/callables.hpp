#pragma once
// Adapters that turn Python callables into the core's function objects. They call back
// into the interpreter, so they may only run on the thread that holds the lock.

#include <pybind11/pybind11.h>

#include "sorvane/forward.hpp"

namespace sorvane_py {

namespace py = pybind11;

// f(t): called with one Python float; the result goes through Python's float conversion.
inline sorvane::RealFunction wrap_real_callable(py::object obj) {
    return [obj = std::move(obj)](double t) -> double { return obj(t).cast<double>(); };
}

} // namespace sorvane_py
