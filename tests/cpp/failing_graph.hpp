// A DynamicGraph whose batch application runs out of memory after a set number of records, or whose
// next row visit does, for testing that analyses stay consistent when memory runs out part-way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>

#include "kelvane/graph/dynamic_graph.hpp"
#include "kelvane/graph/update_batch.hpp"

namespace kelvane::testing {

using namespace kelvane::detail;

class FailingGraph {
 public:
  FailingGraph(std::size_t vertices, bool directed) : inner(vertices, directed) {}

  std::size_t vertex_count() const { return inner.vertex_count(); }
  bool directed() const { return inner.directed(); }
  std::uint64_t version() const { return inner.version(); }
  bool has_edge(VertexId u, VertexId v) const { return inner.has_edge(u, v); }
  std::size_t out_degree(VertexId u) const { return inner.out_degree(u); }
  std::size_t in_degree(VertexId v) const { return inner.in_degree(v); }
  template <class Visitor>
  void for_each_out_neighbor(VertexId u, Visitor&& visit) const {
    if (fail_next_visit) {
      fail_next_visit = false;
      throw std::bad_alloc();
    }
    inner.for_each_out_neighbor(u, visit);
  }
  template <class Visitor>
  void for_each_in_neighbor(VertexId v, Visitor&& visit) const {
    inner.for_each_in_neighbor(v, visit);
  }

  // Applies the first fail_after records of the batch, then throws; a batch no longer than that
  // is applied normally.
  void apply(const UpdateBatch& batch) {
    if (batch.updates.size() <= fail_after) {
      inner.apply(batch);
      return;
    }
    for (std::size_t i = 0; i < fail_after; ++i) inner.apply_update(batch.updates[i]);
    throw std::bad_alloc();
  }

  // The same for a caller that applies a batch record by record: the first fail_after records
  // since the last version bump are applied, the next one throws without changing anything.
  void apply_update(const EdgeUpdate& update) {
    if (updates_since_bump == fail_after) {
      updates_since_bump = 0;
      throw std::bad_alloc();
    }
    ++updates_since_bump;
    inner.apply_update(update);
  }
  void bump_version() {
    updates_since_bump = 0;
    inner.bump_version();
  }
  void maintain_storage() { inner.maintain_storage(); }

  DynamicGraph inner;
  std::size_t fail_after = static_cast<std::size_t>(-1);
  // The next out-row visit runs out of memory instead, as a visitor that allocates would.
  mutable bool fail_next_visit = false;
  std::size_t updates_since_bump = 0;
};

}  // namespace kelvane::testing
