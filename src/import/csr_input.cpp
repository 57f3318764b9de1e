// CSR input: the attribute checks, shape, offsets and indices, in the order the importers report them.
#include "import/csr_input.hpp"

#include <stdexcept>

#include "import/python_input.hpp"
#include "kelvane/graph/memory_headroom.hpp"

namespace py = pybind11;

namespace kelvane {

CheckedCsr checked_csr(py::handle csr, bool directed) {
  using Int64Buffer = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;
  if (!has_attribute(csr, "indptr") || !has_attribute(csr, "indices") || !has_attribute(csr, "shape")) {
    throw std::invalid_argument("expected a SciPy CSR-like object with indptr, indices, and shape");
  }
  const auto shape = py::tuple(py::object(csr.attr("shape")));
  if (shape.size() != 2) throw std::invalid_argument("CSR graph matrix must be square");
  const auto rows = shape[0].cast<std::int64_t>();
  const auto columns = shape[1].cast<std::int64_t>();
  if (rows != columns) throw std::invalid_argument("CSR graph matrix must be square");
  // An indptr of n + 1 = 0 entries would otherwise pass for n = -1.
  if (rows < 0) throw std::invalid_argument("CSR graph matrix shape must not be negative");

  // An array that is not one already is copied (int32 indices double in size), where the memory is there.
  const auto buffer = [](py::object source) {
    if (!Int64Buffer::check_(source)) {
      const py::array array = py::array::ensure(source);
      if (array) ensure_memory_for(memory_times(static_cast<std::size_t>(array.size()), sizeof(std::int64_t)));
    }
    return Int64Buffer(source);
  };
  CheckedCsr checked{buffer(csr.attr("indptr")), buffer(csr.attr("indices")), static_cast<std::uint64_t>(rows), 0};
  require_one_dimensional(checked.indptr.ndim());
  require_one_dimensional(checked.indices.ndim());
  const std::uint64_t n = checked.rows;
  if (static_cast<std::uint64_t>(checked.indptr.size()) != n + 1) {
    throw std::invalid_argument("invalid CSR indptr length");
  }
  const std::int64_t* offsets = checked.indptr.data();
  const std::int64_t* targets = checked.indices.data();
  const std::int64_t entries = checked.indices.size();
  for (std::uint64_t t = 0; t < n; ++t) {
    const std::int64_t start = offsets[t];
    const std::int64_t end = offsets[t + 1];
    if (start < 0 || end < start || end > entries) throw std::invalid_argument("invalid CSR offsets");
    for (std::int64_t k = start; k < end; ++k) {
      const std::int64_t w = targets[k];
      if (w < 0 || w >= rows) throw std::invalid_argument("CSR contains out-of-range vertex id");
      if (directed || static_cast<std::uint64_t>(w) >= t) ++checked.edges;
    }
  }
  return checked;
}

}  // namespace kelvane
