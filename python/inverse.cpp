// Binding of the inverse transform: inverse_weeks.

#include "register.hpp"

namespace sorvane_py {

void register_inverse(py::module_& /*m*/) {}

} // namespace sorvane_py
