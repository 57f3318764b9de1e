// The in-row snapshot kept with a PageRank analysis and repaired with its batches, against snapshots
// and solves taken afresh, to the bit: rows that shrink, grow past their lane, appear and empty;
// analyses that keep it against ones that keep none through local repairs, fallbacks, growth, changes
// behind their back, a graph failing part-way and a checkpoint-like fresh start.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <utility>
#include <random>
#include <vector>

#include "failing_graph.hpp"
#include "kelvane/analytics/in_row_snapshot.hpp"
#include "kelvane/analytics/incremental_pagerank.hpp"
#include "kelvane/graph/dynamic_graph.hpp"
#include "parallel_graphs.hpp"

namespace kelvane {
namespace {

using detail::InRowSnapshot;
using testing_graphs::random_graph_batch;
using testing_graphs::skewed_id;

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; }

// Changes over the ids below n only: removals of edges that exist, additions, and a few vertices that
// gain many in-edges at once (their rows outgrow their lanes) or lose every out-edge.
UpdateBatch same_range_batch(const DynamicGraph& graph, std::mt19937_64& random, std::size_t records) {
  const auto n = static_cast<VertexId>(graph.vertex_count());
  std::uniform_int_distribution<VertexId> any(0, n - 1);
  std::uniform_int_distribution<int> kind(0, 9);
  UpdateBatch batch;
  for (std::size_t k = 0; k < records; ++k) {
    const VertexId u = any(random);
    const int what = kind(random);
    if (what < 4) {
      batch.add(u, any(random), k);
    } else if (what < 8) {
      graph.for_each_out_neighbor(u, [&](VertexId v) {
        if (kind(random) < 3) batch.remove(u, v, k);
      });
    } else if (what == 8) {
      const VertexId target = any(random);
      for (int j = 0; j < 40; ++j) batch.add(any(random), target, k);
    } else {
      graph.for_each_out_neighbor(u, [&](VertexId v) { batch.remove(u, v, k); });
    }
  }
  return batch;
}

// Changes no vertex's dangling state: additions and removals between vertices that keep an out-edge.
UpdateBatch local_batch(const DynamicGraph& graph, std::mt19937_64& random, std::size_t records) {
  const auto n = static_cast<VertexId>(graph.vertex_count());
  std::uniform_int_distribution<VertexId> any(0, n - 1);
  const auto pick = [&](std::size_t least) {
    for (;;) {
      const VertexId u = any(random);
      if (graph.out_degree(u) >= least) return u;
    }
  };
  UpdateBatch batch;
  for (std::size_t k = 0; k < records; ++k) {
    const VertexId u = pick(1);
    const VertexId v = pick(1);
    if (!graph.has_edge(u, v)) batch.add(u, v, k);
    const VertexId w = pick(3);
    graph.for_each_out_neighbor(w, [&, first = true](VertexId x) mutable {
      if (first && x != w && graph.out_degree(x) >= 3) batch.remove(w, x, k);
      first = false;
    });
  }
  return batch;
}

std::vector<VertexId> endpoints(const UpdateBatch& batch) {
  std::vector<VertexId> changed;
  for (const EdgeUpdate& update : batch.updates) {
    changed.push_back(update.u);
    changed.push_back(update.v);
  }
  std::sort(changed.begin(), changed.end());
  changed.erase(std::unique(changed.begin(), changed.end()), changed.end());
  return changed;
}

// Every row's sum over the same shares, by position and one by one, and every row's sources.
void expect_same_sums(const InRowSnapshot& fresh, const InRowSnapshot& repaired, std::uint64_t seed) {
  ASSERT_EQ(fresh.vertex_count(), repaired.vertex_count());
  const std::size_t n = fresh.vertex_count();
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> value(0.0, 1.0);
  std::vector<double> by_vertex(n);
  for (double& share : by_vertex) share = value(random) / 7.0;
  const auto shares_of = [&](const InRowSnapshot& rows) {
    std::vector<double> shares(rows.share_count(), 0.0);
    for (std::size_t u = 0; u < n; ++u) shares[rows.slots()[u]] = by_vertex[u];
    return shares;
  };
  const std::vector<double> fresh_shares = shares_of(fresh);
  const std::vector<double> repaired_shares = shares_of(repaired);
  const auto sums_by_vertex = [&](const InRowSnapshot& rows, const std::vector<double>& shares) {
    std::vector<double> by_position(n);
    rows.sum_rows(shares.data(), [&](std::size_t p, double sum) { by_position[p] = sum; });
    std::vector<double> sums(n);
    for (std::size_t v = 0; v < n; ++v) sums[v] = by_position[rows.positions()[v]];
    return sums;
  };
  EXPECT_TRUE(same_bits(sums_by_vertex(fresh, fresh_shares), sums_by_vertex(repaired, repaired_shares)));
  std::vector<VertexId> vertex_of_slot(n);
  for (std::size_t u = 0; u < n; ++u) vertex_of_slot[repaired.slots()[u]] = static_cast<VertexId>(u);
  for (std::size_t v = 0; v < n; ++v) {
    const auto id = static_cast<VertexId>(v);
    ASSERT_TRUE(same_bits(fresh.row_sum(id, fresh_shares.data()), repaired.row_sum(id, repaired_shares.data())))
        << "vertex " << v;
    std::vector<VertexId> expected;
    std::vector<VertexId> got;
    fresh.for_each_source(id, [&](VertexId slot) { expected.push_back(slot); });
    repaired.for_each_source(id, [&](VertexId slot) { got.push_back(vertex_of_slot[slot]); });
    for (VertexId& slot : expected) {
      for (std::size_t u = 0; u < n; ++u) {
        if (fresh.slots()[u] == slot) {
          slot = static_cast<VertexId>(u);
          break;
        }
      }
    }
    ASSERT_EQ(expected, got) << "vertex " << v;
    ASSERT_TRUE(same_bits(fresh.out_degrees()[v], repaired.out_degrees()[v]));
  }
}

class KeptSnapshot : public ::testing::TestWithParam<bool> {};

TEST_P(KeptSnapshot, RepairedRowsSumAsAFreshSnapshotsDo) {
  const bool directed = GetParam();
  DynamicGraph graph(0, directed);
  graph.apply(random_graph_batch(11, 9, 3000));
  InRowSnapshot repaired(graph);
  std::mt19937_64 random(5);
  bool overflowed = false;
  for (int round = 0; round < 12; ++round) {
    const UpdateBatch batch = same_range_batch(graph, random, 40);
    graph.apply(batch);
    const std::vector<VertexId> changed = endpoints(batch);
    if (!repaired.repair(graph, changed)) {
      repaired = InRowSnapshot(graph);  // outgrown: the caller takes it again
    }
    overflowed = overflowed || repaired.overflow_count() > 0;
    const InRowSnapshot fresh(graph);
    expect_same_sums(fresh, repaired, 100 + round);
  }
  EXPECT_TRUE(overflowed);  // some repaired rows ran past their lanes
}

TEST_P(KeptSnapshot, RefusesAGrownRangeAndSingleRowGroups) {
  DynamicGraph graph(0, GetParam());
  graph.apply(random_graph_batch(3, 6, 200));
  InRowSnapshot grouped(graph);
  InRowSnapshot single(graph, 1);
  UpdateBatch batch;
  batch.add(1, 2);
  graph.apply(batch);
  EXPECT_FALSE(single.repair(graph, endpoints(batch)));
  EXPECT_TRUE(grouped.repair(graph, endpoints(batch)));
  batch = UpdateBatch();
  batch.add(1, static_cast<VertexId>(graph.vertex_count()) + 3);
  graph.apply(batch);
  EXPECT_FALSE(grouped.repair(graph, endpoints(batch)));
}

void expect_same_analysis(const BasicIncrementalPageRank<DynamicGraph>& expected,
                          const BasicIncrementalPageRank<DynamicGraph>& got) {
  EXPECT_TRUE(same_bits(expected.values(), got.values()));
  EXPECT_EQ(expected.last_repaired_vertices(), got.last_repaired_vertices());
  EXPECT_EQ(expected.last_repair_iterations(), got.last_repair_iterations());
  EXPECT_TRUE(same_bits(expected.last_residual_l1(), got.last_residual_l1()));
  EXPECT_TRUE(same_bits(expected.last_residual_linf(), got.last_residual_linf()));
  EXPECT_EQ(expected.last_full_recompute_converged(), got.last_full_recompute_converged());
  EXPECT_EQ(std::vector<VertexId>(expected.changed_vertices().begin(), expected.changed_vertices().end()),
            std::vector<VertexId>(got.changed_vertices().begin(), got.changed_vertices().end()));
}

void expect_same_solve(const PageRankSolve& expected, const PageRankSolve& got) {
  EXPECT_TRUE(same_bits(expected.values, got.values));
  EXPECT_EQ(expected.iterations, got.iterations);
  EXPECT_TRUE(same_bits(expected.residual_l1, got.residual_l1));
  EXPECT_TRUE(same_bits(expected.residual_linf, got.residual_linf));
  EXPECT_EQ(expected.converged, got.converged);
}

// A stream over one range with batches that repair locally and batches that fall back (dangling
// vertices appearing and disappearing, large batches), now and then a growth, a change behind the
// analyses' back and a capped recompute; the analysis that keeps its snapshot against one that keeps
// none, and its solves against a solve of the graph from scratch.
class KeptSnapshotStream : public ::testing::TestWithParam<std::tuple<bool, std::size_t>> {};

TEST_P(KeptSnapshotStream, KeepsEveryValueOfAnAnalysisThatKeepsNone) {
  const auto [directed, threads] = GetParam();
  DynamicGraph kept_graph(0, directed);
  DynamicGraph plain_graph(0, directed);
  UpdateBatch initial = random_graph_batch(21, 12, 20000);
  // A ring through every id, so that a directed graph has no dangling vertex to end a repair early.
  DynamicGraph sized(0, directed);
  sized.apply(initial);
  const auto n = static_cast<VertexId>(sized.vertex_count());
  for (VertexId v = 0; v < n; ++v) initial.add(v, (v + 1) % n);
  kept_graph.apply(initial);
  plain_graph.apply(initial);
  BasicIncrementalPageRank<DynamicGraph> kept(kept_graph, 0.85, threads);
  BasicIncrementalPageRank<DynamicGraph> plain(plain_graph, 0.85, threads);
  plain.set_keep_snapshot(false);
  EXPECT_GT(kept.kept_snapshot_bytes(), 0u);
  EXPECT_EQ(plain.kept_snapshot_bytes(), 0u);
  std::mt19937_64 random(77);
  std::size_t fallbacks = 0;
  for (int round = 0; round < 30; ++round) {
    UpdateBatch batch = round % 3 == 1 ? same_range_batch(kept_graph, random, round % 5 == 4 ? 400 : 6)
                                       : local_batch(kept_graph, random, round % 2 == 0 ? 3 : 30);
    if (round % 7 == 6) batch.add(static_cast<VertexId>(kept_graph.vertex_count()) + 2, 5);  // growth
    if (round % 9 == 8) {
      // Behind the analyses' back: the next solve must see it.
      UpdateBatch aside;
      aside.add(skewed_id(random, 12), skewed_id(random, 12));
      kept_graph.apply(aside);
      plain_graph.apply(aside);
      kept.recompute(1, 0.0);
      plain.recompute(1, 0.0);
      expect_same_analysis(plain, kept);
      expect_same_solve(solve_pagerank(kept_graph, 0.85, 1, 0.0), kept.solve_full(1, 0.0));
    }
    const PageRankApplyOptions options{round % 4 == 0 ? std::size_t{2} : std::size_t{24}, 1e-9, round % 6 == 0 ? 0.01 : 0.6};
    kept.apply(batch, options);
    plain.apply(batch, options);
    if (kept.last_repaired_vertices() == kept_graph.vertex_count()) ++fallbacks;
    EXPECT_GT(kept.kept_snapshot_bytes(), 0u);
    expect_same_analysis(plain, kept);
    expect_same_solve(solve_pagerank(kept_graph, 0.85, 40, 1e-10), kept.solve_full(40, 1e-10));
    const PageRankValidation record = kept.validate_against_full();
    const PageRankValidation plain_record = plain.validate_against_full();
    EXPECT_TRUE(same_bits(record.l1_error, plain_record.l1_error));
    EXPECT_EQ(record.reference_iterations, plain_record.reference_iterations);
  }
  EXPECT_GT(fallbacks, 3u);
  EXPECT_LT(fallbacks, 30u);
}

INSTANTIATE_TEST_SUITE_P(DirectedAndUndirected, KeptSnapshot, ::testing::Bool());
INSTANTIATE_TEST_SUITE_P(OneAndThreeThreads, KeptSnapshotStream,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(std::size_t{1}, std::size_t{3})));

