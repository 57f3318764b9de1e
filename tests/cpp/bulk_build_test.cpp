// The bulk build of a graph without edges against record-by-record application and maintenance: the
// same rows, base rows, pending entries, counts and dirty vertices, through later batches and compact().
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <new>
#include <random>
#include <utility>
#include <vector>

#include "graph_invariants.hpp"
#include "kelvane/graph/batch_records.hpp"
#include "kelvane/graph/dynamic_graph.hpp"

namespace kelvane {
namespace {

using namespace kelvane::detail;

using testing::base_row_of;
using testing::expect_invariants;

std::vector<std::pair<VertexId, bool>> entries_of(const DeltaOverlay& delta, VertexId x) {
  std::vector<std::pair<VertexId, bool>> entries;
  for (const DeltaEntry& entry : delta.entries(x)) entries.emplace_back(entry.target, entry.present);
  return entries;
}

// The listed vertices that hold pending entries: application record by record also lists vertices
// whose entries cancelled out, which the next fold drops.
std::vector<VertexId> dirty_with_entries(std::vector<VertexId> ids, const DeltaOverlay& delta) {
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::erase_if(ids, [&](VertexId x) { return delta.entries(x).empty(); });
  return ids;
}

// Everything the storage holds apart from where the pool places each span.
void expect_same_storage(const DynamicGraph& built, const DynamicGraph& reference) {
  ASSERT_EQ(built.vertex_count(), reference.vertex_count());
  ASSERT_EQ(built.version(), reference.version());
  ASSERT_EQ(Access::out_base(built).blocks.size(), Access::out_base(reference).blocks.size());
  EXPECT_EQ(Access::out_delta(built).live_entries, Access::out_delta(reference).live_entries);
  EXPECT_EQ(Access::in_delta(built).live_entries, Access::in_delta(reference).live_entries);
  EXPECT_EQ(Access::out_base_edges(built), Access::out_base_edges(reference));
  EXPECT_EQ(Access::in_base_edges(built), Access::in_base_edges(reference));
  EXPECT_EQ(dirty_with_entries(Access::out_dirty(built), Access::out_delta(built)),
            dirty_with_entries(Access::out_dirty(reference), Access::out_delta(reference)));
  EXPECT_EQ(dirty_with_entries(Access::in_dirty(built), Access::in_delta(built)), dirty_with_entries(Access::in_dirty(reference), Access::in_delta(reference)));
  for (VertexId x = 0; x < built.vertex_count(); ++x) {
    ASSERT_EQ(built.neighbors(x), reference.neighbors(x)) << "row of " << x;
    ASSERT_EQ(built.in_neighbors(x), reference.in_neighbors(x)) << "in-row of " << x;
    ASSERT_EQ(base_row_of(Access::out_reads(built), x), base_row_of(Access::out_reads(reference), x)) << "base row of " << x;
    ASSERT_EQ(base_row_of(Access::in_reads(built), x), base_row_of(Access::in_reads(reference), x)) << "in base row of " << x;
    ASSERT_EQ(entries_of(Access::out_delta(built), x), entries_of(Access::out_delta(reference), x)) << "span of " << x;
    ASSERT_EQ(entries_of(Access::in_delta(built), x), entries_of(Access::in_delta(reference), x)) << "in span of " << x;
  }
  expect_invariants(built);
}

void apply_record_by_record(DynamicGraph& g, const UpdateBatch& batch) {
  for (const EdgeUpdate& update : batch.updates) g.apply_update(update);
  g.bump_version();
  g.maintain_storage();
}

struct BuildCase {
  const char* name;
  std::size_t records;
  VertexId range;
  double removals;     // share of removal records
  double hub_share;    // share of records from a few hub vertices, whose rows fold
  std::size_t initial_vertices;
};

// A batch with repeated edges, reverted edges, self-loops and removals among its records.
UpdateBatch batch_for(const BuildCase& c, std::uint64_t seed) {
  std::mt19937_64 rng(seed);
  UpdateBatch batch;
  const auto chance = [&](double p) { return static_cast<double>(rng() % 1000) < p * 1000.0; };
  for (std::size_t i = 0; i < c.records; ++i) {
    if (!batch.updates.empty() && chance(0.1)) {
      const EdgeUpdate earlier = batch.updates[rng() % batch.updates.size()];
      if (chance(0.5)) {
        batch.add(earlier.u, earlier.v);
      } else {
        batch.remove(earlier.v, earlier.u);  // the mirrored pair: the same undirected edge
      }
      continue;
    }
    VertexId u = static_cast<VertexId>(rng() % c.range);
    if (chance(c.hub_share)) u = static_cast<VertexId>(rng() % 4);
    const VertexId v = chance(0.05) ? u : static_cast<VertexId>(rng() % c.range);
    if (chance(c.removals)) {
      batch.remove(u, v);
    } else {
      batch.add(u, v);
    }
  }
  return batch;
}

class BulkBuildRandomBatches : public ::testing::TestWithParam<std::tuple<bool, BuildCase>> {};

TEST_P(BulkBuildRandomBatches, EqualsRecordByRecordApplicationThroughLaterBatchesAndCompaction) {
  const auto& [directed, c] = GetParam();
  const UpdateBatch batch = batch_for(c, c.records * 7 + c.range + (directed ? 1 : 0));
  DynamicGraph built(c.initial_vertices, directed);
  DynamicGraph applied(c.initial_vertices, directed);
  DynamicGraph reference(c.initial_vertices, directed);
  ASSERT_TRUE(built.apply_bulk(BatchRecords(batch)));
  applied.apply(batch);
  apply_record_by_record(reference, batch);
  expect_same_storage(built, reference);
  expect_same_storage(applied, reference);

  std::mt19937_64 rng(c.records);
  for (int round = 0; round < 3; ++round) {
    BuildCase later = c;
    later.records = round == 1 ? 70000 : 300;
    const UpdateBatch next = batch_for(later, rng());
    built.apply(next);
    apply_record_by_record(reference, next);
    expect_same_storage(built, reference);
  }
  built.compact();
  reference.compact();
  expect_same_storage(built, reference);
}

const BuildCase build_cases[] = {
    // name, records, range, removals, hubs, initial vertices
    {"smallest_bulk_batch", 256, 40, 0.0, 0.0, 0},
    {"below_the_fold_trigger", 3000, 2000, 0.2, 0.1, 0},
    {"dense_repeats", 30000, 300, 0.3, 0.0, 0},
    {"folds_hubs_keeps_the_rest", 70000, 60000, 0.0, 0.3, 0},
    {"folds_with_removals", 90000, 20000, 0.4, 0.2, 0},
    {"folds_almost_everything", 120000, 2000, 0.1, 0.0, 0},
    {"folds_little_pool_stays", 140000, 120000, 0.0, 0.02, 0},
    {"initial_range_beyond_the_ids", 5000, 1000, 0.1, 0.1, 70000},
    {"all_removals", 400, 100, 1.0, 0.0, 0},
};

INSTANTIATE_TEST_SUITE_P(Cases, BulkBuildRandomBatches, ::testing::Combine(::testing::Bool(), ::testing::ValuesIn(build_cases)),
                         [](const auto& test_param) {
                           return std::string(std::get<0>(test_param.param) ? "directed_" : "undirected_") +
                                  std::get<1>(test_param.param).name;
                         });

TEST(BulkBuild, FoldsRowsOfFourAndKeepsShorterOnesPending) {
  // 65,536 distinct edges from vertices 0 .. 16383 to four targets each, plus 100 vertices with three:
  // past the fold trigger the rows of four fold, the rows of three stay pending and dirty.
  for (const bool directed : {false, true}) {
    UpdateBatch batch;
    for (VertexId u = 0; u < 16384; ++u) {
      for (VertexId k = 1; k <= 4; ++k) batch.add(u, 20000 + 4 * u + k);
    }
    for (VertexId u = 16384; u < 16484; ++u) {
      for (VertexId k = 1; k <= 3; ++k) batch.add(u, 200000 + 3 * u + k);
    }
    DynamicGraph g(0, directed);
    ASSERT_TRUE(g.apply_bulk(BatchRecords(batch)));
    ASSERT_NE(Access::out_rewritten(g).find(7), nullptr);
    EXPECT_EQ(Access::out_rewritten(g).find(7)->size(), 4u);
    EXPECT_EQ(Access::out_rewritten(g).find(16400), nullptr);
    EXPECT_EQ(Access::out_delta(g).entries(16400).size(), 3u);
    EXPECT_EQ(Access::out_base_edges(g), 4u * 16384);
    EXPECT_EQ(g.version(), 1u);
    expect_invariants(g);
  }
}

TEST(BulkBuild, DeclinesWhereItWouldNotReachTheSameStateAndLeavesTheGraphUntouched) {
  UpdateBatch large;
  for (VertexId u = 0; u < 1000; ++u) large.add(u, u + 1);
  UpdateBatch small;
  for (VertexId u = 0; u < 255; ++u) small.add(u, u + 1);
  UpdateBatch huge_id = large;
  huge_id.add(1, VertexId{1} << 31);
  UpdateBatch sparse = large;  // 300,000 vertices for 1,001 records
  sparse.add(1, 299'999);

  DynamicGraph with_an_edge(4, false);
  with_an_edge.add_edge(0, 1);
  EXPECT_FALSE(with_an_edge.apply_bulk(BatchRecords(large)));
  EXPECT_EQ(with_an_edge.version(), 1u);
  EXPECT_EQ(with_an_edge.vertex_count(), 4u);

  // An edge added and removed again leaves its vertices listed as dirty until a fold prunes them.
  DynamicGraph emptied(4, false);
  emptied.add_edge(0, 1);
  emptied.remove_edge(0, 1);
  EXPECT_FALSE(emptied.apply_bulk(BatchRecords(large)));
  EXPECT_EQ(emptied.version(), 2u);

  DynamicGraph beyond_the_ids(3, true);
  EXPECT_FALSE(beyond_the_ids.apply_bulk(BatchRecords(huge_id)));
  EXPECT_EQ(beyond_the_ids.vertex_count(), 3u);
  EXPECT_EQ(beyond_the_ids.version(), 0u);

  for (const UpdateBatch* batch : {&small, &sparse}) {
    DynamicGraph g(3, true);
    EXPECT_FALSE(g.apply_bulk(BatchRecords(*batch)));
    EXPECT_EQ(g.vertex_count(), 3u);
    EXPECT_EQ(g.version(), 0u);
    // apply() takes such batches by its other paths, to the same rows.
    g.apply(*batch);
    DynamicGraph reference(3, true);
    apply_record_by_record(reference, *batch);
    expect_same_storage(g, reference);
  }
}

// Records whose `failing_pass`-th reading runs out of memory, as an allocation would part-way.
class FailingRecords {
 public:
  FailingRecords(const UpdateBatch& batch, int failing_pass) : records_(batch), failing_pass_(failing_pass) {}
  std::size_t size() const { return records_.size(); }
  template <class Visit>
  void for_each(Visit&& visit) const {
    if (++passes_ == failing_pass_) throw std::bad_alloc();
    records_.for_each(visit);
  }

 private:
  BatchRecords records_;
  int failing_pass_;
  mutable int passes_ = 0;
};

TEST(BulkBuild, RunningOutOfMemoryLeavesTheGraphAsItWas) {
  UpdateBatch batch;
  for (VertexId u = 0; u < 3000; ++u) batch.add(u % 500, (u * 7919u) % 4000);
  for (const bool directed : {false, true}) {
    DynamicGraph reference(10, directed);
    apply_record_by_record(reference, batch);
    for (const int pass : {1, 2, 3}) {  // the id range, the row lengths, the rows
      DynamicGraph g(10, directed);
      EXPECT_THROW(g.apply_bulk(FailingRecords(batch, pass)), std::bad_alloc);
      EXPECT_EQ(g.vertex_count(), 10u);
      EXPECT_EQ(g.version(), 0u);
      EXPECT_TRUE(Access::out_delta(g).pool.empty());
      EXPECT_TRUE(Access::in_dirty(g).empty());
      ASSERT_TRUE(g.apply_bulk(BatchRecords(batch)));
      expect_same_storage(g, reference);
    }
  }
}

}  // namespace
}  // namespace kelvane
