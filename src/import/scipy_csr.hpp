// Builds a DynamicGraph from a square CSR-like adjacency matrix (anything with indptr, indices and
// shape), as one batch applied once. O(rows + entries) to validate and collect, plus the graph's
// linear-time application of a large batch.
#pragma once

#include <cstddef>

#include <pybind11/pybind11.h>

#include "kelvane/graph/dynamic_graph.hpp"

namespace kelvane {

// Every stored entry (t, w) is an edge t -> w; an undirected graph takes the upper triangle and the
// diagonal only. Throws std::invalid_argument for malformed input; Python errors propagate.
DynamicGraph from_scipy_csr(pybind11::handle csr, bool directed, std::size_t threads = 1);

}  // namespace kelvane
