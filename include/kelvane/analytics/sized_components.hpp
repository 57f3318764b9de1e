// Connected components of an undirected graph as explicit labels with their vertex and row-entry
// counts, kept exact edge by edge: an insertion that joins two components relabels the smaller one; a
// removal searches from both endpoints at once and relabels the piece it cut off, at that piece's size.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "kelvane/graph/types.hpp"

namespace kelvane {

// Work done against a limit, in vertices visited plus row entries read.
struct WorkBudget {
  std::size_t used = 0;
  std::size_t limit = 0;
  bool exhausted() const { return used > limit; }
};

template <class Graph>
class SizedComponents {
 public:
  static constexpr std::uint32_t no_label = 0xFFFFFFFFu;

  std::uint32_t label(VertexId v) const { return label_of[v]; }
  std::uint64_t vertex_count(std::uint32_t label) const { return members[label]; }
  std::uint64_t entry_count(std::uint32_t label) const { return entries[label]; }
  std::size_t label_capacity() const { return members.size(); }

  // Labels every vertex of the graph by breadth-first search. O(V + E).
  void rebuild(const Graph& graph) {
    const std::size_t n = graph.vertex_count();
    label_of.assign(n, no_label);
    members.clear();
    entries.clear();
    free_labels.clear();
    reserve(n, n);
    for (std::size_t s = 0; s < n; ++s) {
      if (label_of[s] != no_label) continue;
      const std::uint32_t label = allocate();
      label_of[s] = label;
      side_a.assign(1, static_cast<VertexId>(s));
      std::uint64_t row_entries = 0;
      for (std::size_t head = 0; head < side_a.size(); ++head) {
        graph.for_each_out_neighbor(side_a[head], [&](VertexId w) {
          ++row_entries;
          if (label_of[w] == no_label) {
            label_of[w] = label;
            side_a.push_back(w);
          }
        });
      }
      members[label] = side_a.size();
      entries[label] = row_entries;
    }
    side_a.clear();
  }

  // Room for n vertices and for labels more than there are now, so that no later call allocates.
  void reserve(std::size_t n, std::size_t more_labels) {
    reserve_at_least(label_of, n);
    reserve_at_least(search_stamp, n);
    reserve_at_least(side_a, n);
    reserve_at_least(side_b, n);
    const std::size_t labels = members.size() + more_labels;
    reserve_at_least(members, labels);
    reserve_at_least(entries, labels);
    reserve_at_least(free_labels, labels);
  }

  // Vertices added by growth are isolated, each a component of its own.
  void cover(std::size_t n) {
    while (label_of.size() < n) {
      const std::uint32_t label = allocate();
      members[label] = 1;
      label_of.push_back(label);
    }
    if (search_stamp.size() < n) search_stamp.resize(n, 0);
  }

  // After the edge u - v (u != v) was inserted.
  void joined(const Graph& graph, VertexId u, VertexId v, WorkBudget& work) {
    std::uint32_t keep = label_of[v];
    std::uint32_t merge = label_of[u];
    if (keep == merge) {
      entries[keep] += 2;
      return;
    }
    VertexId start = u;
    if (members[merge] + entries[merge] > members[keep] + entries[keep]) {
      std::swap(keep, merge);
      start = v;
    }
    work.used += members[merge] + entries[merge];
    entries[keep] += entries[merge] + 2;
    entries[merge] = 0;
    move(start, merge, keep);
    side_a.assign(1, start);
    for (std::size_t head = 0; head < side_a.size(); ++head) {
      graph.for_each_out_neighbor(side_a[head], [&](VertexId w) {
        if (label_of[w] == merge) {
          move(w, merge, keep);
          side_a.push_back(w);
        }
      });
    }
    side_a.clear();
  }

  void loop_added(VertexId u) { entries[label_of[u]] += 1; }
  void loop_removed(VertexId u) { entries[label_of[u]] -= 1; }

