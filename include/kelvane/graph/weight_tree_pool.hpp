// The nodes of every weight map of one graph in one vector, and the height-balanced (AVL) search-tree
// operations on them: find, insert or assign and erase cost O(log size), building a tree from a sorted run
// O(run). Nodes are named by 32-bit indices, so a map is a root index and the empty map is zero.
#pragma once

#include <sys/mman.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>

#include "kelvane/graph/lazy_zero_vector.hpp"
#include "kelvane/graph/memory_headroom.hpp"
#include "kelvane/graph/types.hpp"

namespace kelvane::detail {

using NodeIndex = std::uint32_t;

// Index 0 names no node, so a zeroed root is an empty tree.
inline constexpr NodeIndex no_node = 0;

struct WeightTreeNode {
  VertexId key;
  NodeIndex left;
  NodeIndex right;
  std::uint32_t height;  // of the subtree rooted here; a leaf has 1
  std::uint64_t weight;
};

class WeightTreePool {
 public:
  // An AVL tree of n nodes is less than 1.45 log2(n + 2) high; n < 2^32 keeps every path below this.
  static constexpr std::size_t max_height = 48;
  using Path = std::array<NodeIndex, max_height>;

  WeightTreePool() : nodes_(1) {}

  const WeightTreeNode* data() const { return nodes_.data(); }
  const WeightTreeNode& node(NodeIndex i) const { return nodes_[i]; }
  std::size_t live_nodes() const { return nodes_.size() - 1 - free_count_; }

  // Makes room for `extra` nodes past the last one, so that the next `extra` takes and blocks cannot
  // fail; throws std::bad_alloc, with nothing changed, when they cannot be had or indexed, or when the
  // machine has not the memory to write them. Capacity grows geometrically; the nodes live in a
  // mapping of their own, which grows without copying them.
  void reserve_extra(std::size_t extra) {
    const std::size_t needed = nodes_.size() + extra;
    if (needed > max_nodes) throw std::bad_alloc();
    if (needed <= nodes_.capacity()) return;
    const std::size_t capacity = nodes_.capacity();
    const std::size_t geometric = std::min(max_nodes, capacity + capacity / 2);
    if (geometric > needed) {
      try {
        grow_capacity(geometric);
        return;
      } catch (const std::bad_alloc&) {
      }
    }
    grow_capacity(needed);
  }

  // The weight stored under `key` in the tree at `root`, or nullptr.
  const std::uint64_t* find(NodeIndex root, VertexId key) const {
    const NodeIndex x = find_node(root, key);
    return x == no_node ? nullptr : &nodes_[x].weight;
  }

  // Sets the weight under `key`, inserting a node when absent; returns whether it inserted. Needs one
  // reserved node and then cannot fail.
  bool insert_or_assign(NodeIndex& root, VertexId key, std::uint64_t weight) noexcept {
    Path path;
    std::size_t depth = 0;
    NodeIndex x = root;
    while (x != no_node) {
      WeightTreeNode& n = nodes_[x];
      if (key == n.key) {
        n.weight = weight;
        return false;
      }
      path[depth++] = x;
      x = key < n.key ? n.left : n.right;
    }
    const NodeIndex fresh = take(key, weight);
    if (depth == 0) {
      root = fresh;
      return true;
    }
    WeightTreeNode& parent = nodes_[path[depth - 1]];
    (key < parent.key ? parent.left : parent.right) = fresh;
    rebalance_path(root, path, depth);
    return true;
  }

  // Erases the node under `key`; returns whether there was one. Never allocates.
  bool erase(NodeIndex& root, VertexId key) noexcept {
    Path path;
    std::size_t depth = 0;
    NodeIndex x = root;
    while (x != no_node && nodes_[x].key != key) {
      path[depth++] = x;
      x = key < nodes_[x].key ? nodes_[x].left : nodes_[x].right;
    }
    if (x == no_node) return false;
    NodeIndex removed = x;
    if (nodes_[x].left != no_node && nodes_[x].right != no_node) {
      // The in-order successor has no left child; it gives x its entry and is unlinked instead.
      path[depth++] = x;
      removed = nodes_[x].right;
      while (nodes_[removed].left != no_node) {
        path[depth++] = removed;
        removed = nodes_[removed].left;
      }
      nodes_[x].key = nodes_[removed].key;
      nodes_[x].weight = nodes_[removed].weight;
    }
    const WeightTreeNode& gone = nodes_[removed];
    const NodeIndex child = gone.left != no_node ? gone.left : gone.right;
    if (depth == 0) {
      root = child;
    } else {
      WeightTreeNode& parent = nodes_[path[depth - 1]];
      (parent.left == removed ? parent.left : parent.right) = child;
    }
    give_back(removed);
    rebalance_path(root, path, depth);
    return true;
  }

  // Appends `count` nodes in a block, so that entries written into them in key order lie in key order.
  // Needs `count` reserved nodes.
  NodeIndex take_block(std::size_t count) noexcept {
    const auto first = static_cast<NodeIndex>(nodes_.size());
    nodes_.resize(nodes_.size() + count);
    return first;
  }
  WeightTreeNode& block_node(NodeIndex i) { return nodes_[i]; }

