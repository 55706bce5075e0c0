// Fluorescence anisotropy: the joint fit of a parallel and a perpendicular decay through the
// instrument, one pair or many, off the interpreter lock and interruptible. Options cross as
// one struct, results as the typed C++ results for sorvane.anisotropy to wrap.

#include <cstddef>
#include <stdexcept>
#include <utility>
#include <vector>

#include <pybind11/stl.h>

#include "common.hpp"
#include "register.hpp"
#include "sorvane/fit/models/anisotropy.hpp"

namespace sorvane_native {

namespace {

namespace fit = sorvane::fit;

void bind_options(py::module_& m) {
    using O = fit::AnisotropyOptions;
    py::class_<O> o(m, "AnisotropyOptions", "Options of an anisotropy fit.");
    keyword_init(o);
    o.def_readwrite("noise", &O::noise)
        .def_readwrite("offset", &O::offset)
        .def_readwrite("g_factor", &O::g_factor)
        .def_readwrite("period", &O::period, "Pulse period; 0: one pulse.")
        .def_readwrite("fit_shift", &O::fit_shift)
        .def_readwrite("shift", &O::shift, "Units of t: the fixed shift, or where a fitted one starts.")
        .def_readwrite("max_shift_bins", &O::max_shift_bins)
        .def_readwrite("n_lifetimes", &O::n_lifetimes, "-1: chosen up to max_lifetimes.")
        .def_readwrite("max_lifetimes", &O::max_lifetimes)
        .def_readwrite("n_rotations", &O::n_rotations, "-1: chosen up to max_rotations.")
        .def_readwrite("max_rotations", &O::max_rotations)
        .def_readwrite("criterion", &O::criterion)
        .def_readwrite("max_iterations", &O::max_iterations)
        .def_readwrite("fixed_offset", &O::fixed_offset, "NaN: fitted (needs offset).");
    array_member(o, "sigma", &O::sigma, "Empty: unknown noise; one value, or vv's then vh's.");
    array_member(o, "irf", &O::irf, "One value per bin; empty: point samples t >= 0.");
    array_member(o, "fixed_lifetimes", &O::fixed_lifetimes, "By rank; NaN: fitted.");
    array_member(o, "fixed_amplitudes", &O::fixed_amplitudes, "By rank; NaN: fitted.");
    array_member(o, "fixed_rotation_times", &O::fixed_rotation_times, "By rank; NaN: fitted.");
    array_member(o, "fixed_r0", &O::fixed_r0, "By rank of rotation time; NaN: fitted.");
}

void bind_results(py::module_& m) {
    using S = fit::AnisotropyResult;
    py::class_<S> s(m, "AnisotropyResult", "An anisotropy fit; the arrays are copies.");
    for (auto [name, member] :
         {std::pair{"amplitudes", &S::amplitudes}, std::pair{"amplitudes_stderr", &S::amplitudes_stderr},
          std::pair{"lifetimes", &S::lifetimes}, std::pair{"lifetimes_stderr", &S::lifetimes_stderr},
          std::pair{"r0", &S::r0}, std::pair{"r0_stderr", &S::r0_stderr},
          std::pair{"rotation_times", &S::rotation_times},
          std::pair{"rotation_times_stderr", &S::rotation_times_stderr}}) {
        s.def_property_readonly(name, [member = member](const S& x) { return to_numpy(x.*member); });
    }
    s.def_property_readonly("model", [](const S& x) { return to_numpy(x.model); },
                            "The VV values, then the VH values.");
    s.def_readonly("n_lifetimes", &S::n_lifetimes)
        .def_readonly("n_rotations", &S::n_rotations)
        .def_readonly("r0_sum", &S::r0_sum)
        .def_readonly("r0_sum_stderr", &S::r0_sum_stderr)
        .def_readonly("r0_sum_exceeded", &S::r0_sum_exceeded)
        .def_readonly("offset", &S::offset)
        .def_readonly("offset_stderr", &S::offset_stderr)
        .def_readonly("irf_shift", &S::irf_shift)
        .def_readonly("irf_shift_stderr", &S::irf_shift_stderr)
        .def_readonly("shift_fitted", &S::shift_fitted)
        .def_readonly("candidate_lifetimes", &S::candidate_lifetimes)
        .def_readonly("candidate_rotations", &S::candidate_rotations)
        .def_readonly("candidates", &S::candidates)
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
        .def_property_readonly("status", [](const S& x) { return static_cast<int>(x.status); })
        .def_readonly("success", &S::success)
        .def_readonly("message", &S::message);

    using B = fit::AnisotropyBatchResult;
    py::class_<B> b(m, "AnisotropyBatchResult", "Anisotropy fits of many pairs of decays.");
    b.def_readonly("curves", &B::curves)
        .def_readonly("lifetime_width", &B::lifetime_width)
        .def_readonly("rotation_width", &B::rotation_width);
    for (auto [name, member] :
         {std::pair{"amplitudes", &B::amplitudes}, std::pair{"amplitudes_stderr", &B::amplitudes_stderr},
          std::pair{"lifetimes", &B::lifetimes}, std::pair{"lifetimes_stderr", &B::lifetimes_stderr}}) {
        b.def_property_readonly(name, [member = member](const py::object& self) {
            const auto& x = self.cast<const B&>();
            return view(x.*member, {static_cast<py::ssize_t>(x.curves),
                                    static_cast<py::ssize_t>(x.lifetime_width)}, self);
        });
    }
    for (auto [name, member] :
         {std::pair{"r0", &B::r0}, std::pair{"r0_stderr", &B::r0_stderr},
          std::pair{"rotation_times", &B::rotation_times},
          std::pair{"rotation_times_stderr", &B::rotation_times_stderr}}) {
        b.def_property_readonly(name, [member = member](const py::object& self) {
            const auto& x = self.cast<const B&>();
            return view(x.*member, {static_cast<py::ssize_t>(x.curves),
                                    static_cast<py::ssize_t>(x.rotation_width)}, self);
        });
    }
    for (auto [name, member] :
         {std::pair{"r0_sum", &B::r0_sum}, std::pair{"offset", &B::offset},
          std::pair{"irf_shift", &B::irf_shift}, std::pair{"chisqr", &B::chisqr},
          std::pair{"redchi", &B::redchi}, std::pair{"bic", &B::bic}}) {
        b.def_property_readonly(name, [member = member](const py::object& self) {
            const auto& x = self.cast<const B&>();
            return view(x.*member, {static_cast<py::ssize_t>(x.curves)}, self);
        });
    }
    for (auto [name, member] :
         {std::pair{"n_lifetimes", &B::n_lifetimes}, std::pair{"n_rotations", &B::n_rotations},
          std::pair{"nfev", &B::nfev}, std::pair{"status", &B::status}}) {
        b.def_property_readonly(name, [member = member](const py::object& self) {
            const auto& x = self.cast<const B&>();
            return view(x.*member, {static_cast<py::ssize_t>(x.curves)}, self);
        });
    }
    b.def_property_readonly("success", [](const py::object& self) {
        const auto& x = self.cast<const B&>();
        return view(x.success, {static_cast<py::ssize_t>(x.curves)}, self);
    });
}

} // namespace

void register_anisotropy(py::module_& m) {
    bind_options(m);
    bind_results(m);
    m.def(
        "fit_anisotropy",
        [](const DoubleArray& t, const DoubleArray& vv, const DoubleArray& vh,
           fit::AnisotropyOptions options) {
            auto tv = to_vector(t);
            auto a = to_vector(vv);
            auto b = to_vector(vh);
            return run_interruptible([&](sorvane::RunControl& ctl) {
                return fit::fit_anisotropy(tv, a, b, options, &ctl);
            });
        },
        py::arg("t"), py::arg("vv"), py::arg("vh"), py::arg("options"));

    m.def(
        "fit_anisotropy_batch",
        [](const DoubleArray& t, const DoubleArray& vv, const DoubleArray& vh,
           fit::AnisotropyOptions options, int threads, const py::object& progress) {
            if (vv.ndim() != 2 || vh.ndim() != 2 || vv.shape(1) != t.shape(0) ||
                vh.shape(0) != vv.shape(0) || vh.shape(1) != vv.shape(1)) {
                throw std::invalid_argument("vv and vh must both be (curves, samples)");
            }
            auto tv = to_vector(t);
            ProgressFn report;
            if (!progress.is_none()) {
                report = [&progress](std::size_t done) { progress(done); };
            }
            return run_interruptible(
                [&](sorvane::RunControl& ctl) {
                    return fit::fit_anisotropy_batch(tv, vv.data(), vh.data(),
                                                     static_cast<std::size_t>(vv.shape(0)),
                                                     options, threads, &ctl);
                },
                false, report);
        },
        py::arg("t"), py::arg("vv"), py::arg("vh"), py::arg("options"), py::arg("threads"),
        py::arg("progress"), "Anisotropy fits of every row pair of vv and vh.");
}

} // namespace sorvane_native
