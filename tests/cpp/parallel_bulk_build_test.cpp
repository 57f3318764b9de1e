// The bulk build on a team against the sequential one: the same rows from records with repeats,
// removals, self-loops and far ids, and the same graph storage, through later batches.
#include <gtest/gtest.h>

#include <cstddef>
#include <random>
#include <vector>

#include "kelvane/graph/batch_records.hpp"
#include "kelvane/graph/bulk_rows.hpp"
#include "kelvane/graph/dynamic_graph.hpp"
#include "kelvane/graph/parallel_bulk_rows.hpp"
#include "kelvane/detail/access.hpp"
#include "kelvane/parallel/worker_team.hpp"
#include "parallel_graphs.hpp"

namespace kelvane {
namespace {

using testing_graphs::random_graph_batch;
using testing_graphs::random_later_batch;
using testing_graphs::thread_counts;
using detail::Access;
using detail::BatchRecords;
using detail::BulkRows;
using detail::ParallelBulkRows;

// Each seeded batch is built once without a team as the reference, then again for each thread
// count, and the two results are compared. One test works on bare rows: the same records go
// through both row builders, and the team's own rows are then transposed and held against the
// sequential transpose. The other goes through whole graphs, comparing stored arrays as well as
// the neighbours read back, and then feeds one batch sequence to both graphs. The helpers assert
// sizes before they index both sides with one bound. A failed ASSERT returns only from its helper,
// so the calling loops go on to the next case.
void expect_same_rows(const BulkRows& got, const BulkRows& expected) {
  ASSERT_EQ(got.offsets, expected.offsets);
  ASSERT_TRUE(std::equal(got.targets.begin(), got.targets.end(), expected.targets.begin(), expected.targets.end()));
}

// A batch whose records repeat and revert earlier ones, so that the last record of a pair decides.
UpdateBatch churned_batch(std::uint64_t seed, std::size_t records, VertexId range) {
  std::mt19937_64 random(seed);
  UpdateBatch batch;
  for (std::size_t k = 0; k < records; ++k) {
    // About a quarter of the records reuse an earlier pair, which may itself be a removal, so a
    // pair can be added, removed and added again.
    if (!batch.updates.empty() && random() % 4 == 0) {
      const EdgeUpdate earlier = batch.updates[random() % batch.updates.size()];
      if (random() % 2 == 0) {
        // The ends are swapped: in an undirected graph this names the same edge, while in a
        // directed one it names the opposite arc, which may not exist.
        batch.remove(earlier.v, earlier.u, k);
      } else {
        batch.add(earlier.u, earlier.v, k);
      }
      continue;
    }
    const auto u = static_cast<VertexId>(random() % range);
    // One fresh record in five is a deliberate self-loop. With 200000 records, about 150000 are
    // fresh and about 30000 of those are loops.
    batch.add(u, random() % 5 == 0 ? u : static_cast<VertexId>(random() % range), k);
  }
  return batch;
}

void expect_same_graph(const DynamicGraph& got, const DynamicGraph& expected) {
  // The loops below index both graphs up to this count, so a mismatch has to stop here.
  ASSERT_EQ(got.vertex_count(), expected.vertex_count());
  EXPECT_EQ(got.version(), expected.version());
  // Equal neighbour lists could hide a different layout, so the stored arrays are compared too.
  EXPECT_EQ(Access::out_base_edges(got), Access::out_base_edges(expected));
  EXPECT_EQ(Access::in_base_edges(got), Access::in_base_edges(expected));
  EXPECT_EQ(Access::out_dirty(got), Access::out_dirty(expected));
  EXPECT_EQ(Access::in_dirty(got), Access::in_dirty(expected));
  EXPECT_EQ(Access::out_delta(got).live_entries, Access::out_delta(expected).live_entries);
  EXPECT_EQ(Access::out_delta(got).pool.size(), Access::out_delta(expected).pool.size());
  for (const bool out : {true, false}) {
    const auto& got_delta = out ? Access::out_delta(got) : Access::in_delta(got);
    const auto& expected_delta = out ? Access::out_delta(expected) : Access::in_delta(expected);
    ASSERT_EQ(got_delta.pool.size(), expected_delta.pool.size());
    for (std::size_t k = 0; k < got_delta.pool.size(); ++k) {
      ASSERT_EQ(got_delta.pool[k].target, expected_delta.pool[k].target) << k;
      ASSERT_EQ(got_delta.pool[k].present, expected_delta.pool[k].present) << k;
    }
    const auto& got_rows = out ? Access::out_rewritten(got) : Access::in_rewritten(got);
    const auto& expected_rows = out ? Access::out_rewritten(expected) : Access::in_rewritten(expected);
    for (VertexId x = 0; x < got.vertex_count(); ++x) {
      const auto a = got_rows.row(x);
      const auto b = expected_rows.row(x);
      ASSERT_TRUE(std::equal(a.begin(), a.end(), b.begin(), b.end())) << "rewritten row of " << x;
      // Offsets are compared as well as counts, so a row must also sit at the same place in the
      // pool.
      ASSERT_EQ(got_delta.spans[x].offset, expected_delta.spans[x].offset) << x;
      ASSERT_EQ(got_delta.spans[x].count, expected_delta.spans[x].count) << x;
    }
  }
  for (VertexId x = 0; x < got.vertex_count(); ++x) {
    ASSERT_EQ(got.neighbors(x), expected.neighbors(x)) << x;
    ASSERT_EQ(got.in_neighbors(x), expected.in_neighbors(x)) << x;
  }
}

TEST(ParallelBulkRows, EqualTheSequentialRowsForEveryThreadCount) {
  for (const bool directed : {false, true}) {
    // The first batch averages 40 records per id, the second has fewer records than ids and so
    // leaves many rows short or empty. A range of 0 means the vertex count is taken from the
    // batch.
    for (const auto& [batch, range] : {std::pair{churned_batch(3, 200000, 5000), std::size_t{5000}},
                                       std::pair{churned_batch(4, 70000, 300000), std::size_t{300000}},
                                       std::pair{random_graph_batch(5, 14, 120000), std::size_t{0}}}) {
      const BatchRecords records(batch);
      std::size_t vertices = range;
      if (vertices == 0) {
        // The highest id plus one: with 14 bits the far id is 2 * 16384 + 17 = 32785, giving 32786
        // vertices.
        for (const EdgeUpdate& update : batch.updates) vertices = std::max<std::size_t>({vertices, update.u + 1u, update.v + 1u});
      }
      const BulkRows expected = BulkRows::out_rows(records, vertices, directed);
      const BulkRows expected_in = expected.transposed();
      for (const std::size_t threads : thread_counts()) {
        SCOPED_TRACE(threads);
        WorkerTeam team(threads);
        const BulkRows rows = ParallelBulkRows::out_rows(records, vertices, directed, team);
        expect_same_rows(rows, expected);
        expect_same_rows(ParallelBulkRows::transposed(rows, team), expected_in);
      }
    }
  }
}

TEST(ParallelBulkRows, GraphsBuiltOnThreadsMatchThroughLaterBatches) {
  for (const bool directed : {false, true}) {
    const UpdateBatch first = random_graph_batch(9, 14, 150000);
    DynamicGraph expected(0, directed);
    ASSERT_TRUE(expected.apply_bulk(BatchRecords(first)));
    for (const std::size_t threads : thread_counts()) {
      SCOPED_TRACE(threads);
      DynamicGraph graph(0, directed);
      ASSERT_TRUE(graph.apply_bulk(BatchRecords(first), threads));
      expect_same_graph(graph, expected);
    }
    // The graphs of the loop above are gone, so one more is built on three threads to carry the
    // later batches.
    DynamicGraph graph(0, directed);
    ASSERT_TRUE(graph.apply_bulk(BatchRecords(first), 3));
    for (std::uint64_t round = 0; round < 3; ++round) {
      // Each later batch also names id 32808, beyond the first batch's 32785, so the first round
      // has to grow both graphs.
      const UpdateBatch later = random_later_batch(round, 14, 20000);
      graph.apply(later);
      // Changes accumulate in both graphs, so a difference left by the build can still surface in
      // a later round.
      expected.apply(later);
      expect_same_graph(graph, expected);
    }
    // A graph that holds edges takes no bulk build, on any thread count.
    EXPECT_FALSE(graph.apply_bulk(BatchRecords(first), 8));
  }
}

}  // namespace
}  // namespace kelvane
