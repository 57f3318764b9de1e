// The k-order of a core decomposition: one doubly linked list per core number, each in an order a
// peeling could remove its vertices, with integer labels that compare two vertices of a list in O(1).
// Inserting relabels the smallest enclosing label range that is sparse enough, O(log n) amortised.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <vector>

#include "kelvane/graph/types.hpp"

namespace kelvane::detail {

class CoreOrder {
  friend struct Access;

 public:
  static constexpr VertexId none = 0xFFFFFFFFu;
  static constexpr std::uint32_t no_level = 0xFFFFFFFFu;
  // Labels lie strictly between 0 (before the first vertex) and label_end (after the last).
  static constexpr std::uint64_t label_end = std::uint64_t{1} << 63;
  // The spacing of a list laid out whole, and of insertions at its ends.
  static constexpr std::uint64_t end_step = std::uint64_t{1} << 30;

  CoreOrder() = default;

  // Covers ids below n; new ids are in no list.
  void cover(std::size_t n) {
    if (n > nodes_.size()) nodes_.resize(n);
  }
  void reserve(std::size_t n) { nodes_.reserve(n); }
  void reserve_levels(std::size_t levels) {
    head_.reserve(levels);
    tail_.reserve(levels);
  }

  // Empties every list.
  void clear() {
    std::fill(nodes_.begin(), nodes_.end(), Node{});
    head_.clear();
    tail_.clear();
  }

  // Whether x comes before y; both must be in the same list.
  bool before(VertexId x, VertexId y) const { return nodes_[x].label < nodes_[y].label; }
  std::uint32_t level(VertexId x) const { return nodes_[x].level; }
  VertexId next(VertexId x) const { return nodes_[x].next; }
  VertexId head(std::uint32_t level) const { return level < head_.size() ? head_[level] : none; }
  std::uint64_t label(VertexId x) const { return nodes_[x].label; }
  std::size_t level_count() const { return head_.size(); }

  void unlink(VertexId x) {
    Node& node = nodes_[x];
    if (node.level == no_level) return;
    (node.prev == none ? head_[node.level] : nodes_[node.prev].next) = node.next;
    (node.next == none ? tail_[node.level] : nodes_[node.next].prev) = node.prev;
    node.level = no_level;
  }

  // Puts x, which is in no list, right after anchor in the list of level; anchor none: at its front.
  // Between two vertices it takes the middle label; at either end it stays within end_step of its
  // neighbour, so that runs of insertions at the ends use up the free labels slowly.
  void insert_after(std::uint32_t level, VertexId anchor, VertexId x) {
    ensure_level(level);
    const VertexId after = anchor == none ? head_[level] : nodes_[anchor].next;
    const std::uint64_t low = anchor == none ? 0 : nodes_[anchor].label;
    const std::uint64_t high = after == none ? label_end : nodes_[after].label;
    std::uint64_t label = low + (high - low) / 2;
    if (after == none && anchor != none) label = low + std::min((high - low) / 2, end_step);
    if (anchor == none && after != none) label = high - std::min((high - low) / 2, end_step);
    nodes_[x] = Node{label, anchor, after, level};
    (anchor == none ? head_[level] : nodes_[anchor].next) = x;
    (after == none ? tail_[level] : nodes_[after].prev) = x;
    if (high - low < 2) relabel_around(x, low);
  }

  // Lays the lists of a whole peel out at once, as append would: sequence[0, count) lists every id
  // below count by rising level (level(x) gives it; level 0 ones first, in no list), and sequence[i]
  // takes the label (i + 1) * end_step. prepare_layout runs first, on one thread; then lay_out writes
  // the positions [begin, end) of the sequence, so that disjoint ranges can be written by several
  // threads at once. O(count) in all.
  void prepare_layout(std::size_t count, std::uint32_t max_level) {
    if (nodes_.size() < count) nodes_.resize(count);
    std::fill(nodes_.begin() + static_cast<std::ptrdiff_t>(count), nodes_.end(), Node{});
    // As the appends leave them: no list at all when every vertex has level 0.
    const std::size_t levels = max_level == 0 ? 0 : std::size_t{max_level} + 1;
    head_.assign(levels, none);
    tail_.assign(levels, none);
  }
  template <class Level>
  void lay_out(const std::uint32_t* sequence, std::size_t count, std::size_t begin, std::size_t end,
               Level&& level_of) {
    for (std::size_t i = begin; i < end; ++i) {
      const VertexId x = sequence[i];
      const std::uint32_t level = level_of(x);
      if (level == 0) {
        nodes_[x] = Node{};
        continue;
      }
      const VertexId before = i > 0 && level_of(sequence[i - 1]) == level ? sequence[i - 1] : none;
      const VertexId after = i + 1 < count && level_of(sequence[i + 1]) == level ? sequence[i + 1] : none;
      nodes_[x] = Node{(i + 1) * end_step, before, after, level};
      if (before == none) head_[level] = x;
      if (after == none) tail_[level] = x;
    }
  }

  void push_back(std::uint32_t level, VertexId x) {
    insert_after(level, level < tail_.size() ? tail_[level] : none, x);
  }

  // Appends x, which is in no list, with a label above every label in the list and below label_end;
  // for laying out whole lists at once.
  void append(std::uint32_t level, VertexId x, std::uint64_t label) {
    ensure_level(level);
    const VertexId last = tail_[level];
    nodes_[x] = Node{label, last, none, level};
    (last == none ? head_[level] : nodes_[last].next) = x;
    tail_[level] = x;
  }

 private:
  struct Node {
    std::uint64_t label = 0;
    VertexId prev = none;
    VertexId next = none;
    std::uint32_t level = no_level;
  };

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
      while (nodes_[first].prev != none && nodes_[nodes_[first].prev].label >= base) {
        first = nodes_[first].prev;
        ++count;
      }
      while (nodes_[last].next != none && nodes_[nodes_[last].next].label < base + size) {
        last = nodes_[last].next;
        ++count;
      }
      if (count <= crowded_above_[bits]) {
        const std::uint64_t step = size / (count + 1);
        std::uint64_t label = base;
        for (VertexId y = first;; y = nodes_[y].next) {
          label += step;
          nodes_[y].label = label;
          if (y == last) break;
        }
        return;
      }
    }
  }

  std::vector<Node> nodes_;
  std::vector<VertexId> head_;
  std::vector<VertexId> tail_;
  // The process's one table (below), so that an order costs no copy of it: 512 bytes less per k-core.
  const std::uint64_t* crowded_above_ = crowded_table();

  // A range of 2^bits labels may hold (2 / 1.4)^bits vertices before it counts as crowded; the thresholds
  // fall geometrically with the range, which gives the amortised bound, and the whole label space holds
  // 5.7e9 vertices, more than there are ids. Computed once per process: the 64 long-double powers cost
  // about 20 us, more than building the k-core of a small graph.
  static const std::uint64_t (&crowded_table())[64] {
    static const auto table = [] {
      struct Table {
        std::uint64_t values[64];
      } built{};
      for (int bits = 0; bits < 64; ++bits) {
        built.values[bits] = static_cast<std::uint64_t>(std::pow(2.0L / 1.4L, static_cast<long double>(bits)));
      }
      return built;
    }();
    return table.values;
  }
};

}  // namespace kelvane::detail
