// The k-core analysis built on a team against the sequential construction: the core numbers, the
// component labels and counts, and the order-based invariants of its k-order, checked on the state
// itself; then both fed the same later batches (insertions, removals, growth, forced re-peels,
// changes behind the analysis's back) agree on every observable value after every batch.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kcore_state_checks.hpp"
#include "kelvane/analytics/concurrent_forest.hpp"
#include "kelvane/analytics/incremental_kcore.hpp"
#include "kelvane/detail/access.hpp"
#include "kelvane/graph/dynamic_graph.hpp"
#include "kelvane/parallel/worker_team.hpp"
#include "parallel_graphs.hpp"

namespace kelvane {
namespace {

using detail::Access;
using testing_graphs::random_graph_batch;
using testing_graphs::random_later_batch;
using testing_graphs::thread_counts;
using KCore = BasicIncrementalKCore<DynamicGraph>;

DynamicGraph graph_for(bool directed, std::uint64_t seed) {
  DynamicGraph graph(0, directed);
  graph.apply(random_graph_batch(seed, 13, 60000));
  return graph;
}

// Every value a caller can read, equal on both.
void expect_same_observables(const KCore& parallel, const KCore& sequential) {
  ASSERT_EQ(parallel.core(), sequential.core());
  EXPECT_EQ(parallel.last_repaired_vertices(), sequential.last_repaired_vertices());
  EXPECT_EQ(parallel.changes_reported(), sequential.changes_reported());
  EXPECT_EQ(std::vector<VertexId>(parallel.changed_vertices().begin(), parallel.changed_vertices().end()),
            std::vector<VertexId>(sequential.changed_vertices().begin(), sequential.changed_vertices().end()));
  EXPECT_EQ(parallel.added_vertices(), sequential.added_vertices());
  EXPECT_EQ(parallel.last_seen_version(), sequential.last_seen_version());
}

// The labelling pass is the sequential one over the same roots, so labels, rings and counts are equal.
void expect_same_components(const KCore& parallel, const KCore& sequential) {
  const auto& a = Access::components(parallel);
  const auto& b = Access::components(sequential);
  ASSERT_EQ(a.member_of.size(), b.member_of.size());
  for (std::size_t x = 0; x < a.member_of.size(); ++x) {
    ASSERT_EQ(a.member_of[x].label, b.member_of[x].label) << x;
    ASSERT_EQ(a.member_of[x].next, b.member_of[x].next) << x;
    ASSERT_EQ(a.member_of[x].prev, b.member_of[x].prev) << x;
  }
  EXPECT_EQ(a.members, b.members);
  EXPECT_EQ(a.entries, b.entries);
  EXPECT_EQ(a.free_labels, b.free_labels);
}

class ParallelKCore : public ::testing::TestWithParam<bool> {};

TEST_P(ParallelKCore, ConstructionMatchesAndLaterBatchesAgree) {
  const bool directed = GetParam();
  for (const std::size_t threads : thread_counts()) {
    SCOPED_TRACE(threads);
    DynamicGraph sequential_graph = graph_for(directed, 21);
    KCore sequential(sequential_graph);
    DynamicGraph graph = graph_for(directed, 21);
    KCore parallel(graph, threads);
    EXPECT_EQ(parallel.threads(), threads);
    expect_same_observables(parallel, sequential);
    if (!directed) {
      testing::expect_local_state(parallel, graph);
      expect_same_components(parallel, sequential);
    }
    for (std::uint64_t round = 0; round < 6; ++round) {
      SCOPED_TRACE(round);
      // Rounds 2 and 3 give up the edge-by-edge repair at once, so they re-peel the touched components.
      const double factor = round == 2 || round == 3 ? 0.0 : 1.0;
      Access::local_work_factor(parallel) = factor;
      Access::local_work_factor(sequential) = factor;
      const UpdateBatch batch = random_later_batch(40 + round, 13, round == 4 ? 20 : 3000);
      parallel.apply(batch);
      sequential.apply(batch);
      expect_same_observables(parallel, sequential);
      if (!directed) testing::expect_local_state(parallel, graph);
    }
  }
}

TEST_P(ParallelKCore, RecomputeAfterChangesBehindItsBackMatches) {
  const bool directed = GetParam();
  DynamicGraph sequential_graph = graph_for(directed, 22);
  KCore sequential(sequential_graph);
  DynamicGraph graph = graph_for(directed, 22);
  KCore parallel(graph);
  for (const std::size_t threads : thread_counts()) {
    SCOPED_TRACE(threads);
    // A change made behind the analyses' backs: the next batch re-peels without the local state.
    const UpdateBatch behind = random_later_batch(60 + threads, 13, 500);
    graph.apply(behind);
    sequential_graph.apply(behind);
    const UpdateBatch batch = random_later_batch(70 + threads, 13, 200);
    parallel.set_threads(threads);
    parallel.apply(batch);
    sequential.apply(batch);
    expect_same_observables(parallel, sequential);
    parallel.recompute_on(threads);
    sequential.recompute();
    expect_same_observables(parallel, sequential);
    if (!directed) {
      testing::expect_local_state(parallel, graph);
      expect_same_components(parallel, sequential);
    }
    // recompute() runs on the kept count too.
    parallel.recompute();
    expect_same_observables(parallel, sequential);
    const UpdateBatch after = random_later_batch(80 + threads, 13, 2000);
    parallel.apply(after);
    sequential.apply(after);
    expect_same_observables(parallel, sequential);
  }
}

INSTANTIATE_TEST_SUITE_P(Directedness, ParallelKCore, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& param_info) { return param_info.param ? "Directed" : "Undirected"; });

// Small shapes: empty, all isolated, one self-loop, a clique beside a path.
TEST(ParallelKCoreShapes, SmallGraphsMatch) {
  std::vector<UpdateBatch> shapes(4);
  shapes[1].add(9, 9, 0);
  shapes[1].remove(9, 9, 1);
  shapes[2].add(3, 3, 0);
  for (VertexId a = 0; a < 6; ++a) {
    for (VertexId b = a + 1; b < 6; ++b) shapes[3].add(a, b, 0);
  }
  for (VertexId a = 6; a < 20; ++a) shapes[3].add(a, a + 1, 0);
  for (const bool directed : {false, true}) {
    for (const UpdateBatch& shape : shapes) {
      for (const std::size_t threads : thread_counts()) {
        DynamicGraph graph(0, directed);
        graph.apply(shape);
        DynamicGraph twin(0, directed);
        twin.apply(shape);
        KCore sequential(twin);
        KCore parallel(graph, threads);
        expect_same_observables(parallel, sequential);
        if (!directed) testing::expect_local_state(parallel, graph);
      }
    }
  }
}

// The forest's roots are the components' smallest vertices, whatever the team's interleaving.
TEST(ConcurrentForest, RootsAreTheSmallestVertices) {
  const DynamicGraph graph = graph_for(false, 23);
  const std::size_t n = graph.vertex_count();
  const std::vector<std::uint32_t> truth = testing::component_of(graph);
  std::vector<std::uint32_t> smallest(n, 0xFFFFFFFFu);
  for (std::size_t x = n; x-- > 0;) smallest[truth[x]] = static_cast<std::uint32_t>(x);
  for (const std::size_t threads : thread_counts()) {
    WorkerTeam team(threads);
    std::vector<std::uint32_t> parent(n);
    detail::concurrent_forest_on(team, graph, parent.data(), n);
    for (std::size_t x = 0; x < n; ++x) ASSERT_EQ(parent[x], smallest[truth[x]]) << x;
  }
}

}  // namespace
}  // namespace kelvane
