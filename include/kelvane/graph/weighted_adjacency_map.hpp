// Read access to one vertex's ordered map from neighbour to weight: iteration in ascending neighbour
// order, lookup of one neighbour in O(log degree). A view into the graph's node pool, valid until the
// graph next changes.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <utility>

#include "kelvane/graph/types.hpp"
#include "kelvane/graph/weight_tree_pool.hpp"

namespace kelvane::detail {

// A vertex's map: the root of its tree, its entry count, and, while its nodes are exactly the block
// first .. first + size - 1 in key order (as a build from a sorted run leaves them), that first node;
// no_node otherwise. All zero is the empty map.
struct WeightedRow {
  NodeIndex root = no_node;
  std::uint32_t size = 0;
  NodeIndex packed_first = no_node;
};

class WeightedAdjacencyMap {
 public:
  using value_type = std::pair<VertexId, std::uint64_t>;

  // In-order walk over an explicit stack of the ancestors still to visit.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = WeightedAdjacencyMap::value_type;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = value_type;

    struct Arrow {
      value_type entry;
      const value_type* operator->() const { return &entry; }
    };

    const_iterator() = default;

    value_type operator*() const {
      const WeightTreeNode& n = nodes_[stack_[depth_ - 1]];
      return {n.key, n.weight};
    }
    Arrow operator->() const { return Arrow{**this}; }

    const_iterator& operator++() {
      const NodeIndex right = nodes_[stack_[--depth_]].right;
      descend_left(right);
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }

    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a.current() == b.current(); }

   private:
    friend class WeightedAdjacencyMap;

    explicit const_iterator(const WeightTreeNode* nodes) : nodes_(nodes) {}

    NodeIndex current() const { return depth_ == 0 ? no_node : stack_[depth_ - 1]; }

    void descend_left(NodeIndex x) {
      while (x != no_node) {
        stack_[depth_++] = x;
        x = nodes_[x].left;
      }
    }

    const WeightTreeNode* nodes_ = nullptr;
    WeightTreePool::Path stack_{};
    std::size_t depth_ = 0;
  };
  using iterator = const_iterator;

  WeightedAdjacencyMap(const WeightTreePool& pool, WeightedRow row) : nodes_(pool.data()), row_(row) {}

  std::size_t size() const { return row_.size; }
  bool empty() const { return row_.size == 0; }

  const_iterator begin() const {
    const_iterator it(nodes_);
    it.descend_left(row_.root);
    return it;
  }
  const_iterator end() const { return const_iterator(nodes_); }

  // The entry of neighbour v, or end().
  const_iterator find(VertexId v) const {
    const_iterator it(nodes_);
    NodeIndex x = row_.root;
    while (x != no_node) {
      const WeightTreeNode& n = nodes_[x];
      if (v == n.key) {
        it.stack_[it.depth_++] = x;
        return it;
      }
      // Ancestors where the search turned left are the ones still to visit after the found entry.
      if (v < n.key) {
        it.stack_[it.depth_++] = x;
        x = n.left;
      } else {
        x = n.right;
      }
    }
    return end();
  }

  // Asks the cache for the row's first nodes (the first four cache lines of a packed row, all of one of
  // up to eight entries; the root of another), so that a read of it soon after does not wait on memory.
  void prefetch() const {
    if (row_.packed_first == no_node) {
      if (row_.root != no_node) __builtin_prefetch(nodes_ + row_.root);
      return;
    }
    constexpr std::size_t line = 64;
    const std::size_t bytes = std::min<std::size_t>(std::size_t{row_.size} * sizeof(WeightTreeNode), 4 * line);
    if (bytes == 0) return;
    const char* const begin = reinterpret_cast<const char*>(nodes_ + row_.packed_first);
    for (std::size_t offset = 0; offset < bytes; offset += line) __builtin_prefetch(begin + offset);
    __builtin_prefetch(begin + bytes - 1);  // the line the steps skip when the block starts late in its first
  }

  // The weight of the edge to v, or nullptr; cheaper than find when no iteration follows.
  const std::uint64_t* weight_of(VertexId v) const {
    NodeIndex x = row_.root;
    while (x != no_node) {
      const WeightTreeNode& n = nodes_[x];
      if (v == n.key) return &n.weight;
      x = v < n.key ? n.left : n.right;
    }
    return nullptr;
  }

  // Calls visit(neighbour, weight) for every entry in ascending neighbour order, without building an
  // iterator per step; a packed row is read straight through.
  template <class Visit>
  void for_each(Visit&& visit) const {
    if (row_.packed_first != no_node) {
      const WeightTreeNode* const end = nodes_ + row_.packed_first + row_.size;
      for (const WeightTreeNode* n = nodes_ + row_.packed_first; n != end; ++n) visit(n->key, n->weight);
      return;
    }
    WeightTreePool::Path stack;
    std::size_t depth = 0;
    NodeIndex x = row_.root;
    while (true) {
      while (x != no_node) {
        stack[depth++] = x;
        x = nodes_[x].left;
      }
      if (depth == 0) return;
      const WeightTreeNode& n = nodes_[stack[--depth]];
      visit(n.key, n.weight);
      x = n.right;
    }
  }

  friend bool operator==(const WeightedAdjacencyMap& a, const WeightedAdjacencyMap& b) {
    if (a.size() != b.size()) return false;
    auto j = b.begin();
    for (auto i = a.begin(); i != a.end(); ++i, ++j) {
      if (*i != *j) return false;
    }
    return true;
  }

 private:
  const WeightTreeNode* nodes_;
  WeightedRow row_;
};

}  // namespace kelvane::detail
