// Connected components of an undirected graph as explicit labels with their vertex and row-entry
// counts, and a ring of members per component, kept exact edge by edge: an insertion that joins two
// components relabels the smaller along its ring, O(its vertices); a removal searches from both
// endpoints at once and relabels the piece it cut off, at about that piece's size.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "kelvane/analytics/concurrent_forest.hpp"
#include "kelvane/graph/types.hpp"
#include "kelvane/parallel/worker_team.hpp"

namespace kelvane::detail {

// Work done against a limit, in vertices visited plus row entries read.
struct WorkBudget {
  std::size_t used = 0;
  std::size_t limit = 0;
  bool exhausted() const { return used > limit; }
};

template <class Graph>
class SizedComponents {
  friend struct Access;

 public:
  static constexpr std::uint32_t no_label = 0xFFFFFFFFu;

  std::uint32_t label(VertexId v) const { return member_of[v].label; }
  VertexId next_member(VertexId v) const { return member_of[v].next; }
  std::uint64_t vertex_count(std::uint32_t label) const { return members[label]; }
  std::uint64_t entry_count(std::uint32_t label) const { return entries[label]; }
  std::size_t label_capacity() const { return members.size(); }

  // Labels every vertex of the graph, O(V + E α(V)): a union-find forest over the rows read in vertex
  // order (which the graph reads fastest), linking the larger root under the smaller so that a root is
  // its tree's smallest vertex, then one pass in vertex order that labels each vertex as its root and
  // rings it in after the root. search_stamp holds the forest.
  void rebuild(const Graph& graph) {
    const std::size_t n = graph.vertex_count();
    member_of.assign(n, Member{});
    members.clear();
    entries.clear();
    free_labels.clear();
    reserve(n, 0);
    std::vector<std::uint32_t>& parent = search_stamp;
    parent.resize(n);
    for (std::size_t x = 0; x < n; ++x) parent[x] = static_cast<std::uint32_t>(x);
    const auto root = [&parent](std::uint32_t x) {
      while (parent[x] != x) {
        parent[x] = parent[parent[x]];
        x = parent[x];
      }
      return x;
    };
    for (std::size_t i = 0; i < n; ++i) {
      const VertexId x = static_cast<VertexId>(i);
      std::uint32_t own = x;  // x's root, kept as x's tree joins others
      graph.for_each_out_neighbor(x, [&](VertexId w) {
        if (w >= x) return;
        const std::uint32_t other = root(w);
        if (other == own) return;
        parent[std::max(own, other)] = std::min(own, other);
        own = std::min(own, other);
      });
    }
    label_forest(graph, root);
  }

  // The labelling of rebuild with the forest grown on a team (concurrent_forest_on): every root is
  // still its tree's smallest vertex, so the labels, rings and counts are rebuild's exactly. The
  // forest costs O((V + E α(V)) / threads); the labelling pass is rebuild's, O(V), on one thread,
  // and may run beside other work of the team (label_grown_forest).
  void rebuild_on(WorkerTeam& team, const Graph& graph) {
    grow_forest_on(team, graph);
    label_grown_forest(graph);
  }
  void grow_forest_on(WorkerTeam& team, const Graph& graph) {
    const std::size_t n = graph.vertex_count();
    // No fill: the labelling pass writes every vertex's entry before any reads it.
    member_of.resize(n);
    members.clear();
    entries.clear();
    free_labels.clear();
    reserve(n, 0);
    search_stamp.resize(n);
    concurrent_forest_on(team, graph, search_stamp.data(), n);
  }
  void label_grown_forest(const Graph& graph) {
    label_forest(graph, [this](std::uint32_t x) { return search_stamp[x]; });
  }

 private:
  // After the forest in search_stamp is built, root(x) giving x's root: labels each vertex as its
  // root in one pass in vertex order and rings it in after the root, then clears the forest.
  template <class Root>
  void label_forest(const Graph& graph, Root&& root) {
    const std::size_t n = graph.vertex_count();
    std::vector<std::uint32_t>& parent = search_stamp;
    for (std::size_t i = 0; i < n; ++i) {
      const VertexId x = static_cast<VertexId>(i);
      const std::uint32_t r = root(x);
      std::uint32_t label = 0;
      if (r == x) {
        label = allocate();
        member_of[x] = Member{label, x, x};
      } else {
        label = member_of[r].label;
        const VertexId after = member_of[r].next;
        member_of[x] = Member{label, after, r};
        member_of[after].prev = x;
        member_of[r].next = x;
      }
      ++members[label];
      entries[label] += graph.out_degree(x);
    }
    std::fill(parent.begin(), parent.end(), 0);
  }

 public:

  // Room for n vertices and for labels more than there are now, so that no later call allocates.
  void reserve(std::size_t n, std::size_t more_labels) {
    reserve_at_least(member_of, n);
    reserve_at_least(search_stamp, n);
    reserve_at_least(side_a, n);
    reserve_at_least(side_b, n);
    const std::size_t labels = members.size() + more_labels;
    reserve_at_least(members, labels);
    reserve_at_least(entries, labels);
    reserve_at_least(free_labels, labels);
    reserve_at_least(freed_in_round, labels);
  }

