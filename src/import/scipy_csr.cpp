// CSR import: indptr and indices are read in place as int64 buffers. A first pass runs every check
// row by row and counts the edges; the checked entries are then the records of one batch.
#include "import/scipy_csr.hpp"

#include <pybind11/numpy.h>

#include <cstddef>
#include <cstdint>
#include <stdexcept>

#include "import/python_input.hpp"
#include "import/import_records.hpp"

namespace py = pybind11;

namespace kelvane {
namespace {

using Int64Buffer = py::array_t<std::int64_t, py::array::c_style | py::array::forcecast>;

}  // namespace

DynamicGraph from_scipy_csr(py::handle csr, bool directed, std::size_t threads) {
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

  const auto indptr = Int64Buffer(py::object(csr.attr("indptr")));
  const auto indices = Int64Buffer(py::object(csr.attr("indices")));
  require_one_dimensional(indptr.ndim());
  require_one_dimensional(indices.ndim());
  const auto n = static_cast<std::uint64_t>(rows);
  if (static_cast<std::uint64_t>(indptr.size()) != n + 1) throw std::invalid_argument("invalid CSR indptr length");

  DynamicGraph graph(n, directed);
  if (n == 0) return graph;

  const std::int64_t* offsets = indptr.data();
  const std::int64_t* targets = indices.data();
  const std::int64_t entries = indices.size();
  std::size_t edges = 0;
  for (std::uint64_t t = 0; t < n; ++t) {
    const std::int64_t start = offsets[t];
    const std::int64_t end = offsets[t + 1];
    if (start < 0 || end < start || end > entries) throw std::invalid_argument("invalid CSR offsets");
    for (std::int64_t k = start; k < end; ++k) {
      const std::int64_t w = targets[k];
      if (w < 0 || w >= rows) throw std::invalid_argument("CSR contains out-of-range vertex id");
      if (directed || static_cast<std::uint64_t>(w) >= t) ++edges;
    }
  }

  apply_records(graph, CsrRecords(offsets, targets, n, directed, edges), threads);
  return graph;
}

}  // namespace kelvane
