// Storage-level behaviour of the triangle counter: which graph maintenance it runs, and counts read
// through folded, rewritten and pending rows alike.
#include <gtest/gtest.h>

#include <cstdint>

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

}  // namespace
}  // namespace kelvane
