// Weighted graphs built in one batch from an edge array and weights, a CSR matrix's entries and values,
// or an Arrow-like table's columns, by the rules of kelvane's unweighted importers.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>

#include "ext/column_input.hpp"
#include "ext/ext_bindings.hpp"
#include "import/csr_input.hpp"
#include "import/python_input.hpp"
#include "kelvane/graph/weighted_bulk_build.hpp"
#include "kelvane/graph/weighted_dynamic_graph.hpp"

namespace py = pybind11;

namespace kelvane::ext {
namespace {

// The arguments come in pairs, a name followed by its length. With 3 weights for 4 rows the
// message reads "weights has 3 elements and the edge array's rows has 4; they must have equal
// length". pybind11 turns invalid_argument into ValueError.
[[noreturn]] void throw_lengths(const std::string& what, std::size_t size, const std::string& other,
                                std::size_t rows) {
  throw std::invalid_argument(what + " has " + std::to_string(size) + " elements and " + other + " has " +
                              std::to_string(rows) + "; they must have equal length");
}

// Checks the shape, then the ids, then the weights, and builds the graph only when they fit
// together, so a failure leaves no partly built graph behind.
WeightedDynamicGraph from_edges(const py::object& edges, const py::object& weights, bool directed,
                                std::optional<std::uint64_t> vertex_count) {
  const py::array array = column_array(edges, "edges");
  // The number of dimensions is tested first because asking a one-dimensional array for shape(1)
  // would raise an index error instead of this message. An array of shape (0, 2) passes and yields
  // no edges.
  if (array.ndim() != 2 || array.shape(1) != 2) throw std::invalid_argument("edge array must have shape (N, 2)");
  const Column<VertexId> ids = checked_values<VertexId>(array, "edges", vertex_ids);
  // The full qualification is needed: the parameter weights hides the constant of the same name in
  // this function.
  const Column<std::uint64_t> ws = column_of<std::uint64_t>(weights, "weights", kelvane::ext::weights);
  const auto rows = static_cast<std::size_t>(array.shape(0));
  // The comparison uses the row count, not ids.values.size(), which counts both ends of an edge
  // and is therefore twice as large.
  if (ws.values.size() != rows) throw_lengths("weights", ws.values.size(), "the edge array's rows", rows);
  // The records are given bare pointers into ids and ws, so both columns must stay alive until the
  // build returns. A missing vertex_count counts as 0 and lets the ids decide: with largest id 5,
  // a count of 3 gives 6 vertices and a count of 10 gives 10.
  return weighted_graph_from_records(WeightedPairRecords(ids.values.data(), ws.values.data(), rows),
                                     vertex_count.value_or(0), directed);
}

WeightedDynamicGraph from_csr(const py::object& csr, bool directed, std::optional<std::uint64_t> vertex_count) {
  // The attributes are tested up front, so an object of the wrong kind gets one clear ValueError
  // instead of an AttributeError from whichever access comes first.
  if (!has_attribute(csr, "indptr") || !has_attribute(csr, "indices") || !has_attribute(csr, "data") ||
      !has_attribute(csr, "shape")) {
    throw std::invalid_argument("expected a SciPy CSR-like object with indptr, indices, data, and shape");
  }
  const CheckedCsr checked = checked_csr(csr, directed);
  const Column<std::uint64_t> data = column_of<std::uint64_t>(csr.attr("data"), "data", weights);
  const auto entries = static_cast<std::size_t>(checked.indices.size());
  // There must be one value per stored entry, including entries below the diagonal that an
  // undirected build leaves out. The length is therefore compared with indices and not with
  // checked.edges.
  if (data.values.size() != entries) throw_lengths("CSR data", data.values.size(), "indices", entries);
  // The template argument is explicit because the two operands need not have the same type. Four
  // rows with a vertex_count of 10 give 10 vertices; with None they give 4.
  const std::size_t vertices = std::max<std::uint64_t>(checked.rows, vertex_count.value_or(0));
  // directed is passed twice: to the records, which pick the entries to use, and to the build,
  // which decides how an edge is stored. Both must receive the same value.
  return weighted_graph_from_records(
      WeightedCsrRecords<std::int64_t, std::int64_t>(checked.indptr.data(), checked.indices.data(),
                                                     data.values.data(), checked.rows, directed, checked.edges),
      vertices, directed);
}

WeightedDynamicGraph from_table(const py::object& table, const std::string& src, const std::string& dst,
                                const std::string& weight, bool directed, std::optional<std::uint64_t> vertex_count) {
  if (!has_attribute(table, "column")) {
    throw std::invalid_argument("expected an Arrow-like table exposing column(name)");
  }
  // The columns are held in named objects for the whole function. A name the table does not know
  // raises the table's own error before values are converted.
  const py::object source = table.attr("column")(py::str(src));
  const py::object destination = table.attr("column")(py::str(dst));
  const py::object weight_column = table.attr("column")(py::str(weight));
  // The column's own name is passed along as its label, so with src="from" the label is "from" and
  // not the parameter name.
  const Column<VertexId> us = column_of<VertexId>(source, src.c_str(), vertex_ids);
  const Column<VertexId> vs = column_of<VertexId>(destination, dst.c_str(), vertex_ids);
  const Column<std::uint64_t> ws = column_of<std::uint64_t>(weight_column, weight.c_str(), weights);
  // The records below take a single length for three pointers, so both comparisons are needed; a
  // shorter column would otherwise be read past its end.
  if (us.values.size() != vs.values.size()) {
    throw std::invalid_argument("Arrow source and destination columns must have equal length");
  }
  if (ws.values.size() != us.values.size()) {
    throw std::invalid_argument("Arrow weight column must have the length of the source and destination columns");
  }
  // As in from_edges, the pointers borrow from the local columns, and a missing vertex_count
  // leaves the size to the largest id.
  return weighted_graph_from_records(
      WeightedColumnRecords(us.values.data(), vs.values.data(), ws.values.data(), us.values.size()),
      vertex_count.value_or(0), directed);
}

}  // namespace

// The optional vertex_count relies on pybind11/stl.h, which maps None to an empty optional; a
// negative count is refused before the function runs. Each function returns its graph by value,
// and pybind11 moves it into a new Python object.
void register_weighted_import(py::module_& module) {
  module.def("weighted_from_numpy_edges", &from_edges, py::arg("edges"), py::arg("weights"),
             py::arg("directed") = false, py::arg("vertex_count") = py::none(),
             "Build a new kelvane.WeightedGraph from an (N, 2) array-like of edges and N weights, row i the "
             "edge edges[i, 0] -> edges[i, 1] of weight weights[i]; a later row of the same edge replaces its "
             "weight, a self-loop is stored once. The vertex count is the larger of vertex_count and 1 + the "
             "largest id. Ids are integers in 0 .. 4294967295, weights integers in 0 .. 2**64 - 1. One batch, "
             "O(N + vertices).");
  module.def("weighted_from_scipy_csr", &from_csr, py::arg("csr"), py::arg("directed") = false,
             py::arg("vertex_count") = py::none(),
             "Build a new kelvane.WeightedGraph over max(shape[0], vertex_count) vertices from a square "
             "CSR-like matrix (indptr, indices, data, shape): every stored entry (t, w) is an edge t -> w "
             "weighing its value, explicit zeros included; undirected (the default) takes the upper triangle "
             "and the diagonal only, as kelvane.from_scipy_csr does. One batch, O(rows + entries).");
  // The default names are those to_arrow_table writes for a weighted graph, so its tables can be
  // read back without naming columns. directed and vertex_count are not in the table and must be
  // passed again.
  module.def("weighted_from_arrow_table", &from_table, py::arg("table"), py::arg("src") = "src",
             py::arg("dst") = "dst", py::arg("weight") = "weight", py::arg("directed") = false,
             py::arg("vertex_count") = py::none(),
             "Build a new kelvane.WeightedGraph from the columns src, dst and weight of an Arrow-like table "
             "(an object with column(name)): edge i runs from src[i] to dst[i] with weight[i], as "
             "weighted_from_numpy_edges takes its rows. One batch, O(rows + vertices).");
}

}  // namespace kelvane::ext
