// Triangle count of a graph kept current under edge-update batches, each update moving it by the triangles
// its edge closes or opens. Construction is O(n + m^1.5) at worst; an update costs one intersection.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kelvane/graph/dynamic_graph.hpp"
#include "kelvane/graph/types.hpp"
#include "kelvane/graph/update_batch.hpp"

namespace kelvane {

// Counts the triangles of the simple undirected graph underlying Graph: two distinct vertices are
// adjacent when either direction of the edge between them is present, and a self-loop belongs to no
// triangle. On an undirected graph without self-loops this is the plain triangle count.
template <class Graph>
class BasicIncrementalTriangleCount {
 public:
  // O(n + m) to read the degrees and orient the edges, then O(sum over oriented edges (x, y) of the
  // forward row of y), which is O(m^1.5) at worst; the oriented copy of the edges is freed afterwards.
  explicit BasicIncrementalTriangleCount(Graph& bound_graph) : graph(&bound_graph) { count_all(); }

  std::uint64_t value() const { return triangle_count; }

  // Repair: per update one intersection, O(min(d_u, d_v) · log max(d_u, d_v)) with degrees read in O(1),
  // independent of the graph's size. There is no fallback, except that after changes made to the graph
  // by other means the first batch re-reads the degrees in O(n + pending corrections).
  void apply(const UpdateBatch& batch) {
    if (batch.updates.empty()) return;
    if (graph->version() != degrees_version) read_degrees();
    for (const EdgeUpdate& update : batch.updates) apply_one(update);
    graph->bump_version();
    degrees_version = graph->version();
  }

 private:
  Graph* graph;
  std::uint64_t triangle_count = 0;
  // Exact merged-row lengths, so that an intersection picks its walked row without walking both.
  // On an undirected graph in_degrees stays empty (in-rows equal out-rows).
  std::vector<std::uint64_t> out_degrees;
  std::vector<std::uint64_t> in_degrees;
  // The graph version the degrees describe; any other version means the graph changed behind us.
  std::uint64_t degrees_version = 0;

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

  void apply_one(const EdgeUpdate& update) {
    const VertexId u = update.u;
    const VertexId v = update.v;
    const bool add = update.kind == UpdateKind::add;
    if (graph->has_edge(u, v) == add) {
      graph->apply_update(update);  // changes no edge, but may grow the vertex range
      return;
    }
    make_degree_room(std::max(u, v));
    // A self-loop, or one direction of a pair whose other direction stays, leaves the adjacency unchanged.
    const bool adjacency_changes = u != v && !(graph->directed() && graph->has_edge(v, u));
    const std::uint64_t closed = adjacency_changes ? common_neighbors(u, v) : 0;
    graph->apply_update(update);
    // Nothing below can fail, so a failed update leaves count and degrees describing the graph.
    if (add) {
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
    if (out_degrees.size() < needed) out_degrees.resize(needed, 0);
    if (graph->directed() && in_degrees.size() < needed) in_degrees.resize(needed, 0);
  }

  void read_degrees() {
    const std::size_t n = graph->vertex_count();
    out_degrees.assign(n, 0);
    for (std::size_t x = 0; x < n; ++x) out_degrees[x] = graph->out_degree(static_cast<VertexId>(x));
    if (graph->directed()) {
      in_degrees.assign(n, 0);
      for (std::size_t x = 0; x < n; ++x) in_degrees[x] = graph->in_degree(static_cast<VertexId>(x));
    } else {
      in_degrees.clear();
    }
    degrees_version = graph->version();
  }

  // Orients every adjacency from its lower-ranked endpoint, rank = (walk length, id), and counts each
  // triangle once, from its lowest-ranked vertex: its two other vertices are both in that vertex's
  // forward row, and the higher of them is in the forward row of the lower. Ranking by degree keeps
  // every forward row short, O(sqrt(m)), hubs included.
  void count_all() {
    read_degrees();
    const std::size_t n = graph->vertex_count();
    const auto precedes = [this](VertexId x, VertexId y) {
      const std::uint64_t lx = walk_length(x);
      const std::uint64_t ly = walk_length(y);
      return lx < ly || (lx == ly && x < y);
    };
    std::uint64_t listed = 0;
    for (const std::uint64_t d : out_degrees) listed += d;
    // Undirected rows list each adjacency twice and each self-loop once; a directed pair at most twice.
    std::vector<VertexId> forward;
    forward.reserve(graph->directed() ? listed : listed / 2);
    std::vector<std::uint64_t> offsets(n + 1, 0);
    for (std::size_t i = 0; i < n; ++i) {
      const VertexId x = static_cast<VertexId>(i);
      offsets[i] = forward.size();
      graph->for_each_out_neighbor(x, [&](VertexId w) {
        if (precedes(x, w)) forward.push_back(w);
      });
      if (graph->directed()) {
        graph->for_each_in_neighbor(x, [&](VertexId w) {
          if (precedes(x, w) && !graph->has_edge(x, w)) forward.push_back(w);
        });
      }
    }
    offsets[n] = forward.size();

    std::vector<unsigned char> in_row(n, 0);
    std::uint64_t total = 0;
    for (std::size_t x = 0; x < n; ++x) {
      const VertexId* const row = forward.data() + offsets[x];
      const VertexId* const row_end = forward.data() + offsets[x + 1];
      for (const VertexId* y = row; y != row_end; ++y) in_row[*y] = 1;
      for (const VertexId* y = row; y != row_end; ++y) {
        const VertexId* const next_end = forward.data() + offsets[*y + 1];
        for (const VertexId* w = forward.data() + offsets[*y]; w != next_end; ++w) total += in_row[*w];
      }
      for (const VertexId* y = row; y != row_end; ++y) in_row[*y] = 0;
    }
    triangle_count = total;
  }
};

class IncrementalTriangleCount : public BasicIncrementalTriangleCount<DynamicGraph> {
 public:
  using BasicIncrementalTriangleCount<DynamicGraph>::BasicIncrementalTriangleCount;
};

}  // namespace kelvane
