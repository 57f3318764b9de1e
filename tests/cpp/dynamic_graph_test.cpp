// Storage invariants of DynamicGraph through seeded batches, folds, repacks and compaction, and the
// equivalence of large-batch application with record-by-record application.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "graph_invariants.hpp"
#include "kelvane/graph/dynamic_graph.hpp"

namespace kelvane {
namespace {

using namespace kelvane::detail;

using testing::expect_invariants;
using Model = std::set<std::pair<VertexId, VertexId>>;

void apply_to_model(Model& model, const UpdateBatch& batch, bool directed) {
  for (const EdgeUpdate& r : batch.updates) {
    const auto forward = std::make_pair(r.u, r.v);
    const auto backward = std::make_pair(r.v, r.u);
    if (r.kind == UpdateKind::add) {
      model.insert(forward);
      if (!directed) model.insert(backward);
    } else {
      model.erase(forward);
      if (!directed) model.erase(backward);
    }
  }
}

void expect_rows_match(const DynamicGraph& g, const Model& model) {
  std::vector<std::vector<VertexId>> rows(g.vertex_count());
  for (const auto& [u, v] : model) {
    ASSERT_LT(u, g.vertex_count());
    rows[u].push_back(v);
  }
  for (VertexId u = 0; u < g.vertex_count(); ++u) {
    ASSERT_EQ(g.neighbors(u), rows[u]) << "row of " << u;
    // A visit that stops after `wanted` ids sees the row's first ones (the whole row if shorter).
    for (const std::size_t wanted : {std::size_t{1}, std::size_t{2}, rows[u].size()}) {
      std::vector<VertexId> seen;
      g.for_each_out_neighbor_while(u, [&](VertexId v) {
        seen.push_back(v);
        return seen.size() < wanted;
      });
      const std::size_t expected = std::min(wanted, rows[u].size());
      ASSERT_EQ(seen, std::vector<VertexId>(rows[u].begin(), rows[u].begin() + static_cast<std::ptrdiff_t>(expected)))
          << "first " << wanted << " of row " << u;
    }
  }
}

UpdateBatch random_batch(std::mt19937_64& rng, std::size_t size, VertexId range, const Model& model) {
  UpdateBatch batch;
  std::vector<std::pair<VertexId, VertexId>> present(model.begin(), model.end());
  for (std::size_t i = 0; i < size; ++i) {
    const auto choice = rng() % 10;
    if (choice < 3 && !present.empty()) {
      const auto& [u, v] = present[rng() % present.size()];
      batch.remove(u, v);
    } else if (choice < 4 && !batch.updates.empty()) {
      const EdgeUpdate& earlier = batch.updates[rng() % batch.updates.size()];  // repeat or revert
      if (rng() % 2) {
        batch.add(earlier.u, earlier.v);
      } else {
        batch.remove(earlier.u, earlier.v);
      }
    } else {
      const VertexId u = static_cast<VertexId>(rng() % range);
      const VertexId v = static_cast<VertexId>(rng() % 8 == 0 ? u : rng() % range);
      if (choice < 6) {
        batch.remove(u, v);
      } else {
        batch.add(u, v);
      }
    }
  }
  return batch;
}

// any_in_neighbor against the model's in-rows: for a target at the start, middle and end of each row,
// one absent id and a predicate that always holds, the result and the ids the predicate saw (the
// row's prefix in ascending order, up to and including the first hit).
void expect_in_searches_match(const DynamicGraph& g, const Model& model) {
  std::vector<std::vector<VertexId>> in_rows(g.vertex_count());
  for (const auto& [u, v] : model) in_rows[v].push_back(u);  // the model is ordered by (u, v): ascending
  for (VertexId v = 0; v < g.vertex_count(); ++v) {
    const std::vector<VertexId>& row = in_rows[v];
    std::vector<std::size_t> hits{row.size()};  // row.size(): an id absent from the row
    if (!row.empty()) hits.insert(hits.end(), {0, row.size() / 2, row.size() - 1});
    for (const std::size_t hit : hits) {
      const VertexId target = hit < row.size() ? row[hit] : static_cast<VertexId>(g.vertex_count() + 1);
      std::vector<VertexId> seen;
      const bool found = g.any_in_neighbor(v, [&](VertexId w) {
        seen.push_back(w);
        return w == target;
      });
      ASSERT_EQ(found, hit < row.size()) << "vertex " << v << ", target " << target;
      const std::size_t walked = hit < row.size() ? hit + 1 : row.size();
      ASSERT_EQ(seen, std::vector<VertexId>(row.begin(), row.begin() + static_cast<std::ptrdiff_t>(walked)))
          << "vertex " << v << ", target " << target;
    }
    std::size_t calls = 0;
    ASSERT_EQ(g.any_in_neighbor(v, [&](VertexId) { return ++calls > 0; }), !row.empty()) << "vertex " << v;
    ASSERT_EQ(calls, row.empty() ? 0u : 1u) << "vertex " << v;
  }
}

class RandomBatches : public ::testing::TestWithParam<bool> {};

// The search stops at the first hit on rows made of base ids, pending entries that add and remove
// ids, rewritten rows, and after compaction.
TEST_P(RandomBatches, InNeighbourSearchesStopAtTheFirstHit) {
  const bool directed = GetParam();
  std::mt19937_64 rng(directed ? 17 : 19);
  DynamicGraph g(50, directed);
  Model model;
  const std::size_t sizes[] = {3, 300, 70000, 40, 2000, 5};
  int rounds_with_entries = 0;
  for (int round = 0; round < 12; ++round) {
    const UpdateBatch batch = random_batch(rng, sizes[round % std::size(sizes)], round < 4 ? 120 : 3000, model);
    g.apply(batch);
    apply_to_model(model, batch, directed);
    if (Access::in_delta(g).live_entries > 0) ++rounds_with_entries;
    expect_in_searches_match(g, model);
    if (round == 9) {
      g.compact();
      expect_in_searches_match(g, model);
    }
  }
  EXPECT_GT(rounds_with_entries, 0) << "no pending entries to merge";
}

TEST_P(RandomBatches, InvariantsAndRowsHoldThroughFoldsAndCompaction) {
  const bool directed = GetParam();
  std::mt19937_64 rng(directed ? 7 : 11);
  DynamicGraph g(50, directed);
  Model model;
  // Small batches take the record-by-record path, large ones the net-change path; the large ones
  // push the pending entries past the fold trigger. Ids run beyond the initial range.
  const std::size_t sizes[] = {1, 3, 40, 300, 2000, 70000, 5, 90000, 800, 1};
  std::uint64_t version = 0;
  int rounds_that_folded = 0;
  for (int round = 0; round < 30; ++round) {
    const std::size_t size = sizes[round % std::size(sizes)];
    const VertexId range = round < 10 ? 120 : 3000;
    UpdateBatch batch = random_batch(rng, size, range, model);
    const std::uint64_t base_edges_before = Access::out_base_edges(g) + Access::in_base_edges(g);
    g.apply(batch);
    if (Access::out_base_edges(g) + Access::in_base_edges(g) != base_edges_before) ++rounds_that_folded;
    apply_to_model(model, batch, directed);
    ++version;
    ASSERT_EQ(g.version(), version);
    expect_invariants(g);
    expect_rows_match(g, model);
    if (round % 7 == 6) {
      g.compact();
      EXPECT_EQ(Access::out_delta(g).live_entries, 0u);
      EXPECT_TRUE(Access::out_delta(g).pool.empty());
      EXPECT_TRUE(Access::in_delta(g).pool.empty());
      EXPECT_EQ(g.version(), version);
      expect_invariants(g);
      expect_rows_match(g, model);
    }
  }
  EXPECT_GT(rounds_that_folded, 0);
}

TEST_P(RandomBatches, NetChangeApplicationMatchesRecordByRecord) {
  const bool directed = GetParam();
  std::mt19937_64 rng(directed ? 3 : 5);
  DynamicGraph whole(10, directed);
  DynamicGraph stepwise(10, directed);
  Model model;
  for (int round = 0; round < 12; ++round) {
    UpdateBatch batch = random_batch(rng, round % 3 == 0 ? 70000 : 1500, 2500, model);
    whole.apply(batch);
    for (const EdgeUpdate& r : batch.updates) stepwise.apply_update(r);
    stepwise.bump_version();
    stepwise.maintain_storage();
    apply_to_model(model, batch, directed);
    ASSERT_EQ(whole.vertex_count(), stepwise.vertex_count());
    ASSERT_EQ(Access::out_delta(whole).live_entries, Access::out_delta(stepwise).live_entries);
    ASSERT_EQ(Access::out_base_edges(whole), Access::out_base_edges(stepwise));
    ASSERT_EQ(Access::in_base_edges(whole), Access::in_base_edges(stepwise));
    for (VertexId u = 0; u < whole.vertex_count(); ++u) {
      ASSERT_EQ(whole.neighbors(u), stepwise.neighbors(u));
      ASSERT_EQ(whole.in_neighbors(u), stepwise.in_neighbors(u));
      ASSERT_EQ(testing::base_row_of(Access::out_reads(whole), u), testing::base_row_of(Access::out_reads(stepwise), u));
    }
    expect_invariants(whole);
    expect_invariants(stepwise);
  }
}

TEST_P(RandomBatches, SmallBatchesWhileTheFoldTriggerStaysActive) {
  // 70,000 scattered single entries keep the out side above the fold trigger without folding, so
  // every later batch judges its own vertices against the ones earlier folds kept.
  const bool directed = GetParam();
  std::mt19937_64 rng(directed ? 17 : 19);
  DynamicGraph g(0, directed);
  Model model;
  UpdateBatch scattered;
  for (VertexId u = 0; u < 70000; ++u) scattered.add(u, (u * 7919u + 13u) % 70000u);
  g.apply(scattered);
  apply_to_model(model, scattered, directed);
  std::vector<std::pair<VertexId, VertexId>> present(model.begin(), model.end());
  for (int round = 0; round < 300; ++round) {
    UpdateBatch batch;
    const std::size_t size = 1 + rng() % 6;
    for (std::size_t i = 0; i < size; ++i) {
      const VertexId u = static_cast<VertexId>(rng() % 200);  // a few vertices, hit again and again
      const auto roll = rng() % 4;
      if (roll == 0) {
        const auto& [a, b] = present[rng() % present.size()];
        batch.remove(a, b);
      } else if (roll == 1) {
        batch.remove(u, static_cast<VertexId>(rng() % 70000));
      } else {
        batch.add(u, static_cast<VertexId>(rng() % 70000));
      }
    }
    g.apply(batch);
    apply_to_model(model, batch, directed);
    if (round % 25 == 0) {
      expect_invariants(g);
      expect_rows_match(g, model);
    }
  }
  EXPECT_GE(Access::out_delta(g).live_entries, DynamicGraph::fold_min_live_entries);
  EXPECT_GT(Access::out_base_edges(g), 0u);  // some of the re-edited vertices folded
  expect_invariants(g);
  expect_rows_match(g, model);
  g.compact();
  expect_invariants(g);
  expect_rows_match(g, model);
}

INSTANTIATE_TEST_SUITE_P(Directions, RandomBatches, ::testing::Values(false, true),
                         [](const auto& test_param) { return test_param.param ? "directed" : "undirected"; });

UpdateBatch star_from_zero(VertexId leaves) {
  UpdateBatch batch;
  for (VertexId v = leaves; v >= 1; --v) batch.add(0, v);  // descending: every record lands at a span's front
  return batch;
}

TEST(Fold, SixtyFiveThousandInsertionsFoldTheSourceRow) {
  for (const bool directed : {true, false}) {
    DynamicGraph g(1, directed);
    g.apply(star_from_zero(65536));
    ASSERT_NE(Access::out_rewritten(g).find(0), nullptr);
    EXPECT_EQ(Access::out_rewritten(g).find(0)->size(), 65536u);
    EXPECT_EQ(Access::out_delta(g).spans[0].count, 0u);
    EXPECT_EQ(Access::out_base_edges(g), directed ? 65536u : 65536u + 0u);
    // The leaves hold one pending entry each (directed: on the in side; undirected: on both sides).
    EXPECT_EQ(Access::out_delta(g).live_entries, directed ? 0u : 65536u);
    EXPECT_EQ(Access::in_delta(g).live_entries, 65536u);
    std::vector<VertexId> expected(65536);
    for (VertexId v = 0; v < 65536; ++v) expected[v] = v + 1;
    EXPECT_EQ(g.neighbors(0), expected);
    expect_invariants(g);
  }
}

TEST(Fold, BelowTheTriggerNothingFolds) {
  DynamicGraph g(1, true);
  g.apply(star_from_zero(65535));
  EXPECT_EQ(Access::out_rewritten(g).find(0), nullptr);
  EXPECT_EQ(Access::out_delta(g).live_entries, 65535u);
  expect_invariants(g);
}

TEST(Fold, InSideFoldsAlsoWhenOnlyItHasLargeSpans) {
  // 65536 sources into vertex 0: the out side has one entry per source (never folded), the in
  // side one span of 65536 entries, folded because the out side's count reaches the trigger.
  DynamicGraph g(1, true);
  UpdateBatch batch;
  for (VertexId u = 1; u <= 65536; ++u) batch.add(u, 0);
  g.apply(batch);
  ASSERT_NE(Access::in_rewritten(g).find(0), nullptr);
  EXPECT_EQ(Access::in_rewritten(g).find(0)->size(), 65536u);
  EXPECT_EQ(Access::in_delta(g).live_entries, 0u);
  EXPECT_EQ(Access::out_delta(g).live_entries, 65536u);
  expect_invariants(g);
  // Removing an edge of the folded in-row leaves an absent entry; re-adding it erases the entry.
  g.remove_edge(5, 0);
  EXPECT_EQ(Access::in_delta(g).entries(0).size(), 1u);
  EXPECT_FALSE(Access::in_delta(g).entries(0)[0].present);
  expect_invariants(g);
  g.add_edge(5, 0);
  EXPECT_EQ(Access::in_delta(g).entries(0).size(), 0u);
  expect_invariants(g);
}

TEST(Repack, MostlyGarbagePoolIsRepackedAfterAnyBatch) {
  // One-record batches into one span: capacities 1, 2, 4, 8 leave 7 slots of garbage; the fifth
  // insertion makes the out pool 15 slots for 5 live entries (garbage 0.67 > 0.6).
  DynamicGraph g(8, true);
  for (VertexId v = 1; v <= 4; ++v) g.add_edge(0, v);
  EXPECT_EQ(Access::out_delta(g).pool.size(), 7u);
  g.add_edge(0, 5);
  EXPECT_EQ(Access::out_delta(g).pool.size(), 5u);
  EXPECT_EQ(Access::out_delta(g).spans[0].capacity, 5u);
  EXPECT_EQ(Access::out_delta(g).spans[0].offset, 0u);
  expect_invariants(g);
}

TEST(Repack, AfterAFoldTheLowerThresholdApplies) {
  // A batch whose fold frees a large span: 40,000 entries of vertex 0 fold, 30,000 single entries
  // stay; the out pool is then 57 % garbage, above 0.25, so it is repacked to its live entries.
  // With 10,000 folded and 60,000 kept it is 14 % garbage and stays as it is.
  for (const auto& [folded, kept, repacked] : {std::tuple{40000u, 30000u, true}, std::tuple{10000u, 60000u, false}}) {
    DynamicGraph g(1, true);
    UpdateBatch batch;
    for (VertexId v = 1; v <= folded; ++v) batch.add(0, v);
    for (VertexId u = 1; u <= kept; ++u) batch.add(u, 0);
    g.apply(batch);
    ASSERT_NE(Access::out_rewritten(g).find(0), nullptr);
    EXPECT_EQ(Access::out_delta(g).live_entries, kept);
    EXPECT_EQ(Access::out_delta(g).pool.size(), repacked ? kept : kept + folded);
    expect_invariants(g);
  }
}

TEST(Compact, FoldsEverythingAndASecondCallDoesNothing) {
  DynamicGraph g(4, false);
  g.add_edge(1, 2);
  g.add_edge(0, 0);
  g.add_edge(3, 1);
  const std::uint64_t version = g.version();
  g.compact();
  EXPECT_EQ(g.version(), version);
  EXPECT_TRUE(Access::out_delta(g).pool.empty());
  EXPECT_TRUE(Access::in_delta(g).pool.empty());
  EXPECT_TRUE(Access::out_dirty(g).empty());
  EXPECT_EQ(Access::out_base_edges(g), 5u);  // 1-2, 2-1, 0-0, 3-1, 1-3
  EXPECT_EQ(g.neighbors(1), (std::vector<VertexId>{2, 3}));
  expect_invariants(g);
  g.compact();
  EXPECT_EQ(Access::out_base_edges(g), 5u);
  expect_invariants(g);
}

TEST(Growth, UpdatesGrowBothSidesAcrossBlocks) {
  DynamicGraph g(3, true);
  g.add_edge(2, 5);
  EXPECT_EQ(g.vertex_count(), 6u);
  g.remove_edge(70000, 1);
  EXPECT_EQ(g.vertex_count(), 70001u);
  EXPECT_EQ(Access::out_base(g).blocks.size(), 2u);
  EXPECT_EQ(Access::out_base(g).blocks[1].first_vertex, 65536u);
  EXPECT_EQ(Access::out_base(g).blocks[1].size, 70001u - 65536u);
  EXPECT_TRUE(Access::out_base(g).blocks[0].offsets.empty());  // a block without targets keeps no offsets
  EXPECT_TRUE(g.neighbors(70000).empty());
  expect_invariants(g);
}

TEST(Growth, AFarIdLeavesEveryRowBetweenEmpty) {
#if defined(KELVANE_HEAP_ONLY_ARRAYS)
  GTEST_SKIP() << "under AddressSanitizer the per-vertex arrays live on the heap, written in full";
#endif
  for (const bool directed : {true, false}) {
    DynamicGraph g(0, directed);
    g.add_edge(3, VertexId{1} << 28);
    g.apply(star_from_zero(600));  // a net-change batch into the grown range; row 0 folds at compaction
    g.compact();
    EXPECT_EQ(g.vertex_count(), (std::size_t{1} << 28) + 1);
    EXPECT_EQ(Access::out_base(g).blocks.size(), (std::size_t{1} << 12) + 1);
    for (const VertexId x : {VertexId{601}, VertexId{70000}, VertexId{1} << 27, (VertexId{1} << 28) - 1}) {
      EXPECT_TRUE(g.neighbors(x).empty()) << x;
      EXPECT_EQ(Access::out_delta(g).spans[x].capacity, 0u);
    }
    const std::vector<VertexId> row_of_3 = directed ? std::vector<VertexId>{VertexId{1} << 28}
                                                    : std::vector<VertexId>{0, VertexId{1} << 28};
    EXPECT_EQ(g.neighbors(3), row_of_3);
    EXPECT_EQ(g.neighbors(0).size(), 600u);
  }
}

// Copies own their rewritten rows: changing one graph leaves the other as it was.
TEST(Copies, OwnTheirFoldedRows) {
  DynamicGraph original(1, false);
  original.apply(star_from_zero(70000));
  original.compact();
  ASSERT_NE(Access::out_rewritten(original).find(0), nullptr);
  DynamicGraph copy = original;
  for (VertexId v = 1; v <= 70000; v += 2) copy.remove_edge(0, v);
  copy.compact();
  EXPECT_EQ(original.neighbors(0).size(), 70000u);
  EXPECT_EQ(copy.neighbors(0).size(), 35000u);
  copy = original;
  EXPECT_EQ(copy.neighbors(0), original.neighbors(0));
  expect_invariants(copy);
  expect_invariants(original);
}

TEST(Construction, RefusesCountsThatIdsCannotName) {
  EXPECT_THROW(DynamicGraph((std::size_t{1} << 32) + 1, false), std::length_error);
}

}  // namespace
}  // namespace kelvane
