// Plain references for the differential tests, each a few lines over an edge-set model of the graph
// that shares no code with the library: breadth-first search, component labels, core numbers by their
// definition, triangles by enumeration, PageRank by power iteration and Dijkstra.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <queue>
#include <set>
#include <utility>
#include <vector>

#include "kelvane/graph/update_batch.hpp"
#include "kelvane/graph/weighted_update_batch.hpp"

namespace kelvane::testing {

// The graph as a set of directed pairs (both orientations of an undirected edge) over a vertex range
// that grows to every id a record names.
struct EdgeModel {
  bool directed = false;
  std::size_t vertices = 0;
  std::set<std::pair<VertexId, VertexId>> edges;

  void apply(const UpdateBatch& batch) {
    for (const EdgeUpdate& update : batch.updates) {
      vertices = std::max<std::size_t>(vertices, std::size_t{std::max(update.u, update.v)} + 1);
      const bool add = update.kind == UpdateKind::add;
      set(update.u, update.v, add);
      if (!directed) set(update.v, update.u, add);
    }
  }
  void set(VertexId u, VertexId v, bool add) {
    if (add) {
      edges.insert({u, v});
    } else {
      edges.erase({u, v});
    }
  }
  std::vector<std::vector<VertexId>> out_rows() const {
    std::vector<std::vector<VertexId>> rows(vertices);
    for (const auto& [u, v] : edges) rows[u].push_back(v);
    return rows;
  }
};

inline std::vector<std::uint32_t> plain_bfs(const EdgeModel& model, VertexId source) {
  constexpr std::uint32_t unreachable = 0xFFFFFFFFu;
  std::vector<std::uint32_t> distance(model.vertices, unreachable);
  if (source >= model.vertices) return distance;
  const auto rows = model.out_rows();
  std::deque<VertexId> queue{source};
  distance[source] = 0;
  while (!queue.empty()) {
    const VertexId u = queue.front();
    queue.pop_front();
    for (const VertexId v : rows[u]) {
      if (distance[v] == unreachable) {
        distance[v] = distance[u] + 1;
        queue.push_back(v);
      }
    }
  }
  return distance;
}

// Weak components, each labelled by its smallest vertex.
inline std::vector<VertexId> plain_component_labels(const EdgeModel& model) {
  std::vector<std::vector<VertexId>> both(model.vertices);
  for (const auto& [u, v] : model.edges) {
    both[u].push_back(v);
    both[v].push_back(u);
  }
  std::vector<VertexId> label(model.vertices, 0xFFFFFFFFu);
  for (VertexId start = 0; start < model.vertices; ++start) {
    if (label[start] != 0xFFFFFFFFu) continue;
    std::vector<VertexId> stack{start};
    label[start] = start;
    while (!stack.empty()) {
      const VertexId u = stack.back();
      stack.pop_back();
      for (const VertexId v : both[u]) {
        if (label[v] == 0xFFFFFFFFu) {
          label[v] = start;
          stack.push_back(v);
        }
      }
    }
  }
  return label;
}

// The largest k for which v lies in a set where every member has at least k row entries inside it (a
// self-loop counting once per row): the k-cores found by deleting short vertices, for k = 1, 2, ...
// A directed graph counts the out-row and the in-row.
inline std::vector<std::uint32_t> plain_core_numbers(const EdgeModel& model) {
  const std::size_t n = model.vertices;
  std::vector<std::uint32_t> core(n, 0);
  std::vector<bool> in_set(n, true);
  for (std::uint32_t k = 1;; ++k) {
    bool changed = true;
    while (changed) {
      changed = false;
      std::vector<std::uint32_t> degree(n, 0);
      for (const auto& [u, v] : model.edges) {
        if (!in_set[u] || !in_set[v]) continue;
        ++degree[u];
        if (model.directed) ++degree[v];
      }
      for (std::size_t v = 0; v < n; ++v) {
        if (in_set[v] && degree[v] < k) {
          in_set[v] = false;
          changed = true;
        }
      }
    }
    bool any = false;
    for (std::size_t v = 0; v < n; ++v) {
      if (in_set[v]) {
        core[v] = k;
        any = true;
      }
    }
    if (!any) return core;
  }
}

// Triangles of the underlying simple undirected graph: self-loops and directions ignored.
inline std::uint64_t plain_triangles(const EdgeModel& model) {
  std::set<std::pair<VertexId, VertexId>> simple;
  for (const auto& [u, v] : model.edges) {
    if (u != v) simple.insert({std::min(u, v), std::max(u, v)});
  }
  std::vector<std::set<VertexId>> higher(model.vertices);
  for (const auto& [u, v] : simple) higher[u].insert(v);
  std::uint64_t count = 0;
  for (const auto& [a, b] : simple) {
    for (const VertexId c : higher[b]) count += higher[a].contains(c) ? 1 : 0;
  }
  return count;
}

// Power iteration from the uniform vector with the dangling mass spread evenly, to a largest change
// of at most tol.
inline std::vector<double> plain_pagerank(const EdgeModel& model, double damping, double tol = 1e-13) {
  const std::size_t n = model.vertices;
  if (n == 0) return {};
  std::vector<std::size_t> out_degree(n, 0);
  for (const auto& edge : model.edges) ++out_degree[edge.first];
  std::vector<double> value(n, 1.0 / static_cast<double>(n));
  for (int iteration = 0; iteration < 1000; ++iteration) {
    double dangling = 0.0;
    for (std::size_t v = 0; v < n; ++v) dangling += out_degree[v] == 0 ? value[v] : 0.0;
    std::vector<double> next(n, (1.0 - damping) / static_cast<double>(n) + damping * dangling / static_cast<double>(n));
    for (const auto& [u, v] : model.edges) next[v] += damping * value[u] / static_cast<double>(out_degree[u]);
    double change = 0.0;
    for (std::size_t v = 0; v < n; ++v) change = std::max(change, std::fabs(next[v] - value[v]));
    value = std::move(next);
    if (change <= tol) break;
  }
  return value;
}

// The weighted graph as a map from directed pair to weight (both orientations when undirected).
struct WeightedModel {
  bool directed = false;
  std::size_t vertices = 0;
  std::map<std::pair<VertexId, VertexId>, std::uint64_t> weights;

