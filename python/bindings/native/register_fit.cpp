// Exponential fits, run off the interpreter lock and interruptible. The options cross as one
// struct, the noise model and criterion as enums, and the result as the typed C++ result,
// read-only, whose vectors read as numpy arrays; sorvane.fit builds its result object from it.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <vector>

#include <pybind11/native_enum.h>
#include <pybind11/stl.h>

#include "common.hpp"
#include "register.hpp"
#include "sorvane/fit/models/exponential.hpp"

namespace sorvane_native {

namespace {

namespace fit = sorvane::fit;

// Makes the exponential fit callable from Python: options go in as one struct, and a result object
// that Python can only read comes out. The binders for options and results run before the
// functions that use those types are defined. A fit takes raw pointers under the interpreter lock,
// chooses by problem size whether to run inline or on the helper thread, and copies its samples
// inside the run. A small elementwise function for the Rician mean sits beside it and manages the
// lock itself.
void bind_options(py::module_& m) {
    // These become standard enum.Enum classes, whose members do not compare equal to integers. The
    // finalize call is required: it is what creates the Python enum and adds it to the module.
    py::native_enum<fit::Noise>(m, "Noise", "enum.Enum", "Noise model of a fit.")
        .value("gaussian", fit::Noise::gaussian)
        .value("poisson", fit::Noise::poisson)
        .value("rician", fit::Noise::rician)
        .finalize();
    py::native_enum<fit::Criterion>(m, "Criterion", "enum.Enum",
                                    "Information criterion that chooses the number of terms.")
        .value("bic", fit::Criterion::bic)
        .value("aicc", fit::Criterion::aicc)
        .value("aic", fit::Criterion::aic)
        .finalize();

    py::class_<fit::ExpFitOptions> o(m, "ExpFitOptions", "Options of an exponential fit.");
    keyword_init(o);
    // The scalar fields are plain read-write attributes, and setting one only stores it. The
    // conditions named in the docstrings, such as fixed_offset needing offset, are not tested at
    // this point.
    o.def_readwrite("n_components", &fit::ExpFitOptions::n_components,
                    "Number of terms; -1: chosen by the criterion.")
        .def_readwrite("max_components", &fit::ExpFitOptions::max_components)
        .def_readwrite("noise", &fit::ExpFitOptions::noise)
        .def_readwrite("offset", &fit::ExpFitOptions::offset)
        .def_readwrite("criterion", &fit::ExpFitOptions::criterion)
        .def_readwrite("rate_min", &fit::ExpFitOptions::rate_min,
                       "Bound on the free rates; 0: the range the sampling resolves.")
        .def_readwrite("rate_max", &fit::ExpFitOptions::rate_max)
        .def_readwrite("max_iterations", &fit::ExpFitOptions::max_iterations)
        .def_readwrite("fixed_offset", &fit::ExpFitOptions::fixed_offset,
                       "A fixed constant (needs offset); NaN: fitted.");
    // Vector fields go through array_member because def_readwrite, with pybind11/stl.h included,
    // would hand Python a new list at each read.
    array_member(o, "sigma", &fit::ExpFitOptions::sigma,
                 "Empty: unknown noise; one value for every sample, or one per sample.");
    // For example [0.5, NaN] asks for two terms, one with its rate held at 0.5 and one with a free
    // rate.
    array_member(o, "fixed_rates", &fit::ExpFitOptions::fixed_rates,
                 "When not empty, the number of terms; NaN entries are free.");
    array_member(o, "initial_rates", &fit::ExpFitOptions::initial_rates,
                 "A start for a fixed number of terms, tried beside the automatic ones.");
    // The rank follows decay time, not the order of the rates given: with two terms, [NaN, 2.0]
    // leaves the faster decay free and holds the amplitude of the slower one at 2.0.
    array_member(o, "fixed_amplitudes", &fit::ExpFitOptions::fixed_amplitudes,
                 "Amplitudes fixed by rank in ascending decay time (NaN: free); needs a "
                 "fixed number of terms.");
}

// Registers the candidate and result types. ExpFitResult is also the declared base of
// ReconvolutionResult, and pybind11 refuses a class whose base is not yet registered, so this has
// to run before the lifetime bindings.
void bind_result(py::module_& m) {
    using C = fit::FitCandidate;
    py::class_<C>(m, "FitCandidate", "One number of terms tried, with its criteria.")
        .def_readonly("n_components", &C::n_components)
        .def_readonly("rss", &C::rss)
        .def_readonly("chisqr", &C::chisqr)
        .def_readonly("aic", &C::aic)
        .def_readonly("aicc", &C::aicc)
        .def_readonly("bic", &C::bic)
        .def_readonly("usable", &C::usable)
        .def_readonly("converged", &C::converged)
        .def_readonly("chosen", &C::chosen)
        .def_readonly("nfev", &C::nfev)
        .def_readonly("note", &C::note);

    using R = fit::ExpFitResult;
    py::class_<R> r(m, "ExpFitResult",
                    "An exponential fit: components in ascending decay time; the arrays are "
                    "copies.");
    // Vectors read as new arrays, the covariance and correlation as square ones.
    const auto vec = [&r](const char* name, std::vector<double> R::*member) {
        // The member pointer is captured by value because the getter lives on after this function
        // returns, while r is used only during registration. Since each read builds a new array,
        // writing into it leaves the result unchanged.
        r.def_property_readonly(name, [member](const R& x) { return to_numpy(x.*member); });
    };
    vec("amplitudes", &R::amplitudes);
    vec("amplitudes_stderr", &R::amplitudes_stderr);
    vec("rates", &R::rates);
    vec("rates_stderr", &R::rates_stderr);
    vec("decay_times", &R::decay_times);
    vec("decay_times_stderr", &R::decay_times_stderr);
    vec("fractions", &R::fractions);
    vec("fractions_stderr", &R::fractions_stderr);
    vec("model", &R::model);
    r.def_property_readonly("rate_fixed",
                            [](const R& x) {
                                // The flags are copied element by element into a numpy bool array
                                // of the same length, so an empty vector gives an empty array.
                                py::array_t<bool> out(static_cast<py::ssize_t>(
                                    x.rate_fixed.size()));
                                std::copy(x.rate_fixed.begin(), x.rate_fixed.end(),
                                          out.mutable_data());
                                return out;
                            })
        .def_property_readonly("covariance",
                               [](const R& x) { return square(x.covariance, x.n_parameters); })
        .def_property_readonly("correlation",
                               [](const R& x) { return square(x.correlation, x.n_parameters); })
        .def_readonly("offset", &R::offset)
        .def_readonly("offset_stderr", &R::offset_stderr)
        .def_readonly("n_parameters", &R::n_parameters)
        .def_readonly("mean_decay_time_amplitude", &R::mean_decay_time_amplitude)
        .def_readonly("mean_decay_time_amplitude_stderr", &R::mean_decay_time_amplitude_stderr)
        .def_readonly("mean_decay_time_intensity", &R::mean_decay_time_intensity)
        .def_readonly("mean_decay_time_intensity_stderr", &R::mean_decay_time_intensity_stderr)
        .def_readonly("n_components", &R::n_components);
    bind_scores(r);
}

} // namespace

void register_fit(py::module_& m) {
    bind_options(m);
    bind_result(m);
    // The options arrive by value, so the fit works on its own copy and a change made to the
    // Python object during the run does not reach it.
    m.def(
        "fit_exponentials",
        [](const DoubleArray& t, const DoubleArray& y, fit::ExpFitOptions options) {
            // Pointers and sizes are taken while the lock is held, so the run needs no Python
            // object. The arguments t and y keep their buffers alive until the call returns.
            const double* tp = t.data();
            const double* yp = y.data();
            const auto nt = static_cast<std::size_t>(t.size());
            const auto ny = static_cast<std::size_t>(y.size());
            // A short fit runs inline; long ones (many samples or terms) on the helper
            // thread, where Ctrl-C can stop them, the copies of the samples included.
            const bool small =
                nt * static_cast<std::size_t>(std::max(options.max_components, 1)) < 4096;
            // With max_components at 4, 1023 samples give 4092 and run inline, while 1024 give
            // 4096 and go to the helper thread. The floor of 1 keeps a zero from making every fit
            // look small and a negative count from wrapping to a huge one.
            return run_interruptible(
                [&](sorvane::RunControl& ctl) {
                    const std::vector<double> tv = copy_polling(tp, nt, ctl);
                    const std::vector<double> yv = copy_polling(yp, ny, ctl);
                    return fit::fit_exponentials(tv, yv, options, &ctl);
                },
                small);
        },
        py::arg("t"), py::arg("y"), py::arg("options"));
    // Works on total size, not shape: mu of (2, 3) and sigma of (6,) are accepted and give a flat
    // array of 6. Differing sizes raise ValueError, with no broadcasting of a single sigma.
    m.def(
        "rice_mean",
        [](const DoubleArray& mu, const DoubleArray& sigma) {
            const py::ssize_t n = mu.size();
            if (sigma.size() != n) {
                throw std::invalid_argument("rice_mean: mu and sigma differ in size");
            }
            py::array_t<double> out(n);
            const double* mp = mu.data();
            const double* sp = sigma.data();
            double* op = out.mutable_data();
            {
                // The inner block ends the release before out is returned, since handling a Python
                // reference needs the lock. The pointers were fetched beforehand, so the loop
                // touches only raw memory.
                py::gil_scoped_release release;
                for (py::ssize_t i = 0; i < n; ++i) {
                    op[i] = fit::rice_mean(mp[i], sp[i]);
                }
            }
            return out;
        },
        py::arg("mu"), py::arg("sigma"));
}

} // namespace sorvane_native
