// The graph types of the C++ chapter's table, built from the table itself: MinimalGraph<ops> offers
// exactly the operations named in ops and nothing else, each a plain implementation over ordered sets
// (MinimalWeightedGraph over std::map rows, as the chapter says is enough). The contract tests
// instantiate every analysis over the type its table row describes and check that the analysis's
// concept rejects the type without any one of those operations.
#pragma once

#include <kelvane/graph/types.hpp>
#include <kelvane/graph/update_batch.hpp>
#include <kelvane/graph/weighted_update_batch.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>
#include <vector>

namespace contract {

using kelvane::EdgeUpdate;
using kelvane::UpdateBatch;
using kelvane::VertexId;

// One bit per operation of the table; the names are those of the operations.
namespace op {
inline constexpr unsigned vertex_count = 1u << 0;
inline constexpr unsigned directed = 1u << 1;
inline constexpr unsigned for_each_out_neighbor = 1u << 2;
inline constexpr unsigned for_each_in_neighbor = 1u << 3;
inline constexpr unsigned out_degree = 1u << 4;
inline constexpr unsigned in_degree = 1u << 5;
inline constexpr unsigned has_edge = 1u << 6;
inline constexpr unsigned version = 1u << 7;
inline constexpr unsigned apply = 1u << 8;
inline constexpr unsigned apply_update = 1u << 9;
inline constexpr unsigned bump_version = 1u << 10;
inline constexpr unsigned adjacency_map = 1u << 11;
inline constexpr unsigned count = 12;
}  // namespace op

constexpr bool offers(unsigned ops, unsigned operation) { return (ops & operation) != 0; }

// Rows are sets, visited in ascending order; ids beyond the range read as empty rows, and a record
// naming one grows the range.
template <unsigned Ops>
class MinimalGraph {
 public:
  explicit MinimalGraph(std::size_t vertices = 0, bool is_directed = false)
      : directed_(is_directed), out_(vertices), in_(is_directed ? vertices : 0) {}

  std::size_t vertex_count() const
    requires(offers(Ops, op::vertex_count))
  {
    return out_.size();
  }
  bool directed() const
    requires(offers(Ops, op::directed))
  {
    return directed_;
  }
  std::uint64_t version() const
    requires(offers(Ops, op::version))
  {
    return version_;
  }
  template <class Visitor>
    requires(offers(Ops, op::for_each_out_neighbor))
  void for_each_out_neighbor(VertexId u, Visitor&& visit) const {
    if (u < out_.size()) {
      for (const VertexId v : out_[u]) visit(v);
    }
  }
  template <class Visitor>
    requires(offers(Ops, op::for_each_in_neighbor))
  void for_each_in_neighbor(VertexId v, Visitor&& visit) const {
    const auto& rows = directed_ ? in_ : out_;
    if (v < rows.size()) {
      for (const VertexId u : rows[v]) visit(u);
    }
  }
  std::size_t out_degree(VertexId u) const
    requires(offers(Ops, op::out_degree))
  {
    return u < out_.size() ? out_[u].size() : 0;
  }
  std::size_t in_degree(VertexId v) const
    requires(offers(Ops, op::in_degree))
  {
    const auto& rows = directed_ ? in_ : out_;
    return v < rows.size() ? rows[v].size() : 0;
  }
  bool has_edge(VertexId u, VertexId v) const
    requires(offers(Ops, op::has_edge))
  {
    return u < out_.size() && out_[u].contains(v);
  }
  void apply(const UpdateBatch& batch)
    requires(offers(Ops, op::apply))
  {
    if (batch.updates.empty()) return;
    for (const EdgeUpdate& update : batch.updates) set(update);
    ++version_;
  }
  void apply_update(const EdgeUpdate& update)
    requires(offers(Ops, op::apply_update))
  {
    set(update);
  }
  void bump_version()
    requires(offers(Ops, op::bump_version))
  {
    ++version_;
  }

 private:
  void set(const EdgeUpdate& update) {
    const std::size_t needed = std::size_t{std::max(update.u, update.v)} + 1;
    if (out_.size() < needed) out_.resize(needed);
    if (directed_ && in_.size() < needed) in_.resize(needed);
    const bool add = update.kind == kelvane::UpdateKind::add;
    set(out_[update.u], update.v, add);
    set(directed_ ? in_[update.v] : out_[update.v], update.u, add);
  }
  static void set(std::set<VertexId>& row, VertexId v, bool add) {
    if (add) {
      row.insert(v);
    } else {
      row.erase(v);
    }
  }

  bool directed_;
  std::vector<std::set<VertexId>> out_;
  std::vector<std::set<VertexId>> in_;  // directed graphs only: the transpose of out_
  std::uint64_t version_ = 0;
};

// A weighted graph of std::map rows: adjacency_map hands out the map itself.
template <unsigned Ops>
class MinimalWeightedGraph {
 public:
  explicit MinimalWeightedGraph(std::size_t vertices = 0, bool is_directed = false)
      : directed_(is_directed), rows_(vertices) {}

  std::size_t vertex_count() const
    requires(offers(Ops, op::vertex_count))
  {
    return rows_.size();
  }
  bool directed() const
    requires(offers(Ops, op::directed))
  {
    return directed_;
  }
  std::uint64_t version() const
    requires(offers(Ops, op::version))
  {
    return version_;
  }
  const std::map<VertexId, std::uint64_t>& adjacency_map(VertexId u) const
    requires(offers(Ops, op::adjacency_map))
  {
    return rows_[u];
  }
  void apply(const kelvane::WeightedUpdateBatch& batch)
    requires(offers(Ops, op::apply))
  {
    if (batch.updates.empty()) return;
    for (const kelvane::WeightedEdgeUpdate& update : batch.updates) {
      const std::size_t needed = std::size_t{std::max(update.u, update.v)} + 1;
      if (rows_.size() < needed) rows_.resize(needed);
      set(update.u, update.v, update);
      if (!directed_) set(update.v, update.u, update);
    }
    ++version_;
  }

 private:
  void set(VertexId u, VertexId v, const kelvane::WeightedEdgeUpdate& update) {
    if (update.kind == kelvane::UpdateKind::add) {
      rows_[u][v] = update.weight;
    } else {
      rows_[u].erase(v);
    }
  }

  bool directed_;
  std::vector<std::map<VertexId, std::uint64_t>> rows_;
  std::uint64_t version_ = 0;
};

}  // namespace contract