// The defined solve written plainly, straight from the graph's rows in vertex order: every solve,
// sequential or on a team, over a snapshot taken afresh or kept and repaired, must give its bits.
PageRankSolve plain_solve(const DynamicGraph& graph, double damping, std::size_t max_iterations, double tol) {
  PageRankSolve solve;
  const std::size_t n = graph.vertex_count();
  const double count = static_cast<double>(n);
  std::vector<double> current(n, 1.0 / count);
  std::vector<double> next(n);
  std::vector<double> share(n, 0.0);
  double dangling = 0.0;
  for (std::size_t u = 0; u < n; ++u) {
    const auto degree = static_cast<double>(graph.out_degree(static_cast<VertexId>(u)));
    if (degree == 0.0) {
      dangling += current[u];
    } else {
      share[u] = current[u] / degree;
    }
  }
  const double teleport = (1.0 - damping) / count;
  for (std::uint64_t iteration = 1;; ++iteration) {
    const double base = (dangling * damping) / count + teleport;
    double next_dangling = 0.0;
    double linf = 0.0;
    std::vector<double> next_share(n, 0.0);
    for (std::size_t v = 0; v < n; ++v) {
      double sum = 0.0;
      graph.for_each_in_neighbor(static_cast<VertexId>(v), [&](VertexId u) { sum += share[u]; });
      const double value = sum * damping + base;
      next[v] = value;
      const double change = std::fabs(value - current[v]);
      if (change > linf || std::isnan(change)) linf = change;
      const auto degree = static_cast<double>(graph.out_degree(static_cast<VertexId>(v)));
      if (degree == 0.0) {
        next_dangling += value;
      } else {
        next_share[v] = value / degree;
      }
    }
    current.swap(next);
    share.swap(next_share);
    dangling = next_dangling;
    solve.iterations = iteration;
    solve.residual_linf = linf;
    if (linf <= tol) {
      solve.converged = true;
      break;
    }
    if (iteration == max_iterations) break;
  }
  double l1 = 0.0;
  for (std::size_t v = 0; v < n; ++v) l1 += std::fabs(current[v] - next[v]);
  solve.residual_l1 = l1;
  solve.values = current;
  return solve;
}

