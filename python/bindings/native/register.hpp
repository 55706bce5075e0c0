#pragma once
// One registration function per area of sorvane._native; module.cpp calls them.

#include <pybind11/pybind11.h>

namespace sorvane_native {

namespace py = pybind11;

void register_parallel(py::module_& m);    // available_threads
void register_transform(py::module_& m);   // laplace, laplace_sampled
void register_decompose(py::module_& m);   // decompose_ridges, decompose_deflate
void register_reconstruct(py::module_& m); // reconstruct, reconstruct_laplace
void register_signals(py::module_& m);     // test signals and seeded noise
void register_fit(py::module_& m);         // exponential fits, single and batch
void register_inverse(py::module_& m);     // numerical inverse Laplace transforms
void register_spectrum(py::module_& m);    // regularised decay-time distributions
void register_batch(py::module_& m);       // many exponential fits, shared decay times
void register_shared_rates(py::module_& m); // the global fit over chunks of curves
void register_lifetime(py::module_& m);    // fits through an IRF, stretched exponentials
void register_recovery(py::module_& m);    // saturation and inversion recovery curves
void register_spectrum2d(py::module_& m);  // two-dimensional distributions (T1–T2, D–T2)
void register_anisotropy(py::module_& m);  // parallel and perpendicular decays together
void register_relaxation(py::module_& m);  // relaxation spectra in the frequency domain

} // namespace sorvane_native
