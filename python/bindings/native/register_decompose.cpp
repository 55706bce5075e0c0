// The two decompositions, run off the interpreter lock and interruptible.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include <pybind11/stl.h>

#include "common.hpp"
#include "register.hpp"
#include "sorvane/decompose/decompose.hpp"

namespace sorvane_native {

// Binds two ways of splitting samples f over t into components. Both copy their arrays into
// vectors while the interpreter lock is still held, then pass the work to run_interruptible with a
// RunControl through which the core can be stopped. Only the ridge variant turns an exception of
// the core into its own message.
void register_decompose(py::module_& m) {
    using sorvane::DecomposeConfig;
    using sorvane::ExponentialComponent;

    // max_refined bounds the components the refinement takes on, whose cost grows as the
    // fourth power of their number; more raise ValueError naming the options that prune them.
    m.def(
        "decompose_ridges",
        [](const DoubleArray& t, const DoubleArray& f, const DecomposeConfig& cfg,
           std::size_t max_refined) {
            // The copies mean that the work with the lock released reads plain vectors and no
            // Python object.
            auto tv = to_vector(t);
            auto fv = to_vector(f);
            try {
                return run_interruptible([&](sorvane::RunControl& ctl) {
                    return sorvane::decompose_bounded(tv, fv, cfg, max_refined, &ctl);
                });
            } catch (const sorvane::TooManyComponents& e) {
                // With e.count at 70 and max_refined at 64 the text begins "decompose: 70 ridges
                // passed the noise gate, more than the 64".
                throw py::value_error(
                    "decompose: " + std::to_string(e.count) +
                    " ridges passed the noise gate, more than the " + std::to_string(max_refined) +
                    " the refinement takes on (its cost grows as the fourth power of their "
                    "number); raise ridge_threshold, snr_threshold, min_ridge_len or scale_max, "
                    "or set disable_als=True");
            }
        },
        py::arg("t"), py::arg("f"), py::arg("cfg"), py::arg("max_refined"));

    // The limit and the tolerance go to the core as given.
    m.def(
        "decompose_deflate",
        [](const DoubleArray& t, const DoubleArray& f, const DecomposeConfig& cfg,
           std::int32_t max_components, double energy_tol) {
            auto tv = to_vector(t);
            auto fv = to_vector(f);
            return run_interruptible([&](sorvane::RunControl& ctl) {
                return sorvane::decompose_deflate(tv, fv, cfg, max_components, energy_tol, &ctl);
            });
        },
        py::arg("t"), py::arg("f"), py::arg("cfg"), py::arg("max_components"),
        py::arg("energy_tol"));
}

} // namespace sorvane_native
