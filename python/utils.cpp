// Bindings of the utils submodule, in its attribute order.

#include "register.hpp"

namespace sorvane_py {

void register_utils(py::module_& /*utils*/) {}

} // namespace sorvane_py
