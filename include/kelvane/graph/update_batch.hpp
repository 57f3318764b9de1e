// An ordered, append-only list of unweighted edge updates; consumers apply the records in order.
// Appending is amortised O(1).
#pragma once

#include "kelvane/detail/requires_cxx20.hpp"

#include <cstdint>
#include <vector>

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
    updates.push_back(EdgeUpdate{u, v, UpdateKind::add, timestamp});
  }
  void remove(VertexId u, VertexId v, std::uint64_t timestamp = 0) {
    updates.push_back(EdgeUpdate{u, v, UpdateKind::remove, timestamp});
  }
};

}  // namespace kelvane
