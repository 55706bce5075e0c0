// Relaxation-spectrum fits in the frequency domain, run off the interpreter lock and
// interruptible: options as one struct, kind and shape as enums, the result as the typed C++
// result; sorvane.relaxation builds its result object from it.

#include <cstddef>
#include <vector>

#include <pybind11/native_enum.h>
#include <pybind11/stl.h>

#include "common.hpp"
#include "register.hpp"
#include "sorvane/fit/models/relaxation.hpp"

namespace sorvane_native {

namespace {

namespace fit = sorvane::fit;

// Registers the two enums before the options class whose kind and shape fields use them. Each
// chain has to end in finalize(), since a native_enum does not reach the module without it.
void bind_options(py::module_& m) {
    py::native_enum<fit::RelaxationKind>(m, "RelaxationKind", "enum.Enum",
                                         "What the spectrum is: an impedance or a permittivity.")
        .value("impedance", fit::RelaxationKind::impedance)
        .value("permittivity", fit::RelaxationKind::permittivity)
        .finalize();
    py::native_enum<fit::RelaxationShape>(m, "RelaxationShape", "enum.Enum",
                                          "The shape shared by the relaxation terms.")
        .value("debye", fit::RelaxationShape::debye)
        .value("cole_cole", fit::RelaxationShape::cole_cole)
        .value("cole_davidson", fit::RelaxationShape::cole_davidson)
        .value("havriliak_negami", fit::RelaxationShape::havriliak_negami)
        .finalize();

    using O = fit::RelaxationOptions;
    py::class_<O> o(m, "RelaxationOptions", "Options of a relaxation-spectrum fit.");
    keyword_init(o);
    // fixed_high and fixed_extra are plain doubles that use NaN for a fitted parameter. Python's
    // None does not convert to a double, so a caller has to pass float('nan') to leave them free.
    o.def_readwrite("kind", &O::kind)
        .def_readwrite("shape", &O::shape)
        .def_readwrite("n_components", &O::n_components,
                       "Number of terms; -1: chosen by the criterion.")
        .def_readwrite("max_components", &O::max_components)
        .def_readwrite("high_frequency", &O::high_frequency)
        .def_readwrite("inductance", &O::inductance)
        .def_readwrite("conductivity", &O::conductivity)
        .def_readwrite("sigma_known", &O::sigma_known,
                       "False: sigma holds relative weights, the level is estimated.")
        .def_readwrite("criterion", &O::criterion)
        .def_readwrite("max_iterations", &O::max_iterations)
        .def_readwrite("shape_min", &O::shape_min)
        .def_readwrite("n_min", &O::n_min)
        .def_readwrite("fixed_high", &O::fixed_high, "NaN: fitted.")
        .def_readwrite("fixed_extra", &O::fixed_extra, "L or sigma0; NaN: fitted.")
        .def_readwrite("fixed_alpha", &O::fixed_alpha)
        .def_readwrite("fixed_beta", &O::fixed_beta)
        .def_readwrite("fixed_n", &O::fixed_n);
    // For 50 frequencies sigma may hold nothing, 1 value or 50 values, not 100: the real and
    // imaginary part at one frequency share an entry.
    array_member(o, "sigma", &O::sigma,
                 "Empty: unit weights; one value, or one per frequency for both parts.");
    array_member(o, "fixed_amplitudes", &O::fixed_amplitudes,
                 "By rank in ascending tau, NaN where free; needs a fixed number of terms.");
    array_member(o, "fixed_tau", &O::fixed_tau,
                 "By rank in ascending tau, NaN where free; needs a fixed number of terms.");
}

// The members are read together by position: entry i of values belongs to row and column i of the
// covariance. The arrays handed out are made anew on each read, so changing one in Python does not
// alter the result object.
void bind_result(py::module_& m) {
    using R = fit::RelaxationResult;
    py::class_<R> r(m, "RelaxationResult",
                    "A relaxation-spectrum fit: parameters in the covariance's order.");
    r.def_property_readonly("values", [](const R& x) { return to_numpy(x.values); })
        .def_property_readonly("stderrs", [](const R& x) { return to_numpy(x.stderrs); })
        .def_property_readonly("model", [](const R& x) { return to_numpy(x.model); })
        .def_property_readonly("held", [](const R& x) {
            // Rebuilt as a vector<bool> so that pybind11/stl.h turns it into a Python list of
            // bools rather than a list of whatever element type held uses. An empty held gives an
            // empty list.
            std::vector<bool> out(x.held.begin(), x.held.end());
            return out;
        })
        .def_readonly("names", &R::names)
        .def_property_readonly("covariance",
                               [](const R& x) { return square(x.covariance, x.n_parameters); })
        .def_property_readonly("correlation",
                               [](const R& x) { return square(x.correlation, x.n_parameters); })
        .def_readonly("n_parameters", &R::n_parameters)
        .def_readonly("n_components", &R::n_components);
    bind_scores(r);
}

} // namespace

// Must run once per module: pybind11 raises an error when a C++ type is registered a second time.
void register_relaxation(py::module_& m) {
    bind_options(m);
    bind_result(m);
    m.def(
        "fit_relaxation",
        [](const DoubleArray& omega, const DoubleArray& re, const DoubleArray& im,
           fit::RelaxationOptions options) {
            // The three copies are made on the calling thread with the lock held, unlike in
            // fit_recovery, which copies inside the run. The lambda captures them by reference,
            // which holds because they live in this scope until run_interruptible has returned.
            const std::vector<double> w = to_vector(omega);
            const std::vector<double> a = to_vector(re);
            const std::vector<double> b = to_vector(im);
            // A spectrum is short: the fit runs on the helper thread only when it is long,
            // where Ctrl-C can stop it.
            const bool small = w.size() * static_cast<std::size_t>(
                                   std::max(options.max_components, 1)) < 512;
            // With max_components 5, 100 frequencies count as 500 and run inline; with 4, 128
            // frequencies reach 512 and go to the helper thread. The max with 1 matters for
            // max_components 0, which would otherwise make a spectrum of any length count as
            // small, and for negative values, which would wrap to a huge unsigned number.
            return run_interruptible(
                [&](sorvane::RunControl& ctl) { return fit::fit_relaxation(w, a, b, options, &ctl); },
                small);
        },
        py::arg("omega"), py::arg("re"), py::arg("im"), py::arg("options"),
        "The fit of one spectrum at angular frequencies omega.");
}

} // namespace sorvane_native
