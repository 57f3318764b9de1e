// The k-core analysis built on a team against the sequential construction: the core numbers, the
// component labels and counts, and the order-based invariants of its k-order, checked on the state
// itself; then both fed the same later batches (insertions, removals, growth, forced re-peels,
// changes behind the analysis's back) agree on every observable value after every batch.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <random>
#include <string>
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

// Dense cores whose collapse places thousands of vertices of long rows at one level, so that members
// hand ranges of the sequence to each other: a uniform random graph (one dense core), and nested
// blocks of rising density beside a sparse skewed part.
UpdateBatch dense_graph_batch(std::uint64_t seed, bool nested) {
  std::mt19937_64 random(seed);
  UpdateBatch batch;
  if (!nested) {
    std::uniform_int_distribution<VertexId> id(0, 1999);
    for (std::size_t k = 0; k < 150000; ++k) batch.add(id(random), id(random), k);
    return batch;
  }
  for (VertexId block = 0; block < 4; ++block) {
    const VertexId first = 3000 * block;
    std::uniform_int_distribution<VertexId> id(first, first + 999 + 500 * block);
    for (std::size_t k = 0; k < 20000 * (block + 1); ++k) batch.add(id(random), id(random), k);
  }
  const UpdateBatch sparse = random_graph_batch(seed, 12, 20000);
  for (const EdgeUpdate& update : sparse.updates) batch.add(update.u + 12000, update.v + 12000, 0);
  return batch;
}

TEST(ParallelKCoreShapes, DenseCoresMatch) {
  for (const bool nested : {false, true}) {
    for (const bool directed : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "nested " << nested << " directed " << directed);
      DynamicGraph twin(0, directed);
      twin.apply(dense_graph_batch(5 + nested, nested));
      const KCore sequential(twin);
      for (const std::size_t threads : thread_counts()) {
        SCOPED_TRACE(threads);
        DynamicGraph graph(0, directed);
        graph.apply(dense_graph_batch(5 + nested, nested));
        const KCore parallel(graph, threads);
        expect_same_observables(parallel, sequential);
        if (!directed) {
          testing::expect_local_state(parallel, graph);
          expect_same_components(parallel, sequential);
        }
      }
    }
  }
}

// Shapes for the forest, which joins each vertex's first two neighbours first and then only the rows
// outside the largest tree so far.
UpdateBatch forest_shape(const std::string& name) {
  UpdateBatch batch;
  if (name == "skewed") return random_graph_batch(23, 13, 60000);
  if (name == "pairs") {
    // No giant: every tree has two vertices, and the picked one is any of them.
    for (VertexId x = 0; x < 4000; x += 2) batch.add(x, x + 1, 0);
  } else if (name == "blocks") {
    // Blocks of 64 ids, each with two cores of two (its lowest ids) and the rest hanging from one of
    // them, plus a few random edges among the hanging ones. Those edges come after both ends' first
    // two neighbours, so only the second round joins the halves that they join.
    std::mt19937_64 random(9);
    std::bernoulli_distribution coin(0.5);
    std::bernoulli_distribution rare(0.03);
    for (VertexId first = 0; first < 6400; first += 64) {
      batch.add(first, first + 1, 0);
      batch.add(first + 2, first + 3, 0);
      std::uniform_int_distribution<VertexId> hanging(first + 4, first + 63);
      for (VertexId x = first + 4; x < first + 64; ++x) {
        const VertexId core = coin(random) ? first : first + 2;
        batch.add(x, core, 0);
        batch.add(x, core + 1, 0);
        if (rare(random)) batch.add(x, hanging(random), 0);
      }
    }
  } else if (name == "late_smallest") {
    // {10, 11, 60, 100 .. 2999} is the largest tree after the first round, rooted at 10 (100's first
    // neighbour is 60, each later vertex's its tree parent); it is joined to {0, 1, 50} only by the
    // edge 50-60, which neither end samples: its root changes in the second round.
    for (VertexId x = 101; x < 3000; ++x) batch.add(100 + (x * 7919) % (x - 100), x, 0);
    batch.add(10, 11, 0);
    batch.add(10, 60, 0);
    batch.add(11, 60, 0);
    batch.add(60, 100, 0);
    batch.add(0, 1, 0);
    batch.add(0, 50, 0);
    batch.add(1, 50, 0);
    batch.add(50, 60, 0);
  } else if (name == "isolated") {
    batch.add(4999, 4999, 0);
  }
  return batch;
}

class ConcurrentForest : public ::testing::TestWithParam<std::string> {};

// The forest's roots are the components' smallest vertices, whatever the team's interleaving.
TEST_P(ConcurrentForest, RootsAreTheSmallestVertices) {
  DynamicGraph graph(0, false);
  graph.apply(forest_shape(GetParam()));
  const std::size_t n = graph.vertex_count();
  const std::vector<std::uint32_t> truth = testing::component_of(graph);
  std::vector<std::uint32_t> smallest(n, 0xFFFFFFFFu);
  for (std::size_t x = n; x-- > 0;) smallest[truth[x]] = static_cast<std::uint32_t>(x);
  for (const std::size_t threads : thread_counts()) {
    SCOPED_TRACE(threads);
    WorkerTeam team(threads);
    std::vector<std::uint32_t> parent(n);
    detail::concurrent_forest_on(team, graph, parent.data(), n);
    for (std::size_t x = 0; x < n; ++x) ASSERT_EQ(parent[x], smallest[truth[x]]) << x;
  }
}

INSTANTIATE_TEST_SUITE_P(Shapes, ConcurrentForest,
                         ::testing::Values("skewed", "pairs", "blocks", "late_smallest", "isolated"),
                         [](const ::testing::TestParamInfo<std::string>& param_info) { return param_info.param; });

}  // namespace
}  // namespace kelvane
