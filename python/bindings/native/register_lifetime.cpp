// Lifetime data: fits through a measured instrument response (single curves and batches),
// stretched exponentials and the reconvolved columns themselves, off the interpreter lock and
// interruptible. Options cross as one struct each, results as the typed C++ results for
// sorvane.fit, sorvane.batch and sorvane.lifetime to wrap.

#include <algorithm>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/stl.h>

#include "batch_input.hpp"
#include "common.hpp"
#include "register.hpp"
#include "sorvane/fit/models/reconvolution.hpp"
#include "sorvane/fit/models/stretched.hpp"

namespace sorvane_native {

namespace {

namespace fit = sorvane::fit;

// Binds the fits that account for an instrument response, the stretched-exponential fit, and a
// function that returns the convolved columns directly. The reconvolution types build on the plain
// ones: the options hold a whole ExpFitOptions, and the single and batch results derive from
// ExpFitResult and BatchResult. The fits go through run_interruptible, with a size test deciding
// whether a single curve runs inline, while the column function releases the interpreter lock
// itself. The bindings of the plain fit and of the batch must be registered first, because the
// derived classes name their results as bases.
void bind_options(py::module_& m) {
    using O = fit::ReconvolutionOptions;
    py::class_<O> o(m, "ReconvolutionOptions", "Options of a fit through the instrument.");
    keyword_init(o);
    // Reading fit gives a reference into this object, not a copy, so options.fit.max_components =
    // 3 in Python changes the struct that is later passed to the fit. The reference keeps its
    // parent alive.
    o.def_readwrite("fit", &O::fit, "Terms, noise, sigma, offset, criterion, fixed rates, bounds.")
        .def_readwrite("period", &O::period, "Pulse period; 0: one pulse.")
        .def_readwrite("fit_shift", &O::fit_shift)
        .def_readwrite("shift", &O::shift,
                       "Units of t: the fixed shift, or where a fitted one starts.")
        .def_readwrite("max_shift_bins", &O::max_shift_bins);
    // The response travels in the options for a single curve; the batch function takes it as an
    // argument of its own instead.
    array_member(o, "irf", &O::irf, "One value per bin; empty: point samples.");

    using S = fit::StretchedOptions;
    py::class_<S> s(m, "StretchedOptions", "Options of a stretched-exponential fit.");
    keyword_init(s);
    // This struct stands alone and repeats noise, offset and shift settings rather than nesting
    // ExpFitOptions. For the fixed_* fields NaN is the mark for "fitted", so zero is an ordinary
    // fixed value.
    s.def_readwrite("noise", &S::noise)
        .def_readwrite("offset", &S::offset)
        .def_readwrite("period", &S::period)
        .def_readwrite("fit_shift", &S::fit_shift)
        .def_readwrite("shift", &S::shift)
        .def_readwrite("max_shift_bins", &S::max_shift_bins)
        .def_readwrite("beta_min", &S::beta_min)
        .def_readwrite("max_iterations", &S::max_iterations)
        .def_readwrite("fixed_decay_time", &S::fixed_decay_time, "NaN: fitted.")
        .def_readwrite("fixed_beta", &S::fixed_beta, "NaN: fitted.")
        .def_readwrite("fixed_amplitude", &S::fixed_amplitude, "NaN: fitted.")
        .def_readwrite("fixed_offset", &S::fixed_offset, "NaN: fitted (needs offset).");
    array_member(s, "sigma", &S::sigma, "Empty: unknown noise; one value, or one per sample.");
    array_member(s, "irf", &S::irf, "One value per bin; empty: point samples t >= 0.");
}

void bind_results(py::module_& m) {
    using R = fit::ReconvolutionResult;
    // The base class supplies the amplitudes, rates and other inherited properties, so only the
    // shift figures are added. Without the base in the template list, Python would see neither
    // those properties nor the subclass relation.
    py::class_<R, fit::ExpFitResult>(m, "ReconvolutionResult",
                                     "An exponential fit through the instrument, with the IRF "
                                     "shift.")
        .def_readonly("irf_shift", &R::irf_shift)
        .def_readonly("irf_shift_stderr", &R::irf_shift_stderr)
        .def_readonly("shift_fitted", &R::shift_fitted);

    using B = fit::ReconvolutionBatchResult;
    // The inherited getters take the object as a BatchResult, so the per-component and per-curve
    // arrays work here unchanged.
    py::class_<B, fit::BatchResult> b(m, "ReconvolutionBatchResult",
                                      "Fits of many curves through the instrument.");
    for (auto [name, member] : {std::pair{"irf_shift", &B::irf_shift},
                                std::pair{"irf_shift_stderr", &B::irf_shift_stderr}}) {
        // The init-capture gives the lambda its own copy of the member pointer, because C++17 does
        // not let a lambda capture a structured binding directly. The getter takes self as a
        // Python object, not as const B&, because the view needs the owner of the storage it
        // shows.
        b.def_property_readonly(name, [member = member](const py::object& self) {
            const auto& x = self.cast<const B&>();
            // One value per curve: a batch of 100 curves gives shape (100,).
            return view(x.*member, {static_cast<py::ssize_t>(x.curves)}, self);
        });
    }

    using S = fit::StretchedResult;
    py::class_<S> s(m, "StretchedResult", "A stretched-exponential fit; the arrays are copies.");
    // Scalars are read from the struct, while model and the two matrices are built again at each
    // access. Covariance and correlation are square with n_parameters rows, and status crosses as
    // a plain int, so its C++ enum needs no binding here.
    s.def_readonly("amplitude", &S::amplitude)
        .def_readonly("amplitude_stderr", &S::amplitude_stderr)
        .def_readonly("decay_time", &S::decay_time)
        .def_readonly("decay_time_stderr", &S::decay_time_stderr)
        .def_readonly("beta", &S::beta)
        .def_readonly("beta_stderr", &S::beta_stderr)
        .def_readonly("mean_decay_time", &S::mean_decay_time)
        .def_readonly("mean_decay_time_stderr", &S::mean_decay_time_stderr)
        .def_readonly("offset", &S::offset)
        .def_readonly("offset_stderr", &S::offset_stderr)
        .def_readonly("irf_shift", &S::irf_shift)
        .def_readonly("irf_shift_stderr", &S::irf_shift_stderr)
        .def_readonly("shift_fitted", &S::shift_fitted)
        .def_property_readonly("covariance",
                               [](const S& x) { return square(x.covariance, x.n_parameters); })
        .def_property_readonly("correlation",
                               [](const S& x) { return square(x.correlation, x.n_parameters); })
        .def_readonly("n_parameters", &S::n_parameters)
        .def_readonly("rss", &S::rss)
        .def_readonly("chisqr", &S::chisqr)
        .def_readonly("redchi", &S::redchi)
        .def_readonly("aic", &S::aic)
        .def_readonly("aicc", &S::aicc)
        .def_readonly("bic", &S::bic)
        .def_readonly("log_likelihood", &S::log_likelihood)
        .def_readonly("dof", &S::dof)
        .def_readonly("nfev", &S::nfev)
        .def_readonly("covariance_scaled", &S::covariance_scaled)
        .def_property_readonly("model", [](const S& x) { return to_numpy(x.model); })
        .def_property_readonly("status", [](const S& x) { return static_cast<int>(x.status); })
        .def_readonly("success", &S::success)
        .def_readonly("message", &S::message);
}

} // namespace

// Types are registered before the functions, so that the signatures pybind11 writes into the
// docstrings show their Python names.
void register_lifetime(py::module_& m) {
    bind_options(m);
    bind_results(m);
    m.def(
        "fit_reconvolution",
        [](const DoubleArray& t, const DoubleArray& y, fit::ReconvolutionOptions options) {
            // The samples are copied before the run starts, so this part is not covered by the
            // RunControl.
            auto tv = to_vector(t);
            auto yv = to_vector(y);
            // With max_components at 4, 511 samples give 2044 and run inline, while 512 give 2048
            // and do not. A count below 1 is taken as 1, which keeps a negative one from wrapping
            // in the unsigned product.
            const bool small =
                tv.size() * static_cast<std::size_t>(std::max(options.fit.max_components, 1)) <
                2048;
            return run_interruptible(
                [&](sorvane::RunControl& ctl) {
                    return fit::fit_reconvolution(tv, yv, options, &ctl);
                },
                small);
        },
        py::arg("t"), py::arg("y"), py::arg("options"));

    m.def(
        "fit_reconvolution_batch",
        [](const DoubleArray& t, const DoubleArray& y, const DoubleArray& sigma,
           const DoubleArray& irf, fit::ReconvolutionOptions options, int threads,
           const py::object& progress) {
            const fit::BatchInput in = batch_input(t, y, sigma);
            // The number of dimensions is tested first because shape(1) on a one-dimensional array
            // would raise an index error instead of this message. For y of (100, 256), an irf of
            // (1, 256) or (100, 256) passes, while (2, 256) and (256,) are refused.
            if (irf.ndim() != 2 || irf.shape(1) != t.shape(0) ||
                (irf.shape(0) != 1 && irf.shape(0) != y.shape(0))) {
                throw std::invalid_argument("irf must be (1 or curves, samples)");
            }
            // σ and the IRFs come with the data (one row per curve or one for all).
            options.fit.sigma.clear();
            // The options were received by value, so clearing these vectors leaves the caller's
            // Python object as it was.
            options.irf.clear();
            ProgressFn report;
            if (!progress.is_none()) {
                // The callback is captured by reference, which holds because progress is an
                // argument that outlives the run. When it is None, report stays empty.
                report = [&progress](std::size_t done) { progress(done); };
            }
            // The false means that a batch is not treated as small, even when it has a single
            // short curve.
            return run_interruptible(
                [&](sorvane::RunControl& ctl) {
                    // The responses are passed as a raw pointer without a copy here, and the
                    // argument irf keeps the buffer alive. The row count, 1 or the number of
                    // curves, tells the core how many responses the pointer covers.
                    return fit::fit_reconvolution_batch(in, irf.data(),
                                                        static_cast<std::size_t>(irf.shape(0)),
                                                        options, threads, &ctl);
                },
                false, report);
        },
        py::arg("t"), py::arg("y"), py::arg("sigma"), py::arg("irf"), py::arg("options"),
        py::arg("threads"), py::arg("progress"),
        "Reconvolution fits of every row of y through one IRF or one per row.");

    m.def(
        "fit_stretched",
        [](const DoubleArray& t, const DoubleArray& y, fit::StretchedOptions options) {
            auto tv = to_vector(t);
            auto yv = to_vector(y);
            // Through an IRF each evaluation is a direct convolution: always stoppable.
            const bool small = options.irf.empty() && options.period == 0.0 && tv.size() < 2048;
            // Inline running needs all three conditions: no IRF, a period of exactly zero and at
            // most 2047 samples. A 100-sample curve with an IRF therefore still goes to the helper
            // thread.
            return run_interruptible(
                [&](sorvane::RunControl& ctl) {
                    return fit::fit_stretched(tv, yv, options, &ctl);
                },
                small);
        },
        py::arg("t"), py::arg("y"), py::arg("options"));

    // Evaluates the model's columns without fitting anything, for given rates and a given shift.
    m.def(
        "reconvolve",
        [](const DoubleArray& irf, double bin_width, double period, double shift,
           const DoubleArray& rates) {
            // Rates and response are copied, and the output array and its accessor made, while the
            // lock is held; the block below then works on C++ memory alone.
            const auto r = to_vector(rates);
            const auto irf_v = to_vector(irf);
            const auto n = static_cast<py::ssize_t>(irf_v.size());
            py::array_t<double> out({n, static_cast<py::ssize_t>(r.size())});
            auto view = out.mutable_unchecked<2>();
            {
                // No RunControl is involved here, so the calculation runs straight through on the
                // calling thread.
                py::gil_scoped_release release;
                const auto response = fit::make_response(irf_v, bin_width, period);
                fit::ResponseSetup s;
                s.response = response;
                s.bin_width = bin_width;
                s.period = period;
                // The shift comes in units of t and is divided by the bin width to give bins: a
                // shift of 0.5 with bins of 0.25 becomes 2.0.
                const fit::ResponseModel model(s, 0, r, false, false, shift / bin_width);
                fit::Matrix basis(n, static_cast<fit::Index>(r.size()));
                // The parameter vector has length zero, so the rates and the shift are those given
                // to the constructor.
                model.evaluate(fit::Vector(0), basis, nullptr);
                // Copying by index keeps the result right even if the matrix and the numpy array
                // store their elements in different orders.
                for (py::ssize_t i = 0; i < n; ++i) {
                    for (py::ssize_t k = 0; k < static_cast<py::ssize_t>(r.size()); ++k) {
                        view(i, k) = basis(i, k);
                    }
                }
            }
            // The lock is held again here, as the release ended with the block above.
            return out;
        },
        py::arg("irf"), py::arg("bin_width"), py::arg("period"), py::arg("shift"),
        py::arg("rates"),
        "Columns IRF ⊛ e^(−r·t) on the IRF's bins, one per rate (unit amplitude).");
}

} // namespace sorvane_native
