// Checked conversion of NumPy arrays to vertex ids: one pass over the values, O(elements), done in
// the array's own dtype so no value is cast before it is known to be an id.
#include "import/vertex_id_array.hpp"

#include <cmath>
#include <cstdint>
#include <format>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "kelvane/graph/memory_headroom.hpp"

namespace py = pybind11;

namespace kelvane {
namespace {

template <class T>
bool is_vertex_id(T value) {
  if constexpr (std::is_floating_point_v<T>) {
    // NaN fails every comparison; 2^32 is exact in every floating type, 2^32 - 1 is not in float.
    return value >= T(0) && value < T(4294967296.0) && std::trunc(value) == value;
  } else if constexpr (std::is_signed_v<T>) {
    return value >= 0 && static_cast<std::uint64_t>(value) <= 4294967295u;
  } else {
    return static_cast<std::uint64_t>(value) <= 4294967295u;
  }
}

template <class T>
std::string value_text(T value) {
  if constexpr (std::is_floating_point_v<T>) {
    return std::format("{}", value);
  } else if constexpr (std::is_signed_v<T>) {
    return std::to_string(static_cast<long long>(value));
  } else {
    return std::to_string(static_cast<unsigned long long>(value));
  }
}

// The index of flat position `flat` in C order, as "[i, j]".
std::string index_text(const py::array& array, py::ssize_t flat) {
  std::vector<py::ssize_t> index(static_cast<std::size_t>(array.ndim()));
  for (py::ssize_t dim = array.ndim(); dim-- > 0;) {
    index[static_cast<std::size_t>(dim)] = flat % array.shape(dim);
    flat /= array.shape(dim);
  }
  std::string text = "[";
  for (std::size_t i = 0; i < index.size(); ++i) text += (i == 0 ? "" : ", ") + std::to_string(index[i]);
  return text + "]";
}

[[noreturn]] void throw_not_a_vertex_id(std::string_view what, const py::array& array, py::ssize_t flat,
                                        std::string_view value) {
  throw std::invalid_argument(std::format("{} element {} is {}, which is not a vertex id (an integer from 0 to "
                                          "4294967295)",
                                          what, index_text(array, flat), value));
}

template <class T>
VertexIdBuffer checked_ids(const py::array& source, std::string_view what) {
  // The same kind in native order and C layout: NumPy copies only when the source is not so already.
  // The checked copy is written whole: made only where the memory for it is there.
  ensure_memory_for(memory_times(static_cast<std::size_t>(source.size()), sizeof(VertexId)));
  const py::array_t<T, py::array::c_style | py::array::forcecast> values(source);
  VertexIdBuffer ids(std::vector<py::ssize_t>(source.shape(), source.shape() + source.ndim()));
  const T* in = values.data();
  VertexId* out = ids.mutable_data();
  const py::ssize_t count = values.size();
  for (py::ssize_t i = 0; i < count; ++i) {
    const T value = in[i];
    if (!is_vertex_id(value)) throw_not_a_vertex_id(what, source, i, value_text(value));
    out[i] = static_cast<VertexId>(value);
  }
  return ids;
}

VertexIdBuffer numeric_ids(const py::array& source, std::string_view what) {
  const py::dtype dtype = source.dtype();
  const py::ssize_t size = dtype.itemsize();
  if (dtype.kind() == 'f') {
    // Half precision widens exactly to float.
    if (size <= 4) return checked_ids<float>(source, what);
    if (size == 8) return checked_ids<double>(source, what);
    return checked_ids<long double>(source, what);
  }
  if (dtype.kind() == 'u') return checked_ids<std::uint64_t>(source, what);
  if (size == 1) return checked_ids<std::int8_t>(source, what);
  if (size == 2) return checked_ids<std::int16_t>(source, what);
  if (size == 4) return checked_ids<std::int32_t>(source, what);
  return checked_ids<std::int64_t>(source, what);
}

// For dtypes NumPy casts by its own rules (complex, object, text, dates): a value is an id exactly
// when casting its uint32 image back to the source dtype gives the value again.
VertexIdBuffer round_trip_ids(const py::array& source, const VertexIdBuffer& cast, std::string_view what) {
  if (source.size() == 0) return cast;
  const py::object back = cast.attr("astype")(source.dtype());
  const auto equal = py::reinterpret_steal<py::object>(PyObject_RichCompare(back.ptr(), source.ptr(), Py_EQ));
  if (!equal) throw py::error_already_set();
  const auto same = py::array_t<bool, py::array::c_style | py::array::forcecast>::ensure(equal);
  py::ssize_t first_changed = 0;
  if (same && same.size() == source.size()) {
    const bool* flags = same.data();
    while (first_changed < same.size() && flags[first_changed]) ++first_changed;
    if (first_changed == same.size()) return cast;
  }
  const std::string value = py::repr(source.attr("item")(first_changed));
  throw_not_a_vertex_id(what, source, first_changed, value);
}

}  // namespace

VertexIdArray::VertexIdArray(py::array source) : source_(std::move(source)) {
  const py::dtype dtype = source_.dtype();
  const char kind = dtype.kind();
  if (kind == 'b' || (kind == 'u' && dtype.itemsize() <= 4)) {
    check_ = Check::none;
    cast_ = VertexIdBuffer(source_);
  } else if (kind == 'i' || kind == 'u' || kind == 'f') {
    check_ = Check::numeric;
  } else {
    check_ = Check::round_trip;
    cast_ = VertexIdBuffer(source_);
  }
}

VertexIdBuffer VertexIdArray::ids(std::string_view what) const {
  switch (check_) {
    case Check::none:
      return cast_;
    case Check::numeric:
      return numeric_ids(source_, what);
    case Check::round_trip:
      return round_trip_ids(source_, cast_, what);
  }
  return cast_;
}

}  // namespace kelvane
