#pragma once
// Shared by the registration files of sorvane._native: numpy conversion and the runner that
// releases the interpreter lock, turns Ctrl-C into a stop request and reports progress.

#include <algorithm>
#include <chrono>
#include <complex>
#include <cstddef>
#include <functional>
#include <string>
#include <future>
#include <type_traits>
#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "sorvane/parallel/runner.hpp"

namespace sorvane_native {

namespace py = pybind11;

using DoubleArray = py::array_t<double, py::array::c_style | py::array::forcecast>;
using ComplexArray = py::array_t<std::complex<double>, py::array::c_style | py::array::forcecast>;

template <typename T>
std::vector<T> to_vector(const py::array_t<T, py::array::c_style | py::array::forcecast>& a) {
    const T* data = a.data();
    return std::vector<T>(data, data + a.size());
}

// The n values at `data` copied in pieces, polling ctl's stop flag between them: a copy of a
// long array made on the worker, with the interpreter lock released (the numpy array it reads
// stays alive in the caller's frame).
template <typename T>
std::vector<T> copy_polling(const T* data, std::size_t n, const sorvane::RunControl& ctl) {
    constexpr std::size_t kPiece = std::size_t{1} << 22;
    std::vector<T> out;
    out.reserve(n);
    for (std::size_t b = 0; b < n; b += kPiece) {
        sorvane::check_stop(&ctl);
        out.insert(out.end(), data + b, data + std::min(n, b + kPiece));
    }
    return out;
}

// A new one-dimensional array owning a copy of the values.
template <typename T>
py::array_t<T> to_numpy(const std::vector<T>& values) {
    py::array_t<T> out(static_cast<py::ssize_t>(values.size()));
    if (!values.empty()) {
        std::copy(values.begin(), values.end(), out.mutable_data());
    }
    return out;
}

// The scores, candidates and status that every fit result carries from the engine's report,
// under the same names for each family.
template <typename R>
void bind_scores(py::class_<R>& cls) {
    cls.def_readonly("rss", &R::rss)
        .def_readonly("chisqr", &R::chisqr)
        .def_readonly("redchi", &R::redchi)
        .def_readonly("aic", &R::aic)
        .def_readonly("aicc", &R::aicc)
        .def_readonly("bic", &R::bic)
        .def_readonly("log_likelihood", &R::log_likelihood)
        .def_readonly("n_free_parameters", &R::n_free_parameters)
        .def_readonly("dof", &R::dof)
        .def_readonly("nfev", &R::nfev)
        .def_readonly("covariance_scaled", &R::covariance_scaled)
        .def_readonly("candidates", &R::candidates)
        .def_property_readonly("status", [](const R& x) { return static_cast<int>(x.status); })
        .def_readonly("success", &R::success)
        .def_readonly("message", &R::message);
}

// A new row-major side × side array owning a copy of the values.
inline py::array_t<double> square(const std::vector<double>& values, std::size_t side) {
    const auto n = static_cast<py::ssize_t>(side);
    py::array_t<double> out({n, n});
    if (!values.empty()) {
        std::copy(values.begin(), values.end(), out.mutable_data());
    }
    return out;
}

// An array over the values held by `owner` (a bound result), which the array keeps alive: a
// batch's arrays reach Python without a copy.
template <typename T>
py::array_t<T> view(const std::vector<T>& values, std::vector<py::ssize_t> shape,
                    py::handle owner) {
    if (values.empty()) {
        return py::array_t<T>(shape);
    }
    return py::array_t<T>(shape, values.data(), owner);
}

// A std::vector<double> member of a bound options struct as a numpy property: read as a
// copy, set from anything numpy reads as an array of floats.
template <typename C>
void array_member(py::class_<C>& cls, const char* name, std::vector<double> C::*member,
                  const char* doc) {
    cls.def_property(
        name, [member](const C& c) { return to_numpy(c.*member); },
        [member](C& c, const DoubleArray& a) { c.*member = to_vector(a); }, doc);
}

// Construction by keywords: a default struct, then each keyword set as its attribute (the
// bound properties check the values), so the defaults are the C++ ones.
template <typename C>
void keyword_init(py::class_<C>& cls) {
    cls.def(py::init([](const py::kwargs& kwargs) {
                C value;
                py::object target = py::cast(&value, py::return_value_policy::reference);
                for (const auto& item : kwargs) {
                    const auto key = py::cast<std::string>(item.first);
                    if (!py::hasattr(py::type::of(target), key.c_str())) {
                        throw py::type_error(py::str("{}() got an unexpected keyword argument "
                                                     "'{}'")
                                                 .format(py::type::of(target).attr("__name__"),
                                                         key));
                    }
                    py::setattr(target, key.c_str(), item.second);
                }
                return value;
            }),
            "Options with the given fields set (keywords only); the others keep their defaults.");
}

// Called with the lock held a few times a second while work runs; receives the number of
// items done so far.
using ProgressFn = std::function<void(std::size_t)>;

// Runs work(ctl) with the interpreter lock released. Small work (run_inline) runs on this
// thread, where a thread start would cost more than the work. Otherwise it runs on a helper
// thread while this one checks for signals every 50 ms: on Ctrl-C it sets the stop flag,
// waits for the work to end (the core polls the flag, so within a fraction of a second) and
// raises KeyboardInterrupt. An exception raised by `progress` stops the work the same way.
template <typename F>
auto run_interruptible(F&& work, bool run_inline = false, const ProgressFn& progress = nullptr)
    -> std::invoke_result_t<F&, sorvane::RunControl&> {
    using Result = std::invoke_result_t<F&, sorvane::RunControl&>;
    sorvane::RunControl ctl;
    if (run_inline) {
        py::gil_scoped_release release;
        return work(ctl);
    }
    std::future<Result> done;
    {
        py::gil_scoped_release release;
        done = std::async(std::launch::async, [&]() -> Result { return work(ctl); });
    }
    auto stop_and_wait = [&]() {
        ctl.stop.store(true);
        py::gil_scoped_release release;
        done.wait();
    };
    auto last_report = std::chrono::steady_clock::now();
    for (;;) {
        bool ready = false;
        {
            py::gil_scoped_release release;
            ready = done.wait_for(std::chrono::milliseconds(50)) == std::future_status::ready;
        }
        if (ready) {
            break;
        }
        if (PyErr_CheckSignals() != 0) {
            stop_and_wait();
            throw py::error_already_set();
        }
        const auto now = std::chrono::steady_clock::now();
        if (progress && now - last_report >= std::chrono::milliseconds(200)) {
            last_report = now;
            try {
                progress(ctl.done.load());
            } catch (...) {
                stop_and_wait();
                throw;
            }
        }
    }
    if (progress) {
        progress(ctl.done.load());
    }
    return done.get();
}

} // namespace sorvane_native
