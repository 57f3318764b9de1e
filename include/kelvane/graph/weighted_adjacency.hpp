// The weighted graph's storage: one ordered map from neighbour to weight per vertex, each a balanced
// search tree whose nodes live in one pool per graph. A row is three 32-bit words, zero when empty, in
// a lazily zeroed array, so growing the vertex range writes nothing per vertex; a stored edge costs one
// 24-byte node. A map filled from a sorted run gets its nodes as one block in key
// order and stays packed, read straight through like an array, until a node is added to it or taken
// from it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>

#include "kelvane/graph/lazy_zero_vector.hpp"
#include "kelvane/graph/types.hpp"
#include "kelvane/graph/weight_tree_pool.hpp"
#include "kelvane/graph/weighted_adjacency_map.hpp"

namespace kelvane::detail {

class WeightedAdjacency {
 public:
  explicit WeightedAdjacency(std::size_t vertices = 0) : rows_(vertices) {}

  std::size_t size() const { return rows_.size(); }
  std::size_t capacity() const { return rows_.capacity(); }
  std::size_t entries() const { return pool_.live_nodes(); }

  // u must be below size().
  WeightedAdjacencyMap map(VertexId u) const { return WeightedAdjacencyMap(pool_, rows_[u]); }
  std::size_t degree(VertexId u) const { return rows_[u].size; }
  // Asks the cache for u's row header (root, size, packed block), the read that map(u) starts with.
  void prefetch_header(VertexId u) const { __builtin_prefetch(&rows_[u]); }
  const std::uint64_t* find(VertexId u, VertexId v) const { return pool_.find(rows_[u].root, v); }

  void reserve_vertices(std::size_t n) { rows_.reserve(n); }
  // Bytes that writing the rows of `count` vertices, source(0) .. source(count - 1) ascending and
  // below capacity(), newly commits (see LazyZeroVector::fresh_bytes_of_writes).
  template <class Source>
  std::size_t fresh_row_bytes(std::size_t count, Source&& source) const {
    return rows_.fresh_bytes_of_writes(count, source);
  }
  // Growing adds empty maps and is all or nothing; shrinking drops the last rows' maps.
  void resize(std::size_t n) {
    for (std::size_t x = n; x < rows_.size(); ++x) pool_.release(rows_[x].root);
    rows_.resize(n);
  }

  // Room for `extra` new entries; std::bad_alloc with nothing changed when there is none.
  void reserve_entries(std::size_t extra) { pool_.reserve_extra(extra); }

  // Each needs a reserved entry when it may insert, and then cannot fail. A row that gains or loses a
  // node is no longer packed; a weight change keeps it so.
  bool insert_or_assign(VertexId u, VertexId v, std::uint64_t weight) noexcept {
    WeightedRow& row = rows_[u];
    const bool inserted = pool_.insert_or_assign(row.root, v, weight);
    if (inserted) {
      ++row.size;
      row.packed_first = no_node;
    }
    return inserted;
  }
  bool erase(VertexId u, VertexId v) noexcept {
    WeightedRow& row = rows_[u];
    const bool erased = pool_.erase(row.root, v);
    if (erased) {
      --row.size;
      row.packed_first = no_node;
    }
    return erased;
  }

  // Fills the empty map of u with `count` entries of ascending neighbour, written by
  // write(i, neighbour&, weight&) for i = 0 .. count - 1, into adjacent nodes. Needs `count` reserved
  // entries.
  template <class Write>
  void fill_empty_row(VertexId u, std::size_t count, Write&& write) noexcept {
    const NodeIndex first = pool_.take_block(count);
    for (std::size_t i = 0; i < count; ++i) {
      WeightTreeNode& n = pool_.block_node(first + static_cast<NodeIndex>(i));
      write(i, n.key, n.weight);
    }
    rows_[u] = WeightedRow{pool_.build(first, count), static_cast<std::uint32_t>(count), count == 0 ? no_node : first};
  }

  // Whether u's nodes are one block in key order, read straight through by for_each.
  bool packed(VertexId u) const { return rows_[u].packed_first != no_node; }

  friend bool operator==(const WeightedAdjacency& a, const WeightedAdjacency& b) {
    if (a.size() != b.size()) return false;
    for (std::size_t x = 0; x < a.size(); ++x) {
      if (!(a.map(static_cast<VertexId>(x)) == b.map(static_cast<VertexId>(x)))) return false;
    }
    return true;
  }

 private:
  LazyZeroVector<WeightedRow> rows_;
  WeightTreePool pool_;
};

}  // namespace kelvane::detail
