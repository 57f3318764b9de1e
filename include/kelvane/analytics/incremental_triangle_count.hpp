// Triangle count of a graph kept current under edge-update batches, each update moving it by the triangles
// its edge closes or opens. Construction is O(n + m^1.5) at worst; an update costs one intersection.
#pragma once

#include "kelvane/detail/requires_cxx20.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "kelvane/analytics/parallel_triangle_count.hpp"
#include "kelvane/detail/access.hpp"
#include "kelvane/graph/dynamic_graph.hpp"
#include "kelvane/graph/graph_concepts.hpp"
#include "kelvane/graph/lazy_zero_vector.hpp"
#include "kelvane/detail/access.hpp"
#include "kelvane/graph/memory_headroom.hpp"
#include "kelvane/graph/types.hpp"
#include "kelvane/graph/update_batch.hpp"

namespace kelvane {

// Counts the triangles of the simple undirected graph underlying Graph: two distinct vertices are
// adjacent when either direction of the edge between them is present, and a self-loop belongs to no
// triangle. On an undirected graph without self-loops this is the plain triangle count.
template <class Graph>
class BasicIncrementalTriangleCount {
  friend struct detail::Access;
  static_assert(TriangleCountGraph<Graph>,
                "BasicIncrementalTriangleCount<Graph>: Graph must satisfy kelvane::TriangleCountGraph "
                "(vertex_count, directed, for_each_out_neighbor, for_each_in_neighbor, out_degree, in_degree, "
                "has_edge, version, apply_update, bump_version)");

 public:
  // O(k log k + m) to find the k vertices with edges, read their degrees and orient the edges (on a
  // DynamicGraph k counts the vertices its storage holds anything for, not the id range; a graph
  // type without vertices_with_edges() costs O(n) there), then O(sum over oriented edges (x, y) of
  // the forward row of y), which is O(m^1.5) at worst; the oriented copy of the edges is freed afterwards.
  explicit BasicIncrementalTriangleCount(Graph& bound_graph) : graph(&bound_graph) { count_all(); }
  // Bound and empty, computing nothing: a checkpoint's load fills the state.
  BasicIncrementalTriangleCount(detail::Unbuilt, Graph& bound_graph) : graph(&bound_graph) {}

  // Bound to one graph for life: an analysis is neither copied nor moved, since a copy would share the
  // graph with its original. Construct it where it is to live (in place, std::optional, std::unique_ptr).
  BasicIncrementalTriangleCount(const BasicIncrementalTriangleCount&) = delete;
  BasicIncrementalTriangleCount& operator=(const BasicIncrementalTriangleCount&) = delete;

  // The same count and degrees, with the count taken on `threads` threads (count_triangles_on).
  BasicIncrementalTriangleCount(Graph& bound_graph, std::size_t threads) : graph(&bound_graph) {
    if (threads <= 1) {
      count_all();
      return;
    }
    WorkerTeam team(threads);
    const std::size_t n = graph->vertex_count();
    detail::read_degrees_on(team, out_degrees, n, [this](VertexId x) { return graph->out_degree(x); });
    if (graph->directed()) detail::read_degrees_on(team, in_degrees, n, [this](VertexId x) { return graph->in_degree(x); });
    degrees_version = graph->version();
    triangle_count = detail::count_triangles_on(team, *graph, [this](VertexId x) { return walk_length(x); });
  }

  [[nodiscard]] std::uint64_t value() const { return triangle_count; }

  // Repair: per update one intersection, O(min(d_u, d_v) · log max(d_u, d_v)) with degrees read in O(1),
  // independent of the graph's size. There is no fallback, except that after changes made to the graph
  // by other means the first batch re-reads the degrees as construction does, in O(k log k).
  void apply(const UpdateBatch& batch) {
    if (batch.updates.empty()) return;
    group_begin(batch);
    for (std::size_t i = 0; i < batch.updates.size(); ++i) {
      group_before_record(batch, i);
      graph->apply_update(batch.updates[i]);
      group_after_record(batch, i);
    }
    graph->bump_version();
    degrees_version = graph->version();
  }

