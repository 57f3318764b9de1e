// An array-like read as vertex ids: NumPy's array of it, cast to C-contiguous uint32 only once every
// value is known to be exactly an id. Unsigned input of 32 bits or fewer needs no check and a
// C-contiguous uint32 array is used in place; other input costs one checked pass, O(elements).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <string_view>

#include "kelvane/graph/types.hpp"

namespace kelvane {

using VertexIdBuffer = pybind11::array_t<VertexId, pybind11::array::c_style | pybind11::array::forcecast>;

class VertexIdArray {
 public:
  VertexIdArray() = default;
  // Casts to uint32 at once where NumPy's forced cast may fail (non-numeric dtypes) or needs no check
  // (bool and unsigned of 32 bits or fewer). A failed cast throws the error NumPy set.
  explicit VertexIdArray(pybind11::array source);

  pybind11::ssize_t ndim() const { return source_.ndim(); }
  pybind11::ssize_t shape(pybind11::ssize_t dim) const { return source_.shape(dim); }

  // The ids as a C-contiguous uint32 array of the same shape. Throws std::invalid_argument naming
  // `what` and the element's index when a value is not exactly an id (negative, 2^32 or above,
  // fractional, NaN, or changed by NumPy's cast).
  VertexIdBuffer ids(std::string_view what) const;

 private:
  enum class Check { none, numeric, round_trip };

  pybind11::array source_;
  VertexIdBuffer cast_;
  Check check_ = Check::none;
};

}  // namespace kelvane
