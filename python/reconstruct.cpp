// Bindings of the component evaluation: reconstruct, reconstruct_laplace.

#include "register.hpp"

namespace sorvane_py {

void register_reconstruct(py::module_& /*m*/) {}

} // namespace sorvane_py
