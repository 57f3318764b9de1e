// Internals of the incremental PageRank that Python cannot see: the epoch marks across a wrap of
// their round counter, the fallback limit arithmetic, the in-row snapshot over folded and pending
// rows, and scratch state that must not leak from one apply into the next.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <vector>

#include "kelvane/analytics/epoch_marks.hpp"
#include "kelvane/analytics/incremental_pagerank.hpp"
#include "kelvane/analytics/pagerank_solve.hpp"
#include "kelvane/analytics/round_cache.hpp"
#include "kelvane/graph/dynamic_graph.hpp"
#include "kelvane/graph/update_batch.hpp"

namespace kelvane {
namespace {

using PageRank = BasicIncrementalPageRank<DynamicGraph>;

TEST(EpochMarks, RoundsEmptyTheSetAcrossTheCounterWrap) {
  EpochMarks marks(std::numeric_limits<std::uint32_t>::max() - 1);
  marks.cover(4);
  marks.begin_round();
  EXPECT_EQ(marks.round(), std::numeric_limits<std::uint32_t>::max());
  EXPECT_TRUE(marks.mark(1));
  EXPECT_FALSE(marks.mark(1));
  EXPECT_TRUE(marks.marked(1));
  EXPECT_FALSE(marks.marked(0));

  marks.begin_round();  // wraps: every stamp is cleared and round 1 starts
  EXPECT_EQ(marks.round(), 1u);
  for (VertexId v = 0; v < 4; ++v) EXPECT_FALSE(marks.marked(v));
  EXPECT_TRUE(marks.mark(1));
  marks.begin_round();
  EXPECT_FALSE(marks.marked(1));
}

TEST(EpochMarks, GrowthAddsUnmarkedIdsAndKeepsTheRound) {
  EpochMarks marks;
  marks.cover(2);
  marks.begin_round();
  EXPECT_TRUE(marks.mark(0));
  marks.cover(10);
  EXPECT_EQ(marks.covered(), 10u);
  EXPECT_TRUE(marks.marked(0));
  for (VertexId v = 1; v < 10; ++v) EXPECT_FALSE(marks.marked(v));
  marks.cover(5);
  EXPECT_EQ(marks.covered(), 10u);
}

TEST(RoundCache, ComputesOncePerRoundAndForgetsAcrossTheWrap) {
  RoundCache<double> cache(std::numeric_limits<std::uint32_t>::max() - 1);
  cache.cover(3);
  int computed = 0;
  const auto value = [&computed](double x) {
    return [&computed, x] {
      ++computed;
      return x;
    };
  };
  cache.begin_round();
  EXPECT_EQ(cache.get(1, value(2.5)), 2.5);
  EXPECT_EQ(cache.get(1, value(9.0)), 2.5);
  EXPECT_EQ(computed, 1);

  cache.begin_round();  // wraps to round 1
  EXPECT_EQ(cache.round(), 1u);
  EXPECT_EQ(cache.get(1, value(4.0)), 4.0);
  EXPECT_EQ(cache.get(0, value(7.0)), 7.0);
  EXPECT_EQ(computed, 3);
  cache.cover(5);
  EXPECT_EQ(cache.get(4, value(1.0)), 1.0);
  EXPECT_EQ(cache.get(1, value(0.0)), 4.0);
  EXPECT_EQ(computed, 4);
  cache.begin_round();
  EXPECT_EQ(cache.get(1, value(5.0)), 5.0);
}

TEST(PageRankFallbackLimit, TruncatesAndDropsNaN) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::uint64_t all = std::numeric_limits<std::uint64_t>::max();
  struct Case {
    double fraction;
    std::size_t n;
    std::uint64_t limit;
  };
  for (const Case& c : std::vector<Case>{{0.6, 1000, 600},
                                         {0.6, 3, 1},
                                         {0.7, 3, 2},
                                         {0.0, 1000, 1},
                                         {-0.5, 1000, 1},
                                         {-inf, 1000, 1},
                                         {nan, 1000, 1},
                                         {1.0, 7, 7},
                                         {1.5, 3, 4},
                                         {0.95, 4294967296, 4080218931},
                                         {inf, 5, all},
                                         {1e300, 5, all},
                                         {4.3e9, 4294967296, all}}) {
    EXPECT_EQ(PageRank::fallback_limit(c.fraction, c.n), c.limit) << c.fraction << " x " << c.n;
  }
}

TEST(PageRankSolve, LargestChangeLetsNaNWin) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  EXPECT_TRUE(std::isnan(max_change(0.0, nan)));
  EXPECT_TRUE(std::isnan(max_change(nan, 1.0)));
  EXPECT_EQ(max_change(1.0, 2.0), 2.0);
  EXPECT_EQ(max_change(2.0, 1.0), 2.0);
}

// Enough distinct edges in one batch for maintenance to fold rows, then removals that leave
// absent entries against the folded rows.
DynamicGraph folded_graph(bool directed) {
  DynamicGraph graph(2000, directed);
  std::mt19937_64 random(11);
  std::uniform_int_distribution<VertexId> id(0, 1999);
  UpdateBatch batch;
  for (int i = 0; i < 70000; ++i) batch.add(id(random), id(random));
  graph.apply(batch);
  UpdateBatch removals;
  for (int i = 0; i < 3000; ++i) removals.remove(id(random), id(random));
  for (int i = 0; i < 500; ++i) removals.add(id(random), id(random));
  graph.apply(removals);
  return graph;
}

