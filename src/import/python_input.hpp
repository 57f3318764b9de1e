// Small reads of duck-typed Python input shared by the importers: attribute presence, NumPy's array
// of an object and the one-dimension requirement. Each is O(1) apart from NumPy's own conversion.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

namespace kelvane {

// True when `object` has the attribute; an error raised while looking it up propagates.
bool has_attribute(pybind11::handle object, const char* name);

// NumPy's array of `object` as numpy.asarray makes it (a base-class ndarray, no dtype requested);
// a null array, with the Python error still set, when NumPy cannot make one.
pybind11::array numpy_array_of(pybind11::handle object);

// Throws std::domain_error with the binding layer's dimension message unless `ndim` is 1.
void require_one_dimensional(pybind11::ssize_t ndim);

}  // namespace kelvane
