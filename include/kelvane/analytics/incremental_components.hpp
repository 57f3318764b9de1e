// Connected components (weak, for a directed graph) kept current by a union-find forest with union by
// rank and full path compression. Construction is O(V + E α(V)); see apply() for the cost of a batch.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "kelvane/graph/types.hpp"
#include "kelvane/graph/update_batch.hpp"

namespace kelvane {

template <class Graph>
class BasicIncrementalComponents {
 public:
  explicit BasicIncrementalComponents(Graph& graph) : graph_(graph) {
    const std::size_t n = graph_.vertex_count();
    parent.resize(n);
    rank.assign(n, 0);
    next_member.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      parent[i] = static_cast<VertexId>(i);
      next_member[i] = static_cast<VertexId>(i);
    }
    for (std::size_t i = 0; i < n; ++i) unite_row(static_cast<VertexId>(i), [](VertexId) { return true; });
    repaired_vertices = n;
  }

  // The root of v's tree. A vertex the forest does not track yet is its own component.
  VertexId component(VertexId v) { return v < parent.size() ? find_root(v) : v; }

  std::size_t last_repaired_vertices() const { return repaired_vertices; }
  std::size_t tracked_vertex_count() const { return parent.size(); }

  // Applies the batch to the graph and repairs the forest. Insert-only: one edge test and one union
  // per added edge, no pass over the vertices. With removals, every component that a removal's
  // endpoints belonged to before the batch is dissolved and rebuilt from the rows of its members:
  // O(C log C + R) for C members with R row entries, or O(V + R) when the members are a large share
  // of the vertices, so a removal inside a giant component rebuilds all of it.
  void apply(const UpdateBatch& batch) {
    const std::size_t n_old = parent.size();
    reserve_for(batch);
    collect_affected(batch, n_old);
    try {
      graph_.apply(batch);
    } catch (...) {
      // Whatever records the graph kept are read back from it, so the forest still matches it.
      repair(batch, n_old);
      throw;
    }
    repair(batch, n_old);
  }

 private:
  // Roots at or above this share of the tracked vertices are listed by a scan instead of a sort.
  static constexpr std::size_t scan_divisor = 16;

  VertexId find_root(VertexId x) {
    VertexId root = x;
    while (parent[root] != root) root = parent[root];
    while (parent[x] != root) {
      const VertexId up = parent[x];
      parent[x] = root;
      x = up;
    }
    return root;
  }

  void unite(VertexId x, VertexId y) {
    const VertexId a = find_root(x);
    const VertexId b = find_root(y);
    if (a == b) return;
    // Splicing the two member rings at their roots joins them into one.
    std::swap(next_member[a], next_member[b]);
    if (rank[a] < rank[b]) {
      parent[a] = b;
    } else {
      parent[b] = a;
      if (rank[a] == rank[b]) ++rank[a];
    }
  }

  // Unites i with each neighbour its row lists that `keep` accepts. In an undirected graph the edge
  // to a smaller neighbour w was united when w's row was visited, so only larger ones are taken.
  template <class Keep>
  void unite_row(VertexId i, Keep&& keep) {
    const bool skip_smaller = !graph_.directed();
    graph_.for_each_out_neighbor(i, [&](VertexId w) {
      if (w == i || (skip_smaller && w < i) || !keep(w)) return;
      unite(i, w);
    });
  }

  void sync_vertex_count() {
    const std::size_t n = graph_.vertex_count();
    for (std::size_t i = parent.size(); i < n; ++i) {
      parent.push_back(static_cast<VertexId>(i));
      rank.push_back(0);
      next_member.push_back(static_cast<VertexId>(i));
    }
  }

