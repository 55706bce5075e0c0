#pragma once
// The dict of (curves × terms) and per-curve numpy arrays that a batch of fits comes back as;
// the batch through an IRF adds its keys to it.

#include <utility>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "sorvane/fit/batch.hpp"

namespace sorvane_native {

namespace py = pybind11;

// A numpy array that takes over the vector's storage instead of copying it.
template <typename T>
py::array_t<T> adopt(std::vector<T>&& values, std::vector<py::ssize_t> shape) {
    if (values.empty()) {
        return py::array_t<T>(shape);
    }
    auto* owned = new std::vector<T>(std::move(values));
    py::capsule owner(owned, [](void* p) { delete static_cast<std::vector<T>*>(p); });
    return py::array_t<T>(shape, owned->data(), owner);
}

// Takes the result's arrays over; "shared" holds the global fit's figures, or None.
py::dict batch_result_dict(sorvane::fit::BatchResult&& r);

} // namespace sorvane_native
