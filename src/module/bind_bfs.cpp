// Python surface of BasicIncrementalBFS<DynamicGraph>, the class IncrementalBFS.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>

#include "kelvane/analytics/incremental_bfs.hpp"
#include "kelvane/graph/dynamic_graph.hpp"
#include "kelvane/graph/update_batch.hpp"
#include "module/analysis_bindings.hpp"
#include "module/bindings.hpp"

namespace py = pybind11;

// Compiles the breadth-first search for DynamicGraph and gives it to Python: construction runs the
// first search, apply repairs its result, recompute starts over, and distances reads the outcome.
// The instantiation stands outside kelvane::bindings because C++ wants it in a namespace that
// encloses the template.
template class kelvane::BasicIncrementalBFS<kelvane::DynamicGraph>;

namespace kelvane::bindings {

void register_incremental_bfs(py::module_& module) {
  using BFS = BasicIncrementalBFS<DynamicGraph>;
  // VertexId is the one constructor argument after the graph, so exactly two names follow. A
  // source of -1 or 4294967296 does not fit the uint32 id and raises TypeError before a search
  // starts.
  auto bfs = analysis_class<BFS, DynamicGraph, VertexId>(
      module, "IncrementalBFS",
      "Track unweighted distances from source in graph (kept alive meanwhile), starting with a full "
      "breadth-first search. O(vertices + edges).",
      py::arg("graph"), py::arg("source"));
  // distances must return a reference to a vector that outlives the call: the shared getter passes
  // that reference on, and a temporary would be gone before pybind11 copies it into the list.
  def_result_list<&BFS::distances>(bfs, "distances",
                                   "Distance of every vertex from the source, indexed by vertex id, as a new list; "
                                   "4294967295 for vertices without a path. O(vertices).");
  def_apply<UpdateBatch>(bfs,
                         "Apply the batch to the graph and repair the distances around its changed edges. Costs "
                         "the batch plus the region whose distances change; when a removal strands more than 35 % "
                         "of the vertices, a full search instead, O(vertices + edges). A source that the graph's "
                         "range reaches only now starts at distance 0.");
  bfs.def("recompute", &BFS::recompute,
          "Recompute every distance from the graph with a full breadth-first search. O(vertices + edges).");
  def_unreachable(bfs, "Distance reported for a vertex without a path from the source: 4294967295.");
}

}  // namespace kelvane::bindings