TEST(DefinedArithmetic, EverySolveGivesThePlainSolvesBits) {
  for (const bool directed : {true, false}) {
    DynamicGraph graph(0, directed);
    graph.apply(random_graph_batch(41, 13, 30000));
    BasicIncrementalPageRank<DynamicGraph> pagerank(graph, 0.85);
    std::mt19937_64 random(13);
    for (int round = 0; round < 4; ++round) {
      for (const double damping : {0.85, 0.5}) {
        for (const auto& [iterations, tol] : {std::pair{std::size_t{200}, 1e-12}, std::pair{std::size_t{3}, 0.0}}) {
          const PageRankSolve expected = plain_solve(graph, damping, iterations, tol);
          for (const std::size_t threads : {std::size_t{1}, std::size_t{3}, std::size_t{8}}) {
            expect_same_solve(expected, solve_pagerank(graph, damping, iterations, tol, threads));
          }
        }
      }
      pagerank.recompute(200, 1e-12);
      EXPECT_TRUE(same_bits(plain_solve(graph, 0.85, 200, 1e-12).values, pagerank.values()));
      pagerank.apply(same_range_batch(graph, random, 30), PageRankApplyOptions{});
      expect_same_solve(plain_solve(graph, 0.85, 60, 1e-11), pagerank.solve_full(60, 1e-11));
    }
  }
}

