// Builds a DynamicGraph from an (N, 2) edge array, one edge per row, as one batch applied once.
// O(N) to read and check the rows, plus the graph's linear-time application of a large batch.
#pragma once

#include <cstddef>

#include "import/vertex_id_array.hpp"
#include "kelvane/graph/dynamic_graph.hpp"

namespace kelvane {

// Throws std::invalid_argument for a shape other than (N, 2) and for values that are not vertex ids.
DynamicGraph from_numpy_edges(const VertexIdArray& edges, bool directed, std::size_t threads = 1);

}  // namespace kelvane
