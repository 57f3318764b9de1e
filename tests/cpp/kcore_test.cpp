// Core-number state the Python surface cannot see: cleared marks, reused scratch, and consistency
// with the graph when a batch fails part-way.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <new>
#include <random>
#include <vector>

#include "failing_graph.hpp"
#include "kelvane/analytics/incremental_kcore.hpp"
#include "kelvane/graph/dynamic_graph.hpp"
#include "kelvane/graph/update_batch.hpp"

namespace kelvane {
namespace {

using testing::FailingGraph;

UpdateBatch random_batch(std::mt19937& rng, std::size_t vertices, std::size_t size, double remove_share) {
  std::uniform_int_distribution<VertexId> any(0, static_cast<VertexId>(vertices - 1));
  std::uniform_int_distribution<VertexId> near(0, 6);
  std::bernoulli_distribution remove(remove_share);
  UpdateBatch batch;
  for (std::size_t i = 0; i < size; ++i) {
    const VertexId u = any(rng);
    const VertexId v = std::min<VertexId>(u + near(rng), static_cast<VertexId>(vertices - 1));
    if (remove(rng)) {
      batch.remove(u, v);
    } else {
      batch.add(u, v);
    }
  }
  return batch;
}

template <class Graph>
std::vector<std::uint32_t> fresh_core(Graph& graph) {
  return BasicIncrementalKCore<Graph>(graph).core();
}

template <class Graph>
void expect_marks_cleared(const BasicIncrementalKCore<Graph>& kcore) {
  for (const std::uint32_t mark : kcore.local_index) EXPECT_EQ(mark, BasicIncrementalKCore<Graph>::not_candidate);
  EXPECT_TRUE(kcore.candidate_list.empty());
}

TEST(KCore, MarksClearAndScratchIsReused) {
  std::mt19937 rng(2);
  DynamicGraph graph(500, false);
  graph.apply(random_batch(rng, 500, 900, 0.0));
  BasicIncrementalKCore<DynamicGraph> kcore(graph);
  kcore.apply(random_batch(rng, 500, 300, 0.5));
  const std::uint32_t* marks = kcore.local_index.data();
  const std::uint32_t* targets = kcore.local_targets.data();
  const std::uint32_t* degree = kcore.degree.data();
  const VertexId* list = kcore.candidate_list.data();
  ASSERT_GT(kcore.last_repaired_vertices(), 400u);
  const VertexId* order = kcore.order.data();
  for (int round = 0; round < 30; ++round) {
    kcore.apply(random_batch(rng, 500, round % 2 == 0 ? 3 : 60, 0.5));
    expect_marks_cleared(kcore);
    EXPECT_EQ(kcore.core(), fresh_core(graph));
    EXPECT_EQ(kcore.local_index.data(), marks);
    EXPECT_EQ(kcore.local_targets.data(), targets);
    EXPECT_EQ(kcore.degree.data(), degree);
    EXPECT_EQ(kcore.candidate_list.data(), list);
    EXPECT_EQ(kcore.order.data(), order);
  }
}

TEST(KCore, FailedBatchLeavesNumbersMatchingWhatTheGraphKept) {
  for (const bool directed : {false, true}) {
    std::mt19937 rng(13);
    FailingGraph graph(200, directed);
    graph.apply(random_batch(rng, 200, 400, 0.0));
    BasicIncrementalKCore<FailingGraph> kcore(graph);
    for (int round = 0; round < 20; ++round) {
      const UpdateBatch batch = random_batch(rng, 220, 40, 0.5);
      graph.fail_after = static_cast<std::size_t>(round) * 2;
      EXPECT_THROW(kcore.apply(batch), std::bad_alloc);
      expect_marks_cleared(kcore);
      EXPECT_EQ(kcore.core(), fresh_core(graph));
      if (directed) {
        EXPECT_EQ(kcore.last_repaired_vertices(), graph.vertex_count());
      }
    }
  }
}

}  // namespace
}  // namespace kelvane
