// What an analysis needs of its graph type, as concepts: each analysis checks its own at the top of its
// class and names it in the message, so a graph type that lacks an operation fails there, with the
// missing requirement in the compiler's notes, instead of deep inside a template body. DynamicGraph
// and WeightedDynamicGraph satisfy every one; docs/cpp.md tables them, and a package test builds the
// graph type that table describes for each analysis. Compile time only.
#pragma once

#include "kelvane/detail/requires_cxx20.hpp"

#include <concepts>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>

#include "kelvane/graph/types.hpp"
#include "kelvane/graph/update_batch.hpp"
#include "kelvane/graph/weighted_update_batch.hpp"

namespace kelvane {

namespace detail {

// Visitors of the shapes the analyses pass: one neighbour at a time, or a neighbour and a weight.
struct NeighborVisitor {
  void operator()(VertexId) const {}
};
struct WeightedNeighborVisitor {
  void operator()(VertexId, std::uint64_t) const {}
};

}  // namespace detail

// Unweighted read.
template <class G>
concept GraphRange = requires(const G& g) {
  { g.vertex_count() } -> std::convertible_to<std::size_t>;
  { g.directed() } -> std::convertible_to<bool>;
};

template <class G>
concept OutRowGraph = GraphRange<G> && requires(const G& g, VertexId u, detail::NeighborVisitor visit) {
  g.for_each_out_neighbor(u, visit);
};

template <class G>
concept InRowGraph = requires(const G& g, VertexId v, detail::NeighborVisitor visit) {
  g.for_each_in_neighbor(v, visit);
};

template <class G>
concept OutDegreeGraph = requires(const G& g, VertexId u) {
  { g.out_degree(u) } -> std::convertible_to<std::size_t>;
};

template <class G>
concept InDegreeGraph = requires(const G& g, VertexId v) {
  { g.in_degree(v) } -> std::convertible_to<std::size_t>;
};

template <class G>
concept EdgeTestGraph = requires(const G& g, VertexId u, VertexId v) {
  { g.has_edge(u, v) } -> std::convertible_to<bool>;
};

template <class G>
concept VersionedGraph = requires(const G& g) {
  { g.version() } -> std::convertible_to<std::uint64_t>;
};

// Batch application: the whole batch in order, then one version (an empty batch changes nothing).
template <class G>
concept BatchGraph = requires(G& g, const UpdateBatch& batch) { g.apply(batch); };

// Record-by-record application, the version counted by the caller.
template <class G>
concept RecordGraph = requires(G& g, const EdgeUpdate& update) {
  g.apply_update(update);
  g.bump_version();
};

// Weighted read: per vertex in range, a map from each out-neighbour to the edge's weight, with find
// and end as std::map<VertexId, std::uint64_t> offers them, and iteration over (neighbour, weight).
template <class Row>
concept WeightedRow = requires(const Row& row, VertexId v) {
  { row.find(v) == row.end() } -> std::convertible_to<bool>;
  { row.find(v)->second } -> std::convertible_to<std::uint64_t>;
  { std::begin(row)->first } -> std::convertible_to<VertexId>;
  { std::begin(row)->second } -> std::convertible_to<std::uint64_t>;
  std::begin(row) != std::end(row);
};

template <class G>
concept WeightedReadGraph = GraphRange<G> && requires(const G& g, VertexId u) {
  { g.adjacency_map(u) } -> WeightedRow;
};

template <class G>
concept WeightedBatchGraph = requires(G& g, const WeightedUpdateBatch& batch) { g.apply(batch); };

// What each analysis needs: the operations of the table in docs/cpp.md.
template <class G>
concept BFSGraph = OutRowGraph<G> && InRowGraph<G> && OutDegreeGraph<G> && EdgeTestGraph<G> && BatchGraph<G>;

template <class G>
concept ComponentsGraph = OutRowGraph<G> && EdgeTestGraph<G> && VersionedGraph<G> && BatchGraph<G>;

template <class G>
concept KCoreGraph = OutRowGraph<G> && InRowGraph<G> && OutDegreeGraph<G> && InDegreeGraph<G> &&
                     EdgeTestGraph<G> && VersionedGraph<G> && BatchGraph<G> && RecordGraph<G>;

template <class G>
concept PageRankGraph = OutRowGraph<G> && InRowGraph<G> && OutDegreeGraph<G> && InDegreeGraph<G> && BatchGraph<G>;

template <class G>
concept TriangleCountGraph = OutRowGraph<G> && InRowGraph<G> && OutDegreeGraph<G> && InDegreeGraph<G> &&
                             EdgeTestGraph<G> && VersionedGraph<G> && RecordGraph<G>;

template <class G>
concept WeightedSSSPGraph = WeightedReadGraph<G> && WeightedBatchGraph<G>;

namespace detail {

// The weight of u -> v in a weighted row, if the edge is there: through the row's own weight_of where
// it has one (one search, no iterator), else find. A copy, so a row returned by value may go.
template <class Row>
std::optional<std::uint64_t> weight_in(const Row& row, VertexId v) {
  if constexpr (requires { { row.weight_of(v) } -> std::convertible_to<const std::uint64_t*>; }) {
    const std::uint64_t* held = row.weight_of(v);
    if (held == nullptr) return std::nullopt;
    return *held;
  } else {
    const auto found = row.find(v);
    if (found == row.end()) return std::nullopt;
    return static_cast<std::uint64_t>(found->second);
  }
}

// Calls visit(v, w) for each entry of a weighted row: through the row's own for_each where it has one,
// else by iteration.
template <class Row, class Visit>
void for_each_weighted(const Row& row, Visit&& visit) {
  if constexpr (requires { row.for_each(visit); }) {
    row.for_each(visit);
  } else {
    for (const auto& entry : row) visit(static_cast<VertexId>(entry.first), static_cast<std::uint64_t>(entry.second));
  }
}

}  // namespace detail
}  // namespace kelvane
