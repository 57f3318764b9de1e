// The weighted graph's storage: each vertex's tree against a std::map under random inserts, weight
// changes and erasures, with the search-tree order, the AVL heights and balance, the entry counts and the
// node accounting checked after every step; sorted-run builds; iteration and lookup through the view.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <random>
#include <utility>
#include <vector>

#include "kelvane/graph/weight_tree_pool.hpp"
#include "kelvane/graph/weighted_adjacency.hpp"
#include "kelvane/graph/weighted_adjacency_map.hpp"
#include "kelvane/graph/weighted_dynamic_graph.hpp"
#include "kelvane/graph/weighted_update_batch.hpp"

namespace kelvane {
namespace {

using namespace kelvane::detail;

using Model = std::map<VertexId, std::uint64_t>;

// Checks the subtree at x: keys strictly inside (low, high), stored heights exact, balance within one.
// Returns its height and adds its node count to `count`.
std::uint32_t check_subtree(const WeightTreePool& pool, NodeIndex x, std::int64_t low, std::int64_t high,
                            std::size_t& count) {
  if (x == no_node) return 0;
  const WeightTreeNode& n = pool.node(x);
  EXPECT_GT(std::int64_t{n.key}, low);
  EXPECT_LT(std::int64_t{n.key}, high);
  ++count;
  const std::uint32_t left = check_subtree(pool, n.left, low, n.key, count);
  const std::uint32_t right = check_subtree(pool, n.right, n.key, high, count);
  EXPECT_LE(left, right + 1);
  EXPECT_LE(right, left + 1);
  EXPECT_EQ(n.height, 1 + std::max(left, right));
  return n.height;
}

std::vector<std::pair<VertexId, std::uint64_t>> entries(const WeightedAdjacencyMap& map) {
  std::vector<std::pair<VertexId, std::uint64_t>> found;
  for (const auto& [v, w] : map) found.emplace_back(v, w);
  std::vector<std::pair<VertexId, std::uint64_t>> visited;
  map.for_each([&](VertexId v, std::uint64_t w) { visited.emplace_back(v, w); });
  EXPECT_EQ(found, visited);
  return found;
}

void expect_same(const WeightedAdjacency& adjacency, const std::vector<Model>& models) {
  ASSERT_EQ(adjacency.size(), models.size());
  std::size_t total = 0;
  for (VertexId u = 0; u < models.size(); ++u) {
    const WeightedAdjacencyMap map = adjacency.map(u);
    EXPECT_EQ(map.size(), models[u].size());
    EXPECT_EQ(adjacency.degree(u), models[u].size());
    const std::vector<std::pair<VertexId, std::uint64_t>> expected(models[u].begin(), models[u].end());
    EXPECT_EQ(entries(map), expected) << "row " << u;
    total += models[u].size();
  }
  EXPECT_EQ(adjacency.entries(), total);
}

TEST(WeightTreePool, RandomChangesKeepAValidBalancedTree) {
  for (const VertexId key_bound : {VertexId{8}, VertexId{200}, VertexId{100000}}) {
    std::mt19937_64 rng(key_bound);
    WeightTreePool pool;
    NodeIndex root = no_node;
    Model model;
    std::uniform_int_distribution<VertexId> key(0, key_bound - 1);
    for (int step = 0; step < 4000; ++step) {
      const VertexId k = key(rng);
      if (rng() % 3 == 0) {
        EXPECT_EQ(pool.erase(root, k), model.erase(k) == 1);
      } else {
        const std::uint64_t w = rng();
        pool.reserve_extra(1);
        EXPECT_EQ(pool.insert_or_assign(root, k, w), model.find(k) == model.end());
        model[k] = w;
      }
      std::size_t count = 0;
      check_subtree(pool, root, -1, std::int64_t{1} << 33, count);
      ASSERT_EQ(count, model.size());
      ASSERT_EQ(pool.live_nodes(), model.size());
      const VertexId probe = key(rng);
      const std::uint64_t* held = pool.find(root, probe);
      const auto expected = model.find(probe);
      ASSERT_EQ(held != nullptr, expected != model.end());
      if (held != nullptr) {
        EXPECT_EQ(*held, expected->second);
      }
    }
    // Ascending and descending insertions are the worst case for an unbalanced tree.
    for (VertexId k = 0; k < 3000; ++k) {
      pool.reserve_extra(1);
      pool.insert_or_assign(root, k % 2 == 0 ? k : 10'000'000 - k, k);
    }
    std::size_t count = 0;
    EXPECT_LE(check_subtree(pool, root, -1, std::int64_t{1} << 33, count), 20u);
    pool.release(root);
    EXPECT_EQ(pool.live_nodes(), 0u);
  }
}

TEST(WeightTreePool, SortedRunsBuildBalancedTreesInKeyOrder) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{1000}}) {
    WeightedAdjacency adjacency(2);
    adjacency.reserve_entries(size);
    adjacency.fill_empty_row(1, size, [](std::size_t i, VertexId& v, std::uint64_t& w) {
      v = static_cast<VertexId>(3 * i + 1);
      w = i * i;
    });
    std::vector<Model> models(2);
    for (std::size_t i = 0; i < size; ++i) models[1][static_cast<VertexId>(3 * i + 1)] = i * i;
    expect_same(adjacency, models);
    EXPECT_EQ(adjacency.packed(1), size > 0);
    EXPECT_FALSE(adjacency.packed(0));
    // A weight change keeps the block; a new entry ends it, and the row reads the same either way.
    adjacency.reserve_entries(1);
    if (size > 0) {
      EXPECT_FALSE(adjacency.insert_or_assign(1, 1, 5));
      models[1][1] = 5;
      EXPECT_TRUE(adjacency.packed(1));
      expect_same(adjacency, models);
    }
    EXPECT_TRUE(adjacency.insert_or_assign(1, 2, 9));
    EXPECT_FALSE(adjacency.packed(1));
    models[1][2] = 9;
    if (size > 0) {
      EXPECT_TRUE(adjacency.erase(1, 1));
      models[1].erase(1);
    }
    expect_same(adjacency, models);
  }
}

