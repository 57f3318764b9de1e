// Python surface of the incremental triangle count, the class IncrementalTriangleCount.
#include <pybind11/pybind11.h>

#include <memory>

#include "kelvane/analytics/incremental_triangle_count.hpp"
#include "kelvane/graph/dynamic_graph.hpp"
#include "kelvane/graph/update_batch.hpp"
#include "module/analysis_bindings.hpp"
#include "module/bindings.hpp"

namespace py = pybind11;

// Compiles the triangle count for DynamicGraph and exposes it as a Python class: construction
// counts once in full, apply moves the count record by record, and value reads it.
template class kelvane::BasicIncrementalTriangleCount<kelvane::DynamicGraph>;

namespace kelvane::bindings {

void register_incremental_triangle_count(py::module_& module) {
  // On a directed graph that holds 0 -> 2, adding 2 -> 0 leaves the count alone, because the pair
  // was already joined.
  auto counter = analysis_class<IncrementalTriangleCount, DynamicGraph>(
      module, "IncrementalTriangleCount",
      "Count the triangles of the graph and keep the count current through apply(). Self-loops are in no "
      "triangle; on a directed graph the count is that of the undirected graph with an edge wherever either "
      "direction is present. Keeps the graph alive. O(m^1.5) at worst.");
  counter.def("value", &IncrementalTriangleCount::value, "Current number of triangles, as an int. O(1).");
  // Order matters within a batch: with edges 0-1 and 1-2 present, adding 0-2 raises the count by
  // one, and a later record removing 0-1 lowers it again.
  def_apply<UpdateBatch>(counter,
                         "Apply the batch's records to the graph in order, moving the count by the triangles each "
                         "record closes or opens, then count one graph version (storage maintenance is left to "
                         "later graph batches). An empty batch does nothing. O(min(d_u, d_v) log max(d_u, d_v)) "
                         "per record.");
}

}  // namespace kelvane::bindings
