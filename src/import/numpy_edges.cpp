// Edge-array import: the rows are read in place from the uint32 buffer into one reserved batch.
#include "import/numpy_edges.hpp"

#include <cstddef>
#include <stdexcept>

#include "kelvane/graph/update_batch.hpp"

namespace kelvane {

DynamicGraph from_numpy_edges(const VertexIdArray& edges, bool directed) {
  if (edges.ndim() != 2 || edges.shape(1) != 2) throw std::invalid_argument("edge array must have shape (N, 2)");
  const VertexIdBuffer ids = edges.ids("edge array");
  const auto rows = static_cast<std::size_t>(edges.shape(0));
  const VertexId* row = ids.data();
  DynamicGraph graph(0, directed);
  UpdateBatch batch;
  batch.updates.reserve(rows);
  for (std::size_t i = 0; i < rows; ++i, row += 2) batch.add(row[0], row[1]);
  graph.apply(batch);
  return graph;
}

}  // namespace kelvane