  // Takes every allocation of a batch before the graph changes, so the repair afterwards cannot fail.
  void reserve_for(const UpdateBatch& batch) {
    std::size_t n_new = std::max(parent.size(), graph_.vertex_count());
    std::size_t removals = 0;
    for (const EdgeUpdate& update : batch.updates) {
      n_new = std::max<std::size_t>(n_new, std::size_t{std::max(update.u, update.v)} + 1);
      if (update.kind == UpdateKind::remove) ++removals;
    }
    reserve_geometric(parent, n_new);
    reserve_geometric(rank, n_new);
    reserve_geometric(next_member, n_new);
    if (removals > 0) {
      if (marked.size() < parent.size()) marked.resize(parent.size(), 0);
      if (affected_roots.capacity() < 2 * removals) affected_roots.reserve(2 * removals);
    }
  }

  template <class T>
  static void reserve_geometric(std::vector<T>& values, std::size_t n) {
    if (n > values.capacity()) values.reserve(std::max(n, values.capacity() + values.capacity() / 2));
  }

  // Marks, whole, the current sets of both endpoints of every removal between tracked vertices.
  void collect_affected(const UpdateBatch& batch, std::size_t n_old) {
    affected_roots.clear();
    marked_vertices.clear();
    for (const EdgeUpdate& update : batch.updates) {
      if (update.kind != UpdateKind::remove || update.u >= n_old || update.v >= n_old) continue;
      mark_set(find_root(update.u));
      mark_set(find_root(update.v));
    }
    repaired_vertices = 0;
    for (const VertexId root : affected_roots) {
      VertexId x = root;
      do {
        ++repaired_vertices;
        x = next_member[x];
      } while (x != root);
    }
    try {
      marked_vertices.reserve(repaired_vertices);
    } catch (...) {
      clear_marks();
      throw;
    }
  }

  void clear_marks() {
    for (const VertexId root : affected_roots) {
      VertexId x = root;
      do {
        marked[x] = 0;
        x = next_member[x];
      } while (x != root);
    }
    affected_roots.clear();
  }

  void mark_set(VertexId root) {
    if (marked[root]) return;
    marked[root] = 1;
    affected_roots.push_back(root);
    for (VertexId x = next_member[root]; x != root; x = next_member[x]) marked[x] = 1;
  }

  void repair(const UpdateBatch& batch, std::size_t n_old) {
    sync_vertex_count();
    if (!affected_roots.empty()) rebuild_marked(n_old);
    for (const EdgeUpdate& update : batch.updates) {
      if (update.kind == UpdateKind::add && graph_.has_edge(update.u, update.v)) unite(update.u, update.v);
    }
  }

  // Rebuilds the marked sets from the rows after the batch, visiting members in ascending order so
  // the roots do not depend on the order of the rings. Clears the marks.
  void rebuild_marked(std::size_t n_old) {
    list_marked_ascending(n_old);
    for (const VertexId i : marked_vertices) {
      parent[i] = i;
      rank[i] = 0;
      next_member[i] = i;
    }
    for (const VertexId i : marked_vertices) {
      unite_row(i, [&](VertexId w) { return w < n_old && marked[w]; });
    }
    for (const VertexId i : marked_vertices) marked[i] = 0;
  }

  void list_marked_ascending(std::size_t n_old) {
    if (repaired_vertices >= n_old / scan_divisor) {
      for (std::size_t i = 0; i < n_old; ++i) {
        if (marked[i]) marked_vertices.push_back(static_cast<VertexId>(i));
      }
      return;
    }
    for (const VertexId root : affected_roots) {
      VertexId x = root;
      do {
        marked_vertices.push_back(x);
        x = next_member[x];
      } while (x != root);
    }
    std::sort(marked_vertices.begin(), marked_vertices.end());
  }

  Graph& graph_;
  std::size_t repaired_vertices = 0;

 public:
  // State, kept as named members so tests can check its invariants. Per tracked vertex: union-find
  // parent (a root is its own parent), rank bound, and the next member of its set on a ring through
  // all members, which lists a set without a pass over all vertices.
  std::vector<VertexId> parent;
  std::vector<std::uint8_t> rank;
  std::vector<VertexId> next_member;
  // Scratch reused by every batch; marked is all zeros between batches.
  std::vector<std::uint8_t> marked;
  std::vector<VertexId> affected_roots;
  std::vector<VertexId> marked_vertices;
};

}  // namespace kelvane
