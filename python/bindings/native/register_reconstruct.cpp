// Vectorised evaluation of components given as arrays, straight into numpy buffers.

#include <complex>
#include <cstddef>
#include <stdexcept>
#include <vector>

#include "common.hpp"
#include "register.hpp"
#include "sorvane/evaluate/exp_kernel.hpp"
#include "sorvane/parallel/runner.hpp"
#include "sorvane/inverse/reconstruct.hpp"

namespace sorvane_native {

namespace {

// Turns four parallel arrays into one vector of components: entry j of each array ends up in
// out[j]. Both entry points below call it first, while the interpreter lock is still held, so a
// length mismatch is reported before an output array is made or a thread is started.
std::vector<sorvane::ExponentialComponent> components_from(const DoubleArray& amplitudes,
                                                           const DoubleArray& rates,
                                                           const DoubleArray& frequencies,
                                                           const DoubleArray& phases) {
    const auto k = static_cast<std::size_t>(amplitudes.size());
    // The amplitudes set the length k the other arrays must match, because the loop below reads
    // data()[j] up to k with no bounds check. Sizes are element totals, so differing shapes of
    // equal size pass, and four empty arrays give an empty vector.
    if (static_cast<std::size_t>(rates.size()) != k ||
        static_cast<std::size_t>(frequencies.size()) != k ||
        static_cast<std::size_t>(phases.size()) != k) {
        throw std::invalid_argument("component arrays differ in length");
    }
    std::vector<sorvane::ExponentialComponent> out(k);
    for (std::size_t j = 0; j < k; ++j) {
        out[j].amplitude = amplitudes.data()[j];
        out[j].rate = rates.data()[j];
        out[j].frequency = frequencies.data()[j];
        out[j].phase = phases.data()[j];
    }
    return out;
}

// Below this many component evaluations a thread start costs more than it saves.
constexpr std::size_t kThreadedWork = 1u << 16;

} // namespace

void register_reconstruct(py::module_& m) {
    m.def(
        "reconstruct",
        [](const DoubleArray& amplitudes, const DoubleArray& rates, const DoubleArray& frequencies,
           const DoubleArray& phases, const DoubleArray& t, int threads) {
            const auto comps = components_from(amplitudes, rates, frequencies, phases);
            const auto n = static_cast<std::size_t>(t.size());
            // The result takes t's own shape while the work runs over the flat n values: a (2, 3)
            // t gives a (2, 3) result filled through op[0] to op[5].
            py::array_t<double> out(std::vector<py::ssize_t>(t.shape(), t.shape() + t.ndim()));
            const double* tp = t.data();
            double* op = out.mutable_data();
            // max(..., 1) keeps the product at n when there are no components. With 4 components,
            // 16,383 samples make 65,532 evaluations and stay small; 16,384 samples reach 65,536
            // and may use threads.
            const bool small = n * std::max<std::size_t>(comps.size(), 1) < kThreadedWork;
            // Pure exponentials (the usual case) take the vectorised kernel.
            bool pure = true;
            // A single component with a nonzero frequency, NaN included, sends the whole call to
            // reconstruct_into; an empty set counts as pure.
            for (const auto& c : comps) pure = pure && c.frequency == 0.0;
            run_interruptible(
                [&](sorvane::RunControl& ctl) {
                    const unsigned w = small ? 1u : sorvane::resolve_threads(threads);
                    sorvane::parallel_for(
                        n, w, 1u << 14,
                        [&](std::size_t b, std::size_t e) {
                            // Input and output are offset by the same b, so ranges that do not
                            // overlap never write the same element and need no locking.
                            if (pure) {
                                sorvane::exp_sum_into(amplitudes.data(), rates.data(),
                                                      comps.size(), tp + b, e - b, op + b);
                            } else {
                                sorvane::reconstruct_into(comps, tp + b, e - b, op + b);
                            }
                        },
                        &ctl);
                },
                // Large runs go to a helper thread, so that Ctrl-C reaches this one.
                small);
            return out;
        },
        py::arg("amplitudes"), py::arg("rates"), py::arg("frequencies"), py::arg("phases"),
        py::arg("t"), py::arg("threads") = 0);

    m.def(
        "reconstruct_laplace",
        [](const DoubleArray& amplitudes, const DoubleArray& rates, const DoubleArray& frequencies,
           const DoubleArray& phases, const ComplexArray& s) {
            const auto comps = components_from(amplitudes, rates, frequencies, phases);
            std::vector<std::complex<double>> values;
            {
                // comps and values are plain C++ objects and usable without the lock. The numpy
                // result is created after this scope ends, because that needs the lock again.
                py::gil_scoped_release release;
                values = sorvane::reconstruct_laplace(comps, to_vector(s));
            }
            py::array_t<std::complex<double>> out(
                std::vector<py::ssize_t>(s.shape(), s.shape() + s.ndim()));
            std::copy(values.begin(), values.end(), out.mutable_data());
            return out;
        },
        py::arg("amplitudes"), py::arg("rates"), py::arg("frequencies"), py::arg("phases"),
        py::arg("s"));
}

} // namespace sorvane_native