TEST(WeightedAdjacencyMap, FindIteratesOnFromTheEntryFound) {
  WeightedAdjacency adjacency(1);
  Model model;
  std::mt19937_64 rng(3);
  for (int i = 0; i < 300; ++i) {
    const auto v = static_cast<VertexId>(rng() % 1000);
    adjacency.reserve_entries(1);
    adjacency.insert_or_assign(0, v, i);
    model[v] = i;
  }
  const WeightedAdjacencyMap map = adjacency.map(0);
  for (VertexId v = 0; v < 1000; ++v) {
    const auto found = map.find(v);
    const auto expected = model.find(v);
    ASSERT_EQ(found == map.end(), expected == model.end()) << v;
    EXPECT_EQ(map.weight_of(v) == nullptr, expected == model.end());
    if (expected == model.end()) continue;
    EXPECT_EQ(found->first, v);
    EXPECT_EQ(found->second, expected->second);
    std::vector<std::pair<VertexId, std::uint64_t>> rest;
    for (auto it = found; it != map.end(); ++it) rest.push_back(*it);
    const std::vector<std::pair<VertexId, std::uint64_t>> expected_rest(expected, model.end());
    EXPECT_EQ(rest, expected_rest);
  }
}

// Batches through both application paths, the net-change path with empty and filled rows, against a
// std::map per vertex; copies keep their own nodes.
TEST(WeightedGraphStorage, BatchesMatchOneMapPerVertex) {
  for (const bool directed : {false, true}) {
    for (const std::size_t records : {std::size_t{10}, std::size_t{300}, std::size_t{5000}}) {
      std::mt19937_64 rng(records + directed);
      WeightedDynamicGraph graph(0, directed);
      std::vector<Model> models;
      for (int round = 0; round < 6; ++round) {
        WeightedUpdateBatch batch;
        // Few ids (one source per bucket), more (sources share buckets), then sparse ids (sorted).
        const VertexId bound = round < 2 ? 64 : round < 4 ? 3000 : 100000;
        for (std::size_t i = 0; i < records; ++i) {
          const auto u = static_cast<VertexId>(rng() % bound);
          const auto v = rng() % 5 == 0 ? u : static_cast<VertexId>(rng() % bound);
          if (rng() % 4 == 0) {
            batch.remove(u, v);
          } else {
            batch.add(u, v, rng() % 7);
          }
        }
        const std::vector<Model> models_before = models;
        for (const WeightedEdgeUpdate& update : batch.updates) {
          const std::size_t m = std::max(update.u, update.v);
          if (m >= models.size()) models.resize(m + 1);
          for (int side = 0; side < ((!directed && update.u != update.v) ? 2 : 1); ++side) {
            const VertexId a = side == 0 ? update.u : update.v;
            const VertexId b = side == 0 ? update.v : update.u;
            if (update.kind == UpdateKind::add) {
              models[a][b] = update.weight;
            } else {
              models[a].erase(b);
            }
          }
        }
        const WeightedDynamicGraph before = graph;
        graph.apply(batch);
        expect_same(Access::adjacency(graph), models);
        if (round == 0 && records >= WeightedDynamicGraph::net_change_min_records) {
          // Every map a large batch fills from empty is one block in key order.
          for (VertexId u = 0; u < graph.vertex_count(); ++u) {
            EXPECT_EQ(Access::adjacency(graph).packed(u), Access::adjacency(graph).degree(u) > 0) << u;
          }
        }
        EXPECT_EQ(graph.version(), before.version() + 1);
        expect_same(Access::adjacency(before), models_before);
      }
    }
  }
}

}  // namespace
}  // namespace kelvane
