// Arrow import: each column's to_numpy(zero_copy_only=False) is read through its buffer; a column
// that already yields C-contiguous uint32 is read in place.
#include "import/arrow_columns.hpp"

#include <pybind11/numpy.h>

#include <cstddef>
#include <stdexcept>
#include <utility>

#include "import/python_input.hpp"
#include "import/vertex_id_array.hpp"
#include "import/import_records.hpp"

namespace py = pybind11;

namespace kelvane {
namespace {

VertexIdArray column_ids(py::handle column) {
  if (!has_attribute(column, "to_numpy")) {
    throw std::invalid_argument("expected an Arrow-like column exposing to_numpy()");
  }
  // pyarrow refuses by default to convert a column that needs a copy, such as one with nulls;
  // turning zero_copy_only off permits that copy.
  const py::object values = column.attr("to_numpy")(py::arg("zero_copy_only") = false);
  py::array array = numpy_array_of(values);
  if (!array) {
    // The pending Python error becomes the cause of the ValueError, so the reason for the failed
    // conversion stays visible.
    py::raise_from(PyExc_ValueError, "to_numpy() of an Arrow-like column returned nothing NumPy can make an array of");
    throw py::error_already_set();
  }
  return VertexIdArray(std::move(array));
}

}  // namespace

DynamicGraph from_arrow_columns(py::handle src, py::handle dst, bool directed, std::size_t threads) {
  const VertexIdArray source = column_ids(src);
  const VertexIdArray destination = column_ids(dst);
  // The dimensions are checked before shape(0) is read, because a zero-dimensional array has no
  // first extent.
  require_one_dimensional(source.ndim());
  require_one_dimensional(destination.ndim());
  if (source.shape(0) != destination.shape(0)) {
    throw std::invalid_argument("Arrow source and destination columns must have equal length");
  }
  // ColumnRecords keeps bare pointers, so the arrays and both buffers stay in named locals until
  // apply_records has returned.
  const VertexIdBuffer sources = source.ids("Arrow source column");
  const VertexIdBuffer destinations = destination.ids("Arrow destination column");
  const auto rows = static_cast<std::size_t>(source.shape(0));
  DynamicGraph graph(0, directed);
  // Both columns are converted before the graph is touched, and a failure here discards the local
  // graph, so the caller receives a complete graph or an exception.
  apply_records(graph, ColumnRecords(sources.data(), destinations.data(), rows), threads);
  return graph;
}

DynamicGraph from_arrow_table(py::handle table, const std::string& src, const std::string& dst, bool directed,
                              std::size_t threads) {
  if (!has_attribute(table, "column")) {
    throw std::invalid_argument("expected an Arrow-like table exposing column(name)");
  }
  // Both columns are looked up before either is converted, so a lookup that raises does so before
  // any conversion work. The local objects keep the columns alive through the import, which takes
  // only handles.
  const py::object source = table.attr("column")(py::str(src));
  const py::object destination = table.attr("column")(py::str(dst));
  return from_arrow_columns(source, destination, directed, threads);
}

}  // namespace kelvane