  // The graph version of the construction or the last apply.
  std::uint64_t last_seen_version() const { return degrees_version; }
  const Graph& bound_graph() const { return *graph; }

 private:
  // The steps of apply, for AnalysisGroup: begin before the graph changes, before_record and
  // after_record around each record the graph applies, finish once it has the batch. A failure of
  // the graph leaves the count describing the records it kept, as apply does; a failure of this
  // count while following the records (out of memory) has it counted afresh from the graph.
  void group_begin(const UpdateBatch&) {
    if (graph->version() != degrees_version) read_degrees();
  }
  void group_cancel() noexcept {}
  bool group_steps_records() const { return true; }
  void group_before_record(const UpdateBatch& batch, std::size_t index) {
    const EdgeUpdate& update = batch.updates[index];
    const bool add = update.kind == UpdateKind::add;
    pending_changes_ = graph->has_edge(update.u, update.v) != add;
    if (!pending_changes_) return;  // changes no edge, but may grow the vertex range
    make_degree_room(std::max(update.u, update.v));
    // A self-loop, or one direction of a pair whose other direction stays, leaves the adjacency unchanged.
    const bool adjacency_changes = update.u != update.v && !(graph->directed() && graph->has_edge(update.v, update.u));
    pending_closed_ = adjacency_changes ? common_neighbors(update.u, update.v) : 0;
  }
  void group_after_record(const UpdateBatch& batch, std::size_t index) {
    if (pending_changes_) count_applied(batch.updates[index], pending_closed_);
    pending_changes_ = false;
  }
  void group_finish(const UpdateBatch&) {
    if (failed_while_following_) {
      failed_while_following_ = false;
      count_all();
    }
    degrees_version = graph->version();
  }
  void group_fail(const UpdateBatch&) {
    if (failed_while_following_) {
      failed_while_following_ = false;
      count_all();
    }
  }
  // Called by a group when before_record or after_record threw: the count no longer follows the graph.
  void group_dropped() { failed_while_following_ = true; }

 public:

 private:
  Graph* graph;
  std::uint64_t triangle_count = 0;
  // Exact merged-row lengths, so that an intersection picks its walked row without walking both.
  // On an undirected graph in_degrees stays empty (in-rows equal out-rows). Only the degrees of
  // vertices with edges are written: a grown range reads zero and takes no memory.
  detail::LazyZeroVector<std::uint64_t> out_degrees;
  detail::LazyZeroVector<std::uint64_t> in_degrees;
  // The graph version the degrees describe; any other version means the graph changed behind us.
  std::uint64_t degrees_version = 0;
  // Between before_record and after_record: whether the record changes an edge, and the triangles it closes or opens.
  bool pending_changes_ = false;
  std::uint64_t pending_closed_ = 0;
  bool failed_while_following_ = false;

  std::uint64_t out_degree_of(VertexId x) const { return x < out_degrees.size() ? out_degrees[x] : 0; }
  std::uint64_t in_degree_of(VertexId x) const { return x < in_degrees.size() ? in_degrees[x] : 0; }
  // Length of x's neighbourhood as walked by common_neighbors (an upper bound on its distinct size).
  std::uint64_t walk_length(VertexId x) const {
    return graph->directed() ? out_degree_of(x) + in_degree_of(x) : out_degree_of(x);
  }

