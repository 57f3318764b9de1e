// Python surface of BasicIncrementalKCore<DynamicGraph>, the class IncrementalKCore.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "kelvane/analytics/incremental_kcore.hpp"
#include "kelvane/graph/dynamic_graph.hpp"
#include "kelvane/graph/update_batch.hpp"
#include "module/analysis_bindings.hpp"
#include "module/bindings.hpp"

namespace py = pybind11;

// Compiles the core numbers for DynamicGraph and exposes them as a Python class: construction
// computes them, apply repairs them along with the graph, recompute starts over, and core copies
// them out.
template class kelvane::BasicIncrementalKCore<kelvane::DynamicGraph>;

namespace kelvane::bindings {

void register_incremental_kcore(py::module_& module) {
  using KCore = BasicIncrementalKCore<DynamicGraph>;
  auto kcore = analysis_class<KCore, DynamicGraph>(
      module, "IncrementalKCore",
      "Compute the core number of every vertex of graph; on a directed graph a vertex's degree is its "
      "in-degree plus its out-degree. O(V + E).",
      py::arg("graph"));
  // For an undirected triangle 0, 1, 2 with vertex 3 hanging from it by one edge, the list is [2,
  // 2, 2, 1]. Later batches do not change a list already returned.
  def_result_list<&KCore::core>(kcore, "core", "Core numbers as a new list, index = vertex id. O(V).");
  // On a directed graph a small batch saves nothing: one changed edge still costs O(V + E), so
  // gather changes into few batches.
  def_apply<UpdateBatch>(kcore,
                         "Apply the batch to the graph and repair the core numbers: undirected, edge by edge "
                         "around each changed edge (O(1) for most edges), re-peeling the touched components, "
                         "O(C + R) for their C vertices and R row entries, only where that is cheaper; directed, "
                         "everything is recomputed, O(V + E). Returns None.");
  // recompute takes no batch and works from the graph as it stands. It also overwrites
  // last_repaired_vertices, so read that count before the next operation.
  kcore.def("recompute", &KCore::recompute, "Recompute every core number from the graph. O(V + E).")
      .def_property_readonly("last_repaired_vertices", &KCore::last_repaired_vertices,
                             "Number of vertices whose core number the last construction, recompute or "
                             "apply recomputed: for a batch on an undirected graph, the vertices of the "
                             "components it touched, before and after it.");
}

}  // namespace kelvane::bindings