TEST(InRowSnapshot, MatchesTheMergedInRowsAndDegrees) {
  for (const bool directed : {false, true}) {
    const DynamicGraph graph = folded_graph(directed);
    bool folded = false;
    for (VertexId v = 0; v < graph.vertex_count(); ++v) folded = folded || graph.in_rewritten.find(v) != nullptr;
    ASSERT_TRUE(folded);
    ASSERT_GT(graph.in_delta.live_entries, 0u);
    const InRowSnapshot rows(graph);
    const std::size_t n = graph.vertex_count();
    ASSERT_EQ(rows.vertex_count(), n);

    // Slots are a permutation ordered by descending out-degree, ties by ascending id.
    std::vector<VertexId> vertex_of_slot(n, 0);
    std::vector<bool> taken(n, false);
    for (VertexId v = 0; v < n; ++v) {
      const VertexId slot = rows.slots()[v];
      ASSERT_LT(slot, n);
      ASSERT_FALSE(taken[slot]);
      taken[slot] = true;
      vertex_of_slot[slot] = v;
    }
    for (std::size_t slot = 1; slot < n; ++slot) {
      const VertexId a = vertex_of_slot[slot - 1];
      const VertexId b = vertex_of_slot[slot];
      ASSERT_TRUE(graph.out_degree(a) > graph.out_degree(b) || (graph.out_degree(a) == graph.out_degree(b) && a < b));
    }

    for (VertexId v = 0; v < n; ++v) {
      std::vector<VertexId> sources;
      for (std::uint64_t k = rows.offsets()[v]; k < rows.offsets()[v + 1]; ++k) {
        sources.push_back(vertex_of_slot[rows.sources()[k]]);
      }
      ASSERT_EQ(sources, graph.in_neighbors(v)) << "vertex " << v;
      ASSERT_EQ(rows.out_degrees()[v], static_cast<double>(graph.out_degree(v)));
    }
  }
}

// Vertices 0 .. 7 on a directed cycle, each also pointing two ahead; nothing dangles.
DynamicGraph cycle_graph() {
  DynamicGraph graph(8, true);
  UpdateBatch batch;
  for (VertexId i = 0; i < 8; ++i) {
    batch.add(i, (i + 1) % 8);
    batch.add(i, (i + 2) % 8);
  }
  graph.apply(batch);
  return graph;
}

UpdateBatch one_add(VertexId u, VertexId v) {
  UpdateBatch batch;
  batch.add(u, v);
  return batch;
}

TEST(IncrementalPageRank, AFallbackInsideASweepLeavesNoScratchBehind) {
  // The first batch adds 3 -> 8: vertex 8 is new and dangling, its value moves and the repair falls
  // back midway, with marks set. The second batch must repair exactly as on an analysis built on
  // the same graph, whose values are the same full solve.
  DynamicGraph graph = cycle_graph();
  PageRank pagerank(graph, 0.85);
  pagerank.apply(one_add(3, 8), 24, 1e-9, 2.0);
  ASSERT_TRUE(pagerank.last_full_recompute_converged());
  ASSERT_EQ(pagerank.last_repaired_vertices(), 9u);
  DynamicGraph twin_graph = cycle_graph();
  twin_graph.apply(one_add(3, 8));
  PageRank twin(twin_graph, 0.85);
  ASSERT_EQ(twin.values(), pagerank.values());

  // Two sweeps reach no further than 1 and 2, so the dangling 8 is never evaluated.
  pagerank.apply(one_add(5, 0), 2, 1e-9, 2.0);
  twin.apply(one_add(5, 0), 2, 1e-9, 2.0);

  EXPECT_FALSE(pagerank.last_full_recompute_converged());
  EXPECT_EQ(pagerank.values(), twin.values());
  EXPECT_EQ(pagerank.last_repaired_vertices(), twin.last_repaired_vertices());
  EXPECT_EQ(pagerank.last_repair_iterations(), twin.last_repair_iterations());
  EXPECT_EQ(pagerank.last_residual_l1(), twin.last_residual_l1());
}

TEST(IncrementalPageRank, RepeatedRepairsMatchFreshAnalysesEachTime) {
  // Many local repairs on one object (scratch reused each time) against a new object per step that
  // starts from the same values and repairs the same batch.
  DynamicGraph graph(64, true);
  UpdateBatch ring;
  for (VertexId i = 0; i < 64; ++i) {
    ring.add(i, (i + 1) % 64);
    ring.add(i, (i + 5) % 64);
  }
  graph.apply(ring);
  PageRank pagerank(graph, 0.85);
  std::mt19937_64 random(3);
  std::uniform_int_distribution<VertexId> id(0, 63);
  for (int step = 0; step < 40; ++step) {
    DynamicGraph copy = graph;
    PageRank fresh(copy, 0.85);
    fresh.install_solve(PageRankSolve{pagerank.values(), 0, 0.0, 0.0, false});
    const UpdateBatch batch = one_add(id(random), id(random));
    pagerank.apply(batch, 6, 1e-7, 0.9);
    fresh.apply(batch, 6, 1e-7, 0.9);
    ASSERT_EQ(pagerank.values(), fresh.values()) << "step " << step;
    ASSERT_EQ(pagerank.last_repaired_vertices(), fresh.last_repaired_vertices());
  }
}

}  // namespace
}  // namespace kelvane
