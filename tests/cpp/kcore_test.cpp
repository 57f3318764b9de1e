// Core-number state the Python surface cannot see: the k-order, its counts and the component labels
// after every batch, the edge-by-edge repair against the re-peel it replaces, the work of the component
// search on the shapes that test it, and the state a batch leaves when it fails part-way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <new>
#include <random>
#include <set>
#include <tuple>
#include <vector>

#include "failing_graph.hpp"
#include "kcore_reference.hpp"
#include "kcore_state_checks.hpp"
#include "kelvane/analytics/incremental_kcore.hpp"
#include "kelvane/graph/dynamic_graph.hpp"
#include "kelvane/graph/update_batch.hpp"

namespace kelvane {
namespace {

using namespace kelvane::detail;

using testing::FailingGraph;
using testing::RepeelReference;
using testing::component_of;
using testing::endpoint_component_vertices;
using testing::expect_local_state;
using testing::fresh_core;

UpdateBatch random_batch(std::mt19937& rng, std::size_t vertices, std::size_t size, double remove_share) {
  std::uniform_int_distribution<VertexId> any(0, static_cast<VertexId>(vertices - 1));
  std::uniform_int_distribution<VertexId> near(0, 6);
  std::bernoulli_distribution remove(remove_share);
  UpdateBatch batch;
  for (std::size_t i = 0; i < size; ++i) {
    const VertexId u = any(rng);
    const VertexId v = std::min<VertexId>(u + near(rng), static_cast<VertexId>(vertices - 1));
    if (remove(rng)) {
      batch.remove(u, v);
    } else {
      batch.add(u, v);
    }
  }
  return batch;
}

// Records of every kind the repair must follow: removals of present edges (which split components),
// insertions inside blocks of 8 vertices and across them (which join), edges at a few hubs, self-loops
// added and removed, records repeated within the batch, absent removals, ids beyond the range.
UpdateBatch stream_batch(std::mt19937& rng, const DynamicGraph& graph, std::size_t size) {
  const std::size_t n = std::max<std::size_t>(graph.vertex_count(), 2);
  const auto pick = [&](std::size_t below) {
    return std::uniform_int_distribution<VertexId>(0, static_cast<VertexId>(below - 1))(rng);
  };
  std::uniform_real_distribution<double> roll(0.0, 1.0);
  UpdateBatch batch;
  while (batch.updates.size() < size) {
    const double r = roll(rng);
    const VertexId u = pick(n);
    if (r < 0.3) {
      const std::vector<VertexId> row = graph.neighbors(u);
      if (!row.empty()) batch.remove(u, row[pick(row.size())]);
    } else if (r < 0.35) {
      batch.remove(u, pick(n));
    } else if (r < 0.4) {
      batch.add(u, u);
    } else if (r < 0.43) {
      batch.remove(u, u);
    } else if (r < 0.55) {
      batch.add(pick(4), u);
    } else if (r < 0.6 && !batch.updates.empty()) {
      batch.updates.push_back(batch.updates[pick(batch.updates.size())]);
    } else if (r < 0.63) {
      const VertexId beyond = static_cast<VertexId>(n + pick(4));
      if (r < 0.62) {
        batch.add(u, beyond);
      } else {
        batch.remove(beyond, u);
      }
    } else {
      const VertexId block = u - u % 8;
      batch.add(u, r < 0.93 ? static_cast<VertexId>(std::min<std::size_t>(block + pick(8), n - 1)) : pick(n));
    }
  }
  return batch;
}

DynamicGraph hubbed_graph(std::mt19937& rng, std::size_t vertices) {
  DynamicGraph graph(vertices, false);
  for (int round = 0; round < 3; ++round) graph.apply(stream_batch(rng, graph, vertices));
  return graph;
}

class KCoreStreams : public ::testing::TestWithParam<std::tuple<int, double>> {};

// local_work_factor 1 is the analysis's own; 0 makes every batch that needs work fall back to the
// re-peel part-way, and 0.05 makes some do, so that the rebuild after a fallback is checked as often.
TEST_P(KCoreStreams, EdgeByEdgeRepairMatchesTheDefinedRepeel) {
  const auto [seed, factor] = GetParam();
  std::mt19937 rng(static_cast<std::mt19937::result_type>(seed));
  DynamicGraph graph = hubbed_graph(rng, 240);
  DynamicGraph reference_graph = graph;
  BasicIncrementalKCore<DynamicGraph> kcore(graph);
  Access::local_work_factor(kcore) = factor;
  RepeelReference reference(reference_graph);
  expect_local_state(kcore, graph);
  int local = 0, repeeled = 0;
  for (int round = 0; round < 60; ++round) {
    const std::size_t sizes[] = {1, 1, 2, 5, 20, 80};
    const UpdateBatch batch = stream_batch(rng, graph, sizes[round % 6]);
    kcore.apply(batch);
    reference.apply(batch);
    ASSERT_EQ(graph.vertex_count(), reference_graph.vertex_count());
    ASSERT_EQ(kcore.core(), reference.core) << "round " << round;
    ASSERT_EQ(kcore.last_repaired_vertices(), reference.last_repaired_vertices) << "round " << round;
    expect_local_state(kcore, graph);
    (Access::last_apply_repeeled(kcore) ? repeeled : local) += 1;
  }
  if (factor == 1.0) { EXPECT_GT(local, 50); }
  if (factor == 0.0) { EXPECT_GT(repeeled, 40); }
}

// RandomBatches in the name: memcheck leaves these long cases to the sanitizer run.
INSTANTIATE_TEST_SUITE_P(RandomBatches, KCoreStreams,
                         ::testing::Combine(::testing::Range(1, 7), ::testing::Values(1.0, 0.05, 0.0)));

// A larger graph with a giant component and heavy hubs, in longer batches.
TEST(KCore, GiantComponentRandomBatchesMatchTheDefinedRepeel) {
  std::mt19937 rng(99);
  DynamicGraph graph(1500, false);
  std::uniform_int_distribution<VertexId> any(0, 1499);
  std::geometric_distribution<VertexId> skewed(0.02);
  UpdateBatch initial;
  for (int i = 0; i < 6000; ++i) initial.add(std::min<VertexId>(skewed(rng), 1499), any(rng));
  graph.apply(initial);
  DynamicGraph reference_graph = graph;
  BasicIncrementalKCore<DynamicGraph> kcore(graph);
  RepeelReference reference(reference_graph);
  for (int round = 0; round < 30; ++round) {
    UpdateBatch batch = stream_batch(rng, graph, round % 3 == 0 ? 1 : 150);
    for (int i = 0; i < 20; ++i) batch.add(std::min<VertexId>(skewed(rng), 1499), any(rng));
    kcore.apply(batch);
    reference.apply(batch);
    ASSERT_EQ(kcore.core(), reference.core) << "round " << round;
    ASSERT_EQ(kcore.last_repaired_vertices(), reference.last_repaired_vertices);
  }
  expect_local_state(kcore, graph);
}

UpdateBatch one(UpdateKind kind, VertexId u, VertexId v) {
  UpdateBatch batch;
  batch.updates.push_back(EdgeUpdate{u, v, kind, 0});
  return batch;
}

// The searches of a cut cost about the smaller side, not the component.
TEST(KCore, ComponentSearchCostFollowsTheSmallerSide) {
  // A long path 0 - 1 - ... - 999, cut in the middle and joined again: both halves are searched.
  {
    DynamicGraph graph(1000, false);
    UpdateBatch path;
    for (VertexId x = 0; x + 1 < 1000; ++x) path.add(x, x + 1);
    graph.apply(path);
    BasicIncrementalKCore<DynamicGraph> kcore(graph);
    kcore.apply(one(UpdateKind::remove, 499, 500));
    expect_local_state(kcore, graph);
    EXPECT_FALSE(Access::last_apply_repeeled(kcore));
    EXPECT_EQ(kcore.last_repaired_vertices(), 1000u);
    EXPECT_NE(Access::components(kcore).label(0), Access::components(kcore).label(999));
    EXPECT_EQ(Access::components(kcore).vertex_count(Access::components(kcore).label(0)), 500u);
    kcore.apply(one(UpdateKind::add, 499, 500));
    expect_local_state(kcore, graph);
    EXPECT_EQ(kcore.last_repaired_vertices(), 1000u);
  }
  // A giant, well-connected component with a pendant path of three: cutting the path off reads a few
  // rows, however large the component.
  {
    std::mt19937 rng(5);
    DynamicGraph graph(2003, false);
    UpdateBatch dense;
    std::uniform_int_distribution<VertexId> any(0, 1999);
    for (VertexId x = 0; x < 2000; ++x) {
      dense.add(x, (x + 1) % 2000);
      for (int i = 0; i < 5; ++i) dense.add(x, any(rng));
    }
    dense.add(7, 2000);
    dense.add(2000, 2001);
    dense.add(2001, 2002);
    graph.apply(dense);
    BasicIncrementalKCore<DynamicGraph> kcore(graph);
    kcore.apply(one(UpdateKind::remove, 7, 2000));
    expect_local_state(kcore, graph);
    EXPECT_EQ(kcore.last_repaired_vertices(), 2003u);
    EXPECT_LT(Access::last_local_work(kcore), 60u);
    EXPECT_EQ(Access::components(kcore).vertex_count(Access::components(kcore).label(2001)), 3u);
    kcore.apply(one(UpdateKind::remove, 2000, 2001));  // the same from the small side
    EXPECT_LT(Access::last_local_work(kcore), 30u);
    // An edge inside the component: the searches meet long before either covers it.
    const std::vector<VertexId> row = graph.neighbors(100);
    kcore.apply(one(UpdateKind::remove, 100, row.back()));
    expect_local_state(kcore, graph);
    EXPECT_LT(Access::last_local_work(kcore), 2000u);
    EXPECT_EQ(kcore.last_repaired_vertices(), 2000u);
    // Joining the pieces back relabels the smaller side only.
    kcore.apply(one(UpdateKind::add, 2002, 1500));
    EXPECT_LT(Access::last_local_work(kcore), 40u);
    expect_local_state(kcore, graph);
  }
  // A star: every leaf cut off and put back costs about the centre's row at most.
  {
    DynamicGraph graph(51, false);
    UpdateBatch star;
    for (VertexId x = 1; x <= 50; ++x) star.add(0, x);
    graph.apply(star);
    BasicIncrementalKCore<DynamicGraph> kcore(graph);
    for (VertexId x = 1; x <= 50; x += 7) {
      kcore.apply(one(UpdateKind::remove, x % 2 == 0 ? 0 : x, x % 2 == 0 ? x : 0));
      EXPECT_LT(Access::last_local_work(kcore), 60u);
      expect_local_state(kcore, graph);
      EXPECT_EQ(Access::components(kcore).vertex_count(Access::components(kcore).label(x)), 1u);
      EXPECT_EQ(kcore.last_repaired_vertices(), endpoint_component_vertices(graph, one(UpdateKind::add, 0, x)));
    }
    UpdateBatch back;
    for (VertexId x = 1; x <= 50; x += 7) back.add(x, 0);
    back.add(3, 4);
    back.add(4, 0);  // a triangle 0 - 3 - 4
    kcore.apply(back);
    expect_local_state(kcore, graph);
    EXPECT_EQ(kcore.core()[3], 2u);
    EXPECT_EQ(kcore.core()[1], 1u);
  }
  // A cycle opened (no split: the searches meet half-way round) and closed again.
  {
    DynamicGraph graph(100, false);
    UpdateBatch cycle;
    for (VertexId x = 0; x < 100; ++x) cycle.add(x, (x + 1) % 100);
    graph.apply(cycle);
    BasicIncrementalKCore<DynamicGraph> kcore(graph);
    kcore.apply(one(UpdateKind::remove, 0, 1));
    expect_local_state(kcore, graph);
    EXPECT_EQ(kcore.core(), std::vector<std::uint32_t>(100, 1));
    EXPECT_EQ(Access::components(kcore).vertex_count(Access::components(kcore).label(50)), 100u);
    kcore.apply(one(UpdateKind::remove, 50, 51));
    expect_local_state(kcore, graph);
    EXPECT_EQ(Access::components(kcore).vertex_count(Access::components(kcore).label(50)), 50u);
    UpdateBatch close;
    close.add(50, 51);
    close.add(1, 0);
    kcore.apply(close);
    expect_local_state(kcore, graph);
    EXPECT_EQ(kcore.core(), std::vector<std::uint32_t>(100, 2));
    EXPECT_EQ(kcore.last_repaired_vertices(), 100u);
  }
}

// Batches that remove present edges and put removed ones back, so the rows never outgrow the first
// re-peel of the whole graph, which sizes the scratch.
TEST(KCore, MarksClearAndScratchIsReused) {
  std::mt19937 rng(2);
  DynamicGraph graph(500, false);
  graph.apply(random_batch(rng, 500, 900, 0.0));
  BasicIncrementalKCore<DynamicGraph> kcore(graph);
  // A budget of 0 gives way to the re-peel after the first record, here of every vertex's component.
  Access::local_work_factor(kcore) = 0.0;
  UpdateBatch everything;
  const VertexId some = graph.neighbors(0).empty() ? 0 : graph.neighbors(0).front();
  everything.remove(0, some);
  everything.add(0, some);
  for (VertexId x = 0; x < 500; ++x) everything.remove(x, 499 - x == x ? 0 : 499 - x);
  for (VertexId x = 0; x < 500; ++x) everything.add(x, 499 - x == x ? 0 : 499 - x);
  kcore.apply(everything);
  ASSERT_TRUE(Access::last_apply_repeeled(kcore));
  ASSERT_EQ(kcore.last_repaired_vertices(), 500u);
  std::vector<std::pair<VertexId, VertexId>> removed;
  const std::uint32_t* marks = Access::local_index(kcore).data();
  const std::uint32_t* targets = Access::local_targets(kcore).data();
  const auto* slots = Access::peel_slots(kcore).data();
  const VertexId* list = Access::candidate_list(kcore).data();
  const VertexId* order = Access::order(kcore).data();
  const VertexId* heap = Access::cores(kcore).queue.data();
  const VertexId* cascade = Access::cores(kcore).cascade.data();
  const VertexId* side = Access::components(kcore).side_a.data();
  int repeels = 0;
  for (int round = 0; round < 30; ++round) {
    UpdateBatch batch;
    for (int i = 0; i < (round % 2 == 0 ? 3 : 60); ++i) {
      const VertexId u = static_cast<VertexId>(rng() % 500);
      const std::vector<VertexId> row = graph.neighbors(u);
      if (rng() % 2 == 0 && !row.empty()) {
        const VertexId v = row[rng() % row.size()];
        batch.remove(u, v);
        removed.emplace_back(u, v);
      } else if (!removed.empty()) {
        batch.add(removed.back().first, removed.back().second);
        removed.pop_back();
      }
    }
    Access::local_work_factor(kcore) = round % 3 == 0 ? 0.0 : 1.0;
    kcore.apply(batch);
    repeels += Access::last_apply_repeeled(kcore) ? 1 : 0;
    expect_local_state(kcore, graph);
    EXPECT_EQ(Access::local_index(kcore).data(), marks);
    EXPECT_EQ(Access::local_targets(kcore).data(), targets);
    EXPECT_EQ(Access::peel_slots(kcore).data(), slots);
    EXPECT_EQ(Access::candidate_list(kcore).data(), list);
    EXPECT_EQ(Access::order(kcore).data(), order);
    EXPECT_EQ(Access::cores(kcore).queue.data(), heap);
    EXPECT_EQ(Access::cores(kcore).cascade.data(), cascade);
    EXPECT_EQ(Access::components(kcore).side_a.data(), side);
  }
  EXPECT_GT(repeels, 5);
}

// A batch the graph gives up on part-way leaves the analysis as a fresh construction on what the graph
// kept: the same numbers, exact labels and k-order, and the components of every endpoint counted.
TEST(KCore, FailedBatchLeavesTheAnalysisAsAFreshConstruction) {
  for (const bool directed : {false, true}) {
    for (const double factor : {1.0, 0.0}) {
      std::mt19937 rng(13);
      FailingGraph graph(200, directed);
      graph.apply(random_batch(rng, 200, 400, 0.0));
      BasicIncrementalKCore<FailingGraph> kcore(graph);
      Access::local_work_factor(kcore) = factor;
      for (int round = 0; round < 20; ++round) {
        const UpdateBatch batch = random_batch(rng, 220, 40, 0.5);
        graph.fail_after = static_cast<std::size_t>(round) * 2;
        const std::uint64_t version = graph.version();
        EXPECT_THROW(kcore.apply(batch), std::bad_alloc);
        graph.fail_after = static_cast<std::size_t>(-1);
        EXPECT_EQ(graph.version(), version);
        EXPECT_EQ(kcore.core(), fresh_core(graph));
        if (directed) {
          EXPECT_EQ(kcore.last_repaired_vertices(), graph.vertex_count());
          continue;
        }
        expect_local_state(kcore, graph);
        EXPECT_EQ(kcore.last_repaired_vertices(), endpoint_component_vertices(graph, batch));
        const UpdateBatch next = random_batch(rng, 230, 10, 0.5);
        kcore.apply(next);
        expect_local_state(kcore, graph);
        EXPECT_EQ(kcore.last_repaired_vertices(), endpoint_component_vertices(graph, next));
      }
    }
  }
}

// A row visit that runs out of memory in the middle of a repair: the graph keeps the records up to
// that one, and the analysis re-peels the touched components and rebuilds their labels and order.
TEST(KCore, FailedRowVisitMidRepairIsRebuilt) {
  std::mt19937 rng(23);
  FailingGraph graph(300, false);
  graph.apply(random_batch(rng, 300, 600, 0.0));
  BasicIncrementalKCore<FailingGraph> kcore(graph);
  int failures = 0;
  for (int round = 0; round < 40; ++round) {
    const UpdateBatch batch = random_batch(rng, 310, 1 + round % 7, 0.5);
    graph.fail_next_visit = true;
    try {
      kcore.apply(batch);
    } catch (const std::bad_alloc&) {
      ++failures;
    }
    graph.fail_next_visit = false;
    expect_local_state(kcore, graph);
  }
  EXPECT_GT(failures, 5);
}

// Changes made to the graph directly leave the numbers stale until recompute(); meanwhile a batch
// re-peels the components it touches, exactly as the defined repair does, and the rest stay stale.
TEST(KCore, ChangesBehindItsBackWaitForRecompute) {
  std::mt19937 rng(31);
  DynamicGraph graph = hubbed_graph(rng, 200);
  DynamicGraph reference_graph = graph;
  BasicIncrementalKCore<DynamicGraph> kcore(graph);
  RepeelReference reference(reference_graph);
  for (int round = 0; round < 24; ++round) {
    if (round % 6 == 2) {
      const UpdateBatch behind = stream_batch(rng, graph, 15);
      graph.apply(behind);
      reference_graph.apply(behind);
      EXPECT_FALSE(Access::follows_graph(kcore));
    }
    if (round % 6 == 5) {
      kcore.recompute();
      reference.recompute();
      EXPECT_TRUE(Access::follows_graph(kcore));
    }
    const UpdateBatch batch = stream_batch(rng, graph, 1 + round % 9);
    kcore.apply(batch);
    reference.apply(batch);
    ASSERT_EQ(kcore.core(), reference.core) << "round " << round;
    ASSERT_EQ(kcore.last_repaired_vertices(), reference.last_repaired_vertices);
    if (Access::follows_graph(kcore)) { expect_local_state(kcore, graph); }
  }
}

// Labels are spread again over the smallest range with room, however the insertions fall.
TEST(CoreOrder, KeepsLabelsRisingUnderCrowdedInsertions) {
  CoreOrder order;
  const std::size_t n = 6000;
  order.cover(n);
  std::vector<VertexId> expected;
  std::mt19937 rng(3);
  order.insert_after(1, CoreOrder::none, 0);
  expected.push_back(0);
  for (VertexId x = 1; x < n; ++x) {
    // Mostly right after one spot (the worst case for halving gaps), else at either end or at random.
    const int how = static_cast<int>(rng() % 4);
    std::size_t at = how == 0 ? expected.size() / 3 : how == 1 ? expected.size() : how == 2 ? 0 : rng() % (expected.size() + 1);
    const VertexId anchor = at == 0 ? CoreOrder::none : expected[at - 1];
    order.insert_after(1, anchor, x);
    expected.insert(expected.begin() + static_cast<std::ptrdiff_t>(at), x);
  }
  std::vector<VertexId> listed;
  for (VertexId x = order.head(1); x != CoreOrder::none; x = order.next(x)) listed.push_back(x);
  ASSERT_EQ(listed, expected);
  for (std::size_t i = 1; i < listed.size(); ++i) ASSERT_LT(order.label(listed[i - 1]), order.label(listed[i]));
  for (std::size_t i = 0; i < n; i += 3) order.unlink(static_cast<VertexId>(i));
  std::size_t count = 0;
  for (VertexId x = order.head(1); x != CoreOrder::none; x = order.next(x)) {
    EXPECT_NE(x % 3, 0u);
    ++count;
  }
  EXPECT_EQ(count, n - n / 3);
}

}  // namespace
}  // namespace kelvane
