// An ordered, append-only list of weighted edge updates; a weight change is an `add` record.
// Appending is amortised O(1); growth first checks that the memory for it is there (std::bad_alloc).
#pragma once

#include "kelvane/detail/requires_cxx20.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kelvane/graph/memory_headroom.hpp"
#include "kelvane/graph/types.hpp"

namespace kelvane {

struct WeightedEdgeUpdate {
  VertexId u = 0;
  VertexId v = 0;
  std::uint64_t weight = 0;
  UpdateKind kind = UpdateKind::add;
  std::uint64_t timestamp = 0;
};

class WeightedUpdateBatch {
 public:
  std::vector<WeightedEdgeUpdate> updates;

  void add(VertexId u, VertexId v, std::uint64_t weight, std::uint64_t timestamp = 0) {
    make_room();
    updates.push_back(WeightedEdgeUpdate{u, v, weight, UpdateKind::add, timestamp});
  }
  void update(VertexId u, VertexId v, std::uint64_t weight, std::uint64_t timestamp = 0) {
    add(u, v, weight, timestamp);
  }
  void remove(VertexId u, VertexId v, std::uint64_t timestamp = 0) {
    make_room();
    updates.push_back(WeightedEdgeUpdate{u, v, 0, UpdateKind::remove, timestamp});
  }

 private:
  // The list doubles as a vector would, after checking that the memory for the doubled list is
  // there: it is written record by record, so a shortfall would show up long after the growth.
  void make_room() {
    if (updates.size() < updates.capacity()) return;
    const std::size_t capacity = std::max<std::size_t>(16, 2 * updates.capacity());
    ensure_memory_for(capacity * sizeof(WeightedEdgeUpdate));
    updates.reserve(capacity);
  }
};

}  // namespace kelvane
