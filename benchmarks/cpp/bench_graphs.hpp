// Inputs of the C++ benchmarks: R-MAT edges with the Graph500 parameters and a fixed seed, and batches of
// random adds and removals drawn from the same generator, so that every run times the same work.
#pragma once

#include <kelvane/graph/update_batch.hpp>
#include <kelvane/graph/weighted_update_batch.hpp>

#include <cstddef>
#include <cstdint>
#include <random>
#include <unordered_set>
#include <utility>
#include <vector>

namespace bench {

using kelvane::VertexId;

// 2^scale vertices, edge_factor * 2^scale edges (duplicates and self-loops kept, as R-MAT draws them).
inline std::vector<std::pair<VertexId, VertexId>> rmat_edges(int scale, int edge_factor, std::uint32_t seed = 1) {
  std::mt19937_64 random(seed);
  std::uniform_real_distribution<double> unit(0.0, 1.0);
  const std::size_t edges = static_cast<std::size_t>(edge_factor) << scale;
  std::vector<std::pair<VertexId, VertexId>> result;
  result.reserve(edges);
  for (std::size_t e = 0; e < edges; ++e) {
    VertexId u = 0;
    VertexId v = 0;
    for (int bit = 0; bit < scale; ++bit) {
      const double r = unit(random);  // a = 0.57, b = c = 0.19, d = 0.05
      const VertexId right = r >= 0.57 && r < 0.76 ? 1 : (r >= 0.95 ? 1 : 0);
      const VertexId down = r >= 0.76 ? 1 : 0;
      u = (u << 1) | down;
      v = (v << 1) | right;
    }
    result.emplace_back(u, v);
  }
  return result;
}

inline kelvane::UpdateBatch batch_of(const std::vector<std::pair<VertexId, VertexId>>& edges) {
  kelvane::UpdateBatch batch;
  batch.updates.reserve(edges.size());
  for (const auto& [u, v] : edges) batch.add(u, v);
  return batch;
}

// Batches that each change the graph: `pairs` batches of `size` records, each followed by its inverse,
// so that the ring leaves the graph as it found it and every pass does the same work. A batch removes
// distinct edges of `present` (a fraction `removals` of its records) and adds distinct pairs that
// `present` lacks; its inverse adds the removed edges back and removes the added ones.
inline std::vector<kelvane::UpdateBatch> changing_ring(std::size_t pairs, std::size_t size, std::size_t vertices,
                                                       const std::vector<std::pair<VertexId, VertexId>>& present,
                                                       bool directed, double removals = 0.5,
                                                       std::uint64_t seed = 7) {
  const auto key = [directed](VertexId u, VertexId v) {
    if (!directed && u > v) std::swap(u, v);
    return (std::uint64_t{u} << 32) | v;
  };
  std::unordered_set<std::uint64_t> held;
  held.reserve(present.size());
  for (const auto& [u, v] : present) held.insert(key(u, v));
  std::mt19937_64 random(seed);
  std::uniform_int_distribution<std::size_t> vertex(0, vertices - 1);
  std::uniform_int_distribution<std::size_t> edge(0, present.size() - 1);
  std::bernoulli_distribution removal(removals);
  std::vector<kelvane::UpdateBatch> ring;
  for (std::size_t p = 0; p < pairs; ++p) {
    kelvane::UpdateBatch batch;
    kelvane::UpdateBatch inverse;
    std::unordered_set<std::uint64_t> used;
    while (batch.updates.size() < size) {
      if (removal(random)) {
        const auto [u, v] = present[edge(random)];
        if (u == v || !used.insert(key(u, v)).second) continue;
        batch.remove(u, v);
        inverse.add(u, v);
      } else {
        const auto u = static_cast<VertexId>(vertex(random));
        const auto v = static_cast<VertexId>(vertex(random));
        if (u == v || held.contains(key(u, v)) || !used.insert(key(u, v)).second) continue;
        batch.add(u, v);
        inverse.remove(u, v);
      }
    }
    ring.push_back(std::move(batch));
    ring.push_back(std::move(inverse));
  }
  return ring;
}

}  // namespace bench
