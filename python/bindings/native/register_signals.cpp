// Test signals and seeded noise as numpy arrays shaped like their input.

#include <cstdint>
#include <vector>

#include "common.hpp"
#include "register.hpp"
#include "sorvane/utils/signals.hpp"

namespace sorvane_native {

namespace {

// values = compute(copy of the input) with the lock released: a pass over many samples must
// not stall other threads.
template <typename F>
std::vector<double> released(F&& compute) {
    // The destructor takes the lock back when this function returns or throws, after the result
    // has been built. compute must therefore not touch Python objects; the lambdas below use C++
    // vectors and numbers.
    py::gil_scoped_release release;
    return compute();
}

// Puts flat values back into the shape of like, so there must be as many values as like has
// elements: 6 for a (2, 3) array, 1 for a zero-dimensional one.
py::array_t<double> shaped_like(const DoubleArray& like, const std::vector<double>& values) {
    py::array_t<double> out(std::vector<py::ssize_t>(like.shape(), like.shape() + like.ndim()));
    std::copy(values.begin(), values.end(), out.mutable_data());
    return out;
}

} // namespace

void register_signals(py::module_& m) {
    m.def(
        "gen_step",
        [](const DoubleArray& t, double t0, double amplitude) {
            // Copied while the lock is held, because another Python thread could write to t once
            // it is released. The other generators follow the same pattern.
            auto tv = to_vector(t);
            return shaped_like(t, released([&] { return sorvane::gen_step(tv, t0, amplitude); }));
        },
        py::arg("t"), py::arg("t0"), py::arg("amplitude"));
    m.def(
        "gen_damped_sine",
        [](const DoubleArray& t, double amplitude, double rate, double omega, double phi) {
            auto tv = to_vector(t);
            return shaped_like(t, released([&] {
                return sorvane::gen_damped_sine(tv, amplitude, rate, omega, phi);
            }));
        },
        py::arg("t"), py::arg("amplitude"), py::arg("rate"), py::arg("omega"), py::arg("phi"));
    m.def(
        "gen_exp_sum",
        [](const DoubleArray& t, const DoubleArray& amplitudes, const DoubleArray& rates) {
            auto tv = to_vector(t);
            auto av = to_vector(amplitudes);
            auto rv = to_vector(rates);
            return shaped_like(t, released([&] { return sorvane::gen_exp_sum(tv, av, rv); }));
        },
        py::arg("t"), py::arg("amplitudes"), py::arg("rates"));
    m.def(
        "gen_diffusion",
        [](const DoubleArray& t, double amplitude) {
            auto tv = to_vector(t);
            return shaped_like(t, released([&] { return sorvane::gen_diffusion(tv, amplitude); }));
        },
        py::arg("t"), py::arg("amplitude"));
    m.def(
        "add_noise",
        [](const DoubleArray& f, double sigma, std::int32_t seed) {
            // The noise goes into a new array and leaves the caller's f unchanged. pybind11
            // rejects a seed that does not fit 32 signed bits, such as 2**31, before this body
            // runs.
            auto fv = to_vector(f);
            return shaped_like(f, released([&] { return sorvane::add_noise(fv, sigma, seed); }));
        },
        py::arg("f"), py::arg("sigma"), py::arg("seed"));
}

} // namespace sorvane_native
