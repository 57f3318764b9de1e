// Python surface of WeightedDynamicGraph, the class WeightedGraph.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>

#include "kelvane/graph/weighted_dynamic_graph.hpp"
#include "kelvane/graph/weighted_update_batch.hpp"
#include "module/bindings.hpp"
#include "module/bound_ref.hpp"

namespace py = pybind11;

namespace kelvane::bindings {

// Exposes the weighted graph to Python, with batches as the way to change it and copies as the way
// to read it. apply dereferences its BoundRef first, so None raises before the graph is touched.
// Whether edges are directed is chosen in the constructor and can only be read afterwards.
// Analyses bound elsewhere, such as IncrementalWeightedSSSP, refer to this same object.
void register_weighted_graph(py::module_& module) {
  // The casters in pybind11/stl.h turn the results of weight and neighbors into plain Python
  // values. The list from neighbors is therefore detached: editing it doesn't change the graph.
  py::class_<WeightedDynamicGraph>(module, "WeightedGraph")
      .def(py::init<std::size_t, bool>(), py::arg("vertices") = 0, py::arg("directed") = false,
           "Create an empty weighted graph over ids 0 .. vertices - 1, one ordered map of weights per vertex.")
      .def(
          "apply",
          [](WeightedDynamicGraph& graph, BoundRef<const WeightedUpdateBatch> batch) { graph.apply(*batch); },
          "Apply the batch's records in order (add sets the weight, remove erases the edge; both directions "
          "when undirected), then count one version. Ids beyond the range grow the graph. An empty batch does "
          "nothing. O(records x log degree).")
      .def(
          "weight", [](const WeightedDynamicGraph& graph, VertexId u, VertexId v) { return graph.weight(u, v); },
          "Weight of edge u -> v, or None when there is no such edge. O(log degree).")
      .def(
          "neighbors", [](const WeightedDynamicGraph& graph, VertexId u) { return graph.neighbors(u); },
          "Out-neighbours of u with their weights, as a new list of (neighbour, weight) tuples in ascending "
          "neighbour order; empty for ids beyond the range. O(degree).")
      .def_property_readonly("version", &WeightedDynamicGraph::version, "Number of non-empty batches applied.")
      .def_property_readonly("vertex_count", &WeightedDynamicGraph::vertex_count, "Number of vertex ids in range.")
      .def_property_readonly("directed", &WeightedDynamicGraph::directed, "Whether edges are directed.");
}

}  // namespace kelvane::bindings
