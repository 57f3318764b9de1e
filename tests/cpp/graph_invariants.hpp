// Direct checks of DynamicGraph's storage invariants, shared by the C++ tests.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "kelvane/graph/dynamic_graph.hpp"

namespace kelvane::testing {

using namespace kelvane::detail;

// Copies the row as the base holds it, without the overlay's pending entries, so the checks below
// can compare the two layers.
inline std::vector<VertexId> base_row_of(const ConstSideView& side, VertexId x) {
  const auto row = side.base_row(x);
  return {row.begin(), row.end()};
}

// Checks one direction of the graph. A failed ASSERT returns from this function only, so the
// caller still goes on to check the other side.
inline void expect_side_invariants(const ConstSideView& side, const DeltaOverlay& delta, const std::vector<VertexId>& dirty,
                                   std::uint64_t base_edges, std::size_t vertex_count, const char* name) {
  SCOPED_TRACE(name);
  ASSERT_GE(delta.spans.size(), vertex_count);
  std::uint64_t live = 0;
  std::uint64_t base_total = 0;
  std::vector<VertexId> sorted_dirty = dirty;
  std::sort(sorted_dirty.begin(), sorted_dirty.end());
  for (VertexId x = 0; x < vertex_count; ++x) {
    const std::vector<VertexId> base = base_row_of(side, x);
    // Searching for a neighbouring pair with left >= right catches duplicates as well as descents:
    // {2, 5, 5} fails at 5, 5.
    ASSERT_TRUE(std::adjacent_find(base.begin(), base.end(), std::greater_equal<>()) == base.end())
        << "base row of " << x << " not strictly ascending";
    base_total += base.size();
    const DeltaSpan& span = delta.spans[x];
    ASSERT_LE(span.count, span.capacity);
    if (span.capacity > 0) {
      ASSERT_LE(span.offset + span.capacity, delta.pool.size());
    }
    live += span.count;
    const auto entries = delta.entries(x);
    for (std::size_t j = 0; j < entries.size(); ++j) {
      if (j > 0) {
        ASSERT_LT(entries[j - 1].target, entries[j].target) << "span of " << x << " not ascending";
      }
      const bool base_has = std::binary_search(base.begin(), base.end(), entries[j].target);
      // An entry must change what the base says. Over a base row {2, 5}, "7 present" and "5
      // absent" pass, while "5 present" and "7 absent" fail.
      ASSERT_NE(entries[j].present, base_has) << "redundant entry " << x << " -> " << entries[j].target;
    }
    // This holds one way only: a vertex may be listed as dirty with an empty span.
    if (span.count > 0) {
      ASSERT_TRUE(std::binary_search(sorted_dirty.begin(), sorted_dirty.end(), x)) << x << " has entries but is not dirty";
    }
    std::vector<VertexId> merged;
    side.for_each(x, [&](VertexId t) { merged.push_back(t); });
    ASSERT_TRUE(std::adjacent_find(merged.begin(), merged.end(), std::greater_equal<>()) == merged.end());
    // The degree must agree with a real walk: base {2, 5} with 5 absent and 7 present merges to
    // {2, 7}, so the degree is 2.
    ASSERT_EQ(merged.size(), side.degree(x));
  }
  EXPECT_EQ(live, delta.live_entries);
  EXPECT_EQ(base_total, base_edges);
}

// All seven storage invariants, checked on the members themselves.
inline void expect_invariants(const DynamicGraph& g) {
  const std::size_t n = g.vertex_count();
  ASSERT_EQ(Access::out_base(g).vertex_count, Access::in_base(g).vertex_count);
  expect_side_invariants(Access::out_reads(g), Access::out_delta(g), Access::out_dirty(g), Access::out_base_edges(g), n, "out side");
  expect_side_invariants(Access::in_reads(g), Access::in_delta(g), Access::in_dirty(g), Access::in_base_edges(g), n, "in side");
  std::uint64_t out_total = 0;
  std::uint64_t in_total = 0;
  for (VertexId u = 0; u < n; ++u) {
    out_total += g.out_degree(u);
    in_total += g.in_degree(u);
    // A failed ASSERT in this visitor leaves only the lambda, so the walk continues and may report
    // several missing edges.
    g.for_each_out_neighbor(u, [&](VertexId v) {
      ASSERT_TRUE(Access::in_reads(g).has(v, u)) << u << " -> " << v << " missing from the in side";
      if (!g.directed()) {
        ASSERT_TRUE(g.has_edge(v, u)) << "undirected edge held one way: " << u << " " << v;
      }
    });
    if (!g.directed()) {
      ASSERT_EQ(g.neighbors(u), g.in_neighbors(u));
    }
  }
  // With every out edge found on the in side, equal totals rule out an in entry that has no out
  // edge.
  EXPECT_EQ(out_total, in_total);
}

}  // namespace kelvane::testing
