// The parallel PageRank solve and snapshot against the sequential ones, to the bit, on seeded random
// graphs and after later batches; and the worker team's own contract.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "kelvane/analytics/in_row_snapshot.hpp"
#include "kelvane/analytics/incremental_pagerank.hpp"
#include "kelvane/analytics/parallel_pagerank_solve.hpp"
#include "kelvane/graph/dynamic_graph.hpp"
#include "kelvane/parallel/worker_team.hpp"
#include "parallel_graphs.hpp"

namespace kelvane {
namespace {

using testing_graphs::random_graph_batch;
using testing_graphs::random_later_batch;
using testing_graphs::thread_counts;
using detail::InRowSnapshot;

// Compares object representations rather than values, so 0.0 and -0.0 count as different and two
// NaNs with the same bits as equal. The size test comes first to keep memcmp within both buffers,
// and the empty test avoids handing it the possibly null data() of an empty vector.
bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}

bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; }

// Uses EXPECT throughout, so one mismatch still lets the remaining fields be reported.
void expect_same_solve(const PageRankSolve& expected, const PageRankSolve& got) {
  EXPECT_TRUE(same_bits(expected.values, got.values));
  EXPECT_EQ(expected.iterations, got.iterations);
  EXPECT_TRUE(same_bits(expected.residual_l1, got.residual_l1));
  EXPECT_TRUE(same_bits(expected.residual_linf, got.residual_linf));
  EXPECT_EQ(expected.converged, got.converged);
}

TEST(WorkerTeam, RunsEveryMemberOnceAndRethrowsAfterAllHaveFinished) {
  for (const std::size_t threads : {std::size_t{0}, std::size_t{1}, std::size_t{5}}) {
    WorkerTeam team(threads);
    // A request for zero threads must still give a team of one member.
    EXPECT_EQ(team.size(), threads == 0 ? 1 : threads);
    std::vector<int> runs(team.size(), 0);
    // Plain ints are enough here because each member writes only its own slot, and the counts are
    // read after run has returned.
    for (int round = 0; round < 3; ++round) team.run([&](std::size_t member) { ++runs[member]; });
    for (const int count : runs) EXPECT_EQ(count, 3);
    // Atomic, unlike runs, because all members increment this one counter.
    std::atomic<std::size_t> finished{0};
    EXPECT_THROW(team.run([&](std::size_t member) {
      ++finished;
      // The last member throws, which in a team of one is the only member. It counts itself first,
      // so finished can reach team.size() even in the failing round.
      if (member == team.size() - 1) throw std::runtime_error("member failed");
    }),
                 std::runtime_error);
    EXPECT_EQ(finished.load(), team.size());
    team.run([&](std::size_t member) { ++runs[member]; });  // still usable after a failure
    // Three rounds plus the one after the failure make 4; the throwing round never touches runs.
    for (const int count : runs) EXPECT_EQ(count, 4);
  }
}

TEST(WorkerTeam, ChunksCoverTheRangeOnceAndEvenSharesTileIt) {
  WorkerTeam team(4);
  // 1003 is not a multiple of 10, so the end of the range is uneven. Atomic counters let an index
  // handed out twice show up as a count of 2 instead of a data race.
  std::vector<std::atomic<int>> seen(1003);
  ChunkDispenser chunks(seen.size(), 10);
  team.run([&](std::size_t) {
    chunks.drain([&](std::size_t begin, std::size_t end) {
      for (std::size_t k = begin; k < end; ++k) ++seen[k];
    });
  });
  for (const auto& count : seen) EXPECT_EQ(count.load(), 1);
  // 20 divides evenly by 1 but not by 3 or 7. Each share must begin where the previous one ended,
  // from 0 up to 20, which rules out gaps and overlaps.
  for (const std::size_t members : {1, 3, 7}) {
    std::size_t next = 0;
    for (std::size_t member = 0; member < members; ++member) {
      const auto [begin, end] = even_share(20, members, member);
      EXPECT_EQ(begin, next);
      next = end;
    }
    EXPECT_EQ(next, 20u);
  }
  EXPECT_GE(available_threads(), 1u);
}

// The parameter is the directed flag passed to each DynamicGraph.
class ParallelPageRank : public ::testing::TestWithParam<bool> {};

