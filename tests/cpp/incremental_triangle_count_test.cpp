// Storage-level behaviour of the triangle counter: which graph maintenance it runs, and counts read
// through folded, rewritten and pending rows alike.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "kelvane/analytics/incremental_triangle_count.hpp"
#include "kelvane/graph/dynamic_graph.hpp"
#include "kelvane/graph/update_batch.hpp"
#include "graph_invariants.hpp"

namespace kelvane {
namespace {

using namespace kelvane::detail;

constexpr VertexId leaves = 70000;

// Hub 0 joined to every leaf 1 .. leaves, and the leaves joined in a path: one triangle {0, i, i + 1}
// per path edge. Enough pending entries on the hub for the graph's own maintenance to fold it.
UpdateBatch fan() {
  UpdateBatch batch;
  for (VertexId i = 1; i <= leaves; ++i) batch.add(0, i);
  for (VertexId i = 1; i < leaves; ++i) batch.add(i, i + 1);
  return batch;
}

TEST(IncrementalTriangleCount, CountsThroughFoldedRows) {
  DynamicGraph graph(leaves + 1, false);
  graph.apply(fan());
  ASSERT_NE(Access::out_rewritten(graph).find(0), nullptr);
  IncrementalTriangleCount counter(graph);
  EXPECT_EQ(counter.value(), leaves - 1);

  // Absent entries over the folded hub row, and present ones beside it.
  UpdateBatch batch;
  for (VertexId i = 2; i <= leaves; i += 2) batch.remove(0, i);
  batch.add(1, 3);
  counter.apply(batch);
  EXPECT_EQ(counter.value(), IncrementalTriangleCount(graph).value());
  // Every path triangle lost its even leaf; 1 - 3 closes {1, 2, 3} and {0, 1, 3}.
  EXPECT_EQ(counter.value(), 2u);
  testing::expect_invariants(graph);
}

TEST(IncrementalTriangleCount, LeavesStorageMaintenanceToTheGraph) {
  DynamicGraph graph(leaves + 1, false);
  IncrementalTriangleCount counter(graph);
  counter.apply(fan());
  EXPECT_EQ(counter.value(), leaves - 1);
  EXPECT_EQ(graph.version(), 1u);
  EXPECT_EQ(Access::out_rewritten(graph).find(0), nullptr);
  testing::expect_invariants(graph);
  EXPECT_EQ(Access::out_delta(graph).live_entries, 2 * (2 * std::uint64_t{leaves} - 1));

  graph.apply(UpdateBatch{{EdgeUpdate{0, 1, UpdateKind::add, 0}}});
  EXPECT_NE(Access::out_rewritten(graph).find(0), nullptr);
  EXPECT_EQ(IncrementalTriangleCount(graph).value(), leaves - 1);
}

TEST(IncrementalTriangleCount, EmptyBatchTouchesNothing) {
  DynamicGraph graph(3, true);
  graph.apply(UpdateBatch{{EdgeUpdate{0, 1, UpdateKind::add, 0}, EdgeUpdate{1, 2, UpdateKind::add, 0},
                           EdgeUpdate{2, 0, UpdateKind::add, 0}}});
  IncrementalTriangleCount counter(graph);
  counter.apply(UpdateBatch{});
  EXPECT_EQ(counter.value(), 1u);
  EXPECT_EQ(graph.version(), 1u);
}

// The vertices the counter reads are exactly the endpoints of the edges a plain set of pairs holds,
// through pending spans, folded rows, base blocks, removals that empty a row and an id far beyond the
// others (which a scan of the range could not afford).
TEST(VerticesWithEdges, MatchTheEndpointsOfAPlainEdgeSetThroughEveryStorageState) {
  for (const bool directed : {false, true}) {
    std::mt19937 rng(directed ? 3 : 4);
    std::uniform_int_distribution<VertexId> any(0, 3000);
    std::bernoulli_distribution remove(0.4);
    DynamicGraph graph(0, directed);
    std::set<std::pair<VertexId, VertexId>> edges;
    for (int round = 0; round < 30; ++round) {
      UpdateBatch batch;
      const int records = round % 3 == 0 ? 2000 : 40;  // net changes and record by record
      for (int i = 0; i < records; ++i) {
        VertexId u = any(rng) % (round < 10 ? 300u : 3001u);
        VertexId v = any(rng) % (round < 10 ? 300u : 3001u);
        if (round == 20 && i == 0) v = VertexId{1} << 31;
        if (!directed && u > v) std::swap(u, v);
        if (remove(rng) && i > 0) {
          batch.remove(u, v);
          edges.erase({u, v});
        } else {
          batch.add(u, v);
          edges.insert({u, v});
        }
      }
      graph.apply(batch);
      if (round % 7 == 6) graph.compact();
      std::set<VertexId> endpoints;
      for (const auto& [u, v] : edges) endpoints.insert({u, v});
      ASSERT_EQ(graph.vertices_with_edges(), std::vector<VertexId>(endpoints.begin(), endpoints.end()))
          << "round " << round;
    }
  }
}

}  // namespace
}  // namespace kelvane
