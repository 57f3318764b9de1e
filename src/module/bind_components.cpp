// Python surface of BasicIncrementalComponents<DynamicGraph>, the class IncrementalComponents.
#include <pybind11/pybind11.h>

#include <memory>

#include "kelvane/analytics/incremental_components.hpp"
#include "kelvane/graph/dynamic_graph.hpp"
#include "kelvane/graph/update_batch.hpp"
#include "module/analysis_bindings.hpp"
#include "module/bindings.hpp"

namespace py = pybind11;

// Compiles the component tracking for DynamicGraph and exposes it as a Python class: construction
// reads the graph, apply changes graph and components together, and component answers lookups
// between batches.
template class kelvane::BasicIncrementalComponents<kelvane::DynamicGraph>;

namespace kelvane::bindings {

void register_incremental_components(py::module_& module) {
  using Components = BasicIncrementalComponents<DynamicGraph>;
  auto components = analysis_class<Components, DynamicGraph>(
      module, "IncrementalComponents",
      "Track the connected components of graph (weak components when directed), built from its current "
      "edges. O(V + E).",
      py::arg("graph"));
  // Compare only roots read with no apply between them: if 1 and 5 are the roots of two components
  // and a batch joins these, at least one of the two vertices gets a new root. The object is taken
  // by mutable reference, so the binding does not promise that a lookup leaves it unchanged.
  components.def(
      "component", [](Components& forest, VertexId v) { return forest.component(v); },
      "Root vertex of v's component: two vertices share a component exactly when their roots are equal. An "
      "id the analysis does not track yet is its own root. Near O(1).");
  def_apply<UpdateBatch>(components,
                         "Apply the batch to the graph and repair the components. Additions cost one union each; a "
                         "removal rebuilds the components its endpoints were in, whole. Returns None.");
  components.def_property_readonly("last_repaired_vertices", &Components::last_repaired_vertices,
                             "Number of vertices whose component the last construction or apply rebuilt.");
}

}  // namespace kelvane::bindings
