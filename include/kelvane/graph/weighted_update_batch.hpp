// An ordered, append-only list of weighted edge updates; a weight change is an `add` record.
// Appending is amortised O(1).
#pragma once

#include "kelvane/detail/requires_cxx20.hpp"

#include <cstdint>
#include <vector>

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
    updates.push_back(WeightedEdgeUpdate{u, v, weight, UpdateKind::add, timestamp});
  }
  void update(VertexId u, VertexId v, std::uint64_t weight, std::uint64_t timestamp = 0) {
    add(u, v, weight, timestamp);
  }
  void remove(VertexId u, VertexId v, std::uint64_t timestamp = 0) {
    updates.push_back(WeightedEdgeUpdate{u, v, 0, UpdateKind::remove, timestamp});
  }
};

}  // namespace kelvane