  // Links nodes first .. first + count - 1, whose keys ascend, into a perfectly balanced tree; returns
  // its root. O(count).
  NodeIndex build(NodeIndex first, std::size_t count) noexcept {
    if (count == 0) return no_node;
    const std::size_t half = count / 2;
    const auto middle = static_cast<NodeIndex>(first + half);
    const NodeIndex left = build(first, half);
    const NodeIndex right = build(middle + 1, count - half - 1);
    WeightTreeNode& n = nodes_[middle];
    n.left = left;
    n.right = right;
    n.height = 1 + std::max(height(left), height(right));
    return middle;
  }

  // Gives every node of the tree at `root` back, in O(size).
  void release(NodeIndex root) noexcept {
    Path stack;
    std::size_t depth = 0;
    if (root != no_node) stack[depth++] = root;
    while (depth > 0) {
      const NodeIndex x = stack[--depth];
      if (nodes_[x].left != no_node) stack[depth++] = nodes_[x].left;
      if (nodes_[x].right != no_node) stack[depth++] = nodes_[x].right;
      give_back(x);
    }
  }

 private:
  static constexpr std::size_t max_nodes = std::size_t{std::numeric_limits<NodeIndex>::max()} + 1;

  std::uint32_t height(NodeIndex x) const { return x == no_node ? 0 : nodes_[x].height; }

  // Every node past the old capacity will be written once taken, so the memory for them is checked.
  // Nodes are taken from the front of the pool onwards, so huge pages commit little beyond what is
  // written and spare most page faults in filling the pool and most TLB misses in reading it.
  void grow_capacity(std::size_t capacity) {
    ensure_memory_for((capacity - nodes_.capacity()) * sizeof(WeightTreeNode));
    nodes_.reserve(capacity);
#if defined(MADV_HUGEPAGE)
    if (nodes_.mapped()) {
      madvise(nodes_.data(), lazy_zero_detail::round_up_to_pages(nodes_.capacity() * sizeof(WeightTreeNode)),
              MADV_HUGEPAGE);
    }
#endif
  }

  NodeIndex find_node(NodeIndex root, VertexId key) const {
    NodeIndex x = root;
    while (x != no_node) {
      const WeightTreeNode& n = nodes_[x];
      if (key == n.key) return x;
      x = key < n.key ? n.left : n.right;
    }
    return no_node;
  }

  // A reused node comes from the free list, threaded through `left`; otherwise one is appended.
  NodeIndex take(VertexId key, std::uint64_t weight) noexcept {
    const WeightTreeNode fresh{key, no_node, no_node, 1, weight};
    const NodeIndex x = free_head_;
    if (x == no_node) {
      nodes_.push_back(fresh);
      return static_cast<NodeIndex>(nodes_.size() - 1);
    }
    free_head_ = nodes_[x].left;
    --free_count_;
    nodes_[x] = fresh;
    return x;
  }

  void give_back(NodeIndex x) noexcept {
    nodes_[x].left = free_head_;
    free_head_ = x;
    ++free_count_;
  }

  NodeIndex rotate_right(NodeIndex x) noexcept {
    const NodeIndex y = nodes_[x].left;
    nodes_[x].left = nodes_[y].right;
    nodes_[y].right = x;
    update_height(x);
    update_height(y);
    return y;
  }

  NodeIndex rotate_left(NodeIndex x) noexcept {
    const NodeIndex y = nodes_[x].right;
    nodes_[x].right = nodes_[y].left;
    nodes_[y].left = x;
    update_height(x);
    update_height(y);
    return y;
  }

  void update_height(NodeIndex x) noexcept {
    nodes_[x].height = 1 + std::max(height(nodes_[x].left), height(nodes_[x].right));
  }

  // Restores the height and balance of subtree x after one of its children changed height by one;
  // returns the subtree's root.
  NodeIndex rebalance(NodeIndex x) noexcept {
    const std::uint32_t left = height(nodes_[x].left);
    const std::uint32_t right = height(nodes_[x].right);
    if (left > right + 1) {
      const NodeIndex l = nodes_[x].left;
      if (height(nodes_[l].left) < height(nodes_[l].right)) nodes_[x].left = rotate_left(l);
      return rotate_right(x);
    }
    if (right > left + 1) {
      const NodeIndex r = nodes_[x].right;
      if (height(nodes_[r].right) < height(nodes_[r].left)) nodes_[x].right = rotate_right(r);
      return rotate_left(x);
    }
    nodes_[x].height = 1 + std::max(left, right);
    return x;
  }

  // Rebalances the ancestors path[depth - 1] .. path[0] bottom-up, stopping once a subtree keeps its
  // root and height.
  void rebalance_path(NodeIndex& root, const Path& path, std::size_t depth) noexcept {
    while (depth > 0) {
      const NodeIndex x = path[--depth];
      const std::uint32_t before = nodes_[x].height;
      const NodeIndex top = rebalance(x);
      if (top == x && nodes_[x].height == before) return;
      if (depth == 0) {
        root = top;
      } else {
        WeightTreeNode& parent = nodes_[path[depth - 1]];
        (parent.left == x ? parent.left : parent.right) = top;
      }
    }
  }

  LazyZeroVector<WeightTreeNode> nodes_;
  NodeIndex free_head_ = no_node;
  std::size_t free_count_ = 0;
};

}  // namespace kelvane::detail
