// Internals of the incremental PageRank that Python cannot see: the epoch marks across a wrap of
// their round counter, the fallback limit arithmetic, the in-row snapshot over folded and pending
// rows, its sums against plain ones, and scratch state that must not leak from one apply into the next.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <span>
#include <vector>

#include "kelvane/analytics/epoch_marks.hpp"
#include "kelvane/analytics/in_row_snapshot.hpp"
#include "kelvane/analytics/incremental_pagerank.hpp"
#include "kelvane/analytics/pagerank_solve.hpp"
#include "kelvane/analytics/round_cache.hpp"
#include "kelvane/graph/dynamic_graph.hpp"
#include "kelvane/graph/update_batch.hpp"
#include "failing_graph.hpp"

namespace kelvane {
namespace {

using namespace kelvane::detail;

using PageRank = BasicIncrementalPageRank<DynamicGraph>;

TEST(EpochMarks, RoundsEmptyTheSetAcrossTheCounterWrap) {
  // A million stamps live in a mapping of their own, which the wrap hands back and regrows.
  for (const std::size_t n : {std::size_t{4}, std::size_t{1} << 20}) {
    EpochMarks marks(std::numeric_limits<std::uint32_t>::max() - 1);
    marks.cover(n);
    marks.begin_round();
    EXPECT_EQ(marks.round(), std::numeric_limits<std::uint32_t>::max());
    const auto last = static_cast<VertexId>(n - 1);
    EXPECT_TRUE(marks.mark(1));
    EXPECT_FALSE(marks.mark(1));
    EXPECT_TRUE(marks.mark(last));
    EXPECT_TRUE(marks.marked(1));
    EXPECT_FALSE(marks.marked(0));

    marks.begin_round();  // wraps: every stamp is cleared and round 1 starts
    EXPECT_EQ(marks.round(), 1u);
    EXPECT_EQ(marks.covered(), n);
    for (VertexId v = 0; v < 4; ++v) EXPECT_FALSE(marks.marked(v));
    EXPECT_FALSE(marks.marked(last));
    EXPECT_TRUE(marks.mark(1));
    marks.begin_round();
    EXPECT_FALSE(marks.marked(1));
  }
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

// The order of vertices by descending degree, ties by ascending id, checked as a permutation.
void expect_descending_ranks(std::span<const VertexId> ranks, const std::vector<std::size_t>& degree) {
  const std::size_t n = degree.size();
  ASSERT_EQ(ranks.size(), n);
  std::vector<VertexId> vertex_at(n, 0);
  std::vector<bool> taken(n, false);
  for (VertexId v = 0; v < n; ++v) {
    ASSERT_LT(ranks[v], n);
    ASSERT_FALSE(taken[ranks[v]]);
    taken[ranks[v]] = true;
    vertex_at[ranks[v]] = v;
  }
  for (std::size_t rank = 1; rank < n; ++rank) {
    const VertexId a = vertex_at[rank - 1];
    const VertexId b = vertex_at[rank];
    ASSERT_TRUE(degree[a] > degree[b] || (degree[a] == degree[b] && a < b)) << "rank " << rank;
  }
}

class InRowSnapshotLanes : public ::testing::TestWithParam<std::size_t> {};

TEST_P(InRowSnapshotLanes, MatchesTheMergedInRowsAndDegrees) {
  for (const bool directed : {false, true}) {
    const DynamicGraph graph = folded_graph(directed);
    bool folded = false;
    for (VertexId v = 0; v < graph.vertex_count(); ++v) folded = folded || Access::in_rewritten(graph).find(v) != nullptr;
    ASSERT_TRUE(folded);
    ASSERT_GT(Access::in_delta(graph).live_entries, 0u);
    const InRowSnapshot rows(graph, GetParam());
    const std::size_t n = graph.vertex_count();
    ASSERT_EQ(rows.vertex_count(), n);
    ASSERT_EQ(rows.lanes(), GetParam());

    std::vector<std::size_t> out_degree(n);
    std::vector<std::size_t> in_degree(n);
    for (VertexId v = 0; v < n; ++v) {
      out_degree[v] = graph.out_degree(v);
      in_degree[v] = graph.in_degree(v);
    }
    expect_descending_ranks(rows.slots(), out_degree);
    expect_descending_ranks(rows.positions(), in_degree);
    std::vector<VertexId> vertex_of_slot(n, 0);
    for (VertexId v = 0; v < n; ++v) vertex_of_slot[rows.slots()[v]] = v;

    for (VertexId v = 0; v < n; ++v) {
      std::vector<VertexId> sources;
      rows.for_each_source(v, [&](VertexId slot) { sources.push_back(vertex_of_slot[slot]); });
      ASSERT_EQ(sources, graph.in_neighbors(v)) << "vertex " << v;
      ASSERT_EQ(rows.out_degrees()[v], static_cast<double>(out_degree[v]));
    }
  }
}

TEST_P(InRowSnapshotLanes, SumsEveryRowInAscendingSourceOrder) {
  // Shares spread over many magnitudes, so a sum in any other order would round differently.
  for (const bool directed : {false, true}) {
    const DynamicGraph graph = folded_graph(directed);
    const InRowSnapshot rows(graph, GetParam());
    const std::size_t n = graph.vertex_count();
    std::mt19937_64 random(5);
    std::uniform_real_distribution<double> exponent(-30.0, 30.0);
    std::vector<double> share_of(n);
    for (double& share : share_of) share = std::exp2(exponent(random));
    std::vector<double> shares(rows.share_count(), 0.0);
    for (VertexId u = 0; u < n; ++u) shares[rows.slots()[u]] = share_of[u];
    std::vector<double> sums;
    rows.sum_rows(shares.data(), [&](std::size_t position, double sum) {
      ASSERT_EQ(position, sums.size());
      sums.push_back(sum);
    });
    ASSERT_EQ(sums.size(), n);
    std::size_t order_sensitive = 0;
    for (VertexId v = 0; v < n; ++v) {
      double expected = 0.0;
      double reversed = 0.0;
      const std::vector<VertexId> sources = graph.in_neighbors(v);
      for (const VertexId u : sources) expected += share_of[u];
      for (auto u = sources.rbegin(); u != sources.rend(); ++u) reversed += share_of[*u];
      order_sensitive += expected != reversed;
      const std::size_t position = rows.positions()[v];
      ASSERT_EQ(sums[position], expected) << "vertex " << v;
      ASSERT_EQ(rows.row_sum(v, shares.data()), expected) << "vertex " << v;
    }
    EXPECT_GT(order_sensitive, n / 4);
  }
}

INSTANTIATE_TEST_SUITE_P(GroupsAndSingleRows, InRowSnapshotLanes, ::testing::Values(InRowSnapshot::group_lanes, 1));

// The solve written out plainly over the graph's merged rows, in the order the solve defines.
PageRankSolve plain_solve(const DynamicGraph& graph, double damping, std::size_t max_iterations, double tol) {
  PageRankSolve solve;
  const std::size_t n = graph.vertex_count();
  std::vector<double> p(n, 1.0 / static_cast<double>(n));
  const double teleport = (1.0 - damping) / static_cast<double>(n);
  for (std::uint64_t j = 1; j <= max_iterations; ++j) {
    double dangling = 0.0;
    for (VertexId k = 0; k < n; ++k) {
      if (graph.out_degree(k) == 0) dangling += p[k];
    }
    const double base = (dangling * damping) / static_cast<double>(n) + teleport;
    std::vector<double> next(n);
    for (VertexId v = 0; v < n; ++v) {
      double s = 0.0;
      graph.for_each_in_neighbor(v, [&](VertexId u) { s += p[u] / static_cast<double>(graph.out_degree(u)); });
      next[v] = s * damping + base;
    }
    double l1 = 0.0;
    double linf = 0.0;
    for (VertexId v = 0; v < n; ++v) {
      const double change = std::fabs(next[v] - p[v]);
      l1 += change;
      linf = max_change(linf, change);
    }
    p = next;
    solve.iterations = j;
    solve.residual_l1 = l1;
    solve.residual_linf = linf;
    if (linf <= tol) {
      solve.converged = true;
      break;
    }
  }
  solve.values = p;
  return solve;
}

TEST(PageRankSolve, MatchesThePlainSolveToTheBit) {
  for (const bool directed : {false, true}) {
    const DynamicGraph graph = folded_graph(directed);
    for (const double damping : {0.85, 0.5, 1.0}) {
      const PageRankSolve expected = plain_solve(graph, damping, 60, 1e-13);
      const PageRankSolve solve = solve_pagerank(graph, damping, 60, 1e-13);
      EXPECT_EQ(solve.values, expected.values) << "damping " << damping;
      EXPECT_EQ(solve.iterations, expected.iterations);
      EXPECT_EQ(solve.residual_l1, expected.residual_l1);
      EXPECT_EQ(solve.residual_linf, expected.residual_linf);
      EXPECT_EQ(solve.converged, expected.converged);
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

TEST(IncrementalPageRank, AFailedBatchLeavesValuesMatchingWhatTheGraphKept) {
  // The graph runs out of memory after a few records of each batch, growing the range with some of
  // them: the values are a full solve of the graph as kept, and the next batch repairs from there
  // as on a fresh analysis of that graph.
  for (const bool directed : {false, true}) {
    std::mt19937 rng(5);
    std::uniform_int_distribution<VertexId> any(0, 239);
    std::bernoulli_distribution remove(0.3);
    testing::FailingGraph graph(200, directed);
    BasicIncrementalPageRank<testing::FailingGraph> pagerank(graph, 0.85);
    for (int round = 0; round < 12; ++round) {
      UpdateBatch batch;
      for (int i = 0; i < 40; ++i) {
        const VertexId u = any(rng);
        const VertexId v = any(rng);
        if (remove(rng)) {
          batch.remove(u, v);
        } else {
          batch.add(u, v);
        }
      }
      graph.fail_after = static_cast<std::size_t>(round) * 3;
      EXPECT_THROW(pagerank.apply(batch, 24, 1e-9, 0.5), std::bad_alloc);
      const std::vector<double> kept = solve_pagerank(graph.inner, 0.85, 200, 1e-12).values;
      ASSERT_EQ(pagerank.values().size(), kept.size());
      double l1 = 0.0;
      for (std::size_t i = 0; i < kept.size(); ++i) l1 += std::fabs(pagerank.values()[i] - kept[i]);
      EXPECT_LT(l1, 1e-9) << "round " << round << (directed ? " directed" : " undirected");

      // The next batch repairs exactly as an analysis built on the graph as kept does.
      graph.fail_after = static_cast<std::size_t>(-1);
      DynamicGraph twin_graph = graph.inner;
      PageRank twin(twin_graph, 0.85);
      UpdateBatch next;
      next.add(any(rng), any(rng));
      pagerank.apply(next, 24, 1e-9, 0.5);
      twin.apply(next, 24, 1e-9, 0.5);
      EXPECT_EQ(pagerank.values(), twin.values()) << "round " << round;
    }
  }
}

}  // namespace
}  // namespace kelvane
