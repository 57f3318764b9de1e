// Python surface of BasicIncrementalWeightedSSSP<WeightedDynamicGraph>, the class IncrementalWeightedSSSP.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "kelvane/analytics/incremental_weighted_sssp.hpp"
#include "kelvane/graph/weighted_dynamic_graph.hpp"
#include "kelvane/graph/weighted_update_batch.hpp"
#include "module/analysis_bindings.hpp"
#include "module/bindings.hpp"

namespace py = pybind11;

// Explicit instantiation compiles every member of the template for this graph type here, including
// members no binding below names, so one that does not compile for WeightedDynamicGraph stops the
// build at this line.
template class kelvane::BasicIncrementalWeightedSSSP<kelvane::WeightedDynamicGraph>;

namespace kelvane::bindings {

// The module entry calls this after register_weighted_update_batch and register_weighted_graph, so
// both Python types exist by the time signatures that mention them are rendered.
void register_incremental_weighted_sssp(py::module_& module) {
  using SSSP = BasicIncrementalWeightedSSSP<WeightedDynamicGraph>;
  auto sssp = analysis_class<SSSP, WeightedDynamicGraph, VertexId>(
      module, "IncrementalWeightedSSSP",
      "Bind to a WeightedGraph and compute weighted distances from source by Dijkstra. O((V + E) log E).",
      py::arg("graph"), py::arg("source"));
  // Unreachable entries stay plain integers in the list rather than None. The sentinel fits a
  // signed 64-bit integer, and so does twice its value, 2**63 - 2.
  def_result_list<&SSSP::distances>(sssp, "distances",
                                    "Distance of every vertex from the source as a new list, index = vertex id; "
                                    "unreachable (4611686018427387903) where no path exists.");
  def_apply<WeightedUpdateBatch>(sssp,
                                 "Apply the batch to the graph and update the distances. While the analysis has seen "
                                 "every change of its graph, the repair costs Dijkstra over the vertices whose "
                                 "distance changes (plus one pass over every row on a directed graph whose "
                                 "shortest-path edge is removed or raised; a full run past 40 % of the graph); "
                                 "otherwise a batch that removes an edge or raises a weight runs Dijkstra in full.");
  // Takes no batch: it reads whatever edges the graph holds now, which suits a graph that was
  // changed other than through apply.
  sssp.def("recompute", &SSSP::recompute,
           "Recompute every distance from the graph as it stands by Dijkstra. O((V + E) log E).");
  def_unreachable(sssp, "Distance of a vertex with no path from the source: 4611686018427387903 (2**62 - 1).");
}

}  // namespace kelvane::bindings
