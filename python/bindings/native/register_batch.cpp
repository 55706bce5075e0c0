// Batch exponential fits: every curve of a (curves × samples) array on the worker threads, or
// one global fit with shared decay times, off the interpreter lock, with progress reports and
// Ctrl-C. Results come back as a dict of numpy arrays that sorvane.batch reshapes and wraps.

#include <cstddef>
#include <cstdint>
#include <stdexcept>
#include <utility>
#include <vector>

#include "batch_dict.hpp"
#include "common.hpp"
#include "register.hpp"
#include "sorvane/fit/batch.hpp"

namespace sorvane_native {

py::dict batch_result_dict(sorvane::fit::BatchResult&& r) {
    const auto c = static_cast<py::ssize_t>(r.curves);
    const auto w = static_cast<py::ssize_t>(r.width);
    py::dict d;
    d["amplitudes"] = adopt(std::move(r.amplitudes), {c, w});
    d["amplitudes_stderr"] = adopt(std::move(r.amplitudes_stderr), {c, w});
    d["rates"] = adopt(std::move(r.rates), {c, w});
    d["rates_stderr"] = adopt(std::move(r.rates_stderr), {c, w});
    d["decay_times"] = adopt(std::move(r.decay_times), {c, w});
    d["decay_times_stderr"] = adopt(std::move(r.decay_times_stderr), {c, w});
    d["offset"] = adopt(std::move(r.offset), {c});
    d["offset_stderr"] = adopt(std::move(r.offset_stderr), {c});
    d["chisqr"] = adopt(std::move(r.chisqr), {c});
    d["redchi"] = adopt(std::move(r.redchi), {c});
    d["bic"] = adopt(std::move(r.bic), {c});
    d["mean_decay_time_amplitude"] = adopt(std::move(r.mean_decay_time_amplitude), {c});
    d["mean_decay_time_intensity"] = adopt(std::move(r.mean_decay_time_intensity), {c});
    d["n_components"] = adopt(std::move(r.n_components), {c});
    d["nfev"] = adopt(std::move(r.nfev), {c});
    d["status"] = adopt(std::move(r.status), {c});
    d["success"] = adopt(std::move(r.success), {c});
    if (r.shared) {
        const auto k = static_cast<py::ssize_t>(r.shared_rates.size());
        py::dict s;
        s["rates"] = adopt(std::move(r.shared_rates), {k});
        s["rates_stderr"] = adopt(std::move(r.shared_rates_stderr), {k});
        s["decay_times"] = adopt(std::move(r.shared_decay_times), {k});
        s["decay_times_stderr"] = adopt(std::move(r.shared_decay_times_stderr), {k});
        s["rate_covariance"] = adopt(std::move(r.shared_rate_covariance), {k, k});
        s["chisqr"] = r.total_chisqr;
        s["redchi"] = r.total_redchi;
        s["bic"] = r.total_bic;
        s["dof"] = r.total_dof;
        s["iterations"] = r.iterations;
        s["converged"] = r.converged;
        s["message"] = r.message;
        d["shared"] = s;
    } else {
        d["shared"] = py::none();
    }
    return d;
}

void register_batch(py::module_& m) {
    m.def(
        "fit_exponentials_batch",
        [](const DoubleArray& t, const DoubleArray& y, const DoubleArray& sigma, int n_components,
           int max_components, bool poisson, bool offset, int criterion, bool shared, int threads,
           const py::object& progress) {
            if (t.ndim() != 1 || y.ndim() != 2 || y.shape(1) != t.shape(0)) {
                throw std::invalid_argument("y must be (curves, samples) with one time per sample");
            }
            if (criterion < 0 || criterion > 2) {
                throw std::invalid_argument("criterion must be 0 (BIC), 1 (AICc) or 2 (AIC)");
            }
            sorvane::fit::ExpFitOptions o;
            o.n_components = n_components;
            o.max_components = max_components;
            o.noise = poisson ? sorvane::fit::Noise::poisson : sorvane::fit::Noise::gaussian;
            o.offset = offset;
            o.criterion = static_cast<sorvane::fit::Criterion>(criterion);
            sorvane::fit::BatchInput in;
            in.t = t.data();
            in.n = static_cast<std::size_t>(t.shape(0));
            in.y = y.data();
            in.curves = static_cast<std::size_t>(y.shape(0));
            in.sigma = sigma.size() > 0 ? sigma.data() : nullptr;
            in.sigma_size = static_cast<std::size_t>(sigma.size());
            ProgressFn report;
            if (!progress.is_none()) {
                report = [&progress](std::size_t done) { progress(done); };
            }
            sorvane::fit::BatchResult r = run_interruptible(
                [&](sorvane::RunControl& ctl) {
                    return shared ? sorvane::fit::fit_shared_rates(in, o, threads, &ctl)
                                  : sorvane::fit::fit_exponentials_batch(in, o, threads, &ctl);
                },
                false, report);
            return batch_result_dict(std::move(r));
        },
        py::arg("t"), py::arg("y"), py::arg("sigma"), py::arg("n_components"),
        py::arg("max_components"), py::arg("poisson"), py::arg("offset"), py::arg("criterion"),
        py::arg("shared"), py::arg("threads"), py::arg("progress"),
        "Exponential fits of every row of y, or one global fit with shared decay times.");
}

} // namespace sorvane_native
