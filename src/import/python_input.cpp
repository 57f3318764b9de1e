// Small reads of duck-typed Python input shared by the importers.
#include "import/python_input.hpp"

#include <stdexcept>
#include <string>

namespace py = pybind11;

namespace kelvane {

// Wraps CPython and NumPy C calls for the importers, turning error codes into C++ exceptions,
// except that a failed array conversion is left for the caller to test.
bool has_attribute(py::handle object, const char* name) {
  const int found = PyObject_HasAttrStringWithError(object.ptr(), name);
  if (found < 0) throw py::error_already_set();
  return found == 1;
}

py::array numpy_array_of(py::handle object) {
  const auto& api = py::detail::npy_api::get();
  // PyArray_FromAny returns a new reference, so it is stolen; borrowing it would leak the array.
  return py::reinterpret_steal<py::array>(
      api.PyArray_FromAny_(object.ptr(), nullptr, 0, 0, py::detail::npy_api::NPY_ARRAY_ENSUREARRAY_, nullptr));
}

void require_one_dimensional(py::ssize_t ndim) {
  if (ndim != 1) {
    throw std::domain_error("array has incorrect number of dimensions: " + std::to_string(ndim) + "; expected 1");
  }
}

}  // namespace kelvane
