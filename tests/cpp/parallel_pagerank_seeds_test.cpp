// A PageRank analysis on threads against one on a single thread through batches large enough that
// it records their seeds on its team, to the bit (also under ThreadSanitizer).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "kelvane/analytics/incremental_pagerank.hpp"
#include "kelvane/graph/dynamic_graph.hpp"

namespace kelvane {
namespace {

bool same_bits(const std::vector<double>& a, const std::vector<double>& b) {
  return a.size() == b.size() && (a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(double)) == 0);
}
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof(double)) == 0; }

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

// Batches large enough that the analysis on threads records their seeds on its team: repaired
// locally when no vertex changes its dangling state, sent to a full solve when some do.
TEST(ParallelPageRankSeeds, SeedsOnThreadsDecideAsOnOne) {
  for (const bool directed : {true, false}) {
    const VertexId n = 40000;
    UpdateBatch initial;
    for (VertexId v = 0; v < n; ++v) {
      initial.add(v, (v + 1) % n);
      initial.add(v, (v * 7 + 3) % n);
    }
    DynamicGraph one_graph(0, directed);
    DynamicGraph team_graph(0, directed);
    one_graph.apply(initial);
    team_graph.apply(initial);
    BasicIncrementalPageRank<DynamicGraph> one(one_graph, 0.85, 1);
    BasicIncrementalPageRank<DynamicGraph> team(team_graph, 0.85, 8);
    std::mt19937_64 random(8);
    std::uniform_int_distribution<VertexId> any(0, n - 1);
    UpdateBatch additions;
    for (int k = 0; k < 70000; ++k) additions.add(any(random), any(random));
    UpdateBatch removals;
    for (VertexId v = 0; v < 70000 && v < 2 * n; ++v) removals.remove(v % n, v < n ? (v + 1) % n : (v % n * 7 + 3) % n);
    for (const UpdateBatch* batch : {&additions, &removals}) {
      const PageRankApplyOptions options{2, 1e-9, 2.0};
      one.apply(*batch, options);
      team.apply(*batch, options);
      expect_same_analysis(one, team);
      // The additions keep every vertex's dangling state, the removals empty whole rows.
      EXPECT_EQ(one.last_full_recompute_converged(), batch == &removals);
    }
  }
}

}  // namespace
}  // namespace kelvane
