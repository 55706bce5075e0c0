// Lifetime data: fits through a measured instrument response (single curves and batches),
// stretched exponentials and the reconvolved columns themselves, off the interpreter lock and
// interruptible. Results come back as dicts of numpy arrays for sorvane.fit, sorvane.batch and
// sorvane.lifetime to wrap.

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include <pybind11/stl.h>

#include "batch_dict.hpp"
#include "common.hpp"
#include "fit_dict.hpp"
#include "register.hpp"
#include "sorvane/fit/reconvolution.hpp"
#include "sorvane/fit/stretched.hpp"

namespace sorvane_native {

namespace {

namespace fit = sorvane::fit;

// The keys of sorvane._native.fit_exponentials' result, plus the IRF shift.
py::dict reconvolution_dict(const fit::ReconvolutionResult& r) {
    py::dict d = fit_result_dict(r);
    d["irf_shift"] = r.irf_shift;
    d["irf_shift_stderr"] = r.irf_shift_stderr;
    d["shift_fitted"] = r.shift_fitted;
    return d;
}

py::dict stretched_dict(const fit::StretchedResult& r) {
    py::dict d;
    d["amplitude"] = r.amplitude;
    d["amplitude_stderr"] = r.amplitude_stderr;
    d["decay_time"] = r.decay_time;
    d["decay_time_stderr"] = r.decay_time_stderr;
    d["beta"] = r.beta;
    d["beta_stderr"] = r.beta_stderr;
    d["mean_decay_time"] = r.mean_decay_time;
    d["mean_decay_time_stderr"] = r.mean_decay_time_stderr;
    d["offset"] = r.offset;
    d["offset_stderr"] = r.offset_stderr;
    d["irf_shift"] = r.irf_shift;
    d["irf_shift_stderr"] = r.irf_shift_stderr;
    d["shift_fitted"] = r.shift_fitted;
    d["covariance"] = square(r.covariance, r.n_parameters);
    d["correlation"] = square(r.correlation, r.n_parameters);
    d["rss"] = r.rss;
    d["chisqr"] = r.chisqr;
    d["redchi"] = r.redchi;
    d["aic"] = r.aic;
    d["aicc"] = r.aicc;
    d["bic"] = r.bic;
    d["log_likelihood"] = r.log_likelihood;
    d["dof"] = r.dof;
    d["nfev"] = r.nfev;
    d["covariance_scaled"] = r.covariance_scaled;
    d["model"] = to_numpy(r.model);
    d["status"] = static_cast<int>(r.status);
    d["success"] = r.success;
    d["message"] = r.message;
    return d;
}

fit::ExpFitOptions exp_options(const DoubleArray& sigma, int n_components, int max_components,
                               bool poisson, bool offset, int criterion,
                               const DoubleArray& fixed_rates, double rate_min, double rate_max) {
    fit::ExpFitOptions o;
    o.n_components = n_components;
    o.max_components = max_components;
    o.sigma = to_vector(sigma);
    o.noise = poisson ? fit::Noise::poisson : fit::Noise::gaussian;
    o.offset = offset;
    if (criterion < 0 || criterion > 2) {
        throw std::invalid_argument("criterion must be 0 (BIC), 1 (AICc) or 2 (AIC)");
    }
    o.criterion = static_cast<fit::Criterion>(criterion);
    o.fixed_rates = to_vector(fixed_rates);
    o.rate_min = rate_min;
    o.rate_max = rate_max;
    return o;
}

} // namespace

void register_lifetime(py::module_& m) {
    m.def(
        "fit_reconvolution",
        [](const DoubleArray& t, const DoubleArray& y, const DoubleArray& sigma,
           const DoubleArray& irf, double period, bool fit_shift, double shift, int n_components,
           int max_components, bool poisson, bool offset, int criterion,
           const DoubleArray& fixed_rates, double rate_min, double rate_max) {
            fit::ReconvolutionOptions o;
            o.fit = exp_options(sigma, n_components, max_components, poisson, offset, criterion,
                                fixed_rates, rate_min, rate_max);
            o.irf = to_vector(irf);
            o.period = period;
            o.fit_shift = fit_shift;
            o.shift = shift;
            auto tv = to_vector(t);
            auto yv = to_vector(y);
            const bool small = tv.size() * static_cast<std::size_t>(std::max(max_components, 1)) <
                               2048;
            auto r = run_interruptible(
                [&](sorvane::RunControl& ctl) { return fit::fit_reconvolution(tv, yv, o, &ctl); },
                small);
            return reconvolution_dict(r);
        },
        py::arg("t"), py::arg("y"), py::arg("sigma"), py::arg("irf"), py::arg("period"),
        py::arg("fit_shift"), py::arg("shift"), py::arg("n_components"),
        py::arg("max_components"), py::arg("poisson"), py::arg("offset"), py::arg("criterion"),
        py::arg("fixed_rates"), py::arg("rate_min"), py::arg("rate_max"));

    m.def(
        "fit_reconvolution_batch",
        [](const DoubleArray& t, const DoubleArray& y, const DoubleArray& sigma,
           const DoubleArray& irf, double period, bool fit_shift, double shift, int n_components,
           int max_components, bool poisson, bool offset, int criterion, int threads,
           const py::object& progress) {
            if (t.ndim() != 1 || y.ndim() != 2 || y.shape(1) != t.shape(0)) {
                throw std::invalid_argument("y must be (curves, samples) with one time per sample");
            }
            if (irf.ndim() != 2 || irf.shape(1) != t.shape(0) ||
                (irf.shape(0) != 1 && irf.shape(0) != y.shape(0))) {
                throw std::invalid_argument("irf must be (1 or curves, samples)");
            }
            fit::ReconvolutionOptions o;
            o.fit = exp_options(sigma, n_components, max_components, poisson, offset, criterion,
                                DoubleArray(0), 0.0, 0.0);
            o.fit.sigma.clear();
            o.period = period;
            o.fit_shift = fit_shift;
            o.shift = shift;
            fit::BatchInput in;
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
            fit::ReconvolutionBatchResult r = run_interruptible(
                [&](sorvane::RunControl& ctl) {
                    return fit::fit_reconvolution_batch(in, irf.data(),
                                                        static_cast<std::size_t>(irf.shape(0)),
                                                        o, threads, &ctl);
                },
                false, report);
            const auto c = static_cast<py::ssize_t>(r.curves);
            std::vector<double> shifts = std::move(r.irf_shift);
            std::vector<double> shifts_stderr = std::move(r.irf_shift_stderr);
            py::dict d = batch_result_dict(std::move(r));
            d["irf_shift"] = adopt(std::move(shifts), {c});
            d["irf_shift_stderr"] = adopt(std::move(shifts_stderr), {c});
            return d;
        },
        py::arg("t"), py::arg("y"), py::arg("sigma"), py::arg("irf"), py::arg("period"),
        py::arg("fit_shift"), py::arg("shift"), py::arg("n_components"),
        py::arg("max_components"), py::arg("poisson"), py::arg("offset"), py::arg("criterion"),
        py::arg("threads"), py::arg("progress"),
        "Reconvolution fits of every row of y through one IRF or one per row.");

    m.def(
        "fit_stretched",
        [](const DoubleArray& t, const DoubleArray& y, const DoubleArray& sigma,
           const DoubleArray& irf, double period, bool fit_shift, double shift, bool poisson,
           bool offset, double beta_min) {
            fit::StretchedOptions o;
            o.sigma = to_vector(sigma);
            o.noise = poisson ? fit::Noise::poisson : fit::Noise::gaussian;
            o.offset = offset;
            o.irf = to_vector(irf);
            o.period = period;
            o.fit_shift = fit_shift;
            o.shift = shift;
            o.beta_min = beta_min;
            auto tv = to_vector(t);
            auto yv = to_vector(y);
            // Through an IRF each evaluation is a direct convolution: always stoppable.
            const bool small = o.irf.empty() && period == 0.0 && tv.size() < 2048;
            auto r = run_interruptible(
                [&](sorvane::RunControl& ctl) { return fit::fit_stretched(tv, yv, o, &ctl); },
                small);
            return stretched_dict(r);
        },
        py::arg("t"), py::arg("y"), py::arg("sigma"), py::arg("irf"), py::arg("period"),
        py::arg("fit_shift"), py::arg("shift"), py::arg("poisson"), py::arg("offset"),
        py::arg("beta_min"));

    m.def(
        "reconvolve",
        [](const DoubleArray& irf, double bin_width, double period, double shift,
           const DoubleArray& rates) {
            const auto r = to_vector(rates);
            const auto irf_v = to_vector(irf);
            const auto n = static_cast<py::ssize_t>(irf_v.size());
            py::array_t<double> out({n, static_cast<py::ssize_t>(r.size())});
            auto view = out.mutable_unchecked<2>();
            {
                py::gil_scoped_release release;
                const auto response = fit::make_response(irf_v, bin_width, period);
                fit::ResponseSetup s;
                s.response = response;
                s.bin_width = bin_width;
                s.period = period;
                const fit::ResponseModel model(s, 0, r, false, false, shift / bin_width);
                fit::Matrix basis(n, static_cast<fit::Index>(r.size()));
                model.evaluate(fit::Vector(0), basis, nullptr);
                for (py::ssize_t i = 0; i < n; ++i) {
                    for (py::ssize_t k = 0; k < static_cast<py::ssize_t>(r.size()); ++k) {
                        view(i, k) = basis(i, k);
                    }
                }
            }
            return out;
        },
        py::arg("irf"), py::arg("bin_width"), py::arg("period"), py::arg("shift"),
        py::arg("rates"),
        "Columns IRF ⊛ e^(−r·t) on the IRF's bins, one per rate (unit amplitude).");
}

} // namespace sorvane_native
