// The forward transform of a Python callable at many frequencies, and the closed-form
// transform of sampled data through their natural cubic spline.

#include <cmath>
#include <complex>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common.hpp"
#include "register.hpp"
#include "sorvane/transform/forward.hpp"
#include "sorvane/parallel/runner.hpp"
#include "sorvane/transform/spline_laplace.hpp"

namespace sorvane_native {

namespace {

// Raised by the integrand wrapper at the first non-finite value, so that a callable that
// returns NaN or inf ends the transform at once instead of exhausting the bisection.
struct NonFiniteIntegrand {
    double t;
    double value;
};

// Raised when one frequency has used up its calls: an integrand that oscillates without
// decaying would otherwise bisect every ladder interval to the depth limit.
struct CallBudgetSpent {};

// Calls of the callable between two checks for signals and two brief releases of the lock. A
// callable written in C runs no bytecode, so without them Ctrl-C would wait for the whole
// transform and other threads would stall.
constexpr std::size_t kCallsPerCheck = 1024;

// Below this many knot intervals times frequencies a thread start costs more than the work.
constexpr std::size_t kThreadedWork = 1u << 15;

std::string repr_float(double v) { return py::repr(py::float_(v)).cast<std::string>(); }

std::string repr_complex(std::complex<double> v) {
    const auto obj = py::reinterpret_steal<py::object>(PyComplex_FromDoubles(v.real(), v.imag()));
    return py::repr(obj).cast<std::string>();
}

} // namespace

void register_transform(py::module_& m) {
    m.def(
        "laplace",
        [](const py::function& f, const ComplexArray& s, double tol, double rel_tol,
           std::int32_t max_levels, double t_max, std::int64_t max_calls) {
            sorvane::TransformConfig cfg;
            cfg.tol = tol;
            cfg.rel_tol = rel_tol;
            cfg.max_levels = max_levels;
            cfg.t_max = t_max;
            // The callable runs with the lock held, so the quadrature stays on this thread;
            // Ctrl-C surfaces as KeyboardInterrupt from inside the callable or from the
            // periodic check.
            std::size_t calls = 0;
            std::int64_t calls_left = 0; // of the current frequency
            const sorvane::RealFunction g = [&f, &calls, &calls_left](double t) {
                if (--calls_left < 0) throw CallBudgetSpent{};
                if (++calls % kCallsPerCheck == 0) {
                    { py::gil_scoped_release yield_to_others; }
                    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
                }
                const py::object r = f(t);
                double v = 0.0;
                try {
                    v = r.cast<double>();
                } catch (const py::cast_error&) {
                    throw py::type_error("laplace: f must return a real number, got " +
                                         py::repr(r).cast<std::string>() + " at t=" + repr_float(t));
                }
                if (!std::isfinite(v)) {
                    throw NonFiniteIntegrand{t, v};
                }
                return v;
            };
            py::array_t<std::complex<double>> out(
                std::vector<py::ssize_t>(s.shape(), s.shape() + s.ndim()));
            const std::complex<double>* sp = s.data();
            std::complex<double>* op = out.mutable_data();
            for (py::ssize_t i = 0; i < s.size(); ++i) {
                calls_left = max_calls;
                try {
                    op[i] = sorvane::forward(g, sp[i], cfg);
                } catch (const NonFiniteIntegrand& bad) {
                    throw py::value_error("laplace: f returned " + repr_float(bad.value) +
                                          " at t=" + repr_float(bad.t) +
                                          "; f must be finite on [0, t_max]");
                } catch (const CallBudgetSpent&) {
                    throw py::value_error(
                        "laplace: no convergence within max_calls=" + std::to_string(max_calls) +
                        " calls of f at s=" + repr_complex(sp[i]) +
                        "; f oscillates or decays too slowly there: raise tol or rel_tol, "
                        "lower max_levels or t_max, or raise max_calls");
                }
            }
            return out;
        },
        py::arg("f"), py::arg("s"), py::arg("tol"), py::arg("rel_tol"), py::arg("max_levels"),
        py::arg("t_max"), py::arg("max_calls"));

    m.def(
        "laplace_sampled",
        [](const DoubleArray& t, const DoubleArray& y, const ComplexArray& s, double t_max,
           int threads) {
            auto tv = to_vector(t);
            auto yv = to_vector(y);
            auto sv = to_vector(s);
            const bool small = tv.size() * sv.size() < kThreadedWork;
            const unsigned workers = small ? 1u : sorvane::resolve_threads(threads);
            return to_numpy(run_interruptible(
                [&](sorvane::RunControl& ctl) {
                    return sorvane::laplace_sampled(tv, yv, sv, t_max, workers, &ctl);
                },
                small));
        },
        py::arg("t"), py::arg("y"), py::arg("s"), py::arg("t_max"), py::arg("threads") = 0);
}

} // namespace sorvane_native