  // Vertices added by growth are isolated, each a component of its own.
  void cover(std::size_t n) {
    while (member_of.size() < n) {
      const VertexId v = static_cast<VertexId>(member_of.size());
      const std::uint32_t label = allocate();
      members[label] = 1;
      member_of.push_back(Member{label, v, v});
    }
    if (search_stamp.size() < n) search_stamp.resize(n, 0);
  }

  // After the edge u - v (u != v) was inserted.
  void joined(VertexId u, VertexId v, WorkBudget& work) {
    std::uint32_t keep = member_of[v].label;
    std::uint32_t merge = member_of[u].label;
    if (keep == merge) {
      entries[keep] += 2;
      return;
    }
    VertexId start = u;
    VertexId into = v;
    if (members[merge] > members[keep]) {
      std::swap(keep, merge);
      std::swap(start, into);
    }
    work.used += members[merge];
    members[keep] += members[merge];
    entries[keep] += entries[merge] + 2;
    members[merge] = 0;
    entries[merge] = 0;
    free_labels.push_back(merge);
    VertexId x = start;
    do {
      member_of[x].label = keep;
      x = member_of[x].next;
    } while (x != start);
    // Splicing the rings after start and after into joins them into one.
    const VertexId after_start = member_of[start].next;
    const VertexId after_into = member_of[into].next;
    member_of[start].next = after_into;
    member_of[after_into].prev = start;
    member_of[into].next = after_start;
    member_of[after_start].prev = into;
  }

  void loop_added(VertexId u) { entries[member_of[u].label] += 1; }
  void loop_removed(VertexId u) { entries[member_of[u].label] -= 1; }

  // After the edge u - v (u != v) was removed. Two breadth-first searches take turns, the one that
  // has read less going next, until one finds a vertex the other has reached (still connected) or
  // runs out (that side is the piece cut off and takes a new label). The searches cost at most twice
  // the smaller piece plus one row. False when the budget ran out first; the labels then still join
  // u and v.
  bool cut(const Graph& graph, VertexId u, VertexId v, WorkBudget& work) {
    const std::uint32_t label = member_of[u].label;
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

  // Gives whole components, listed one after another with the ends of their runs, fresh labels and
  // rings. Every member of a label any of them had must be listed: the old labels are freed whole.
  template <class RowEntries>
  void relabel(const std::vector<VertexId>& vertices, const std::vector<std::size_t>& ends,
               RowEntries&& row_entries) {
    ++relabel_round_;
    if (relabel_round_ == 0) {
      std::fill(freed_in_round.begin(), freed_in_round.end(), 0);
      relabel_round_ = 1;
    }
    if (freed_in_round.size() < members.size()) freed_in_round.resize(members.size(), 0);
    for (const VertexId x : vertices) {
      const std::uint32_t old = member_of[x].label;
      if (old == no_label || freed_in_round[old] == relabel_round_) continue;
      freed_in_round[old] = relabel_round_;
      members[old] = 0;
      entries[old] = 0;
      free_labels.push_back(old);
    }
    std::size_t start = 0;
    for (const std::size_t end : ends) {
      const std::uint32_t label = allocate();
      for (std::size_t i = start; i < end; ++i) member_of[vertices[i]].label = label;
      ring(vertices.data() + start, vertices.data() + end);
      members[label] = end - start;
      entries[label] = row_entries(start, end);
      start = end;
    }
  }

  // Per vertex: its label, and its neighbours in the ring of its component's members.
  struct Member {
    std::uint32_t label = no_label;
    VertexId next = 0;
    VertexId prev = 0;
  };

  // State, kept as named members so tests can check it. member_of is per vertex; members and entries
  // are per label, and a label is free (listed in free_labels) exactly when it has no members.
  std::vector<Member> member_of;
  std::vector<std::uint64_t> members;
  std::vector<std::uint64_t> entries;
  std::vector<std::uint32_t> free_labels;
  // Scratch of the searches: a stamp per vertex names the side that reached it in this round.
  std::vector<std::uint32_t> search_stamp;
  std::vector<VertexId> side_a;
  std::vector<VertexId> side_b;
  // Per label, the relabelling round that freed it.
  std::vector<std::uint32_t> freed_in_round;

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

  // Links the vertices into one ring, in this order.
  void ring(const VertexId* first, const VertexId* last) {
    const std::size_t count = static_cast<std::size_t>(last - first);
    for (std::size_t i = 0; i < count; ++i) {
      member_of[first[i]].next = first[i + 1 == count ? 0 : i + 1];
      member_of[first[i]].prev = first[i == 0 ? count - 1 : i - 1];
    }
  }

  void unring(VertexId v) {
    const Member& member = member_of[v];
    member_of[member.prev].next = member.next;
    member_of[member.next].prev = member.prev;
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
    for (const VertexId x : piece) {
      unring(x);
      member_of[x].label = label;
    }
    ring(piece.data(), piece.data() + piece.size());
    members[label] = piece.size();
    entries[label] = row_entries;
    members[from] -= piece.size();
    entries[from] -= row_entries;
    return true;
  }

  std::uint32_t search_round_ = 1;
  std::uint32_t relabel_round_ = 0;
};

}  // namespace kelvane::detail
