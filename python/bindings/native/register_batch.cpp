// Batch exponential fits: every curve of a (curves × samples) array on the worker threads, or
// one global fit with shared decay times, off the interpreter lock, with progress reports and
// Ctrl-C. The result is the typed C++ batch result, read-only; its arrays are views of its
// storage (no copy of a large batch), which sorvane.batch reshapes and wraps.

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "batch_input.hpp"
#include "common.hpp"
#include "register.hpp"
#include "sorvane/fit/drivers/batch.hpp"

namespace sorvane_native {

namespace {

namespace fit = sorvane::fit;

void bind_result(py::module_& m) {
    using R = fit::BatchResult;
    py::class_<R> r(m, "BatchResult",
                    "Fits of many curves: (curves, width) and (curves,) arrays that view the "
                    "result's storage.");
    // (curves, width) per component, (curves,) per curve, (k,) or (k, k) of the global fit.
    const auto per_component = [&r](const char* name, std::vector<double> R::*member) {
        per_term_view<R>(r, name, member);
    };
    const auto per_curve = [&r](const char* name, auto member) {
        per_curve_view<R>(r, name, member);
    };
    const auto shared = [&r](const char* name, std::vector<double> R::*member, int dims) {
        r.def_property_readonly(name, [member, dims](const py::object& self) {
            const auto& x = self.cast<const R&>();
            const auto k = static_cast<py::ssize_t>(x.shared_rates.size());
            return view(x.*member, dims == 1 ? std::vector<py::ssize_t>{k}
                                             : std::vector<py::ssize_t>{k, k},
                        self);
        });
    };
    r.def_readonly("curves", &R::curves).def_readonly("width", &R::width);
    per_component("amplitudes", &R::amplitudes);
    per_component("amplitudes_stderr", &R::amplitudes_stderr);
    per_component("rates", &R::rates);
    per_component("rates_stderr", &R::rates_stderr);
    per_component("decay_times", &R::decay_times);
    per_component("decay_times_stderr", &R::decay_times_stderr);
    per_curve("offset", &R::offset);
    per_curve("offset_stderr", &R::offset_stderr);
    per_curve("chisqr", &R::chisqr);
    per_curve("redchi", &R::redchi);
    per_curve("bic", &R::bic);
    per_curve("mean_decay_time_amplitude", &R::mean_decay_time_amplitude);
    per_curve("mean_decay_time_intensity", &R::mean_decay_time_intensity);
    per_curve("n_components", &R::n_components);
    per_curve("nfev", &R::nfev);
    per_curve("status", &R::status);
    per_curve("success", &R::success);
    per_curve("flags", &R::flags); // CurveFlag bits: the remarks of each curve's fit
    r.def_readonly("shared", &R::shared, "True after a global fit; the shared_* figures hold it.");
    shared("shared_rates", &R::shared_rates, 1);
    shared("shared_rates_stderr", &R::shared_rates_stderr, 1);
    shared("shared_decay_times", &R::shared_decay_times, 1);
    shared("shared_decay_times_stderr", &R::shared_decay_times_stderr, 1);
    shared("shared_rate_covariance", &R::shared_rate_covariance, 2);
    r.def_readonly("total_chisqr", &R::total_chisqr)
        .def_readonly("total_redchi", &R::total_redchi)
        .def_readonly("total_bic", &R::total_bic)
        .def_readonly("total_dof", &R::total_dof)
        .def_readonly("iterations", &R::iterations)
        .def_readonly("converged", &R::converged)
        .def_readonly("message", &R::message);
}

} // namespace

void register_batch(py::module_& m) {
    bind_result(m);
    m.def(
        "fit_exponentials_batch",
        [](const DoubleArray& t, const DoubleArray& y, const DoubleArray& sigma,
           fit::ExpFitOptions options, bool shared, int threads, const py::object& progress) {
            const fit::BatchInput in = batch_input(t, y, sigma);
            // σ comes with the data (it may be one row per curve), not in the options.
            options.sigma.clear();
            ProgressFn report;
            if (!progress.is_none()) {
                report = [&progress](std::size_t done) { progress(done); };
            }
            return run_interruptible(
                [&](sorvane::RunControl& ctl) {
                    return shared ? fit::fit_shared_rates(in, options, threads, &ctl)
                                  : fit::fit_exponentials_batch(in, options, threads, &ctl);
                },
                false, report);
        },
        py::arg("t"), py::arg("y"), py::arg("sigma"), py::arg("options"), py::arg("shared"),
        py::arg("threads"), py::arg("progress"),
        "Exponential fits of every row of y, or one global fit with shared decay times.");
}

} // namespace sorvane_native
