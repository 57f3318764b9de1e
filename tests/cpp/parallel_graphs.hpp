// Seeded random graphs for the parallel kernels' differential tests: skewed degrees (an R-MAT-like
// recursive choice of ids), many small components, isolated vertices, self-loops and a few far ids,
// and later batches of mixed additions and removals over the same ids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <random>
#include <vector>

#include "kelvane/graph/types.hpp"
#include "kelvane/graph/update_batch.hpp"

namespace kelvane::testing_graphs {

inline VertexId skewed_id(std::mt19937_64& random, unsigned bits) {
  VertexId id = 0;
  std::uniform_real_distribution<double> coin(0.0, 1.0);
  for (unsigned bit = 0; bit < bits; ++bit) id = (id << 1) | (coin(random) < 0.3 ? 1u : 0u);
  return id;
}

// About edges records over 2^bits ids (a sixth of them left isolated at the top of the range), plus
// pairs among ids past them forming small components, self-loops and one far id.
inline UpdateBatch random_graph_batch(std::uint64_t seed, unsigned bits, std::size_t edges) {
  std::mt19937_64 random(seed);
  UpdateBatch batch;
  const VertexId span = VertexId{1} << bits;
  for (std::size_t k = 0; k < edges; ++k) {
    const VertexId u = skewed_id(random, bits);
    const VertexId v = skewed_id(random, bits);
    batch.add(u, v, k);
    if (k % 97 == 0) batch.add(u, u, k);
  }
  // Small components: pairs and triangles above the skewed range.
  for (VertexId c = 0; c < span / 8; ++c) {
    const VertexId first = span + 4 * c;
    batch.add(first, first + 1, 0);
    if (c % 3 == 0) {
      batch.add(first + 1, first + 2, 0);
      batch.add(first + 2, first, 0);
    }
  }
  // Isolated ids up to the far one.
  batch.add(span * 2 + 17, span * 2 + 17, 0);
  return batch;
}

// Mixed later changes: removals of edges that may exist, additions, new ids past the range.
inline UpdateBatch random_later_batch(std::uint64_t seed, unsigned bits, std::size_t records) {
  std::mt19937_64 random(seed);
  UpdateBatch batch;
  std::uniform_int_distribution<int> kind(0, 2);
  for (std::size_t k = 0; k < records; ++k) {
    const VertexId u = skewed_id(random, bits);
    const VertexId v = skewed_id(random, bits);
    if (kind(random) == 0) {
      batch.add(u, v, k);
    } else {
      batch.remove(u, v, k);
    }
  }
  batch.add((VertexId{1} << bits) * 2 + 40, 3, 0);
  return batch;
}

inline const std::vector<std::size_t>& thread_counts() {
  static const std::vector<std::size_t> counts{1, 2, 3, 8, 16};
  return counts;
}

}  // namespace kelvane::testing_graphs
