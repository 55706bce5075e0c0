// Bindings of the two decompositions: decompose, decompose_deflate.

#include "register.hpp"

namespace sorvane_py {

void register_decompose(py::module_& /*m*/) {}

} // namespace sorvane_py
