// Python columns read as exact-dtype C-contiguous values: NumPy arrays and anything NumPy can view
// (lists, pyarrow arrays and chunked arrays, pandas Series). A C-contiguous column of the exact dtype is
// read in place; any other costs one checked pass, O(elements). Nulls, floats where integers are due,
// and values outside the target's range are refused before anything is built.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <span>

#include "kelvane/graph/types.hpp"

namespace kelvane::ext {

// What a column's values must be: a name for messages and the largest value. Values above it raise
// OverflowError when `overflow` (they do not fit the C++ type), otherwise ValueError; negative values
// and non-integers raise ValueError. Float columns raise TypeError unless `floats` (then every value must
// be an exact integer).
struct ValueDomain {
  const char* noun;
  std::uint64_t largest;
  bool overflow;
  bool floats;
};

inline constexpr ValueDomain vertex_ids{"a vertex id (an integer from 0 to 4294967295)", 4294967295u, true, false};
inline constexpr ValueDomain record_kinds{"a record kind (0 remove, 1 add)", 1, false, false};
inline constexpr ValueDomain timestamps{"a timestamp (an integer from 0 to 18446744073709551615)",
                                        UINT64_MAX, true, false};
inline constexpr ValueDomain weights{"a weight (an integer from 0 to 18446744073709551615)", UINT64_MAX, true, true};

// The values and the Python object that owns their memory.
template <class T>
struct Column {
  pybind11::object owner;
  std::span<const T> values;
};

// NumPy's array of `object`, refusing nulls (a pyarrow null, None, pandas NA) by index. Throws TypeError
// when NumPy cannot view it at all.
pybind11::array column_array(pybind11::handle object, const char* name);

// Throws std::invalid_argument unless `array` is one-dimensional.
void require_column_shape(const pybind11::array& array, const char* name);

// The array's values as T, checked against `domain`; in place when it is C-contiguous T already.
template <class T>
Column<T> checked_values(const pybind11::array& array, const char* name, const ValueDomain& domain);

extern template Column<VertexId> checked_values<VertexId>(const pybind11::array&, const char*, const ValueDomain&);
extern template Column<std::uint8_t> checked_values<std::uint8_t>(const pybind11::array&, const char*,
                                                                  const ValueDomain&);
extern template Column<std::uint64_t> checked_values<std::uint64_t>(const pybind11::array&, const char*,
                                                                    const ValueDomain&);

// A one-dimensional column of `object`, checked: column_array, the shape, then checked_values.
template <class T>
Column<T> column_of(pybind11::handle object, const char* name, const ValueDomain& domain) {
  const pybind11::array array = column_array(object, name);
  require_column_shape(array, name);
  return checked_values<T>(array, name, domain);
}

// The optional column: none for None.
template <class T>
Column<T> optional_column_of(pybind11::handle object, const char* name, const ValueDomain& domain) {
  if (object.is_none()) return {};
  return column_of<T>(object, name, domain);
}

}  // namespace kelvane::ext
