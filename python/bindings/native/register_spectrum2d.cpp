// Two-dimensional distributions (T1–T2, D–T2 maps) on the compressed dual solver. The result
// comes back as a dict of numpy arrays that the package wraps in its result class.

#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "common.hpp"
#include "register.hpp"
#include "sorvane/parallel/runner.hpp"
#include "sorvane/spectrum/two_dim.hpp"

namespace sorvane_native {

namespace {

namespace sp = sorvane::spectrum;

// Exposes the two-dimensional solver to Python as one function. Kernel and rule names are turned
// into enum values first, so an unknown name throws before any solving starts. The axes and
// options are copied into C++ objects on the calling thread, the solver runs through
// run_interruptible on those copies, and its flat result vectors are then reshaped into numpy
// arrays and stored in a dict beside the scalar diagnostics.
sp::AxisKernel axis_kernel(const std::string& name) {
    if (name == "exponential") return sp::AxisKernel::exponential;
    if (name == "inversion_recovery") return sp::AxisKernel::inversion_recovery;
    if (name == "saturation_recovery") return sp::AxisKernel::saturation_recovery;
    if (name == "diffusion") return sp::AxisKernel::diffusion;
    throw std::invalid_argument("kernels must be 'exponential', 'inversion_recovery', "
                                "'saturation_recovery' or 'diffusion'");
}

sp::Alpha2DRule alpha_rule(const std::string& name) {
    if (name == "gcv") return sp::Alpha2DRule::gcv;
    if (name == "brd") return sp::Alpha2DRule::brd;
    if (name == "lcurve") return sp::Alpha2DRule::lcurve;
    if (name == "fixed") return sp::Alpha2DRule::fixed;
    throw std::invalid_argument("rule must be 'gcv', 'lcurve', 'brd' or 'fixed'");
}

// Copies a flat row-major vector into a new array; for 2 × 3, v[4] lands at [1, 1]. The size is
// not compared with the shape here, so v must hold rows · cols values.
py::array_t<double> shaped(const std::vector<double>& v, py::ssize_t rows, py::ssize_t cols) {
    py::array_t<double> out({rows, cols});
    if (!v.empty()) std::copy(v.begin(), v.end(), out.mutable_data());
    return out;
}

} // namespace

void register_spectrum2d(py::module_& m) {
    m.def(
        "decay_spectrum_2d",
        [](const DoubleArray& t1, const DoubleArray& t2, const DoubleArray& y,
           const DoubleArray& tau1, const DoubleArray& tau2, const std::string& kernel1,
           const std::string& kernel2, const std::string& rule, double alpha,
           const DoubleArray& alphas, double sigma, double rank_tolerance, int threads,
           const py::object& progress) {
            // The solver receives y only as a flat vector, so the number of dimensions has to be
            // checked while the array's shape is still at hand.
            if (y.ndim() != 2) {
                throw std::invalid_argument("y must be two-dimensional (len(t1), len(t2))");
            }
            sp::Spectrum2DOptions o;
            o.kernel1 = axis_kernel(kernel1);
            o.kernel2 = axis_kernel(kernel2);
            o.rule = alpha_rule(rule);
            o.alpha = alpha;
            o.alphas = to_vector(alphas);
            o.sigma = sigma;
            o.rank_tolerance = rank_tolerance;
            o.threads = threads;
            auto t1v = to_vector(t1);
            auto t2v = to_vector(t2);
            auto tau1v = to_vector(tau1);
            auto tau2v = to_vector(tau2);
            // Stays empty when progress is None, which is how run_interruptible is told that there
            // is nothing to report.
            ProgressFn report;
            if (!progress.is_none()) {
                // Calls into the interpreter, so it may only run with the lock held. Capturing by
                // reference is enough because report lives no longer than this call.
                report = [&progress](std::size_t done) { progress(done); };
            }
            // Pointer and length are taken here so that the worker reads plain memory and touches
            // no Python object; the argument y keeps the buffer alive meanwhile.
            const double* data = y.data();
            const auto count = static_cast<std::size_t>(y.size());
            // Off this thread (the copy too), so that Ctrl-C reaches a large map.
            sp::Spectrum2D r = run_interruptible(
                [&](sorvane::RunControl& ctl) {
                    const std::vector<double> yv = copy_polling(data, count, ctl);
                    return sp::decay_spectrum_2d(t1v, t2v, yv, tau1v, tau2v, o, &ctl);
                },
                false, report);
            // Amplitudes lie on the tau grid, fit and baseline on the sample grid: 50 × 60 samples
            // with 100 × 80 taus give a 100 × 80 map and a 50 × 60 fit.
            const auto m1 = static_cast<py::ssize_t>(r.taus1);
            const auto m2 = static_cast<py::ssize_t>(r.taus2);
            const auto n1 = static_cast<py::ssize_t>(r.rows1);
            const auto n2 = static_cast<py::ssize_t>(r.rows2);
            py::dict d;
            d["amplitudes"] = shaped(r.amplitudes, m1, m2);
            d["fit"] = shaped(r.fit, n1, n2);
            d["baseline"] = shaped(r.baseline, n1, n2);
            d["alphas"] = to_numpy(r.alphas);
            d["criterion"] = to_numpy(r.criterion);
            d["alpha"] = r.alpha;
            d["chisqr"] = r.chisqr;
            d["rss"] = r.rss;
            d["sigma"] = r.sigma;
            d["effective_params"] = r.effective_params;
            d["gcv"] = r.gcv;
            d["rank1"] = r.rank1;
            d["rank2"] = r.rank2;
            d["at_edge"] = r.at_edge;
            d["converged"] = r.converged;
            d["iterations"] = r.iterations;
            return d;
        },
        py::arg("t1"), py::arg("t2"), py::arg("y"), py::arg("tau1"), py::arg("tau2"),
        py::arg("kernel1"), py::arg("kernel2"), py::arg("rule"), py::arg("alpha"),
        py::arg("alphas"), py::arg("sigma"), py::arg("rank_tolerance"), py::arg("threads"),
        py::arg("progress"),
        "A non-negative Tikhonov map F (len(tau1) × len(tau2)) with Y ≈ K1·F·K2ᵀ.");
}

} // namespace sorvane_native
