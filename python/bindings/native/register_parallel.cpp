// The worker-thread count every threaded path uses.

#include "register.hpp"
#include "sorvane/parallel/runner.hpp"

namespace sorvane_native {

void register_parallel(py::module_& m) {
    m.def("available_threads", &sorvane::available_threads,
          "Threads this process may use: CPU affinity, cgroup quota, SORVANE_NUM_THREADS.");
}

} // namespace sorvane_native