TEST_P(ParallelPageRank, SnapshotAndSolveEqualTheSequentialOnesToTheBit) {
  for (const std::uint64_t seed : {1u, 2u}) {
    DynamicGraph graph(0, GetParam());
    graph.apply(random_graph_batch(seed, 13, 40000));
    const std::size_t n = graph.vertex_count();
    ASSERT_GE(n, parallel_pagerank_min_vertices);
    const InRowSnapshot sequential_rows(graph);
    std::vector<double> shares(sequential_rows.share_count(), 0.0);
    // The values 1/3, 1/4, 1/5 and so on are mostly inexact in binary, so adding a row in another
    // order can change its last bits. Entries from n up to share_count() stay 0.
    for (std::size_t k = 0; k < n; ++k) shares[k] = 1.0 / static_cast<double>(k + 3);
    std::vector<double> expected_sums(n);
    sequential_rows.sum_rows(shares.data(), [&](std::size_t p, double s) { expected_sums[p] = s; });
    for (const double damping : {0.85, 0.5}) {
      const PageRankSolve expected = solve_pagerank(graph, damping, 200, 1e-12);
      // With a limit of 3 iterations, the results are also compared after a very short run.
      const PageRankSolve capped = solve_pagerank(graph, damping, 3, 1e-12);
      for (const std::size_t threads : thread_counts()) {
        SCOPED_TRACE(threads);
        expect_same_solve(expected, solve_pagerank(graph, damping, 200, 1e-12, threads));
        expect_same_solve(capped, solve_pagerank(graph, damping, 3, 1e-12, threads));
        // The snapshot is built from the graph alone, without the damping, so comparing it in one
        // of the two passes is enough.
        if (damping != 0.85) continue;
        WorkerTeam team(threads);
        const InRowSnapshot rows(graph, team);
        EXPECT_EQ(rows.slots(), sequential_rows.slots());
        EXPECT_EQ(rows.positions(), sequential_rows.positions());
        std::vector<double> sums(n);
        rows.sum_rows(shares.data(), [&](std::size_t p, double s) { sums[p] = s; });
        EXPECT_TRUE(same_bits(sums, expected_sums));
      }
    }
  }
}

TEST_P(ParallelPageRank, AnalysisOnThreadsFollowsLaterBatchesAndFallbacksToTheBit) {
  DynamicGraph sequential_graph(0, GetParam());
  sequential_graph.apply(random_graph_batch(7, 13, 30000));
  // Later batches go through the analysis and not through the graph directly, so each analysis
  // gets its own graph built from the same seeded batch.
  BasicIncrementalPageRank<DynamicGraph> sequential(sequential_graph, 0.85);
  for (const std::size_t threads : {std::size_t{2}, std::size_t{3}, std::size_t{8}}) {
    DynamicGraph graph(0, GetParam());
    graph.apply(random_graph_batch(7, 13, 30000));
    BasicIncrementalPageRank<DynamicGraph> parallel(graph, 0.85, threads);
    EXPECT_TRUE(same_bits(parallel.values(), sequential.values()));
    EXPECT_EQ(parallel.last_repair_iterations(), sequential.last_repair_iterations());
  }
  // Batches that repair locally and batches that fall back (new ids, vertices losing their last edge).
  DynamicGraph graph(0, GetParam());
  graph.apply(random_graph_batch(7, 13, 30000));
  BasicIncrementalPageRank<DynamicGraph> parallel(graph, 0.85, 3);
  for (std::uint64_t round = 0; round < 6; ++round) {
    // Even rounds pass 5 and odd rounds 3000 as the last argument, so small and large batches
    // alternate on the same running state.
    const UpdateBatch batch = random_later_batch(100 + round, 13, round % 2 == 0 ? 5 : 3000);
    sequential.apply(batch, 24, 1e-9, 0.6);
    parallel.apply(batch, 24, 1e-9, 0.6);
    // Stops at the first difference, since each round builds on the values of the one before and
    // later mismatches would only repeat it.
    ASSERT_TRUE(same_bits(parallel.values(), sequential.values())) << round;
    EXPECT_EQ(parallel.last_repaired_vertices(), sequential.last_repaired_vertices());
    EXPECT_TRUE(same_bits(parallel.last_residual_l1(), sequential.last_residual_l1()));
    EXPECT_TRUE(same_bits(parallel.last_residual_linf(), sequential.last_residual_linf()));
  }
  // Changes the thread count of a live analysis from 3 to 16; the recompute that follows must
  // still match the sequential values.
  parallel.set_threads(16);
  sequential.recompute(50, 1e-10);
  parallel.recompute(50, 1e-10);
  EXPECT_TRUE(same_bits(parallel.values(), sequential.values()));
  EXPECT_EQ(parallel.threads(), 16u);
}

INSTANTIATE_TEST_SUITE_P(Directedness, ParallelPageRank, ::testing::Bool(),
                         [](const auto& param_info) { return param_info.param ? "directed" : "undirected"; });

}  // namespace
}  // namespace kelvane
