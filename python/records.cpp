// The three record classes: default constructor only, one read-write property per field.

#include <string>

#include "register.hpp"
#include "sorvane/records.hpp"

namespace sorvane_py {

namespace {

using sorvane::DecomposeConfig;
using sorvane::ExponentialComponent;
using sorvane::TransformConfig;

// Makes three core structs usable from Python as mutable objects whose properties read and write
// the C++ fields directly, with no range checks. The repr functions show only some of the fields
// and format floating-point values through std::to_string, which keeps six decimals, so a tol of
// 1e-10 prints as 0.000000.
std::string transform_config_repr(const TransformConfig& c) {
    return "<TransformConfig tol=" + std::to_string(c.tol) + " rel_tol=" + std::to_string(c.rel_tol) +
           " max_levels=" + std::to_string(c.max_levels) + ">";
}

// Built as a Python str so that bytes that are not UTF-8 raise UnicodeDecodeError.
py::str decompose_config_repr(const DecomposeConfig& c) {
    // pybind11 accepts bytes as well as str for a std::string field, so wavelet can hold text that
    // is not valid UTF-8.
    const std::string text = "<DecomposeConfig wavelet=" + c.wavelet +
                             " n_scales=" + std::to_string(c.n_scales) +
                             " n_log_points=" + std::to_string(c.n_log_points) + ">";
    return py::str(text);
}

// Leaves out frequency, phase and log_time, so an oscillating component prints like a plain decay
// with the same other values.
std::string component_repr(const ExponentialComponent& c) {
    return "<ExponentialComponent amplitude=" + std::to_string(c.amplitude) +
           " rate=" + std::to_string(c.rate) + " decay_time=" + std::to_string(c.decay_time) +
           " significance=" + std::to_string(c.significance) + ">";
}

} // namespace

// Must run before any binding that has one of these classes as a default argument, such as forward
// with its cfg, because pybind11 converts defaults when the function is defined.
void register_records(py::module_& m) {
    py::class_<TransformConfig>(m, "TransformConfig",
                                "Configuration for adaptive Gauss-Kronrod quadrature.")
        .def(py::init<>())
        .def_readwrite("tol", &TransformConfig::tol)
        .def_readwrite("rel_tol", &TransformConfig::rel_tol)
        .def_readwrite("max_levels", &TransformConfig::max_levels)
        .def_readwrite("t_max", &TransformConfig::t_max)
        .def("__repr__", &transform_config_repr);

    py::class_<DecomposeConfig>(m, "DecomposeConfig",
                                "Configuration for the exponential-component decomposition.")
        .def(py::init<>())
        .def_readwrite("wavelet", &DecomposeConfig::wavelet)
        .def_readwrite("n_scales", &DecomposeConfig::n_scales)
        .def_readwrite("scale_min", &DecomposeConfig::scale_min)
        .def_readwrite("scale_max", &DecomposeConfig::scale_max)
        .def_readwrite("n_log_points", &DecomposeConfig::n_log_points)
        .def_readwrite("ridge_threshold", &DecomposeConfig::ridge_threshold)
        .def_readwrite("min_ridge_len", &DecomposeConfig::min_ridge_len)
        .def_readwrite("noise_sigma", &DecomposeConfig::noise_sigma)
        .def_readwrite("snr_threshold", &DecomposeConfig::snr_threshold)
        .def_readwrite("use_aic", &DecomposeConfig::use_aic)
        .def_readwrite("disable_als", &DecomposeConfig::disable_als)
        .def("__repr__", &decompose_config_repr);

    // Fields are independent here: setting rate to 2.0 from Python leaves decay_time and log_time
    // as they were, whereas refine_als would store 1 / 2.0 = 0.5 as the decay time.
    py::class_<ExponentialComponent>(
        m, "ExponentialComponent",
        "A single exponential (or oscillatory-exponential) mode detected in a signal.")
        .def(py::init<>())
        .def_readwrite("amplitude", &ExponentialComponent::amplitude)
        .def_readwrite("rate", &ExponentialComponent::rate)
        .def_readwrite("decay_time", &ExponentialComponent::decay_time)
        .def_readwrite("frequency", &ExponentialComponent::frequency)
        .def_readwrite("phase", &ExponentialComponent::phase)
        .def_readwrite("significance", &ExponentialComponent::significance)
        .def_readwrite("log_time", &ExponentialComponent::log_time)
        .def("__repr__", &component_repr);
}

} // namespace sorvane_py
