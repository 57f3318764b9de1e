// A full PageRank solve: power iteration from the uniform vector with the dangling mass spread evenly,
// stopped on the largest single change. O(n + m) to snapshot the in-rows, then O(n + m) per iteration.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kelvane/graph/types.hpp"

namespace kelvane {

struct PageRankSolve {
  std::vector<double> values;
  std::uint64_t iterations = 0;
  double residual_l1 = 0.0;
  double residual_linf = 0.0;
  bool converged = false;
};

// The larger of two changes, where a NaN change wins: a NaN residual must never read as converged.
inline double max_change(double largest, double change) {
  return (change > largest || std::isnan(change)) ? change : largest;
}

// The in-rows of a graph read once into compressed rows, with every out-degree, so the iterations
// of one solve run over flat arrays instead of the graph's merged rows. Each vertex's share of a
// sum lives in a slot; slots are ordered by descending out-degree so that the shares most rows read
// sit together in cache. Rows keep their ascending order of source ids, which fixes the sums.
class InRowSnapshot {
 public:
  template <class Graph>
  explicit InRowSnapshot(const Graph& graph) {
    const std::size_t n = graph.vertex_count();
    out_degrees_.resize(n);
    std::size_t entries = 0;
    for (std::size_t v = 0; v < n; ++v) {
      out_degrees_[v] = static_cast<double>(graph.out_degree(static_cast<VertexId>(v)));
      entries += graph.in_degree(static_cast<VertexId>(v));
    }
    assign_slots();
    sources_.reserve(entries);
    offsets_.resize(n + 1);
    offsets_[0] = 0;
    for (std::size_t v = 0; v < n; ++v) {
      graph.for_each_in_neighbor(static_cast<VertexId>(v), [this](VertexId u) { sources_.push_back(slots_[u]); });
      offsets_[v + 1] = sources_.size();
    }
  }

  std::size_t vertex_count() const { return out_degrees_.size(); }
  const std::vector<std::uint64_t>& offsets() const { return offsets_; }
  // The slots of each in-row's sources, in ascending order of the source ids.
  const std::vector<VertexId>& sources() const { return sources_; }
  const std::vector<VertexId>& slots() const { return slots_; }
  // Out-degrees as doubles: exact below 2^53, and each share is then one division.
  const std::vector<double>& out_degrees() const { return out_degrees_; }

 private:
  // A counting sort by degree: descending degree, ties in ascending id. O(n + largest degree).
  void assign_slots() {
    const std::size_t n = out_degrees_.size();
    std::size_t largest = 0;
    for (const double degree : out_degrees_) largest = std::max(largest, static_cast<std::size_t>(degree));
    std::vector<std::size_t> first_slot(largest + 2, 0);
    for (const double degree : out_degrees_) ++first_slot[largest - static_cast<std::size_t>(degree) + 1];
    for (std::size_t d = 1; d < first_slot.size(); ++d) first_slot[d] += first_slot[d - 1];
    slots_.resize(n);
    for (std::size_t v = 0; v < n; ++v) {
      slots_[v] = static_cast<VertexId>(first_slot[largest - static_cast<std::size_t>(out_degrees_[v])]++);
    }
  }

  std::vector<std::uint64_t> offsets_;
  std::vector<VertexId> sources_;
  std::vector<VertexId> slots_;
  std::vector<double> out_degrees_;
};

// Every sum runs in ascending vertex order (in-rows ascending, dangling vertices ascending, residuals
// ascending), so a solve of the same graph with the same arguments is reproducible to the bit.
template <class Graph>
PageRankSolve solve_pagerank(const Graph& graph, double damping, std::size_t max_iterations, double tol) {
  PageRankSolve solve;
  const std::size_t n = graph.vertex_count();
  if (n == 0) {
    solve.converged = true;
    return solve;
  }
  const double count = static_cast<double>(n);
  std::vector<double> current(n, 1.0 / count);
  if (max_iterations == 0) {
    solve.values = std::move(current);
    return solve;
  }

  const InRowSnapshot rows(graph);
  const std::vector<std::uint64_t>& offsets = rows.offsets();
  const std::vector<VertexId>& sources = rows.sources();
  const std::vector<double>& degrees = rows.out_degrees();
  const std::vector<VertexId>& slots = rows.slots();

  // share[u] = current[u] / deg(u): the term u adds to each of its out-neighbours' sums.
  std::vector<double> next(n);
  std::vector<double> share(n, 0.0);
  std::vector<double> next_share(n, 0.0);
  double dangling = 0.0;
  for (std::size_t u = 0; u < n; ++u) {
    if (degrees[u] == 0.0) {
      dangling += current[u];
    } else {
      share[slots[u]] = current[u] / degrees[u];
    }
  }

  const double teleport = (1.0 - damping) / count;
  for (std::uint64_t iteration = 1;; ++iteration) {
    const double base = (dangling * damping) / count + teleport;
    double next_dangling = 0.0;
    double l1 = 0.0;
    double linf = 0.0;
    for (std::size_t v = 0; v < n; ++v) {
      double sum = 0.0;
      for (std::uint64_t k = offsets[v]; k < offsets[v + 1]; ++k) sum += share[sources[k]];
      const double value = sum * damping + base;
      next[v] = value;
      const double change = std::fabs(value - current[v]);
      l1 += change;
      linf = max_change(linf, change);
      if (degrees[v] == 0.0) {
        next_dangling += value;
      } else {
        next_share[slots[v]] = value / degrees[v];
      }
    }
    current.swap(next);
    share.swap(next_share);
    dangling = next_dangling;
    solve.iterations = iteration;
    solve.residual_l1 = l1;
    solve.residual_linf = linf;
    if (linf <= tol) {
      solve.converged = true;
      break;
    }
    if (iteration == max_iterations) break;
  }
  solve.values = std::move(current);
  return solve;
}

}  // namespace kelvane
