// The version of a graph as an analysis records it: the graph's own counter, or 0 for a graph type
// that keeps none (a test double that offers only reads). O(1).
#pragma once

#include <cstdint>

namespace kelvane::detail {

template <class Graph>
std::uint64_t graph_version(const Graph& graph) {
  if constexpr (requires { graph.version(); }) {
    return graph.version();
  } else {
    return 0;
  }
}

}  // namespace kelvane::detail