  // After the edge u - v (u != v) was removed. Two breadth-first searches take turns, the one that
  // has read less going next, until one finds a vertex the other has reached (still connected) or
  // runs out (that side is the piece cut off and takes a new label). The searches cost at most twice
  // the smaller piece plus one row. False when the budget ran out first; the labels then still join
  // u and v.
  bool cut(const Graph& graph, VertexId u, VertexId v, WorkBudget& work) {
    const std::uint32_t label = label_of[u];
    entries[label] -= 2;
    next_search();
    const std::uint32_t stamp_a = search_round_;
    const std::uint32_t stamp_b = search_round_ + 1;
    search_stamp[u] = stamp_a;
    search_stamp[v] = stamp_b;
    side_a.assign(1, u);
    side_b.assign(1, v);
    std::size_t head_a = 0, head_b = 0;
    std::uint64_t read_a = 0, read_b = 0;
    bool met = false;
    while (!met) {
      if (head_a == side_a.size()) return split_off(side_a, read_a, label);
      if (head_b == side_b.size()) return split_off(side_b, read_b, label);
      const bool turn_a = read_a <= read_b;
      std::vector<VertexId>& side = turn_a ? side_a : side_b;
      const VertexId x = side[turn_a ? head_a++ : head_b++];
      const std::uint32_t own = turn_a ? stamp_a : stamp_b;
      const std::uint32_t other = turn_a ? stamp_b : stamp_a;
      std::uint64_t row = 0;
      graph.for_each_out_neighbor(x, [&](VertexId w) {
        ++row;
        const std::uint32_t stamp = search_stamp[w];
        if (stamp == other) {
          met = true;
        } else if (stamp != own) {
          search_stamp[w] = own;
          side.push_back(w);
        }
      });
      (turn_a ? read_a : read_b) += row;
      work.used += row + 1;
      if (!met && work.exhausted()) return false;
    }
    return true;
  }

  // Takes v out of its component, for a caller that relabels it with assign().
  void release(VertexId v) {
    const std::uint32_t label = label_of[v];
    if (label == no_label) return;
    label_of[v] = no_label;
    if (--members[label] == 0) {
      entries[label] = 0;
      free_labels.push_back(label);
    }
  }

  // A new label for vertices released before, with their count and row entries.
  std::uint32_t assign(const VertexId* first, const VertexId* last, std::uint64_t row_entries) {
    const std::uint32_t label = allocate();
    for (const VertexId* it = first; it != last; ++it) label_of[*it] = label;
    members[label] = static_cast<std::uint64_t>(last - first);
    entries[label] = row_entries;
    return label;
  }

  // State, kept as named members so tests can check it. label_of is per vertex; members and entries
  // are per label, and a label is free (listed in free_labels) exactly when it has no members.
  std::vector<std::uint32_t> label_of;
  std::vector<std::uint64_t> members;
  std::vector<std::uint64_t> entries;
  std::vector<std::uint32_t> free_labels;
  // Scratch of the searches: a stamp per vertex names the side that reached it in this round.
  std::vector<std::uint32_t> search_stamp;
  std::vector<VertexId> side_a;
  std::vector<VertexId> side_b;

 private:
  template <class T>
  static void reserve_at_least(std::vector<T>& values, std::size_t n) {
    if (n > values.capacity()) values.reserve(std::max(n, values.capacity() + values.capacity() / 2));
  }

  std::uint32_t allocate() {
    if (!free_labels.empty()) {
      const std::uint32_t label = free_labels.back();
      free_labels.pop_back();
      return label;
    }
    members.push_back(0);
    entries.push_back(0);
    return static_cast<std::uint32_t>(members.size() - 1);
  }

  void move(VertexId v, std::uint32_t from, std::uint32_t to) {
    label_of[v] = to;
    ++members[to];
    if (--members[from] == 0) free_labels.push_back(from);
  }

  void next_search() {
    if (search_round_ >= 0xFFFFFFFDu) {
      std::fill(search_stamp.begin(), search_stamp.end(), 0);
      search_round_ = 1;
    } else {
      search_round_ += 2;
    }
  }

  bool split_off(const std::vector<VertexId>& piece, std::uint64_t row_entries, std::uint32_t from) {
    const std::uint32_t label = allocate();
    for (const VertexId x : piece) label_of[x] = label;
    members[label] = piece.size();
    entries[label] = row_entries;
    members[from] -= piece.size();
    entries[from] -= row_entries;
    return true;
  }

  std::uint32_t search_round_ = 1;
};

}  // namespace kelvane
