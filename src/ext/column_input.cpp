// Checked reads of Python columns: one pass in the column's own dtype, so no value is cast before it is
// known to fit, and the first offending element is named by its index and value.
#include "ext/column_input.hpp"

#include <cmath>
#include <cstdint>
#include <format>
#include <limits>
#include <stdexcept>
#include <string>
#include <type_traits>

#include "import/python_input.hpp"
#include "kelvane/graph/memory_headroom.hpp"

namespace py = pybind11;

namespace kelvane::ext {
namespace {

// Rows of this many elements are named "[row, column]"; 0 names elements by their flat index.
thread_local py::ssize_t named_row_width = 0;

// With a row width of 3, flat index 7 becomes "[2, 1]", since 7 / 3 is 2 and 7 % 3 is 1. Testing
// for width 0 first also keeps the division from running with a zero divisor.
std::string index_text(py::ssize_t index) {
  if (named_row_width == 0) return std::to_string(index);
  return std::format("[{}, {}]", index / named_row_width, index % named_row_width);
}

[[noreturn]] void throw_not_in_domain(const char* name, py::ssize_t index, const std::string& value,
                                      const ValueDomain& domain, bool too_large) {
  // Both conditions must hold for Python to see OverflowError: a record kind of 2 is too large,
  // but its domain has overflow unset, so it falls through to ValueError, as a negative value does
  // in every domain.
  if (too_large && domain.overflow) {
    throw std::overflow_error(std::format("{} element {} is {}, which is too large for {}", name, index_text(index),
                                          value, domain.noun));
  }
  throw std::invalid_argument(
      std::format("{} element {} is {}, which is not {}", name, index_text(index), value, domain.noun));
}

[[noreturn]] void throw_null(const char* name, py::ssize_t index) {
  throw std::invalid_argument(
      std::format("{} element {} is null; a column must hold no nulls", name, index_text(index)));
}

[[noreturn]] void throw_not_integers(const char* name, const py::array& array) {
  throw py::type_error(std::format("{} holds {} values; it must hold integers", name,
                                   py::str(array.dtype()).cast<std::string>()));
}

template <class S>
std::string number_text(S value) {
  if constexpr (std::is_floating_point_v<S>) {
    return std::format("{}", value);
  } else if constexpr (std::is_signed_v<S>) {
    return std::to_string(static_cast<long long>(value));
  } else {
    return std::to_string(static_cast<unsigned long long>(value));
  }
}

// Whether value lies in 0 .. largest; too_large tells the two failures apart.
template <class S>
bool in_domain(S value, std::uint64_t largest, bool& too_large) {
  // The comparison with 2^64 must come first in the chain: converting a larger float to uint64 is
  // undefined, and the short circuit prevents it. Infinity therefore counts as too large, while
  // 2.5 and -1.0 leave too_large false and are reported as not belonging to the domain.
  if constexpr (std::is_floating_point_v<S>) {
    // NaN fails every comparison; 2^64 is exact in every floating type.
    too_large = value >= S(18446744073709551616.0) ||
                (value >= S(0) && std::trunc(value) == value && static_cast<std::uint64_t>(value) > largest);
    return !too_large && value >= S(0) && std::trunc(value) == value;
  } else if constexpr (std::is_signed_v<S>) {
    // The sign is tested before the cast because a negative value would wrap: -1 would become 2^64
    // - 1 and be reported as too large instead of as outside the domain.
    too_large = value > 0 && static_cast<std::uint64_t>(value) > largest;
    return value >= 0 && !too_large;
  } else {
    too_large = static_cast<std::uint64_t>(value) > largest;
    return !too_large;
  }
}

// Written whole by the copy that follows: made only where the memory for it is there.
template <class T>
py::array_t<T> fresh_array(py::ssize_t size) {
  ensure_memory_for(memory_times(static_cast<std::size_t>(size), sizeof(T)));
  return py::array_t<T>(size);
}

// S is the column's own dtype, so ensure changes only the layout, apart from half precision, which
// is widened to float. The result is read flat in row order, which is the order index_text
// assumes, and the output is one-dimensional even for a two-dimensional source.
template <class S, class T>
Column<T> copied_values(const py::array& source, const char* name, const ValueDomain& domain) {
  const auto values = py::array_t<S, py::array::c_style | py::array::forcecast>::ensure(source);
  if (!values) throw py::error_already_set();
  const py::ssize_t size = values.size();
  py::array_t<T> out = fresh_array<T>(size);
  const S* in = values.data();
  T* write = out.mutable_data();
  for (py::ssize_t i = 0; i < size; ++i) {
    bool too_large = false;
    // The check has to precede the narrowing store: 4294967296 from an int64 column would
    // otherwise wrap to 0 in a 32-bit target and pass as a valid id.
    if (!in_domain(in[i], domain.largest, too_large)) {
      throw_not_in_domain(name, i, number_text(in[i]), domain, too_large);
    }
    write[i] = static_cast<T>(in[i]);
  }
  // The span points into the memory of out, so the column keeps out as its owner; the values are
  // valid only while that owner lives.
  return Column<T>{out, std::span<const T>(out.data(), static_cast<std::size_t>(size))};
}

// Types are matched by name, so pandas need not be imported to recognise its nulls. A float NaN is
// not a null here; object_values handles it in its float branch.
bool is_null_object(PyObject* item) {
  if (item == Py_None) return true;
  const std::string type_name = Py_TYPE(item)->tp_name;
  return type_name == "NAType" || type_name == "NaTType" || type_name == "pandas._libs.missing.NAType";
}

// Handles object arrays, where each element may have a different Python type, so the type is
// decided per element: null, then float, then anything with __index__. The first element that
// fails a test ends the pass with an exception.
template <class T>
Column<T> object_values(const py::array& source, const char* name, const ValueDomain& domain) {
  const py::ssize_t size = source.size();
  py::array_t<T> out = fresh_array<T>(size);
  T* write = out.mutable_data();
  // Flattening in row order lets one counter address arrays of any dimension and agree with the
  // positions that index_text prints.
  const py::object flat = source.attr("ravel")();
  const auto items = py::reinterpret_borrow<py::array>(flat);
  for (py::ssize_t i = 0; i < size; ++i) {
    const py::object item = items.attr("item")(i);
    PyObject* p = item.ptr();
    if (is_null_object(p)) throw_null(name, i);
    // Python floats have no __index__ and need this branch of their own; NumPy's float64 is a
    // subclass of float and lands here too. Where the domain takes floats, 3.0 is stored as 3 and
    // 2.5 is refused; where it does not, even 3.0 is a TypeError.
    if (PyFloat_Check(p)) {
      const double value = PyFloat_AS_DOUBLE(p);
      if (!domain.floats) {
        throw py::type_error(
            std::format("{} element {} is {}, a float; it must be an integer", name, index_text(i), value));
      }
      bool too_large = false;
      if (!in_domain(value, domain.largest, too_large)) {
        throw_not_in_domain(name, i, number_text(value), domain, too_large);
      }
      write[i] = static_cast<T>(value);
      continue;
    }
    // Python ints, bools and NumPy integers pass this test, so True is read as 1. Strings do not
    // pass, even when they spell a number.
    if (!PyIndex_Check(p)) {
      throw py::type_error(std::format("{} element {} is {} ({}); it must be an integer", name, index_text(i),
                                       py::repr(item).cast<std::string>(), Py_TYPE(p)->tp_name));
    }
    // PyNumber_Index returns a new reference, so it is stolen rather than borrowed; borrowing
    // would leak one object per element.
    const auto number = py::reinterpret_steal<py::object>(PyNumber_Index(p));
    if (!number) throw py::error_already_set();
    int overflow = 0;
    const long long small = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    // A result of -1 can be the number itself, an overflow or a failure, so only a pending Python
    // error marks the failure.
    if (small == -1 && PyErr_Occurred()) throw py::error_already_set();
    const std::string text = py::str(number).cast<std::string>();
    if (overflow < 0 || (overflow == 0 && small < 0)) throw_not_in_domain(name, i, text, domain, false);
    std::uint64_t value = static_cast<std::uint64_t>(small);
    // Values from 2^63 up do not fit long long but may still fit uint64, so they are read a second
    // time as unsigned. 2^64 - 1 equals the error result and is told apart by the pending error;
    // 2^64 really fails, and its Python error is cleared before the C++ exception replaces it.
    if (overflow > 0) {
      value = PyLong_AsUnsignedLongLong(number.ptr());
      if (value == static_cast<std::uint64_t>(-1) && PyErr_Occurred()) {
        PyErr_Clear();
        throw_not_in_domain(name, i, text, domain, true);
      }
    }
    // Values that fit uint64 still meet the domain's own limit here, before the cast: 4294967296
    // as a vertex id, or 2 as a record kind.
    if (value > domain.largest) throw_not_in_domain(name, i, text, domain, true);
    write[i] = static_cast<T>(value);
  }
  return Column<T>{out, std::span<const T>(out.data(), static_cast<std::size_t>(size))};
}

}  // namespace

py::array column_array(py::handle object, const char* name) {
  // pyarrow arrays and chunked arrays count their nulls; NumPy would turn them into NaN or None.
  if (!py::isinstance<py::array>(object) && has_attribute(object, "null_count") && has_attribute(object, "is_null")) {
    if (object.attr("null_count").cast<py::ssize_t>() > 0) {
      const py::array mask = numpy_array_of(object.attr("is_null")());
      if (!mask) throw py::error_already_set();
      // On a boolean mask argmax gives the position of the first True, which is the index of the
      // first null.
      throw_null(name, py::module_::import("numpy").attr("argmax")(mask).cast<py::ssize_t>());
    }
  }
  py::array array = numpy_array_of(object);
  if (!array) {
    // raise_from makes the pending error the cause of the TypeError, so the user still sees why
    // NumPy refused the object; error_already_set then carries both through C++.
    py::raise_from(PyExc_TypeError,
                   std::format("{} must be an array-like NumPy can view, not {}", name, Py_TYPE(object.ptr())->tp_name)
                       .c_str());
    throw py::error_already_set();
  }
  return array;
}

void require_column_shape(const py::array& array, const char* name) {
  // A scalar has no dimensions to print, so it gets a TypeError naming its dtype instead of the
  // shape message below.
  if (array.ndim() == 0) {
    throw py::type_error(std::format("{} must be a one-dimensional array-like, not a scalar of {}", name,
                                     py::str(array.dtype()).cast<std::string>()));
  }
  if (array.ndim() != 1) {
    std::string shape;
    for (py::ssize_t d = 0; d < array.ndim(); ++d) shape += (d == 0 ? "" : ", ") + std::to_string(array.shape(d));
    throw std::invalid_argument(std::format("{} must be one-dimensional, not of shape ({})", name, shape));
  }
}

template <class T>
Column<T> checked_values(const py::array& array, const char* name, const ValueDomain& domain) {
  // Elements of a two-dimensional array are named by row and column.
  struct RowWidth {
    explicit RowWidth(py::ssize_t width) { named_row_width = width; }
    // The destructor also runs when a check throws, after the message is built, so a later call on
    // this thread does not inherit the width.
    ~RowWidth() { named_row_width = 0; }
  } row_width(array.ndim() == 2 ? array.shape(1) : 0);
  const auto size = static_cast<std::size_t>(array.size());
  // Reads the caller's memory without copying. T is unsigned, so only the upper limit can fail,
  // and the scan is skipped when that limit is the type's maximum: uint64 timestamps need no pass,
  // while uint8 record kinds with a limit of 1 do.
  const auto in_place = [&](const py::array& same) {
    Column<T> column{same, std::span<const T>(static_cast<const T*>(same.data()), size)};
    if (domain.largest < std::numeric_limits<T>::max()) {
      for (std::size_t i = 0; i < size; ++i) {
        if (column.values[i] > domain.largest) {
          throw_not_in_domain(name, static_cast<py::ssize_t>(i), number_text(column.values[i]), domain, true);
        }
      }
    }
    return column;
  };
  if (py::isinstance<py::array_t<T, py::array::c_style>>(array)) return in_place(array);
  // An empty list is a float64 array to NumPy: with no values there is nothing to refuse.
  if (size == 0) return Column<T>{array, {}};
  const py::dtype dtype = array.dtype();
  const char kind = dtype.kind();
  const py::ssize_t itemsize = dtype.itemsize();
  if (kind == 'b') {
    // A bool array has one byte per element, so it can be viewed in place only as a one-byte T;
    // wider targets go through the copy.
    if constexpr (sizeof(T) == 1) {
      if (py::isinstance<py::array_t<bool, py::array::c_style>>(array)) return in_place(array);
    }
    return copied_values<bool, T>(array, name, domain);
  }
  if (kind == 'i') {
    if (itemsize == 1) return copied_values<std::int8_t, T>(array, name, domain);
    if (itemsize == 2) return copied_values<std::int16_t, T>(array, name, domain);
    if (itemsize == 4) return copied_values<std::int32_t, T>(array, name, domain);
    return copied_values<std::int64_t, T>(array, name, domain);
  }
  if (kind == 'u') {
    if (itemsize == 1) return copied_values<std::uint8_t, T>(array, name, domain);
    if (itemsize == 2) return copied_values<std::uint16_t, T>(array, name, domain);
    if (itemsize == 4) return copied_values<std::uint32_t, T>(array, name, domain);
    return copied_values<std::uint64_t, T>(array, name, domain);
  }
  // Without domain.floats a float column matches none of the remaining cases and ends in
  // throw_not_integers, as strings, dates and complex numbers do.
  if (kind == 'f' && domain.floats) {
    // Half precision widens exactly to float.
    if (itemsize <= 4) return copied_values<float, T>(array, name, domain);
    if (itemsize == 8) return copied_values<double, T>(array, name, domain);
    return copied_values<long double, T>(array, name, domain);
  }
  if (kind == 'O') return object_values<T>(array, name, domain);
  throw_not_integers(name, array);
}

// The header declares these three instantiations extern, so they must be defined here; using
// column_of with another T needs a matching line in both places.
template Column<VertexId> checked_values<VertexId>(const py::array&, const char*, const ValueDomain&);
template Column<std::uint8_t> checked_values<std::uint8_t>(const py::array&, const char*, const ValueDomain&);
template Column<std::uint64_t> checked_values<std::uint64_t>(const py::array&, const char*, const ValueDomain&);

}  // namespace kelvane::ext
