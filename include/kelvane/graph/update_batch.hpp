// An ordered, append-only list of unweighted edge updates; consumers apply the records in order.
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

struct EdgeUpdate {
  VertexId u = 0;
  VertexId v = 0;
  UpdateKind kind = UpdateKind::add;
  std::uint64_t timestamp = 0;
};

class UpdateBatch {
 public:
  std::vector<EdgeUpdate> updates;

  void add(VertexId u, VertexId v, std::uint64_t timestamp = 0) {
    make_room();
    updates.push_back(EdgeUpdate{u, v, UpdateKind::add, timestamp});
  }
  void remove(VertexId u, VertexId v, std::uint64_t timestamp = 0) {
    make_room();
    updates.push_back(EdgeUpdate{u, v, UpdateKind::remove, timestamp});
  }

 private:
  // The list doubles as a vector would, after checking that the memory for the doubled list is
  // there: it is written record by record, so a shortfall would show up long after the growth.
  void make_room() {
    if (updates.size() < updates.capacity()) return;
    const std::size_t capacity = std::max<std::size_t>(16, 2 * updates.capacity());
    ensure_memory_for(capacity * sizeof(EdgeUpdate));
    updates.reserve(capacity);
  }
};

}  // namespace kelvane
