// A graph's edges written out as columns or as CSR rows, read in place from its rows. Edge columns hold
// every edge once, ascending by (u, v): an undirected edge as u <= v, a self-loop once. CSR rows hold
// every stored direction (both of an undirected edge). Each export is O(vertices + edges) and writes
// into storage the caller sized from the matching count.
#pragma once

#include <cstddef>
#include <cstdint>

#include "kelvane/graph/dynamic_graph.hpp"
#include "kelvane/graph/types.hpp"
#include "kelvane/graph/weighted_dynamic_graph.hpp"

namespace kelvane {

namespace detail {

// Calls visit(u, v, weight) for every edge once, ascending by (u, v); weight is 1 on an unweighted graph.
template <class Visit>
void for_each_edge_once(const DynamicGraph& graph, Visit&& visit) {
  const auto n = static_cast<VertexId>(graph.vertex_count());
  const bool directed = graph.directed();
  for (VertexId u = 0; u < n; ++u) {
    graph.for_each_out_neighbor(u, [&](VertexId v) {
      if (directed || v >= u) visit(u, v, std::uint64_t{1});
    });
  }
}

template <class Visit>
void for_each_edge_once(const WeightedDynamicGraph& graph, Visit&& visit) {
  const auto n = static_cast<VertexId>(graph.vertex_count());
  const bool directed = graph.directed();
  for (VertexId u = 0; u < n; ++u) {
    graph.adjacency_map(u).for_each([&](VertexId v, std::uint64_t w) {
      if (directed || v >= u) visit(u, v, w);
    });
  }
}

inline std::size_t stored_degree(const DynamicGraph& graph, VertexId u) { return graph.out_degree(u); }
inline std::size_t stored_degree(const WeightedDynamicGraph& graph, VertexId u) {
  return graph.adjacency_map(u).size();
}

}  // namespace detail

// The number of entries csr_entries writes: every stored direction. O(vertices).
template <class Graph>
std::size_t stored_entry_count(const Graph& graph) {
  std::size_t count = 0;
  for (std::size_t u = 0; u < graph.vertex_count(); ++u) count += detail::stored_degree(graph, static_cast<VertexId>(u));
  return count;
}

// The number of rows edge_columns writes: every edge once. O(vertices) directed, O(vertices + edges)
// undirected.
template <class Graph>
std::size_t edge_count(const Graph& graph) {
  if (graph.directed()) return stored_entry_count(graph);
  std::size_t count = 0;
  detail::for_each_edge_once(graph, [&count](VertexId, VertexId, std::uint64_t) { ++count; });
  return count;
}

// Writes edge i as (u[i], v[i]) and, when `weight` is not null, its weight; room for edge_count(graph).
template <class Graph>
void edge_columns(const Graph& graph, VertexId* u, VertexId* v, std::uint64_t* weight = nullptr) {
  std::size_t i = 0;
  if (weight == nullptr) {
    detail::for_each_edge_once(graph, [&](VertexId a, VertexId b, std::uint64_t) {
      u[i] = a;
      v[i] = b;
      ++i;
    });
    return;
  }
  detail::for_each_edge_once(graph, [&](VertexId a, VertexId b, std::uint64_t w) {
    u[i] = a;
    v[i] = b;
    weight[i] = w;
    ++i;
  });
}

// Writes the CSR row offsets of the stored directions, vertex_count() + 1 entries; returns the last.
template <class Graph, class Offset>
std::size_t csr_offsets(const Graph& graph, Offset* offsets) {
  std::size_t total = 0;
  offsets[0] = 0;
  for (std::size_t u = 0; u < graph.vertex_count(); ++u) {
    total += detail::stored_degree(graph, static_cast<VertexId>(u));
    offsets[u + 1] = static_cast<Offset>(total);
  }
  return total;
}

// Writes the targets of every row, ascending within a row, and each entry's weight (1 on an unweighted
// graph) when `data` is not null; room for csr_offsets' total.
template <class Index, class Data>
void csr_entries(const DynamicGraph& graph, Index* indices, Data* data) {
  std::size_t k = 0;
  for (std::size_t u = 0; u < graph.vertex_count(); ++u) {
    graph.for_each_out_neighbor(static_cast<VertexId>(u), [&](VertexId v) { indices[k++] = static_cast<Index>(v); });
  }
  if (data != nullptr) {
    for (std::size_t i = 0; i < k; ++i) data[i] = Data{1};
  }
}

template <class Index, class Data>
void csr_entries(const WeightedDynamicGraph& graph, Index* indices, Data* data) {
  std::size_t k = 0;
  for (std::size_t u = 0; u < graph.vertex_count(); ++u) {
    graph.adjacency_map(static_cast<VertexId>(u)).for_each([&](VertexId v, std::uint64_t w) {
      indices[k] = static_cast<Index>(v);
      if (data != nullptr) data[k] = static_cast<Data>(w);
      ++k;
    });
  }
}

}  // namespace kelvane
