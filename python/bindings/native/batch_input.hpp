#pragma once
// The read-only view of (curves × samples) values and their σ that the batch fits take, and
// the numpy views of a batch result's per-curve arrays.

#include <cstddef>
#include <stdexcept>
#include <vector>

#include "common.hpp"
#include "sorvane/fit/drivers/batch.hpp"

namespace sorvane_native {

// t one-dimensional, y (curves, samples); sigma empty, one value, one per sample or one per
// value of y (the fits check which).
inline sorvane::fit::BatchInput batch_input(const DoubleArray& t, const DoubleArray& y,
                                           const DoubleArray& sigma) {
    if (t.ndim() != 1 || y.ndim() != 2 || y.shape(1) != t.shape(0)) {
        throw std::invalid_argument("y must be (curves, samples) with one time per sample");
    }
    sorvane::fit::BatchInput in;
    in.t = t.data();
    in.n = static_cast<std::size_t>(t.shape(0));
    in.y = y.data();
    in.curves = static_cast<std::size_t>(y.shape(0));
    in.sigma = sigma.size() > 0 ? sigma.data() : nullptr;
    in.sigma_size = static_cast<std::size_t>(sigma.size());
    return in;
}

// Properties of a bound batch result R (with `curves` and `width`): a (curves, width) array
// of one value per term, or a (curves,) array, each a view of the result's storage.
template <typename R, typename T, typename Class>
void per_term_view(Class& cls, const char* name, std::vector<T> R::*member) {
    cls.def_property_readonly(name, [member](const py::object& self) {
        const auto& x = self.cast<const R&>();
        return view(x.*member,
                    {static_cast<py::ssize_t>(x.curves), static_cast<py::ssize_t>(x.width)},
                    self);
    });
}

template <typename R, typename T, typename Class>
void per_curve_view(Class& cls, const char* name, std::vector<T> R::*member) {
    cls.def_property_readonly(name, [member](const py::object& self) {
        const auto& x = self.cast<const R&>();
        return view(x.*member, {static_cast<py::ssize_t>(x.curves)}, self);
    });
}

} // namespace sorvane_native