  // Number of vertices w other than a and b adjacent to both. Walks the shorter neighbourhood (a's on
  // a tie) and tests each entry by bisection in the other vertex's rows.
  std::uint64_t common_neighbors(VertexId a, VertexId b) const {
    const bool walk_b = walk_length(b) < walk_length(a);
    const VertexId walked = walk_b ? b : a;
    const VertexId searched = walk_b ? a : b;
    std::uint64_t count = 0;
    if (!graph->directed()) {
      graph->for_each_out_neighbor(walked, [&](VertexId w) {
        if (w != a && w != b && graph->has_edge(searched, w)) ++count;
      });
      return count;
    }
    const auto adjacent_to_searched = [&](VertexId w) {
      return w != a && w != b && (graph->has_edge(searched, w) || graph->has_edge(w, searched));
    };
    graph->for_each_out_neighbor(walked, [&](VertexId w) {
      if (adjacent_to_searched(w)) ++count;
    });
    // A reciprocal pair appears in both rows; count it from the out-row only.
    graph->for_each_in_neighbor(walked, [&](VertexId w) {
      if (!graph->has_edge(walked, w) && adjacent_to_searched(w)) ++count;
    });
    return count;
  }

  // Nothing here can fail, so a failed update leaves count and degrees describing the graph.
  void count_applied(const EdgeUpdate& update, std::uint64_t closed) {
    const VertexId u = update.u;
    const VertexId v = update.v;
    if (update.kind == UpdateKind::add) {
      triangle_count += closed;
      ++out_degrees[u];
      if (graph->directed()) {
        ++in_degrees[v];
      } else if (u != v) {
        ++out_degrees[v];
      }
    } else {
      // Only a count made stale by changes behind the analysis's back can fall below zero.
      triangle_count -= std::min(closed, triangle_count);
      --out_degrees[u];
      if (graph->directed()) {
        --in_degrees[v];
      } else if (u != v) {
        --out_degrees[v];
      }
    }
  }

  void make_degree_room(VertexId largest) {
    const std::size_t needed = std::size_t{largest} + 1;
    if (out_degrees.size() < needed) out_degrees.resize(needed);
    if (graph->directed() && in_degrees.size() < needed) in_degrees.resize(needed);
  }

  // The graph's own list where it keeps one (DynamicGraph: in the vertices that hold anything);
  // otherwise a scan of the id range.
  std::vector<VertexId> vertices_with_edges() const {
    if constexpr (requires(const Graph& g) { g.vertices_with_edges(); }) {
      return graph->vertices_with_edges();
    } else {
      std::vector<VertexId> linked;
      const std::size_t n = graph->vertex_count();
      for (std::size_t x = 0; x < n; ++x) {
        const auto v = static_cast<VertexId>(x);
        if (graph->out_degree(v) != 0 || (graph->directed() && graph->in_degree(v) != 0)) linked.push_back(v);
      }
      return linked;
    }
  }

  // Only the degrees of the vertices with edges are read and written, so the pages of isolated
  // ranges stay untouched and a far id costs nothing. Returns those vertices, ascending.
  std::vector<VertexId> read_degrees() {
    const std::size_t n = graph->vertex_count();
    std::vector<VertexId> linked = vertices_with_edges();
    // The degrees written take at most the whole array, or a fresh page each: checked before
    // anything changes.
    const std::size_t sides = graph->directed() ? 2 : 1;
    ensure_memory_for(memory_times(sides, std::min(memory_times(n, sizeof(std::uint64_t)), memory_times(linked.size(), 4096))));
    out_degrees.assign(n, 0);
    for (const VertexId x : linked) out_degrees[x] = graph->out_degree(x);
    if (graph->directed()) {
      in_degrees.assign(n, 0);
      for (const VertexId x : linked) in_degrees[x] = graph->in_degree(x);
    } else {
      in_degrees.clear();
    }
    degrees_version = graph->version();
    return linked;
  }

