// The analyses built on a team against the sequential construction: every observable value equal
// after construction and after later batches applied to both, for every thread count.
#include <gtest/gtest.h>

#include <cstddef>
#include <vector>

#include "kelvane/analytics/incremental_triangle_count.hpp"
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

INSTANTIATE_TEST_SUITE_P(Directedness, ParallelAnalyses, ::testing::Bool(),
                         [](const auto& param_info) { return param_info.param ? "directed" : "undirected"; });

}  // namespace
}  // namespace kelvane
