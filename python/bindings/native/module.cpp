// Entry point of sorvane._native, the public package's compiled layer. The records come from
// _sorvane (imported first), so results share its classes instead of defining second ones.

#include "register.hpp"

PYBIND11_MODULE(_native, m) {
    using namespace sorvane_native;
    m.doc() = "Compiled layer of the sorvane package: numpy in and out, lock released.";
    py::module_::import("_sorvane");
    register_parallel(m);
    register_transform(m);
    register_decompose(m);
    register_reconstruct(m);
    register_signals(m);
    register_fit(m);
    register_inverse(m);
    register_spectrum(m);
    register_batch(m);
    register_shared_rates(m);
    register_lifetime(m);
    register_recovery(m);
    register_spectrum2d(m);
    register_anisotropy(m);
    register_relaxation(m);
}
