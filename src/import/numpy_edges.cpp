// Edge-array import: the rows are read in place from the uint32 buffer as the records of one batch.
#include "import/numpy_edges.hpp"

#include <cstddef>
#include <stdexcept>

#include "import/import_records.hpp"

namespace kelvane {

DynamicGraph from_numpy_edges(const VertexIdArray& edges, bool directed, std::size_t threads) {
  if (edges.ndim() != 2 || edges.shape(1) != 2) throw std::invalid_argument("edge array must have shape (N, 2)");
  const VertexIdBuffer ids = edges.ids("edge array");
  const auto rows = static_cast<std::size_t>(edges.shape(0));
  DynamicGraph graph(0, directed);
  apply_records(graph, PairRecords(ids.data(), rows), threads);
  return graph;
}

}  // namespace kelvane
