// Python surface of DynamicGraph, the class Graph.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>

#include "kelvane/graph/dynamic_graph.hpp"
#include "kelvane/graph/update_batch.hpp"
#include "module/bindings.hpp"
#include "module/bound_ref.hpp"

namespace py = pybind11;

namespace kelvane::bindings {

// Exposes DynamicGraph to Python with single-edge changes, batch application, queries and
// compaction. Every edge change counts as a batch, so two add_edge calls raise the version by 2,
// while one apply of a batch with two records raises it by 1.
void register_graph(py::module_& module) {
  // Arguments are converted to unsigned C++ integers before a method runs, so a negative id or
  // vertex count raises TypeError and never reaches the graph. The lambdas for the edge changes
  // and apply discard the result of the call, so Python sees None. Functions that return a
  // DynamicGraph by value also rely on this registration to convert it to a Python object.
  py::class_<DynamicGraph>(module, "Graph")
      .def(py::init<std::size_t, bool>(), py::arg("vertices") = 0, py::arg("directed") = false,
           "Create an empty graph over ids 0 .. vertices - 1 (64 bytes of storage per vertex).")
      .def(
          "add_edge", [](DynamicGraph& graph, VertexId u, VertexId v) { graph.add_edge(u, v); },
          "Insert edge u -> v (both directions when undirected) as a one-record batch; ids beyond the "
          "range grow the graph. O(log degree).")
      .def(
          "remove_edge", [](DynamicGraph& graph, VertexId u, VertexId v) { graph.remove_edge(u, v); },
          "Remove edge u -> v as a one-record batch; a missing edge changes only the version. O(log degree).")
      .def(
          "apply", [](DynamicGraph& graph, BoundRef<const UpdateBatch> batch) { graph.apply(*batch); },
          "Apply the batch's records in order, then count one version and run storage maintenance. An "
          "empty batch does nothing. O(records) for large batches.")
      .def(
          "neighbors", [](const DynamicGraph& graph, VertexId u) { return graph.neighbors(u); },
          "Out-neighbours of u, ascending, as a new list; empty for ids beyond the range. O(degree).")
      .def_property_readonly("version", &DynamicGraph::version, "Number of batches applied so far.")
      .def_property_readonly("vertex_count", &DynamicGraph::vertex_count, "Number of vertex ids in range.")
      .def("compact", &DynamicGraph::compact,
           "Fold every pending correction into the base rows and repack the pools; edges and version are "
           "unchanged. O(vertices + edges).");
}

}  // namespace kelvane::bindings