  void apply(const WeightedUpdateBatch& batch) {
    for (const WeightedEdgeUpdate& update : batch.updates) {
      vertices = std::max<std::size_t>(vertices, std::size_t{std::max(update.u, update.v)} + 1);
      set(update.u, update.v, update);
      if (!directed) set(update.v, update.u, update);
    }
  }
  void set(VertexId u, VertexId v, const WeightedEdgeUpdate& update) {
    if (update.kind == UpdateKind::add) {
      weights[{u, v}] = update.weight;
    } else {
      weights.erase({u, v});
    }
  }
};

inline std::vector<std::uint64_t> plain_dijkstra(const WeightedModel& model, VertexId source) {
  constexpr std::uint64_t unreachable = (std::uint64_t{1} << 62) - 1;
  std::vector<std::uint64_t> distance(model.vertices, unreachable);
  if (source >= model.vertices) return distance;
  std::vector<std::vector<std::pair<VertexId, std::uint64_t>>> rows(model.vertices);
  for (const auto& [edge, w] : model.weights) rows[edge.first].emplace_back(edge.second, w);
  using Entry = std::pair<std::uint64_t, VertexId>;
  std::priority_queue<Entry, std::vector<Entry>, std::greater<>> heap;
  distance[source] = 0;
  heap.push({0, source});
  while (!heap.empty()) {
    const auto [d, u] = heap.top();
    heap.pop();
    if (d != distance[u]) continue;
    for (const auto& [v, w] : rows[u]) {
      if (d + w < distance[v]) {
        distance[v] = d + w;
        heap.push({d + w, v});
      }
    }
  }
  return distance;
}

}  // namespace kelvane::testing
