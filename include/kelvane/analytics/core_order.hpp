// The k-order of a core decomposition: one doubly linked list per core number, each in an order a
// peeling could remove its vertices, with integer labels that compare two vertices of a list in O(1).
// Inserting relabels the smallest enclosing label range that is sparse enough, O(log n) amortised.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kelvane/graph/types.hpp"

namespace kelvane {

class CoreOrder {
 public:
  static constexpr VertexId none = 0xFFFFFFFFu;
  static constexpr std::uint32_t no_level = 0xFFFFFFFFu;
  // Labels lie strictly between 0 (before the first vertex) and label_end (after the last).
  static constexpr std::uint64_t label_end = std::uint64_t{1} << 63;

  CoreOrder() {
    // A range of 2^bits labels may hold (2 / 1.4)^bits vertices before it counts as crowded; the
    // thresholds fall geometrically with the range, which gives the amortised bound, and the whole
    // label space holds 5.7e9 vertices, more than there are ids.
    for (int bits = 0; bits < 64; ++bits) {
      crowded_above_[bits] = static_cast<std::uint64_t>(std::pow(2.0L / 1.4L, static_cast<long double>(bits)));
    }
  }

  // Covers ids below n; new ids are in no list.
  void cover(std::size_t n) {
    if (n <= level_.size()) return;
    prev_.resize(n, none);
    next_.resize(n, none);
    label_.resize(n, 0);
    level_.resize(n, no_level);
  }
  void reserve(std::size_t n) {
    prev_.reserve(n);
    next_.reserve(n);
    label_.reserve(n);
    level_.reserve(n);
  }
  void reserve_levels(std::size_t levels) {
    head_.reserve(levels);
    tail_.reserve(levels);
  }

  // Empties every list.
  void clear() {
    std::fill(level_.begin(), level_.end(), no_level);
    head_.clear();
    tail_.clear();
  }

  // Whether x comes before y; both must be in the same list.
  bool before(VertexId x, VertexId y) const { return label_[x] < label_[y]; }
  std::uint32_t level(VertexId x) const { return level_[x]; }
  VertexId next(VertexId x) const { return next_[x]; }
  VertexId head(std::uint32_t level) const { return level < head_.size() ? head_[level] : none; }
  std::uint64_t label(VertexId x) const { return label_[x]; }
  std::size_t level_count() const { return head_.size(); }

  void unlink(VertexId x) {
    const std::uint32_t level = level_[x];
    if (level == no_level) return;
    (prev_[x] == none ? head_[level] : next_[prev_[x]]) = next_[x];
    (next_[x] == none ? tail_[level] : prev_[next_[x]]) = prev_[x];
    level_[x] = no_level;
  }

  // Puts x, which is in no list, right after anchor in the list of level; anchor none: at its front.
  void insert_after(std::uint32_t level, VertexId anchor, VertexId x) {
    ensure_level(level);
    const VertexId after = anchor == none ? head_[level] : next_[anchor];
    prev_[x] = anchor;
    next_[x] = after;
    level_[x] = level;
    (anchor == none ? head_[level] : next_[anchor]) = x;
    (after == none ? tail_[level] : prev_[after]) = x;
    const std::uint64_t low = anchor == none ? 0 : label_[anchor];
    const std::uint64_t high = after == none ? label_end : label_[after];
    if (high - low >= 2) {
      label_[x] = low + (high - low) / 2;
    } else {
      relabel_around(x, low);
    }
  }

  void push_back(std::uint32_t level, VertexId x) {
    insert_after(level, level < tail_.size() ? tail_[level] : none, x);
  }

  // Makes the list of level exactly the given vertices, none of which is in a list, in this order,
  // evenly labelled.
  void assign_level(std::uint32_t level, const VertexId* first, const VertexId* last) {
    ensure_level(level);
    const std::uint64_t count = static_cast<std::uint64_t>(last - first);
    const std::uint64_t step = label_end / (count + 1);
    VertexId previous = none;
    std::uint64_t label = 0;
    for (const VertexId* it = first; it != last; ++it) {
      const VertexId x = *it;
      label += step;
      label_[x] = label;
      level_[x] = level;
      prev_[x] = previous;
      next_[x] = none;
      if (previous == none) {
        head_[level] = x;
      } else {
        next_[previous] = x;
      }
      previous = x;
    }
    tail_[level] = previous;
  }

 private:
  void ensure_level(std::uint32_t level) {
    if (level >= head_.size()) {
      head_.resize(std::size_t{level} + 1, none);
      tail_.resize(std::size_t{level} + 1, none);
    }
  }

  // x is linked in but has no label yet; center is the label of its predecessor (0 at the front).
  // Widens an aligned range around center until the vertices labelled inside it, and x, fit, then
  // spreads them evenly over it.
  void relabel_around(VertexId x, std::uint64_t center) {
    VertexId first = x;
    VertexId last = x;
    std::uint64_t count = 1;
    for (int bits = 1; bits <= 63; ++bits) {
      const std::uint64_t size = std::uint64_t{1} << bits;
      const std::uint64_t base = center & ~(size - 1);
      while (prev_[first] != none && label_[prev_[first]] >= base) {
        first = prev_[first];
        ++count;
      }
      while (next_[last] != none && label_[next_[last]] < base + size) {
        last = next_[last];
        ++count;
      }
      if (count <= crowded_above_[bits]) {
        const std::uint64_t step = size / (count + 1);
        std::uint64_t label = base;
        for (VertexId y = first;; y = next_[y]) {
          label += step;
          label_[y] = label;
          if (y == last) break;
        }
        return;
      }
    }
  }

  std::vector<VertexId> prev_;
  std::vector<VertexId> next_;
  std::vector<std::uint64_t> label_;
  std::vector<std::uint32_t> level_;
  std::vector<VertexId> head_;
  std::vector<VertexId> tail_;
  std::uint64_t crowded_above_[64];
};

}  // namespace kelvane
