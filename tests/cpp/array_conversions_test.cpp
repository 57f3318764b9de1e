// The header conversions behind kelvane_ext, used from C++ alone: batches from columns, edge columns and
// CSR rows of both graphs (including rows with pending corrections), result gathers that refuse before
// writing, and the weighted bulk build against record-by-record application.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <stdexcept>
#include <utility>
#include <vector>

#include "kelvane/analytics/incremental_components.hpp"
#include "kelvane/analytics/result_span.hpp"
#include "kelvane/graph/batch_columns.hpp"
#include "kelvane/graph/dynamic_graph.hpp"
#include "kelvane/graph/edge_export.hpp"
#include "kelvane/graph/weighted_bulk_build.hpp"
#include "kelvane/graph/weighted_dynamic_graph.hpp"

namespace {

using kelvane::VertexId;

// Braces fill the column struct by position: u, v, kind, stamps here, and for the weighted batch
// weights come third, ahead of kind.
TEST(BatchColumns, RecordsFollowTheColumnsAndOptionalColumnsDefault) {
  const std::vector<VertexId> u{0, 1, 2};
  const std::vector<VertexId> v{1, 2, 0};
  const std::vector<std::uint8_t> kind{1, 0, 1};
  const std::vector<std::uint64_t> stamps{7, 8, 9};
  const kelvane::UpdateBatch batch = kelvane::batch_from_columns({u, v, kind, stamps});
  ASSERT_EQ(batch.updates.size(), 3u);
  EXPECT_EQ(batch.updates[1].kind, kelvane::UpdateKind::remove);
  EXPECT_EQ(batch.updates[2].timestamp, 9u);
  // An empty optional column means the column is absent, not that its length is wrong: kinds
  // default to add and timestamps to 0.
  const kelvane::UpdateBatch plain = kelvane::batch_from_columns({u, v, {}, {}});
  EXPECT_EQ(plain.updates[1].kind, kelvane::UpdateKind::add);
  EXPECT_EQ(plain.updates[1].timestamp, 0u);

  const std::vector<std::uint64_t> weights{5, 6, 7};
  // Record 1 has kind 0, so its weight of 6 is dropped.
  const kelvane::WeightedUpdateBatch weighted = kelvane::weighted_batch_from_columns({u, v, weights, kind, {}});
  EXPECT_EQ(weighted.updates[0].weight, 5u);
  EXPECT_EQ(weighted.updates[1].weight, 0u);  // a removal carries 0, as WeightedUpdateBatch::remove writes it
  // With no weight column at all, an added edge weighs 1.
  EXPECT_EQ(kelvane::weighted_batch_from_columns({u, v, {}, {}, {}}).updates[2].weight, 1u);
}

TEST(BatchColumns, RefusesUnequalColumnsAndOtherKinds) {
  const std::vector<VertexId> u{0, 1};
  const std::vector<VertexId> v{1};
  EXPECT_THROW(kelvane::batch_from_columns({u, v, {}, {}}), std::invalid_argument);
  const std::vector<std::uint8_t> kind{1, 2};
  // Caught by hand because the message is compared as well, and FAIL covers the case where nothing
  // is thrown. Passing u for both endpoints keeps the lengths equal, so the kind value is the only
  // thing wrong.
  try {
    kelvane::batch_from_columns({u, u, kind, {}});
    FAIL();
  } catch (const std::invalid_argument& error) {
    EXPECT_STREQ(error.what(), "kind element 1 is 2, which is not a record kind (0 remove, 1 add)");
  }
}

// Random records with removals, applied in several batches so that rows carry pending corrections.
kelvane::DynamicGraph random_graph(bool directed, unsigned seed) {
  std::mt19937 random(seed);
  // Starts with no vertices, so the records themselves grow the graph, up to ids 0 to 49. About a
  // quarter of the 1800 records are removals.
  kelvane::DynamicGraph graph(0, directed);
  for (int round = 0; round < 6; ++round) {
    kelvane::UpdateBatch batch;
    for (int i = 0; i < 300; ++i) {
      const VertexId a = random() % 50;
      const VertexId b = random() % 50;
      if (random() % 4 == 0) {
        batch.remove(a, b);
      } else {
        batch.add(a, b);
      }
    }
    graph.apply(batch);
  }
  return graph;
}

TEST(EdgeExport, ColumnsAndCsrRowsMatchTheNeighbourLists) {
  for (const bool directed : {false, true}) {
    const kelvane::DynamicGraph graph = random_graph(directed, 3);
    std::vector<std::pair<VertexId, VertexId>> expected;
    for (VertexId x = 0; x < graph.vertex_count(); ++x) {
      for (const VertexId y : graph.neighbors(x)) {
        // An undirected edge sits in two rows but must be exported once. Edge 3-7 is kept from row
        // 3 and skipped in row 7; a self-loop passes because the test is >=, not >.
        if (directed || y >= x) expected.emplace_back(x, y);
      }
    }
    const std::size_t count = kelvane::edge_count(graph);
    // Must stop the test on a mismatch, as expected is indexed up to count below.
    ASSERT_EQ(count, expected.size());
    std::vector<VertexId> u(count);
    std::vector<VertexId> v(count);
    kelvane::edge_columns(graph, u.data(), v.data());
    for (std::size_t i = 0; i < count; ++i) EXPECT_EQ(std::make_pair(u[i], v[i]), expected[i]);

    // One more offset than there are rows, because row x spans offsets[x] to offsets[x + 1].
    // csr_offsets has to run first: its return value sizes the two entry arrays, which are passed
    // as bare pointers.
    std::vector<std::int64_t> offsets(graph.vertex_count() + 1);
    const std::size_t entries = kelvane::csr_offsets(graph, offsets.data());
    std::vector<std::int32_t> indices(entries);
    std::vector<std::int64_t> data(entries);
    kelvane::csr_entries(graph, indices.data(), data.data());
    for (VertexId x = 0; x < graph.vertex_count(); ++x) {
      const std::vector<std::int32_t> row(indices.begin() + offsets[x], indices.begin() + offsets[x + 1]);
      // CSR rows keep both directions of an undirected edge, so they are compared with the full
      // neighbour list, without the filter used for the edge columns.
      const std::vector<VertexId> neighbors = graph.neighbors(x);
      EXPECT_EQ(std::vector<std::int32_t>(neighbors.begin(), neighbors.end()), row);
    }
    for (const std::int64_t value : data) EXPECT_EQ(value, 1);
  }
}

TEST(ResultSpan, GathersRefuseBeforeWriting) {
  const std::vector<std::uint32_t> values{10, 11, 12};
  const std::vector<VertexId> ids{2, 0};
  std::vector<std::uint32_t> out(2, 99);
  kelvane::gather_values<std::uint32_t>(values, ids, out.data());
  EXPECT_EQ(out, (std::vector<std::uint32_t>{12, 10}));
  // Id 1 is valid and id 3 is one past the end. A gather that checked as it wrote would leave 11
  // in the first slot; both slots still holding 99 shows that the ids are checked before any
  // write.
  const std::vector<VertexId> beyond{1, 3};
  out.assign(2, 99);
  EXPECT_THROW(kelvane::gather_values<std::uint32_t>(values, beyond, out.data()), std::invalid_argument);
  EXPECT_EQ(out, (std::vector<std::uint32_t>(2, 99)));
}

TEST(ResultSpan, ComponentRootsEqualComponentOfEachVertex) {
  kelvane::DynamicGraph graph = random_graph(false, 5);
  kelvane::BasicIncrementalComponents<kelvane::DynamicGraph> components(graph);
  // component_roots gets no length, so the caller must provide tracked_vertex_count entries.
  std::vector<VertexId> roots(components.tracked_vertex_count());
  kelvane::component_roots(components, roots.data());
  for (VertexId x = 0; x < roots.size(); ++x) EXPECT_EQ(roots[x], components.component(x));
}

TEST(WeightedBulkBuild, EqualsRecordByRecordApplication) {
  std::mt19937 random(9);
  // Below 256 records the graph applies them one by one, from 256 up by their net changes.
  for (const auto [directed, records] : {std::pair{false, 2000}, std::pair{true, 2000}, std::pair{false, 40}}) {
    // Endpoints lie interleaved, a then b, so ids holds two entries for each weight. They stop at
    // 59 while the graphs have 70 vertices, so the last ten must exist without edges.
    std::vector<VertexId> ids;
    std::vector<std::uint64_t> weights;
    kelvane::WeightedDynamicGraph expected(70, directed);
    for (int i = 0; i < records; ++i) {
      const VertexId a = random() % 60;
      const VertexId b = random() % 60;
      // Weight 0 is a possible draw. Sixty ids form 1830 undirected pairs, loops included, so 2000
      // undirected records are bound to repeat some and test how repeats are settled.
      const std::uint64_t w = random() % 1000;
      ids.push_back(a);
      ids.push_back(b);
      weights.push_back(w);
      kelvane::WeightedUpdateBatch one;
      one.add(a, b, w);
      expected.apply(one);
    }
    const kelvane::WeightedDynamicGraph built = kelvane::weighted_graph_from_records(
        kelvane::WeightedPairRecords(ids.data(), weights.data(), weights.size()), 70, directed);
    ASSERT_EQ(built.vertex_count(), 70u);
    // The bulk build counts as one change however many records it takes. The expected graph went
    // through one apply per record, so only the neighbour lists are compared between the two.
    EXPECT_EQ(built.version(), 1u);
    for (VertexId x = 0; x < 70; ++x) EXPECT_EQ(built.neighbors(x), expected.neighbors(x));
  }
}

}  // namespace