// Values that overflow or turn NaN part-way: the largest change must follow the NaN rule row by row
// (a NaN change wins, and only a NaN replaces it), on one thread and on teams, as the plain solve does.
TEST(DefinedArithmetic, NonFiniteChangesKeepTheNaNRule) {
  for (const bool directed : {true, false}) {
    DynamicGraph graph(0, directed);
    graph.apply(random_graph_batch(43, 17, 30000));
    for (const double damping : {std::nan(""), std::numeric_limits<double>::infinity(), 1e300, -1e300}) {
      for (const std::size_t iterations : {std::size_t{1}, std::size_t{2}, std::size_t{7}}) {
        const PageRankSolve expected = plain_solve(graph, damping, iterations, 0.0);
        for (const std::size_t threads : {std::size_t{1}, std::size_t{3}, std::size_t{8}}) {
          expect_same_solve(expected, solve_pagerank(graph, damping, iterations, 0.0, threads));
        }
      }
    }
    // The case the rule is for: after overflow, some changes are NaN and others finite.
    const PageRankSolve overflowed = plain_solve(graph, 1e300, 7, 0.0);
    EXPECT_TRUE(std::isnan(overflowed.residual_linf));
  }
}

TEST(KeptSnapshotFailure, AGraphFailingPartWayIsFollowedFromAFreshSnapshot) {
  for (const bool directed : {true, false}) {
    testing::FailingGraph graph(0, directed);
    graph.inner.apply(random_graph_batch(31, 12, 12000));
    BasicIncrementalPageRank<testing::FailingGraph> pagerank(graph, 0.85);
    std::mt19937_64 random(9);
    for (int round = 0; round < 6; ++round) {
      UpdateBatch batch = same_range_batch(graph.inner, random, 30);
      graph.fail_after = round % 2 == 0 ? batch.updates.size() / 2 : static_cast<std::size_t>(-1);
      const std::uint64_t version = graph.version();
      if (round % 2 == 0) {
        EXPECT_THROW(pagerank.apply(batch, PageRankApplyOptions{}), std::bad_alloc);
        EXPECT_EQ(graph.version(), version);  // the records it kept came without a new version
      } else {
        pagerank.apply(batch, PageRankApplyOptions{});
      }
      graph.fail_after = static_cast<std::size_t>(-1);
      expect_same_solve(solve_pagerank(graph.inner, 0.85, 60, 1e-11), pagerank.solve_full(60, 1e-11));
      pagerank.recompute(200, 1e-12);
      EXPECT_TRUE(same_bits(solve_pagerank(graph.inner, 0.85, 200, 1e-12).values, pagerank.values()));
    }
  }
}

}  // namespace
}  // namespace kelvane
