// The analyses built on a team against the sequential construction: every observable value equal
// after construction and after later batches applied to both, for every thread count.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <utility>
#include <vector>

#include "kelvane/analytics/incremental_bfs.hpp"
#include "kelvane/analytics/incremental_triangle_count.hpp"
#include "kelvane/analytics/incremental_weighted_sssp.hpp"
#include "kelvane/graph/weighted_dynamic_graph.hpp"
#include "kelvane/graph/weighted_update_batch.hpp"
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

// The unweighted random graph's edges with weights: mostly 1 .. 100, a few zero, a few very large.
WeightedUpdateBatch weighted_batch(const UpdateBatch& edges, std::uint64_t seed) {
  std::mt19937_64 random(seed);
  WeightedUpdateBatch batch;
  for (const EdgeUpdate& update : edges.updates) {
    const std::uint64_t pick = random() % 100;
    const std::uint64_t weight = pick == 0 ? 0 : pick == 1 ? (std::uint64_t{1} << 40) + random() % 1000 : 1 + random() % 100;
    batch.add(update.u, update.v, weight, 0);
  }
  return batch;
}

// Levels of chosen sizes under permuted ids: each vertex of a level gets one to three parents in the
// level before, so the frontier's size follows `levels` and the search switches between top-down and
// bottom-up levels, two wide ones in a row included. Besides: vertices with out-edges into the levels
// and no in-edge (never reached when directed), and isolated ids to `extra_ids` past the levels.
// Returns the batch and the source, the first level's only vertex.
std::pair<UpdateBatch, VertexId> layered_batch(std::uint64_t seed, const std::vector<std::size_t>& levels,
                                               std::size_t extra_ids) {
  std::mt19937_64 random(seed);
  std::size_t total = extra_ids;
  for (const std::size_t size : levels) total += size;
  std::vector<VertexId> ids(total);
  for (std::size_t i = 0; i < total; ++i) ids[i] = static_cast<VertexId>(i);
  std::shuffle(ids.begin(), ids.end(), random);
  UpdateBatch batch;
  std::size_t first = 0;
  for (std::size_t level = 1; level < levels.size(); ++level) {
    const std::size_t parents = first;
    first += levels[level - 1];
    for (std::size_t i = 0; i < levels[level]; ++i) {
      const std::size_t links = 1 + random() % 3;
      for (std::size_t k = 0; k < links; ++k) {
        batch.add(ids[parents + random() % levels[level - 1]], ids[first + i], 0);
      }
    }
  }
  // Extra ids: a few point into the levels; the last one makes the range end there.
  for (std::size_t i = 0; i + 1 < extra_ids; i += 7) batch.add(ids[total - 1 - i], ids[random() % (total - extra_ids)], 0);
  batch.add(static_cast<VertexId>(total - 1), static_cast<VertexId>(total - 1), 0);
  return {batch, ids[0]};
}

// Distances by a plain queue over the graph's rows: the reference.
std::vector<std::uint32_t> plain_distances(const DynamicGraph& graph, VertexId source) {
  std::vector<std::uint32_t> distance(graph.vertex_count(), BasicIncrementalBFS<DynamicGraph>::unreachable);
  std::vector<VertexId> queue{source};
  distance[source] = 0;
  for (std::size_t i = 0; i < queue.size(); ++i) {
    for (const VertexId y : graph.neighbors(queue[i])) {
      if (distance[y] != BasicIncrementalBFS<DynamicGraph>::unreachable) continue;
      distance[y] = distance[queue[i]] + 1;
      queue.push_back(y);
    }
  }
  return distance;
}

struct LevelShape {
  const char* name;
  std::vector<std::size_t> levels;
  std::size_t extra_ids;
};

TEST_P(ParallelAnalyses, BreadthFirstLevelShapesMatchAPlainSearch) {
  // A level is expanded bottom-up once it holds more than 1/20 of the ids.
  const std::vector<LevelShape> shapes{
      {"narrow_wide_narrow_wide", {1, 3, 400, 2, 1, 600, 5, 1}, 300},
      {"two_wide_in_a_row", {1, 500, 700, 300, 4, 1}, 130},
      {"wide_at_the_end", {1, 2, 3, 900}, 64},
      {"one_word", {1, 20, 9, 3}, 0},
  };
  for (const LevelShape& shape : shapes) {
    SCOPED_TRACE(shape.name);
    const auto [batch, source] = layered_batch(shape.levels.size(), shape.levels, shape.extra_ids);
    DynamicGraph graph(0, GetParam());
    graph.apply(batch);
    const std::vector<std::uint32_t> expected = plain_distances(graph, source);
    // Every level is there: a level's vertices lie at its index.
    std::vector<std::size_t> at(shape.levels.size() + 1, 0);
    for (const std::uint32_t d : expected) {
      if (d < at.size()) ++at[d];
    }
    if (GetParam()) {
      for (std::size_t level = 0; level < shape.levels.size(); ++level) ASSERT_EQ(at[level], shape.levels[level]) << level;
    }
    ASSERT_GT(at[shape.levels.size() - 1], 0u);
    for (const std::size_t threads : thread_counts()) {
      SCOPED_TRACE(threads);
      BasicIncrementalBFS<DynamicGraph> bfs(graph, source, threads);
      ASSERT_EQ(bfs.distances(), expected);
      bfs.recompute_on(threads);
      ASSERT_EQ(bfs.distances(), expected);
    }
  }
}

TEST_P(ParallelAnalyses, WeightedDistancesMatchAndFollowLaterBatches) {
  const WeightedUpdateBatch edges = weighted_batch(random_graph_batch(14, 13, 60000), 3);
  for (const VertexId source : {VertexId{0}, VertexId{1} << 13, VertexId{1u << 20}}) {
    SCOPED_TRACE(source);
    WeightedDynamicGraph sequential_graph(0, GetParam());
    sequential_graph.apply(edges);
    BasicIncrementalWeightedSSSP<WeightedDynamicGraph> sequential(sequential_graph, source);
    for (const std::size_t threads : thread_counts()) {
      SCOPED_TRACE(threads);
      WeightedDynamicGraph graph(0, GetParam());
      graph.apply(edges);
      BasicIncrementalWeightedSSSP<WeightedDynamicGraph> parallel(graph, source, threads);
      ASSERT_EQ(parallel.distances(), sequential.distances());
      if (threads != 8) continue;
      WeightedDynamicGraph twin(0, GetParam());
      twin.apply(edges);
      BasicIncrementalWeightedSSSP<WeightedDynamicGraph> fresh(twin, source);
      std::mt19937_64 random(source);
      for (int round = 0; round < 3; ++round) {
        // Removals and increases fall back to full runs past the fallback fraction; the rest repair.
        WeightedUpdateBatch batch;
        for (int k = 0; k < (round == 1 ? 20000 : 50); ++k) {
          const auto u = static_cast<VertexId>(random() % 9000);
          const auto v = static_cast<VertexId>(random() % 9000);
          if (random() % 3 == 0) {
            batch.remove(u, v, 0);
          } else {
            batch.add(u, v, 1 + random() % 200, 0);
          }
        }
        parallel.apply(batch);
        fresh.apply(batch);
        ASSERT_EQ(parallel.distances(), fresh.distances()) << round;
      }
      parallel.recompute_on(3);
      EXPECT_EQ(parallel.distances(), fresh.distances());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Directedness, ParallelAnalyses, ::testing::Bool(),
                         [](const auto& param_info) { return param_info.param ? "directed" : "undirected"; });

}  // namespace
}  // namespace kelvane
