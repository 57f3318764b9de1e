// A graph's edges out: as NumPy columns, a SciPy CSR array and a pyarrow table. SciPy and pyarrow are
// imported by the function that returns their type, on the call.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <limits>
#include <string>

#include "ext/ext_bindings.hpp"
#include "kelvane/graph/dynamic_graph.hpp"
#include "kelvane/graph/edge_export.hpp"
#include "kelvane/graph/weighted_dynamic_graph.hpp"

namespace py = pybind11;

namespace kelvane::ext {
namespace {

// The module `name`, or ImportError naming the package that `function` needs.
py::module_ optional_module(const char* name, const char* function) {
  // The import runs on each call and is answered from Python's module table once the package is
  // loaded, so repeated exports pay for a lookup, not for a fresh load.
  try {
    return py::module_::import(name);
  } catch (py::error_already_set& error) {
    // A package that is present but fails with something other than ImportError while loading
    // passes through unchanged, because saying that it cannot be imported would hide the real
    // error.
    if (!error.matches(PyExc_ImportError)) throw;
    // raise_from makes the original error the cause of the new one, so the traceback still shows
    // which inner import failed.
    py::raise_from(error, PyExc_ImportError,
                   (std::string(function) + "() needs " + name + ", which cannot be imported").c_str());
    // raise_from only sets Python's error indicator. Throwing error_already_set picks that error
    // up and carries it through the C++ frames to pybind11.
    throw py::error_already_set();
  }
}

// Names the class of the rejected object, not its value. Being noreturn, it can end a function
// that returns a value, as edges_of does after its last type test.
[[noreturn]] void throw_not_a_graph(const char* function, const py::object& graph) {
  throw py::type_error(std::string(function) + "() takes a kelvane.Graph or a kelvane.WeightedGraph, not " +
                       py::str(py::type::of(graph).attr("__qualname__")).cast<std::string>());
}

// The arrays are sized from edge_count before edge_columns fills them through bare pointers, so
// the two must agree on the number of edges. The weighted flag is an ordinary run-time test, so
// both edge_columns calls are compiled for either graph type.
template <class Graph>
py::tuple edge_arrays(const Graph& graph, bool weighted) {
  const auto count = static_cast<py::ssize_t>(edge_count(graph));
  py::array_t<VertexId> u(count);
  py::array_t<VertexId> v(count);
  if (!weighted) {
    edge_columns(graph, u.mutable_data(), v.mutable_data());
    return py::make_tuple(u, v);
  }
  py::array_t<std::uint64_t> w(count);
  edge_columns(graph, u.mutable_data(), v.mutable_data(), w.mutable_data());
  return py::make_tuple(u, v, w);
}

// Both casts give a reference to the C++ graph inside the Python object, so the graph itself is
// not copied.
py::tuple edges_of(const py::object& graph, const char* function) {
  if (py::isinstance<DynamicGraph>(graph)) return edge_arrays(graph.cast<const DynamicGraph&>(), false);
  if (py::isinstance<WeightedDynamicGraph>(graph)) return edge_arrays(graph.cast<const WeightedDynamicGraph&>(), true);
  throw_not_a_graph(function, graph);
}

// Builds the three CSR arrays in two passes over the graph. With three vertices and the single
// undirected edge 0-1, indptr is [0, 1, 2, 2] and indices is [1, 0]: vertex 2 has an empty row,
// yet still needs its offset.
template <class Index, class Graph, class Data>
py::object csr_of(const Graph& graph, const py::module_& sparse) {
  const auto n = static_cast<py::ssize_t>(graph.vertex_count());
  py::array_t<Index> indptr(n + 1);
  // The offsets come first because their total is the length of the other two arrays, which cannot
  // be allocated before it is known.
  const auto entries = static_cast<py::ssize_t>(csr_offsets(graph, indptr.mutable_data()));
  py::array_t<Index> indices(entries);
  py::array_t<Data> data(entries);
  csr_entries(graph, indices.mutable_data(), data.mutable_data());
  // SciPy expects the order data, indices, indptr. The shape is passed because trailing vertices
  // without entries could not be inferred from the column indices; copy=False lets SciPy adopt the
  // fresh arrays.
  return sparse.attr("csr_array")(py::make_tuple(data, indices, indptr), py::arg("shape") = py::make_tuple(n, n),
                                  py::arg("copy") = false);
}

// int32 indices while every offset and id fits them, as SciPy chooses for its own matrices.
template <class Graph, class Data>
py::object csr_array_of(const Graph& graph, const py::module_& sparse) {
  constexpr auto int32_limit = static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max());
  // The entry count is the last and largest offset, so testing it covers indptr, and the vertex
  // count covers the ids. For example, 2**30 undirected edges without self-loops store 2**31 =
  // 2147483648 entries, one more than int32 holds, and go to int64.
  if (stored_entry_count(graph) <= int32_limit && graph.vertex_count() <= int32_limit) {
    return csr_of<std::int32_t, Graph, Data>(graph, sparse);
  }
  return csr_of<std::int64_t, Graph, Data>(graph, sparse);
}

}  // namespace

void register_edge_export(py::module_& module) {
  module.def(
      "edges", [](const py::object& graph) { return edges_of(graph, "edges"); }, py::arg("graph"),
      "Every edge of a Graph once as new uint32 arrays (u, v), ascending by (u, v); an undirected edge "
      "as u <= v, a self-loop once. For a WeightedGraph (u, v, weight), weight uint64. "
      "O(vertices + edges).");
  module.def(
      "to_scipy_csr",
      [](const py::object& graph) {
        // The import precedes the type tests, so where SciPy is absent even a wrong argument gets
        // the ImportError.
        const py::module_ sparse = optional_module("scipy.sparse", "to_scipy_csr");
        if (py::isinstance<DynamicGraph>(graph)) {
          return csr_array_of<DynamicGraph, std::int64_t>(graph.cast<const DynamicGraph&>(), sparse);
        }
        if (py::isinstance<WeightedDynamicGraph>(graph)) {
          return csr_array_of<WeightedDynamicGraph, std::uint64_t>(graph.cast<const WeightedDynamicGraph&>(), sparse);
        }
        throw_not_a_graph("to_scipy_csr", graph);
      },
      py::arg("graph"),
      "The graph's adjacency as a new scipy.sparse.csr_array of shape (n, n): every stored direction of "
      "every edge (both of an undirected one), columns ascending in each row, data 1 (int64) or the weight "
      "(uint64). Indices are int32 while they fit. O(vertices + edges); needs SciPy.");
  module.def(
      "to_arrow_table",
      [](const py::object& graph) {
        const py::module_ arrow = optional_module("pyarrow", "to_arrow_table");
        const py::tuple columns = edges_of(graph, "to_arrow_table");
        // A dict keeps insertion order, which makes src, dst, weight the column order of the
        // table. A third element in the tuple is the sign of a weighted graph.
        py::dict named;
        named["src"] = columns[0];
        named["dst"] = columns[1];
        if (columns.size() == 3) named["weight"] = columns[2];
        return arrow.attr("table")(named);
      },
      py::arg("graph"),
      "The rows of edges(graph) as a new pyarrow table with columns src and dst (and weight), so that "
      "from_arrow_table (weighted_from_arrow_table) rebuilds the graph; trailing isolated vertices need "
      "the vertex count passed on. O(vertices + edges); needs pyarrow.");
}

}  // namespace kelvane::ext
