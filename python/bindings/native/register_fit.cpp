// Exponential fits, run off the interpreter lock and interruptible. The result comes back as
// a dict of numpy arrays and numbers that sorvane.fit turns into its result object.

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "common.hpp"
#include "fit_dict.hpp"
#include "register.hpp"
#include "sorvane/fit/exponential.hpp"

namespace sorvane_native {

py::array_t<double> square(const std::vector<double>& values, std::size_t side) {
    py::array_t<double> out({static_cast<py::ssize_t>(side), static_cast<py::ssize_t>(side)});
    if (!values.empty()) {
        std::copy(values.begin(), values.end(), out.mutable_data());
    }
    return out;
}

py::dict fit_result_dict(const sorvane::fit::ExpFitResult& r) {
    py::dict d;
    d["amplitudes"] = to_numpy(r.amplitudes);
    d["amplitudes_stderr"] = to_numpy(r.amplitudes_stderr);
    d["rates"] = to_numpy(r.rates);
    d["rates_stderr"] = to_numpy(r.rates_stderr);
    d["decay_times"] = to_numpy(r.decay_times);
    d["decay_times_stderr"] = to_numpy(r.decay_times_stderr);
    std::vector<std::uint8_t> fixed(r.rate_fixed.begin(), r.rate_fixed.end());
    d["rate_fixed"] = to_numpy(fixed);
    d["offset"] = r.offset;
    d["offset_stderr"] = r.offset_stderr;
    d["covariance"] = square(r.covariance, r.n_parameters);
    d["correlation"] = square(r.correlation, r.n_parameters);
    d["fractions"] = to_numpy(r.fractions);
    d["fractions_stderr"] = to_numpy(r.fractions_stderr);
    d["mean_decay_time_amplitude"] = r.mean_decay_time_amplitude;
    d["mean_decay_time_amplitude_stderr"] = r.mean_decay_time_amplitude_stderr;
    d["mean_decay_time_intensity"] = r.mean_decay_time_intensity;
    d["mean_decay_time_intensity_stderr"] = r.mean_decay_time_intensity_stderr;
    d["rss"] = r.rss;
    d["chisqr"] = r.chisqr;
    d["redchi"] = r.redchi;
    d["aic"] = r.aic;
    d["aicc"] = r.aicc;
    d["bic"] = r.bic;
    d["log_likelihood"] = r.log_likelihood;
    d["n_components"] = r.n_components;
    d["n_free_parameters"] = r.n_free_parameters;
    d["dof"] = r.dof;
    d["nfev"] = r.nfev;
    d["covariance_scaled"] = r.covariance_scaled;
    d["model"] = to_numpy(r.model);
    d["status"] = static_cast<int>(r.status);
    d["success"] = r.success;
    d["message"] = r.message;
    const std::size_t nc = r.candidates.size();
    std::vector<std::int64_t> k(nc);
    std::vector<double> rss(nc), chi(nc), aic(nc), aicc(nc), bic(nc);
    std::vector<std::uint8_t> usable(nc), chosen(nc);
    py::list notes;
    for (std::size_t i = 0; i < nc; ++i) {
        const auto& c = r.candidates[i];
        k[i] = c.n_components;
        rss[i] = c.rss;
        chi[i] = c.chisqr;
        aic[i] = c.aic;
        aicc[i] = c.aicc;
        bic[i] = c.bic;
        usable[i] = c.usable ? 1 : 0;
        chosen[i] = c.chosen ? 1 : 0;
        notes.append(c.note);
    }
    py::dict cand;
    cand["n_components"] = to_numpy(k);
    cand["rss"] = to_numpy(rss);
    cand["chisqr"] = to_numpy(chi);
    cand["aic"] = to_numpy(aic);
    cand["aicc"] = to_numpy(aicc);
    cand["bic"] = to_numpy(bic);
    cand["usable"] = to_numpy(usable);
    cand["chosen"] = to_numpy(chosen);
    cand["note"] = notes;
    d["candidates"] = cand;
    return d;
}

void register_fit(py::module_& m) {
    m.def(
        "fit_exponentials",
        [](const DoubleArray& t, const DoubleArray& y, const DoubleArray& sigma,
           int n_components, int max_components, bool poisson, bool offset, int criterion,
           const DoubleArray& fixed_rates, double rate_min, double rate_max,
           const DoubleArray& initial_rates) {
            sorvane::fit::ExpFitOptions o;
            o.n_components = n_components;
            o.max_components = max_components;
            o.sigma = to_vector(sigma);
            o.noise = poisson ? sorvane::fit::Noise::poisson : sorvane::fit::Noise::gaussian;
            o.offset = offset;
            if (criterion < 0 || criterion > 2) {
                throw std::invalid_argument("criterion must be 0 (BIC), 1 (AICc) or 2 (AIC)");
            }
            o.criterion = static_cast<sorvane::fit::Criterion>(criterion);
            o.fixed_rates = to_vector(fixed_rates);
            o.rate_min = rate_min;
            o.rate_max = rate_max;
            o.initial_rates = to_vector(initial_rates);
            auto tv = to_vector(t);
            auto yv = to_vector(y);
            // A short fit runs inline; long ones (many samples or terms) on the helper
            // thread, where Ctrl-C can stop them.
            const bool small = tv.size() * static_cast<std::size_t>(std::max(max_components, 1)) <
                               4096;
            auto r = run_interruptible(
                [&](sorvane::RunControl& ctl) {
                    return sorvane::fit::fit_exponentials(tv, yv, o, &ctl);
                },
                small);
            return fit_result_dict(r);
        },
        py::arg("t"), py::arg("y"), py::arg("sigma"), py::arg("n_components"),
        py::arg("max_components"), py::arg("poisson"), py::arg("offset"), py::arg("criterion"),
        py::arg("fixed_rates"), py::arg("rate_min"), py::arg("rate_max"),
        py::arg("initial_rates"));
}

} // namespace sorvane_native
