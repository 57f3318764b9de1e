// The components forest built on a team against the sequential construction: every parent, rank and
// ring entry equal (so every root and root rank), for every thread count, and later batches applied
// to both giving equal forests and equal change reports.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kelvane/analytics/incremental_components.hpp"
#include "kelvane/analytics/parallel_components.hpp"
#include "kelvane/detail/access.hpp"
#include "kelvane/graph/dynamic_graph.hpp"
#include "kelvane/graph/memory_headroom.hpp"
#include "kelvane/parallel/worker_team.hpp"
#include "parallel_graphs.hpp"

namespace kelvane {
namespace {

using detail::Access;
using testing_graphs::random_graph_batch;
using testing_graphs::random_later_batch;
using testing_graphs::thread_counts;
using Components = BasicIncrementalComponents<DynamicGraph>;

// The random graph, then (with `churn`) a batch of removals and additions applied to the graph alone,
// so the rows are read through the graph's pending changes.
DynamicGraph graph_for(bool directed, std::uint64_t seed, unsigned bits, bool churn) {
  DynamicGraph graph(0, directed);
  graph.apply(random_graph_batch(seed, bits, std::size_t{8} << bits));
  if (churn) graph.apply(random_later_batch(seed + 1, bits, std::size_t{1} << bits));
  return graph;
}

void expect_same_forest(Components& parallel, Components& sequential) {
  ASSERT_EQ(Access::parent(parallel), Access::parent(sequential));
  ASSERT_EQ(Access::rank(parallel), Access::rank(sequential));
  ASSERT_EQ(Access::next_member(parallel), Access::next_member(sequential));
  EXPECT_EQ(parallel.last_repaired_vertices(), sequential.last_repaired_vertices());
  EXPECT_EQ(parallel.last_seen_version(), sequential.last_seen_version());
}

// The roots of a plain union by rank over the whole rows in ascending order,
// ties keeping the first argument's root, with no pipeline, skipping or team.
std::vector<VertexId> defined_roots(const DynamicGraph& graph, std::vector<std::uint8_t>& rank) {
  const std::size_t n = graph.vertex_count();
  std::vector<VertexId> parent(n);
  rank.assign(n, 0);
  for (std::size_t i = 0; i < n; ++i) parent[i] = static_cast<VertexId>(i);
  const auto find = [&](VertexId x) {
    while (parent[x] != x) x = parent[x];
    return x;
  };
  for (std::size_t i = 0; i < n; ++i) {
    graph.for_each_out_neighbor(static_cast<VertexId>(i), [&](VertexId w) {
      const VertexId a = find(static_cast<VertexId>(i));
      const VertexId b = find(w);
      if (a == b) return;
      if (rank[a] < rank[b]) {
        parent[a] = b;
      } else {
        parent[b] = a;
        if (rank[a] == rank[b]) ++rank[a];
      }
    });
  }
  std::vector<VertexId> roots(n);
  for (std::size_t i = 0; i < n; ++i) roots[i] = find(static_cast<VertexId>(i));
  return roots;
}

struct Case {
  bool directed;
  bool churn;
};

class ParallelComponents : public ::testing::TestWithParam<Case> {};

TEST_P(ParallelComponents, ForestIsTheSequentialOneAndFollowsLaterBatches) {
  const auto [directed, churn] = GetParam();
  for (const std::uint64_t seed : {std::uint64_t{3}, std::uint64_t{8}}) {
    SCOPED_TRACE(seed);
    DynamicGraph sequential_graph = graph_for(directed, seed, 13, churn);
    Components sequential(sequential_graph);
    std::vector<std::uint8_t> defined_rank;
    const std::vector<VertexId> roots = defined_roots(sequential_graph, defined_rank);
    for (VertexId v = 0; v < roots.size(); ++v) {
      ASSERT_EQ(sequential.component(v), roots[v]) << v;
      ASSERT_EQ(Access::rank(sequential)[roots[v]], defined_rank[roots[v]]) << v;
    }
    for (const std::size_t threads : thread_counts()) {
      SCOPED_TRACE(threads);
      DynamicGraph graph = graph_for(directed, seed, 13, churn);
      Components parallel(graph, threads);
      expect_same_forest(parallel, sequential);
      if (threads == 1 || threads == 16) continue;
      DynamicGraph twin = graph_for(directed, seed, 13, churn);
      Components fresh(twin);
      for (std::uint64_t round = 0; round < 3; ++round) {
        // Small batches rebuild small sets; the large one dissolves the big component.
        const UpdateBatch batch = random_later_batch(seed * 10 + round, 13, round == 1 ? 3000 : 40);
        parallel.apply(batch);
        fresh.apply(batch);
        expect_same_forest(parallel, fresh);
        ASSERT_EQ(std::vector<VertexId>(parallel.changed_vertices().begin(), parallel.changed_vertices().end()),
                  std::vector<VertexId>(fresh.changed_vertices().begin(), fresh.changed_vertices().end()));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Graphs, ParallelComponents,
                         ::testing::Values(Case{false, false}, Case{true, false}, Case{false, true}, Case{true, true}),
                         [](const auto& param_info) {
                           return std::string(param_info.param.directed ? "directed" : "undirected") +
                                  (param_info.param.churn ? "_after_changes" : "");
                         });

// Shapes where the union order decides the roots: a star whose centre comes last, chains that join
// equal ranks across the blocks' cuts, pairs only, and no edges at all.
TEST(ParallelComponentsShapes, MatchTheSequentialForest) {
  const auto build = [](std::size_t n, auto&& edges) {
    DynamicGraph graph(n, false);
    UpdateBatch batch;
    edges(batch, static_cast<VertexId>(n));
    graph.apply(batch);
    return graph;
  };
  const std::vector<std::function<void(UpdateBatch&, VertexId)>> shapes{
      [](UpdateBatch& b, VertexId n) {
        for (VertexId v = 0; v + 1 < n; ++v) b.add(v, n - 1);
      },
      [](UpdateBatch& b, VertexId n) {
        for (VertexId v = 0; v + 1 < n; v += 2) b.add(v, v + 1);
        for (VertexId v = 0; v + 3 < n; v += 4) b.add(v + 1, v + 3);
        for (VertexId v = 0; v + 7 < n; v += 8) b.add(v + 7, v);
      },
      [](UpdateBatch& b, VertexId n) {
        for (VertexId v = 0; v + 1 < n; v += 2) b.add(n - 1 - v, n - 2 - v);
      },
      [](UpdateBatch&, VertexId) {},
  };
  for (std::size_t shape = 0; shape < shapes.size(); ++shape) {
    for (const std::size_t n : {std::size_t{0}, std::size_t{5}, std::size_t{50000}}) {
      SCOPED_TRACE(::testing::Message() << shape << " " << n);
      DynamicGraph sequential_graph = build(n, shapes[shape]);
      Components sequential(sequential_graph);
      for (const std::size_t threads : thread_counts()) {
        DynamicGraph graph = build(n, shapes[shape]);
        Components parallel(graph, threads);
        expect_same_forest(parallel, sequential);
      }
    }
  }
}

std::uint64_t scarce_source() { return std::uint64_t{3} << 20; }
std::uint64_t scant_source() { return std::uint64_t{1} << 20; }

struct SourceForTest {
  explicit SourceForTest(MemoryAvailableSource source) : previous(set_memory_available_source(source)) {}
  ~SourceForTest() { set_memory_available_source(previous); }
  MemoryAvailableSource previous;
};

// Without room for the members' scratch the build runs sequentially, with the same forest; without
// room for the forest itself it fails as the sequential one does.
TEST(ParallelComponentsMemory, ScarceMemoryGivesTheSequentialForestOrTheSameError) {
  DynamicGraph sequential_graph = graph_for(false, 5, 16, false);
  Components sequential(sequential_graph);
  DynamicGraph graph = graph_for(false, 5, 16, false);
  ASSERT_GT(graph.vertex_count(), std::size_t{1} << 17);
  std::optional<Components> parallel;
  {
    // 2^17 ids need 1.2 MiB of forest, which fits; 16 members' scratch, 8 MiB more, does not.
    const SourceForTest scarce(&scarce_source);
    parallel.emplace(graph, 16);
  }
  expect_same_forest(*parallel, sequential);
  const SourceForTest scant(&scant_source);
  EXPECT_THROW(Components(graph, 8), std::bad_alloc);
}

// The rings alone: threaded on a team from any forest, as link_rings threads them.
TEST(ParallelComponentsRings, ThreadedAsTheAscendingPassThreadsThem) {
  std::mt19937_64 random(4);
  for (const std::size_t n : {std::size_t{1}, std::size_t{7}, std::size_t{3000}}) {
    for (const std::size_t threads : thread_counts()) {
      std::vector<VertexId> parent(n), next(n);
      std::vector<std::uint8_t> rank(n, 0);
      for (std::size_t i = 0; i < n; ++i) parent[i] = next[i] = static_cast<VertexId>(i);
      detail::UnionFindArrays forest{parent.data(), rank.data(), next.data()};
      for (std::size_t k = 0; k < n / 2; ++k) {
        const auto a = static_cast<VertexId>(random() % n);
        forest.unite_root<false>(forest.find_root(a), static_cast<VertexId>(random() % n));
      }
      std::vector<VertexId> parent_seq = parent, next_seq = next;
      detail::UnionFindArrays sequential{parent_seq.data(), rank.data(), next_seq.data()};
      for (VertexId v = 0; v < n; ++v) sequential.link_into_ring(v);
      WorkerTeam team(threads);
      detail::thread_rings_on(team, parent.data(), next.data(), n);
      EXPECT_EQ(parent, parent_seq);
      EXPECT_EQ(next, next_seq);
    }
  }
}

}  // namespace
}  // namespace kelvane
