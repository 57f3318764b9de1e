// A weighted graph built in one batch from a source of weighted add records: record i is the edge
// u -> v with weight w, a later record of the same edge replacing its weight, a self-loop stored once.
// The vertex count is the larger of `vertices` and 1 + the largest id. O(records + vertices) through the
// graph's net-change path, the records read where they are and each row built from its sorted run.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "kelvane/graph/types.hpp"
#include "kelvane/graph/weighted_dynamic_graph.hpp"

namespace kelvane {

// A record source: `size()` records, `for_each(visit)` calling visit(VertexId u, VertexId v,
// std::uint64_t weight) for each in order.
template <class Records>
WeightedDynamicGraph weighted_graph_from_records(const Records& records, std::size_t vertices, bool directed) {
  WeightedDynamicGraph graph(vertices, directed);
  graph.apply_add_records(records);
  return graph;
}

// Rows of an (N, 2) id array with a weight each: row i is the edge ids[2i] -> ids[2i + 1], weights[i].
class WeightedPairRecords {
 public:
  WeightedPairRecords(const VertexId* ids, const std::uint64_t* weights, std::size_t rows)
      : ids_(ids), weights_(weights), rows_(rows) {}
  std::size_t size() const { return rows_; }
  template <class Visit>
  void for_each(Visit&& visit) const {
    for (std::size_t i = 0; i < rows_; ++i) visit(ids_[2 * i], ids_[2 * i + 1], weights_[i]);
  }

 private:
  const VertexId* ids_;
  const std::uint64_t* weights_;
  std::size_t rows_;
};

// Edge i runs from sources[i] to targets[i] with weights[i].
class WeightedColumnRecords {
 public:
  WeightedColumnRecords(const VertexId* sources, const VertexId* targets, const std::uint64_t* weights,
                        std::size_t rows)
      : sources_(sources), targets_(targets), weights_(weights), rows_(rows) {}
  std::size_t size() const { return rows_; }
  template <class Visit>
  void for_each(Visit&& visit) const {
    for (std::size_t i = 0; i < rows_; ++i) visit(sources_[i], targets_[i], weights_[i]);
  }

 private:
  const VertexId* sources_;
  const VertexId* targets_;
  const std::uint64_t* weights_;
  std::size_t rows_;
};

// The entries of a validated CSR matrix, row by row, with their values as weights: entry (t, w) is the
// edge t -> w; an undirected graph takes only the entries with w >= t, `edges` of them in all.
template <class Offset, class Index>
class WeightedCsrRecords {
 public:
  WeightedCsrRecords(const Offset* offsets, const Index* indices, const std::uint64_t* weights, std::size_t rows,
                     bool directed, std::size_t edges)
      : offsets_(offsets), indices_(indices), weights_(weights), rows_(rows), directed_(directed), edges_(edges) {}
  std::size_t size() const { return edges_; }
  template <class Visit>
  void for_each(Visit&& visit) const {
    for (std::size_t t = 0; t < rows_; ++t) {
      for (auto k = offsets_[t]; k < offsets_[t + 1]; ++k) {
        const auto w = static_cast<std::size_t>(indices_[k]);
        if (directed_ || w >= t) visit(static_cast<VertexId>(t), static_cast<VertexId>(w), weights_[k]);
      }
    }
  }

 private:
  const Offset* offsets_;
  const Index* indices_;
  const std::uint64_t* weights_;
  std::size_t rows_;
  bool directed_;
  std::size_t edges_;
};

}  // namespace kelvane
