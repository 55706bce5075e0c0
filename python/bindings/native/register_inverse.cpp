// Numerical inverse Laplace transforms of a Python callable: nodes and sums in the core with
// the lock released, F called with the lock held, either once on every node or once per node.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <complex>
#include <cstddef>
#include <stdexcept>
#include <string>

#include <pybind11/complex.h>

#include "common.hpp"
#include "register.hpp"
#include "sorvane/inverse/laplace_inverse.hpp"
#include "sorvane/parallel/runner.hpp"

namespace sorvane_native {

namespace {

using Complex = std::complex<double>;

// Below this many nodes a thread start costs more than it saves.
constexpr std::size_t kThreadedWork = std::size_t{1} << 16;

// Times per chunk of the threaded loops, about 16k nodes.
std::size_t chunk_for(std::size_t terms) {
    return std::max<std::size_t>(1, (std::size_t{1} << 14) / std::max<std::size_t>(1, terms));
}

bool finite(Complex c) { return std::isfinite(c.real()) && std::isfinite(c.imag()); }

std::string type_name(const py::handle& h) {
    return py::str(py::type::handle_of(h).attr("__name__")).cast<std::string>();
}

// F on every node in one call. The result must hold one number per node (any shape of that
// size) or be a single number, which then stands for every node. Returned as an array that
// owns the values, converted only when F's result is not already complex128 in C order.
ComplexArray call_vectorized(const py::object& F, const py::array_t<Complex>& nodes) {
    const auto total = static_cast<std::size_t>(nodes.size());
    py::object r = F(nodes);
    ComplexArray values = ComplexArray::ensure(r);
    if (!values) {
        throw py::type_error("invert: F must return numbers (an array of one value per node), got " +
                             type_name(r));
    }
    const auto got = static_cast<std::size_t>(values.size());
    if (got == 1 && values.ndim() == 0) {
        ComplexArray filled(static_cast<py::ssize_t>(total));
        std::fill(filled.mutable_data(), filled.mutable_data() + total, values.data()[0]);
        return filled;
    }
    if (got != total) {
        throw py::value_error("invert: F returned " + std::to_string(got) + " values for " +
                              std::to_string(total) +
                              " nodes; with vectorized=True F must return one value per "
                              "element of its argument");
    }
    return values;
}

// F on one node at a time, with the lock held as every Python call needs.
ComplexArray call_per_node(const py::object& F, const py::array_t<Complex>& nodes) {
    const auto total = static_cast<std::size_t>(nodes.size());
    const Complex* s = nodes.data();
    ComplexArray values(static_cast<py::ssize_t>(total));
    Complex* v = values.mutable_data();
    for (std::size_t i = 0; i < total; ++i) {
        py::object r = F(py::cast(s[i]));
        try {
            v[i] = r.cast<Complex>();
        } catch (const py::cast_error&) {
            throw py::type_error("invert: F must return a number, got " + type_name(r) +
                                 " at s=" + py::repr(py::cast(s[i])).cast<std::string>());
        }
    }
    return values;
}

} // namespace

void register_inverse(py::module_& m) {
    m.def(
        "inverse_default_terms",
        [](const std::string& method) {
            try {
                return sorvane::default_inverse_terms(sorvane::parse_inverse_method(method));
            } catch (const std::invalid_argument& e) {
                throw py::value_error(std::string("invert: ") + e.what());
            }
        },
        py::arg("method"));

    m.def(
        "invert",
        [](const py::object& F, const DoubleArray& t, const std::string& method, int terms,
           bool vectorized, int threads) {
            sorvane::InverseRule rule;
            try {
                rule = sorvane::make_inverse_rule(sorvane::parse_inverse_method(method), terms);
            } catch (const std::invalid_argument& e) {
                throw py::value_error(std::string("invert: ") + e.what());
            }
            const auto n = static_cast<std::size_t>(t.size());
            const std::size_t k = rule.terms();
            const std::size_t total = n * k;
            const bool small = total < kThreadedWork;
            const unsigned workers = small ? 1u : sorvane::resolve_threads(threads);
            const double* tp = t.data();

            py::array_t<Complex> nodes(static_cast<py::ssize_t>(total));
            Complex* np = nodes.mutable_data();
            run_interruptible(
                [&](sorvane::RunControl& ctl) {
                    sorvane::parallel_for(
                        n, workers, chunk_for(k),
                        [&](std::size_t b, std::size_t e) {
                            sorvane::inverse_nodes_into(rule, tp + b, e - b, np + b * k);
                        },
                        &ctl);
                },
                small);

            // Held (with its reference) until the sums below are done.
            const ComplexArray values =
                vectorized ? call_vectorized(F, nodes) : call_per_node(F, nodes);
            const Complex* vp = values.data();

            py::array_t<double> out(static_cast<py::ssize_t>(n));
            double* op = out.mutable_data();
            std::atomic<std::size_t> bad_times{0};
            std::atomic<std::size_t> bad_nodes{0};
            run_interruptible(
                [&](sorvane::RunControl& ctl) {
                    sorvane::parallel_for(
                        n, workers, chunk_for(k),
                        [&](std::size_t b, std::size_t e) {
                            const Complex* v = vp + b * k;
                            bad_nodes += static_cast<std::size_t>(
                                std::count_if(v, v + (e - b) * k, [](Complex c) { return !finite(c); }));
                            bad_times += sorvane::inverse_combine_into(rule, tp + b, e - b, v, op + b);
                        },
                        &ctl);
                },
                small);
            return py::make_tuple(out, bad_nodes.load(), bad_times.load());
        },
        py::arg("F"), py::arg("t"), py::arg("method"), py::arg("terms"), py::arg("vectorized"),
        py::arg("threads") = 0);
}

} // namespace sorvane_native
