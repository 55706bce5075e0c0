#pragma once
// The dict of numpy arrays and numbers that an exponential fit's result comes back as; the
// fits through an IRF add their keys to it.

#include <cstddef>
#include <vector>

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include "sorvane/fit/exponential.hpp"

namespace sorvane_native {

namespace py = pybind11;

// A row-major side × side matrix.
py::array_t<double> square(const std::vector<double>& values, std::size_t side);

py::dict fit_result_dict(const sorvane::fit::ExpFitResult& r);

} // namespace sorvane_native
