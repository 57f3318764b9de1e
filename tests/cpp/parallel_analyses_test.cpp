// The analyses built on a team against the sequential construction: every observable value equal
// after construction and after later batches applied to both, for every thread count.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "kelvane/analytics/incremental_bfs.hpp"
#include "kelvane/analytics/incremental_triangle_count.hpp"
#include "kelvane/detail/access.hpp"
#include "kelvane/graph/dynamic_graph.hpp"
#include "parallel_graphs.hpp"

namespace kelvane {
namespace {

using testing_graphs::random_graph_batch;
using testing_graphs::random_later_batch;
using testing_graphs::thread_counts;

DynamicGraph graph_for(bool directed, std::uint64_t seed) {
  DynamicGraph graph(0, directed);
  graph.apply(random_graph_batch(seed, 13, 60000));
  return graph;
}

class ParallelAnalyses : public ::testing::TestWithParam<bool> {};

TEST_P(ParallelAnalyses, TriangleCountsMatchAndFollowLaterBatches) {
  DynamicGraph sequential_graph = graph_for(GetParam(), 11);
  IncrementalTriangleCount sequential(sequential_graph);
  ASSERT_GT(sequential.value(), 0u);
  for (const std::size_t threads : thread_counts()) {
    SCOPED_TRACE(threads);
    DynamicGraph graph = graph_for(GetParam(), 11);
    IncrementalTriangleCount parallel(graph, threads);
    EXPECT_EQ(parallel.value(), sequential.value());
    DynamicGraph twin = graph_for(GetParam(), 11);
    IncrementalTriangleCount fresh(twin);
    for (std::uint64_t round = 0; round < 2; ++round) {
      const UpdateBatch batch = random_later_batch(30 + round, 13, 4000);
      parallel.apply(batch);
      fresh.apply(batch);
      EXPECT_EQ(parallel.value(), fresh.value());
    }
  }
}

TEST_P(ParallelAnalyses, BreadthFirstDistancesMatchAndFollowLaterBatches) {
  // A hub of the skewed part, a vertex of a small component, an isolated one and one past the range.
  for (const VertexId source : {VertexId{0}, VertexId{1} << 13, VertexId{(1 << 14) + 5}, VertexId{1u << 20}}) {
    SCOPED_TRACE(source);
    DynamicGraph sequential_graph = graph_for(GetParam(), 12);
    BasicIncrementalBFS<DynamicGraph> sequential(sequential_graph, source);
    for (const std::size_t threads : thread_counts()) {
      SCOPED_TRACE(threads);
      DynamicGraph graph = graph_for(GetParam(), 12);
      BasicIncrementalBFS<DynamicGraph> parallel(graph, source, threads);
      ASSERT_EQ(parallel.distances(), sequential.distances());
      EXPECT_TRUE(detail::Access::scratch_is_clear(parallel));
      if (threads != 3) continue;
      DynamicGraph twin = graph_for(GetParam(), 12);
      BasicIncrementalBFS<DynamicGraph> fresh(twin, source);
      for (std::uint64_t round = 0; round < 3; ++round) {
        // Small batches repair; a large one falls back to a full search, on the analysis's threads.
        const UpdateBatch batch = random_later_batch(50 + round, 13, round == 1 ? 30000 : 200);
        parallel.apply(batch);
        fresh.apply(batch);
        ASSERT_EQ(parallel.distances(), fresh.distances());
      }
      parallel.recompute_on(8);
      EXPECT_EQ(parallel.distances(), fresh.distances());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Directedness, ParallelAnalyses, ::testing::Bool(),
                         [](const auto& param_info) { return param_info.param ? "directed" : "undirected"; });

}  // namespace
}  // namespace kelvane
