// Recovery-curve fits, run off the interpreter lock and interruptible: options as one struct,
// the kind as an enum, the result as the typed C++ result whose vectors read as numpy arrays;
// sorvane.recovery builds its result object from it. A batch of curves runs on the worker
// threads with progress reports; its arrays are views of the batch result's storage.

#include <algorithm>
#include <cstddef>
#include <utility>
#include <vector>

#include <pybind11/native_enum.h>
#include <pybind11/stl.h>

#include "batch_input.hpp"
#include "common.hpp"
#include "register.hpp"
#include "sorvane/fit/drivers/recovery_batch.hpp"
#include "sorvane/fit/models/recovery.hpp"

namespace sorvane_native {

namespace {

namespace fit = sorvane::fit;

// Registers the enum and the options class that both fit functions take. The relaxation bindings
// have functions of the same names; the unnamed namespaces keep the two sets from colliding at
// link time.
void bind_options(py::module_& m) {
    // finalize() is the call that adds the enum to the module. Python then sees a real enum.Enum
    // class, and pybind11 converts its members to and from fit::RecoveryKind whenever `kind` is
    // read or set.
    py::native_enum<fit::RecoveryKind>(m, "RecoveryKind", "enum.Enum",
                                       "Preparation of a recovery: the efficiency c.")
        .value("saturation", fit::RecoveryKind::saturation)
        .value("inversion", fit::RecoveryKind::inversion)
        .value("free", fit::RecoveryKind::free)
        .finalize();

    using O = fit::RecoveryOptions;
    py::class_<O> o(m, "RecoveryOptions", "Options of a recovery fit.");
    keyword_init(o);
    o.def_readwrite("kind", &O::kind)
        .def_readwrite("n_components", &O::n_components,
                       "Number of terms; -1: chosen by the criterion.")
        .def_readwrite("max_components", &O::max_components)
        .def_readwrite("noise", &O::noise)
        .def_readwrite("offset", &O::offset)
        .def_readwrite("criterion", &O::criterion)
        .def_readwrite("t1_min", &O::t1_min, "Bound on T1; 0: the range the sampling resolves.")
        .def_readwrite("t1_max", &O::t1_max)
        .def_readwrite("efficiency_min", &O::efficiency_min)
        .def_readwrite("efficiency_max", &O::efficiency_max)
        .def_readwrite("magnitude", &O::magnitude)
        .def_readwrite("max_iterations", &O::max_iterations)
        .def_readwrite("fixed_offset", &O::fixed_offset, "NaN: fitted (needs offset).")
        .def_readwrite("fixed_efficiency", &O::fixed_efficiency, "NaN: fitted (kind free).");
    // The vector options go through array_member, because def_readwrite together with
    // pybind11/stl.h would hand them to Python as lists.
    array_member(o, "sigma", &O::sigma,
                 "Empty: unknown noise; one value for every sample, or one per sample.");
    array_member(o, "fixed_amplitudes", &O::fixed_amplitudes,
                 "By rank in ascending T1, NaN where free; needs a fixed number of terms.");
    array_member(o, "fixed_t1", &O::fixed_t1,
                 "By rank in ascending T1, NaN where free; needs a fixed number of terms.");
}

void bind_result(py::module_& m) {
    using R = fit::RecoveryResult;
    py::class_<R> r(m, "RecoveryResult",
                    "A recovery fit: components in ascending T1; the arrays are copies.");
    // r is captured by reference because vec is called only inside this function. member is
    // captured by value because the getter registered here lives on in the Python class after
    // bind_result has returned.
    const auto vec = [&r](const char* name, std::vector<double> R::*member) {
        r.def_property_readonly(name, [member](const R& x) { return to_numpy(x.*member); });
    };
    vec("amplitudes", &R::amplitudes);
    vec("amplitudes_stderr", &R::amplitudes_stderr);
    vec("t1", &R::t1);
    vec("t1_stderr", &R::t1_stderr);
    vec("rates", &R::rates);
    vec("rates_stderr", &R::rates_stderr);
    vec("fractions", &R::fractions);
    vec("fractions_stderr", &R::fractions_stderr);
    vec("model", &R::model);
    // Both matrices are stored flat and n_parameters supplies the side: 5 parameters mean 25
    // values, read as a 5 × 5 array.
    r.def_property_readonly("covariance",
                            [](const R& x) { return square(x.covariance, x.n_parameters); })
        .def_property_readonly("correlation",
                               [](const R& x) { return square(x.correlation, x.n_parameters); })
        .def_readonly("efficiency", &R::efficiency)
        .def_readonly("efficiency_stderr", &R::efficiency_stderr)
        .def_readonly("efficiency_fitted", &R::efficiency_fitted)
        .def_readonly("offset", &R::offset)
        .def_readonly("offset_stderr", &R::offset_stderr)
        .def_readonly("equilibrium", &R::equilibrium)
        .def_readonly("equilibrium_stderr", &R::equilibrium_stderr)
        .def_readonly("null_time", &R::null_time)
        .def_readonly("null_time_stderr", &R::null_time_stderr)
        .def_readonly("flipped_samples", &R::flipped_samples)
        .def_readonly("n_parameters", &R::n_parameters)
        .def_readonly("n_components", &R::n_components);
    // The same helper completes the relaxation result, so a change to it reaches both classes.
    bind_scores(r);
}

// Sorts the members by shape: per_term_view for the (curves, width) arrays, per_curve_view for
// those with one value per curve. A new member has to join the call that fits its shape, or Python
// would read its storage with the wrong dimensions.
void bind_batch_result(py::module_& m) {
    using R = fit::RecoveryBatchResult;
    py::class_<R> r(m, "RecoveryBatchResult",
                    "Recovery fits of many curves: (curves, width) and (curves,) arrays that "
                    "view the result's storage.");
    r.def_readonly("curves", &R::curves).def_readonly("width", &R::width);
    // The leading std::pair fixes the element type and the bare braces after it convert to that
    // type, so one list can hold pointers to members of a single type. For 100 curves of width 3
    // each of these arrays has shape (100, 3).
    for (const auto& [name, member] :
         {std::pair{"amplitudes", &R::amplitudes}, {"amplitudes_stderr", &R::amplitudes_stderr},
          {"t1", &R::t1}, {"t1_stderr", &R::t1_stderr}, {"fractions", &R::fractions},
          {"fractions_stderr", &R::fractions_stderr}}) {
        per_term_view<R>(r, name, member);
    }
    for (const auto& [name, member] :
         {std::pair{"efficiency", &R::efficiency}, {"efficiency_stderr", &R::efficiency_stderr},
          {"offset", &R::offset}, {"offset_stderr", &R::offset_stderr},
          {"equilibrium", &R::equilibrium}, {"equilibrium_stderr", &R::equilibrium_stderr},
          {"null_time", &R::null_time}, {"null_time_stderr", &R::null_time_stderr},
          {"chisqr", &R::chisqr}, {"redchi", &R::redchi}, {"bic", &R::bic}}) {
        per_curve_view<R>(r, name, member);
    }
    for (const auto& [name, member] :
         {std::pair{"n_components", &R::n_components}, {"nfev", &R::nfev},
          {"flipped_samples", &R::flipped_samples}, {"status", &R::status}}) {
        per_curve_view<R>(r, name, member);
    }
    per_curve_view<R>(r, "success", &R::success);
    per_curve_view<R>(r, "flags", &R::flags); // CurveFlag bits: the remarks of each fit
}

} // namespace

// The classes come before the functions because pybind11 composes a function's signature text when
// m.def runs; a type not registered by then would show up under its C++ name.
void register_recovery(py::module_& m) {
    bind_options(m);
    bind_result(m);
    bind_batch_result(m);
    m.def(
        "fit_recovery_batch",
        [](const DoubleArray& t, const DoubleArray& y, const DoubleArray& sigma,
           fit::RecoveryOptions options, int threads, const py::object& progress) {
            // BatchInput refers to its data by pointer, so the arrays must outlive the fit; as
            // arguments of this call they do. options arrives by value, so clearing its sigma
            // below leaves the caller's object as it was.
            const fit::BatchInput in = batch_input(t, y, sigma);
            // σ comes with the data (it may be one row per curve), not in the options.
            options.sigma.clear();
            ProgressFn report;
            // With None, report stays empty. Otherwise it may capture progress by reference,
            // because run_interruptible delivers the finished result before this call's arguments
            // go away.
            if (!progress.is_none()) {
                report = [&progress](std::size_t done) { progress(done); };
            }
            // The false chooses the helper thread whatever the batch size, so that Ctrl-C can be
            // noticed even when each curve on its own would be short.
            return run_interruptible(
                [&](sorvane::RunControl& ctl) {
                    return fit::fit_recovery_batch(in, options, threads, &ctl);
                },
                false, report);
        },
        py::arg("t"), py::arg("y"), py::arg("sigma"), py::arg("options"), py::arg("threads"),
        py::arg("progress"), "Recovery fits of every row of y, each as fit_recovery alone.");
    m.def(
        "fit_recovery",
        [](const DoubleArray& t, const DoubleArray& y, fit::RecoveryOptions options) {
            // Pointers and sizes are read here on the calling thread; the lambda later copies from
            // them. The arrays behind them stay alive as arguments of this call.
            const double* tp = t.data();
            const double* yp = y.data();
            const auto nt = static_cast<std::size_t>(t.size());
            const auto ny = static_cast<std::size_t>(y.size());
            // Short fits run inline; long ones (and magnitude data, one fit per polarity) on
            // the helper thread, where Ctrl-C can stop them.
            const bool small = !options.magnitude && nt * static_cast<std::size_t>(
                                   std::max(options.max_components, 1)) < 4096;
            // Without magnitude data, 1,000 samples and max_components 4 count as 4,000 and run
            // inline; 1,024 samples reach 4,096 and go to the helper thread. The max with 1 keeps
            // a negative max_components from turning into a huge unsigned number.
            return run_interruptible(
                [&](sorvane::RunControl& ctl) {
                    // The copies are part of the run and receive ctl as well. The fit then works
                    // on its own vectors, which Python code running meanwhile cannot change.
                    const std::vector<double> tv = copy_polling(tp, nt, ctl);
                    const std::vector<double> yv = copy_polling(yp, ny, ctl);
                    return fit::fit_recovery(tv, yv, options, &ctl);
                },
                small);
        },
        py::arg("t"), py::arg("y"), py::arg("options"));
}

} // namespace sorvane_native