  // Orients every adjacency from its lower-ranked endpoint, rank = (walk length, id), and counts each
  // triangle once, from its lowest-ranked vertex: its two other vertices are both in that vertex's
  // forward row, and the higher of them is in the forward row of the lower. Ranking by degree keeps
  // every forward row short, O(sqrt(m)), hubs included; numbering the rows by rank keeps the hubs,
  // which fill most forward rows, together in memory. Only vertices with edges are ranked: isolated
  // ones close no triangle, and a sparse range then costs its edges, not its size.
  void count_all() {
    const std::vector<VertexId> linked = read_degrees();
    const std::size_t count = linked.size();
    // The working arrays below, written whole before the count: ranks, offsets, their cursors and
    // the in-row marks per linked vertex, and one forward entry per adjacency.
    std::uint64_t walked = 0;
    for (const VertexId x : linked) walked += walk_length(x);
    ensure_memory_for(memory_add(memory_times(count, 2 * sizeof(VertexId) + 2 * sizeof(std::uint64_t) + 1),
                                 memory_times(static_cast<std::size_t>(walked / 2 + 1), sizeof(VertexId))));
    const detail::LazyZeroVector<VertexId> rank = ranks(linked);

    // Forward rows in rank order, holding ranks; the rows are walked twice, to size and to fill.
    std::vector<std::uint64_t> offsets(count + 1, 0);
    for_each_forward(linked, rank, [&](VertexId x, VertexId) { ++offsets[std::size_t{rank[x]} + 1]; });
    for (std::size_t r = 0; r < count; ++r) offsets[r + 1] += offsets[r];
    std::vector<VertexId> forward(offsets[count]);
    {
      std::vector<std::uint64_t> next(offsets.begin(), offsets.end() - 1);
      for_each_forward(linked, rank, [&](VertexId x, VertexId w) { forward[next[rank[x]]++] = rank[w]; });
    }

    std::vector<unsigned char> in_row(count, 0);
    std::uint64_t total = 0;
    for (std::size_t r = 0; r < count; ++r) {
      const VertexId* const row = forward.data() + offsets[r];
      const VertexId* const row_end = forward.data() + offsets[r + 1];
      for (const VertexId* s = row; s != row_end; ++s) in_row[*s] = 1;
      for (const VertexId* s = row; s != row_end; ++s) {
        const VertexId* const next_end = forward.data() + offsets[std::size_t{*s} + 1];
        for (const VertexId* t = forward.data() + offsets[*s]; t != next_end; ++t) total += in_row[*t];
      }
      for (const VertexId* s = row; s != row_end; ++s) in_row[*s] = 0;
    }
    triangle_count = total;
  }

  // Position of every linked vertex among them in the order (walk length, id), by a counting sort
  // over the lengths; indexed by vertex id, and never written for the others.
  detail::LazyZeroVector<VertexId> ranks(const std::vector<VertexId>& linked) const {
    std::uint64_t longest = 0;
    for (const VertexId x : linked) longest = std::max(longest, walk_length(x));
    std::vector<std::uint64_t> first(longest + 1, 0);
    for (const VertexId x : linked) ++first[walk_length(x)];
    std::uint64_t sum = 0;
    for (std::uint64_t& slot : first) sum += std::exchange(slot, sum);
    detail::LazyZeroVector<VertexId> rank(graph->vertex_count());
    for (const VertexId x : linked) rank[x] = static_cast<VertexId>(first[walk_length(x)]++);
    return rank;
  }

  // Calls visit(x, w) once for every adjacency {x, w} with x ranked below w; every neighbour of a
  // linked vertex is linked.
  template <class Visitor>
  void for_each_forward(const std::vector<VertexId>& linked, const detail::LazyZeroVector<VertexId>& rank,
                        Visitor&& visit) const {
    for (const VertexId x : linked) {
      graph->for_each_out_neighbor(x, [&](VertexId w) {
        if (rank[x] < rank[w]) visit(x, w);
      });
      if (graph->directed()) {
        graph->for_each_in_neighbor(x, [&](VertexId w) {
          if (rank[x] < rank[w] && !graph->has_edge(x, w)) visit(x, w);
        });
      }
    }
  }
};

class IncrementalTriangleCount : public BasicIncrementalTriangleCount<DynamicGraph> {
 public:
  using BasicIncrementalTriangleCount<DynamicGraph>::BasicIncrementalTriangleCount;
};

}  // namespace kelvane
