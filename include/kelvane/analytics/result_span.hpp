// Per-vertex results read out in bulk: every value, or the values at given ids in their order. Every
// id is checked before the first value is written. O(values) for all of them, O(ids) for given ids.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <stdexcept>
#include <string>

#include "kelvane/analytics/incremental_components.hpp"
#include "kelvane/graph/types.hpp"

namespace kelvane {

// Throws std::invalid_argument naming the first id that is not below `length`.
inline void require_ids_below(std::span<const VertexId> ids, std::size_t length) {
  VertexId largest = 0;
  for (const VertexId id : ids) largest = std::max(largest, id);
  if (ids.empty() || largest < length) return;
  for (std::size_t i = 0; i < ids.size(); ++i) {
    if (ids[i] >= length) {
      throw std::invalid_argument("vertices element " + std::to_string(i) + " is " + std::to_string(ids[i]) +
                                  ", beyond the result's " + std::to_string(length) + " entries");
    }
  }
}

// Writes values[ids[i]] to out[i]; throws std::invalid_argument, before writing, for an id beyond values.
template <class T>
void gather_values(std::span<const T> values, std::span<const VertexId> ids, T* out) {
  require_ids_below(ids, values.size());
  const T* in = values.data();
  for (std::size_t i = 0; i < ids.size(); ++i) out[i] = in[ids[i]];
}

// component(v) of every tracked vertex v, in id order, into tracked_vertex_count() entries. Each lookup
// compresses its path as component() does. Near O(tracked vertices).
template <class Graph>
void component_roots(BasicIncrementalComponents<Graph>& components, VertexId* out) {
  const std::size_t n = components.tracked_vertex_count();
  for (std::size_t v = 0; v < n; ++v) out[v] = components.component(static_cast<VertexId>(v));
}

// component(ids[i]) into out[i]; throws std::invalid_argument, before any lookup, for an id the
// components do not track. Near O(ids).
template <class Graph>
void component_roots(BasicIncrementalComponents<Graph>& components, std::span<const VertexId> ids, VertexId* out) {
  require_ids_below(ids, components.tracked_vertex_count());
  for (std::size_t i = 0; i < ids.size(); ++i) out[i] = components.component(ids[i]);
}

}  // namespace kelvane
