// Forest invariants the Python surface cannot see: member rings, rank bounds, scratch reuse, and
// consistency with the graph when a batch fails part-way.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <new>
#include <random>
#include <set>
#include <string>
#include <tuple>
#include <vector>

#include "failing_graph.hpp"
#include "kelvane/analytics/incremental_components.hpp"
#include "kelvane/graph/dynamic_graph.hpp"
#include "kelvane/graph/update_batch.hpp"

namespace kelvane {
namespace {

using namespace kelvane::detail;

using testing::FailingGraph;

// Smallest vertex of each vertex's weak component, by breadth-first search over both sides.
template <class Graph>
std::vector<VertexId> reference_labels(const Graph& graph) {
  const std::size_t n = graph.vertex_count();
  std::vector<VertexId> label(n, static_cast<VertexId>(-1));
  for (std::size_t start = 0; start < n; ++start) {
    if (label[start] != static_cast<VertexId>(-1)) continue;
    label[start] = static_cast<VertexId>(start);
    std::deque<VertexId> queue{static_cast<VertexId>(start)};
    while (!queue.empty()) {
      const VertexId x = queue.front();
      queue.pop_front();
      const auto reach = [&](VertexId w) {
        if (label[w] == static_cast<VertexId>(-1)) {
          label[w] = static_cast<VertexId>(start);
          queue.push_back(w);
        }
      };
      graph.for_each_out_neighbor(x, reach);
      graph.for_each_in_neighbor(x, reach);
    }
  }
  return label;
}

template <class Graph>
void expect_matches_graph(BasicIncrementalComponents<Graph>& components, const Graph& graph) {
  const std::size_t n = graph.vertex_count();
  ASSERT_EQ(components.tracked_vertex_count(), n);
  const std::vector<VertexId> labels = reference_labels(graph);
  std::map<VertexId, VertexId> label_of_root;
  std::map<VertexId, VertexId> root_of_label;
  for (std::size_t v = 0; v < n; ++v) {
    const VertexId root = components.component(static_cast<VertexId>(v));
    EXPECT_EQ(label_of_root.emplace(root, labels[v]).first->second, labels[v]) << "vertex " << v;
    EXPECT_EQ(root_of_label.emplace(labels[v], root).first->second, root) << "vertex " << v;
  }
}

// Every set's ring lists exactly its members; trees are no higher than their root's rank, and ranks
// stay within log2 of the vertex count; no vertex is left marked.
template <class Graph>
void expect_forest_invariants(const BasicIncrementalComponents<Graph>& components) {
  const std::size_t n = Access::parent(components).size();
  ASSERT_EQ(Access::rank(components).size(), n);
  ASSERT_EQ(Access::next_member(components).size(), n);
  const auto root_and_height = [&](VertexId x) {
    std::size_t height = 0;
    while (Access::parent(components)[x] != x) {
      x = Access::parent(components)[x];
      ++height;
    }
    return std::pair{x, height};
  };
  std::map<VertexId, std::set<VertexId>> members;
  for (std::size_t v = 0; v < n; ++v) {
    const auto [root, height] = root_and_height(static_cast<VertexId>(v));
    EXPECT_LE(height, Access::rank(components)[root]);
    EXPECT_LE(Access::rank(components)[v], std::log2(static_cast<double>(n)));
    members[root].insert(static_cast<VertexId>(v));
  }
  for (const auto& [root, set] : members) {
    std::set<VertexId> ring;
    VertexId x = root;
    do {
      EXPECT_TRUE(ring.insert(x).second) << "ring of " << root << " revisits " << x;
      x = Access::next_member(components)[x];
    } while (x != root && ring.size() <= n);
    EXPECT_EQ(ring, set);
  }
  for (const VertexId mark : Access::local_index(components)) {
    EXPECT_EQ(mark, BasicIncrementalComponents<Graph>::not_marked);
  }
  for (const std::uint64_t bits : Access::marked_bits(components)) EXPECT_EQ(bits, 0u);
}

UpdateBatch random_batch(std::mt19937& rng, std::size_t vertices, std::size_t size, double remove_share) {
  std::uniform_int_distribution<VertexId> any(0, static_cast<VertexId>(vertices - 1));
  std::uniform_int_distribution<VertexId> near(0, 5);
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

class ComponentsRandom : public ::testing::TestWithParam<bool> {};

TEST_P(ComponentsRandom, RingsRanksAndPartitionHoldAfterEveryBatch) {
  std::mt19937 rng(7);
  DynamicGraph graph(400, GetParam());
  graph.apply(random_batch(rng, 400, 500, 0.0));
  BasicIncrementalComponents<DynamicGraph> components(graph);
  expect_forest_invariants(components);
  expect_matches_graph(components, graph);
  for (int round = 0; round < 60; ++round) {
    components.apply(random_batch(rng, 410, round % 3 == 0 ? 200 : 6, 0.4));
    expect_forest_invariants(components);
    expect_matches_graph(components, graph);
  }
}

INSTANTIATE_TEST_SUITE_P(Directions, ComponentsRandom, ::testing::Values(false, true));

TEST(Components, InsertOnlyBatchesNeverTouchTheMarks) {
  std::mt19937 rng(3);
  DynamicGraph graph(1000, false);
  BasicIncrementalComponents<DynamicGraph> components(graph);
  for (int round = 0; round < 20; ++round) components.apply(random_batch(rng, 1200, 50, 0.0));
  EXPECT_TRUE(Access::local_index(components).empty());
  EXPECT_EQ(components.last_repaired_vertices(), 0u);
  expect_matches_graph(components, graph);
}

TEST(Components, ScratchIsReusedBetweenBatches) {
  std::mt19937 rng(5);
  DynamicGraph graph(300, false);
  graph.apply(random_batch(rng, 300, 400, 0.0));
  BasicIncrementalComponents<DynamicGraph> components(graph);
  UpdateBatch removals;
  for (VertexId v = 0; v + 1 < 300; v += 2) removals.remove(v, v + 1);
  components.apply(removals);
  ASSERT_GT(components.last_repaired_vertices(), 250u);
  components.apply(random_batch(rng, 300, 400, 0.0));
  const VertexId* marks = Access::local_index(components).data();
  const VertexId* roots = Access::affected_roots(components).data();
  const VertexId* listed = Access::marked_vertices(components).data();
  const VertexId* local = Access::local_parent(components).data();
  for (int round = 0; round < 10; ++round) {
    components.apply(random_batch(rng, 300, 100, 0.5));
    EXPECT_EQ(Access::local_index(components).data(), marks);
    EXPECT_EQ(Access::affected_roots(components).data(), roots);
    EXPECT_EQ(Access::marked_vertices(components).data(), listed);
    EXPECT_EQ(Access::local_parent(components).data(), local);
  }
  expect_forest_invariants(components);
}

TEST(Components, FailedBatchLeavesForestMatchingWhatTheGraphKept) {
  for (const bool directed : {false, true}) {
    std::mt19937 rng(11);
    FailingGraph graph(200, directed);
    graph.apply(random_batch(rng, 200, 300, 0.0));
    BasicIncrementalComponents<FailingGraph> components(graph);
    for (int round = 0; round < 20; ++round) {
      const UpdateBatch batch = random_batch(rng, 220, 40, 0.5);
      graph.fail_after = static_cast<std::size_t>(round) * 2;
      EXPECT_THROW(components.apply(batch), std::bad_alloc);
      expect_forest_invariants(components);
      expect_matches_graph(components, graph);
    }
  }
}

// The forest written out plainly as it is defined: unions one by one in ascending row order, ties to
// the first argument, a removal dissolving its endpoints' sets whole and rebuilding them from the rows.
class PlainForest {
 public:
  explicit PlainForest(const DynamicGraph& graph) {
    sync(graph);
    for (VertexId i = 0; i < graph.vertex_count(); ++i) {
      graph.for_each_out_neighbor(i, [&](VertexId w) { unite(i, w); });
    }
  }

  void apply(DynamicGraph& graph, const UpdateBatch& batch) {
    const std::size_t n_old = parent.size();
    std::set<VertexId> affected;
    for (const EdgeUpdate& update : batch.updates) {
      if (update.kind == UpdateKind::remove && update.u < n_old && update.v < n_old) {
        affected.insert(find(update.u));
        affected.insert(find(update.v));
      }
    }
    std::vector<bool> marked(n_old, false);
    if (!affected.empty()) {
      for (VertexId i = 0; i < n_old; ++i) marked[i] = affected.count(find(i)) > 0;
    }
    graph.apply(batch);
    sync(graph);
    for (VertexId i = 0; i < n_old; ++i) {
      if (!marked[i]) continue;
      parent[i] = i;
      rank[i] = 0;
    }
    for (VertexId i = 0; i < n_old; ++i) {
      if (!marked[i]) continue;
      graph.for_each_out_neighbor(i, [&](VertexId w) {
        if (w < n_old && marked[w]) unite(i, w);
      });
    }
    for (const EdgeUpdate& update : batch.updates) {
      if (update.kind == UpdateKind::add && graph.has_edge(update.u, update.v)) unite(update.u, update.v);
    }
  }

  VertexId find(VertexId x) {
    if (parent[x] == x) return x;
    parent[x] = find(parent[x]);
    return parent[x];
  }

  std::vector<VertexId> parent;
  std::vector<std::uint8_t> rank;

 private:
  void sync(const DynamicGraph& graph) {
    for (std::size_t i = parent.size(); i < graph.vertex_count(); ++i) {
      parent.push_back(static_cast<VertexId>(i));
      rank.push_back(0);
    }
  }

  void unite(VertexId x, VertexId y) {
    const VertexId a = find(x);
    const VertexId b = find(y);
    if (a == b) return;
    if (rank[a] < rank[b]) {
      parent[a] = b;
    } else {
      parent[b] = a;
      if (rank[a] == rank[b]) ++rank[a];
    }
  }
};

// Random edges biased to a few hubs, so that one set holds most vertices (rebuilt in place after a
// scan) while others stay small (rebuilt from their rings); large enough for every union pipeline to
// fill. The roots and ranks must be exactly those of the plain forest, batch after batch.
TEST_P(ComponentsRandom, RootsAndRanksAreThoseOfThePlainForest) {
  std::mt19937 rng(23);
  const std::size_t n = 3000;
  std::uniform_int_distribution<VertexId> any(0, static_cast<VertexId>(n - 1));
  std::uniform_int_distribution<VertexId> hub(0, 40);
  std::bernoulli_distribution to_hub(0.5);
  const auto edge_batch = [&](std::size_t size, double remove_share, const DynamicGraph& graph) {
    std::bernoulli_distribution remove(remove_share);
    UpdateBatch batch;
    for (std::size_t k = 0; k < size; ++k) {
      VertexId u = any(rng);
      if (remove(rng)) {
        const std::vector<VertexId> row = graph.neighbors(u);
        if (!row.empty()) {
          batch.remove(u, row[rng() % row.size()]);
          continue;
        }
      }
      const VertexId v = to_hub(rng) ? hub(rng) : any(rng);
      if (k % 7 == 0) u = static_cast<VertexId>(n + k % 5);  // a few new vertices
      batch.add(u, v);
    }
    return batch;
  };
  DynamicGraph graph(n, GetParam());
  DynamicGraph plain_graph(n, GetParam());
  const UpdateBatch initial = edge_batch(2500, 0.0, graph);
  graph.apply(initial);
  plain_graph.apply(initial);
  BasicIncrementalComponents<DynamicGraph> components(graph);
  PlainForest plain(plain_graph);
  int scanned = 0;
  int listed = 0;
  for (int round = 0; round < 30; ++round) {
    const UpdateBatch batch = edge_batch(round % 3 == 0 ? 300 : 4, 0.5, graph);
    components.apply(batch);
    plain.apply(plain_graph, batch);
    const std::size_t repaired = components.last_repaired_vertices();
    scanned += repaired > components.tracked_vertex_count() / 16 ? 1 : 0;
    listed += repaired > 0 && repaired <= components.tracked_vertex_count() / 16 ? 1 : 0;
    ASSERT_EQ(components.tracked_vertex_count(), Access::parent(plain).size());
    for (VertexId v = 0; v < Access::parent(plain).size(); ++v) {
      ASSERT_EQ(components.component(v), plain.find(v)) << "round " << round << " vertex " << v;
    }
    ASSERT_EQ(Access::rank(components), Access::rank(plain)) << "round " << round;
  }
  EXPECT_GT(scanned, 5);
  EXPECT_GT(listed, 0);
  expect_forest_invariants(components);
}

// How a removal's set gets listed depends on its size and its root's rank: a set of at most 1/16 of
// the vertices is walked along its ring; a larger one whose rank already proves it too large goes
// straight to a scan of all vertices; a larger one of low rank (a star: rank 1 however many leaves)
// is walked until the walk passes 1/16 and then scanned. Each shape, removal after removal, must give
// the roots and ranks of the plain forest and leave no mark behind.
struct ListingCase {
  const char* name;
  std::size_t star_leaves;  // leaves of a star centred on vertex 0
  std::size_t random_edges;
  bool hubs;  // random edges lean on a few hubs, making one large set of high rank
};

class ComponentsListing : public ::testing::TestWithParam<std::tuple<ListingCase, bool>> {};

TEST_P(ComponentsListing, EveryListingGivesThePlainForest) {
  const auto& [shape, directed] = GetParam();
  const std::size_t n = 2000;
  std::mt19937 rng(31);
  std::uniform_int_distribution<VertexId> any(0, static_cast<VertexId>(n - 1));
  std::uniform_int_distribution<VertexId> hub(1, 30);
  UpdateBatch initial;
  for (std::size_t leaf = 1; leaf <= shape.star_leaves; ++leaf) initial.add(0, static_cast<VertexId>(leaf * 3));
  for (std::size_t k = 0; k < shape.random_edges; ++k) initial.add(any(rng), shape.hubs && k % 2 == 0 ? hub(rng) : any(rng));
  DynamicGraph graph(n, directed);
  DynamicGraph plain_graph(n, directed);
  graph.apply(initial);
  plain_graph.apply(initial);
  BasicIncrementalComponents<DynamicGraph> components(graph);
  PlainForest plain(plain_graph);
  std::size_t large = 0;
  for (int round = 0; round < 12; ++round) {
    // One removal of a present edge, leaning on the star's centre and the hubs, and one addition.
    UpdateBatch batch;
    VertexId u = round % 2 == 0 ? 0 : any(rng);
    std::vector<VertexId> row = graph.neighbors(u);
    if (row.empty()) {
      u = hub(rng);
      row = graph.neighbors(u);
    }
    if (!row.empty()) batch.remove(u, row[rng() % row.size()]);
    batch.add(any(rng), any(rng));
    components.apply(batch);
    plain.apply(plain_graph, batch);
    large += components.last_repaired_vertices() > n / 16 ? 1 : 0;
    for (VertexId v = 0; v < n; ++v) {
      ASSERT_EQ(components.component(v), plain.find(v)) << shape.name << " round " << round << " vertex " << v;
    }
    ASSERT_EQ(Access::rank(components), Access::rank(plain)) << shape.name << " round " << round;
    expect_forest_invariants(components);
  }
  if (shape.star_leaves > n / 16 || shape.hubs) {
    EXPECT_GT(large, 3u) << shape.name;
  } else {
    EXPECT_LT(large, 12u) << shape.name;
  }
}

const ListingCase listing_cases[] = {
    {"star_walked_then_scanned", 600, 100, false},
    {"hubs_scanned_by_rank", 0, 3000, true},
    {"sparse_sets_walked", 0, 900, false},
};

INSTANTIATE_TEST_SUITE_P(Shapes, ComponentsListing,
                         ::testing::Combine(::testing::ValuesIn(listing_cases), ::testing::Values(false, true)),
                         [](const auto& test) {
                           return std::string(std::get<0>(test.param).name) +
                                  (std::get<1>(test.param) ? "_directed" : "_undirected");
                         });

// A rebuild reads rows after the batch; an edge the graph gained behind the forest's back must not
// join a rebuilt set to another one, as the forest never saw it:
//
//   0 - 1   2 - 3     then, behind the forest's back, 1 - 2; then a batch removes 0 - 1
//
// The rebuilt set {0, 1} is large enough for the in-place rebuild, and stays apart from {2, 3}.
TEST(Components, EdgesAddedBehindTheForestDoNotJoinARebuiltSet) {
  for (const bool directed : {false, true}) {
    DynamicGraph graph(4, directed);
    graph.add_edge(0, 1);
    graph.add_edge(2, 3);
    BasicIncrementalComponents<DynamicGraph> components(graph);
    graph.add_edge(1, 2);
    UpdateBatch removal;
    removal.remove(0, 1);
    components.apply(removal);
    EXPECT_EQ(components.last_repaired_vertices(), 2u);
    EXPECT_EQ(components.component(0), 0u);
    EXPECT_EQ(components.component(1), 1u);
    EXPECT_EQ(components.component(2), 2u);
    EXPECT_EQ(components.component(3), 2u);
    expect_forest_invariants(components);
  }
}

// Small sets are rebuilt in a compact forest from copied rows; when the copy cannot be allocated
// they are rebuilt in place, as large sets are. Both must give the very same forest.
TEST(Components, RebuildWithoutRoomToCopyRowsGivesTheSameForest) {
  for (const bool directed : {false, true}) {
    std::mt19937 rng(17);
    const UpdateBatch initial = random_batch(rng, 600, 500, 0.0);
    DynamicGraph plain_graph(600, directed);
    FailingGraph failing_graph(600, directed);
    plain_graph.apply(initial);
    failing_graph.apply(initial);
    BasicIncrementalComponents<DynamicGraph> plain(plain_graph);
    BasicIncrementalComponents<FailingGraph> failing(failing_graph);
    int copies_refused = 0;
    for (int round = 0; round < 40; ++round) {
      const UpdateBatch batch = random_batch(rng, 600, round % 2 == 0 ? 2 : 30, 0.5);
      plain.apply(batch);
      // The same forest takes the same path: arm the failure only where the rows get copied.
      const std::size_t repaired = plain.last_repaired_vertices();
      const bool copies = repaired > 0 && repaired <= failing.tracked_vertex_count() / 16;
      failing_graph.fail_next_visit = copies;
      failing.apply(batch);
      EXPECT_FALSE(failing_graph.fail_next_visit) << "the rebuild read no row";
      copies_refused += copies ? 1 : 0;
      ASSERT_EQ(Access::parent(plain), Access::parent(failing));
      ASSERT_EQ(Access::rank(plain), Access::rank(failing));
      ASSERT_EQ(Access::next_member(plain), Access::next_member(failing));
      expect_forest_invariants(failing);
    }
    EXPECT_GT(copies_refused, 5);
  }
}

}  // namespace
}  // namespace kelvane
