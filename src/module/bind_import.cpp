// Python surface of the bulk importers: from_numpy_edges, from_scipy_csr, from_arrow_columns and
// from_arrow_table, each returning a new Graph.
#include <pybind11/pybind11.h>

#include <string>

#include "import/arrow_columns.hpp"
#include "import/numpy_edges.hpp"
#include "import/scipy_csr.hpp"
#include "module/bindings.hpp"
#include "module/vertex_id_array_caster.hpp"

namespace py = pybind11;

namespace kelvane::bindings {

// Registers the bulk importers as module functions, each forwarding its arguments to the C++
// importer and returning the new graph by value. The edge-array function receives a VertexIdArray,
// already converted from the Python argument, while the CSR and Arrow functions take plain objects
// and leave it to the importers to test for the attributes they need.
void register_numpy_import(py::module_& module) {
  // For example, [[0, 3], [1, 2]] gives the edges 0 -> 3 and 1 -> 2 over 4 vertices.
  module.def(
      "from_numpy_edges",
      [](const VertexIdArray& edges, bool directed) { return from_numpy_edges(edges, directed); }, py::arg("edges"),
      py::arg("directed") = false,
      "Build a new Graph from an (N, 2) array-like of edges, row i being the edge edges[i, 0] -> "
      "edges[i, 1]; the vertex count is 1 + the largest id. A C-contiguous uint32 array is read in place; "
      "other input is converted, and a value that is not an integer in 0 .. 4294967295 raises ValueError. "
      "directed defaults to False. One batch, O(N).");
}

void register_csr_import(py::module_& module) {
  // The vertex count comes from the shape, so vertices without entries are kept. With shape (2,
  // 2), indptr [0, 2, 3] and indices [0, 1, 0], a directed graph takes 3 entries; an undirected
  // one drops (1, 0) and takes 2.
  module.def(
      "from_scipy_csr", [](const py::object& csr, bool directed) { return from_scipy_csr(csr, directed); },
      py::arg("csr"), py::arg("directed") = false,
      "Build a new Graph over shape[0] vertices from a square CSR-like matrix (indptr, indices, shape): "
      "every stored entry (t, w) is an edge t -> w, explicit zeros included; undirected (the default) "
      "takes the upper triangle and the diagonal only. One batch, O(rows + entries).");
}

void register_arrow_import(py::module_& module) {
  // pybind11 translates both std::invalid_argument and std::domain_error to ValueError, so unequal
  // lengths and a wrong number of dimensions reach Python as the same exception type.
  module.def(
      "from_arrow_columns",
      [](const py::object& src, const py::object& dst, bool directed) {
        return from_arrow_columns(src, dst, directed);
      },
      py::arg("src"), py::arg("dst"), py::arg("directed") = false,
      "Build a new Graph from two equal-length Arrow-like columns (objects with to_numpy()), edge i "
      "running from src[i] to dst[i]; the vertex count is 1 + the largest id. A value that is not an "
      "integer in 0 .. 4294967295 raises ValueError. directed defaults to False. One batch, O(rows).");
  // Here src and dst are column names, not columns. Swapping them reverses every edge of a
  // directed graph.
  module.def(
      "from_arrow_table",
      [](const py::object& table, const std::string& src, const std::string& dst, bool directed) {
        return from_arrow_table(table, src, dst, directed);
      },
      py::arg("table"), py::arg("src") = "src", py::arg("dst") = "dst", py::arg("directed") = false,
      "Build a new Graph from the columns named src (default \"src\") and dst (default \"dst\") of an "
      "Arrow-like table (an object with column(name)), as from_arrow_columns does. One batch, O(rows).");
}

}  // namespace kelvane::bindings
