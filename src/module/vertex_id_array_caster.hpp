// Argument conversion for edge arrays: anything NumPy can make an array of and force-cast to uint32.
// A failed conversion makes the call fail with the binding layer's TypeError; the values themselves
// are checked later, by the importer, once the shape is known to be right.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <utility>

#include "import/python_input.hpp"
#include "import/vertex_id_array.hpp"

namespace pybind11::detail {

template <>
struct type_caster<kelvane::VertexIdArray> {
  PYBIND11_TYPE_CASTER(kelvane::VertexIdArray, const_name("numpy.typing.ArrayLike"));

  bool load(handle source, bool convert) {
    if (!convert && !kelvane::VertexIdBuffer::check_(source)) return false;
    array converted = kelvane::numpy_array_of(source);
    if (!converted) {
      PyErr_Clear();
      return false;
    }
    try {
      value = kelvane::VertexIdArray(std::move(converted));
    } catch (const error_already_set&) {
      return false;
    }
    return true;
  }

  static handle cast(const kelvane::VertexIdArray&, return_value_policy, handle) = delete;
};

}  // namespace pybind11::detail
