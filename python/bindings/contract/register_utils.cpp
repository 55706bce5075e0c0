// Bindings of the utils submodule, in its attribute order.

#include <cstdint>

#include <pybind11/stl.h>

#include "convert.hpp"
#include "register.hpp"
#include "sorvane/utils/log_plane.hpp"
#include "sorvane/utils/signals.hpp"
#include "sorvane/utils/stats.hpp"

namespace sorvane_py {

void register_utils(py::module_& utils) {
    utils.def(
        "to_log_plane",
        [](const DoubleArray& t, const DoubleArray& f, std::int32_t n) {
            return sorvane::to_log_plane(to_vector(t), to_vector(f), n);
        },
        py::arg("t"), py::arg("f"), py::arg("n") = 512,
        "Resample (t, f) onto a uniform log-space grid; returns (x_grid, f_tilde).");

    utils.def(
        "suggest_log_range",
        [](const DoubleArray& t, const DoubleArray& f) {
            return sorvane::suggest_log_range(to_vector(t), to_vector(f));
        },
        py::arg("t"), py::arg("f"),
        "Suggest (t_min, t_max) for logarithmic analysis based on signal dynamic range.");

    utils.def("aic", &sorvane::aic, py::arg("rss"), py::arg("n"), py::arg("k"),
              "Akaike Information Criterion: n*log(rss/n) + 2k.");

    utils.def("bic", &sorvane::bic, py::arg("rss"), py::arg("n"), py::arg("k"),
              "Bayesian Information Criterion: n*log(rss/n) + k*log(n).");

    utils.def(
        "gen_step",
        [](const DoubleArray& t, double t0, double amplitude) {
            return to_numpy(sorvane::gen_step(to_vector(t), t0, amplitude));
        },
        py::arg("t"), py::arg("t0") = 1.0, py::arg("amplitude") = 1.0,
        "Generate Heaviside step function (returns numpy array).");

    utils.def(
        "gen_damped_sine",
        [](const DoubleArray& t, double amplitude, double rate, double omega, double phi) {
            return to_numpy(sorvane::gen_damped_sine(to_vector(t), amplitude, rate, omega, phi));
        },
        py::arg("t"), py::arg("amplitude") = 1.0, py::arg("rate") = 0.5, py::arg("omega") = 2.0,
        py::arg("phi") = 0.0, "Generate damped sinusoid (returns numpy array).");

    utils.def(
        "gen_exp_sum",
        [](const DoubleArray& t, const DoubleArray& amplitudes, const DoubleArray& rates) {
            return to_numpy(
                sorvane::gen_exp_sum(to_vector(t), to_vector(amplitudes), to_vector(rates)));
        },
        py::arg("t"), py::arg("amplitudes"), py::arg("rates"),
        "Generate sum of real exponentials (returns numpy array).");

    utils.def(
        "gen_diffusion",
        [](const DoubleArray& t, double amplitude) {
            return to_numpy(sorvane::gen_diffusion(to_vector(t), amplitude));
        },
        py::arg("t"), py::arg("amplitude") = 1.0,
        "Generate diffusion-like tail (returns numpy array).");

    utils.def(
        "add_noise",
        [](const DoubleArray& f, double sigma, std::int32_t seed) {
            return to_numpy(sorvane::add_noise(to_vector(f), sigma, seed));
        },
        py::arg("f"), py::arg("sigma"), py::arg("seed") = -1,
        "Add Gaussian white noise (returns numpy array).");

    utils.def(
        "estimate_noise",
        [](const DoubleArray& f) { return sorvane::estimate_noise(to_vector(f)); },
        py::arg("f"),
        "Estimate noise standard deviation from first differences (MAD estimator).");
}

} // namespace sorvane_py
