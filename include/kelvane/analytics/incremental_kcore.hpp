// Core numbers of every vertex kept current by re-peeling, with degree buckets, only the components a
// batch touches. Construction and recompute() are O(V + E); see apply() for the cost of a batch.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kelvane/graph/types.hpp"
#include "kelvane/graph/update_batch.hpp"

namespace kelvane {

// Core numbers of a directed graph follow the in-degree plus the out-degree: peeling a vertex lowers
// the degrees of its out- and in-neighbours, and a self-loop counts once in each direction.
template <class Graph>
class BasicIncrementalKCore {
 public:
  // Marks no candidate in local_index. Candidate numbers stay below the vertex count, so only a graph
  // of all 2^32 ids (256 GiB of rows alone) could give one this value.
  static constexpr std::uint32_t not_candidate = 0xFFFFFFFFu;

  explicit BasicIncrementalKCore(Graph& graph) : graph_(graph) { recompute(); }

  const std::vector<std::uint32_t>& core() const { return core_numbers; }
  std::size_t last_repaired_vertices() const { return repaired_vertices; }

  // Recomputes every core number from the graph, peeling its rows in place. O(V + E).
  void recompute() {
    const std::size_t n = graph_.vertex_count();
    reserve_peeling(n);
    std::uint32_t max_degree = 0;
    for (std::size_t v = 0; v < n; ++v) {
      const VertexId x = static_cast<VertexId>(v);
      degree[v] = static_cast<std::uint32_t>(graph_.out_degree(x) + (graph_.directed() ? graph_.in_degree(x) : 0));
      max_degree = std::max(max_degree, degree[v]);
    }
    sort_by_degree(n, max_degree);
    if (core_numbers.size() < n) core_numbers.resize(n, 0);
    peel(
        n, [&](std::size_t k, auto&& visit) { for_each_neighbor(static_cast<VertexId>(k), visit); },
        [&](std::size_t k, std::uint32_t level) { core_numbers[k] = level; });
    repaired_vertices = n;
  }

  // Applies the batch to the graph and repairs the core numbers. Undirected: the components, before
  // and after the batch, of every endpoint the batch names are re-peeled, O(C + R) for C vertices
  // with R row entries, so an edge inside a giant component re-peels all of it. Directed: a full
  // recompute, O(V + E).
  void apply(const UpdateBatch& batch) {
    if (batch.updates.empty()) {
      repaired_vertices = 0;
      return;
    }
    std::size_t n_new = graph_.vertex_count();
    for (const EdgeUpdate& update : batch.updates) {
      n_new = std::max<std::size_t>(n_new, std::size_t{std::max(update.u, update.v)} + 1);
    }
    if (graph_.directed()) {
      reserve_peeling(n_new);
      try {
        graph_.apply(batch);
      } catch (...) {
        recompute();
        throw;
      }
      recompute();
      return;
    }
    reserve(core_numbers, n_new);
    grow(local_index, n_new, not_candidate);
    // Only the components the endpoints have after the batch are searched: each component an endpoint
    // had before it lies inside them, since a piece the batch cut off holds an endpoint of a removed
    // edge and keeps every edge no record removed.
    MarkGuard guard{*this};
    try {
      graph_.apply(batch);
    } catch (...) {
      // Whatever records the graph kept are read back from it, so the numbers still match it.
      repair_components(batch);
      throw;
    }
    repair_components(batch);
  }

 private:
  // Clears the candidate marks however apply() ends, so local_index is all not_candidate between calls.
  struct MarkGuard {
    BasicIncrementalKCore& owner;
    ~MarkGuard() {
      for (const VertexId v : owner.candidate_list) owner.local_index[v] = not_candidate;
      owner.candidate_list.clear();
    }
  };

  // Marks the endpoints' components, copying their rows into the local adjacency, and re-peels it.
  // Every neighbour of a candidate is a candidate, whole components being marked, so the local
  // degrees are the graph's degrees. Nothing is written to core_numbers before all allocation is done.
  void repair_components(const UpdateBatch& batch) {
    local_offsets.assign(1, 0);
    local_targets.clear();
    for (const EdgeUpdate& update : batch.updates) {
      mark_component(update.u);
      mark_component(update.v);
    }
    const std::size_t count = candidate_list.size();
    reserve_peeling(count);
    std::uint32_t max_degree = 0;
    for (std::size_t k = 0; k < count; ++k) {
      degree[k] = static_cast<std::uint32_t>(local_offsets[k + 1] - local_offsets[k]);
      max_degree = std::max(max_degree, degree[k]);
    }
    sort_by_degree(count, max_degree);
    if (core_numbers.size() < graph_.vertex_count()) core_numbers.resize(graph_.vertex_count(), 0);
    peel(
        count,
        [&](std::size_t k, auto&& visit) {
          for (std::size_t e = local_offsets[k]; e < local_offsets[k + 1]; ++e) visit(local_targets[e]);
        },
        [&](std::size_t k, std::uint32_t level) { core_numbers[candidate_list[k]] = level; });
    repaired_vertices = count;
  }

  // Marks v's component by breadth-first search, numbering candidates in the order they are found;
  // candidate_list doubles as the queue. Each vertex's row is copied, as candidate numbers, into
  // local_targets when the vertex leaves the queue, so local_offsets follows the same numbering.
  void mark_component(VertexId v) {
    if (v >= graph_.vertex_count() || local_index[v] != not_candidate) return;
    std::size_t head = candidate_list.size();
    candidate_list.push_back(v);
    local_index[v] = static_cast<std::uint32_t>(head);
    while (head < candidate_list.size()) {
      const VertexId x = candidate_list[head++];
      graph_.for_each_out_neighbor(x, [&](VertexId w) {
        if (local_index[w] == not_candidate) {
          // Listed before it is marked, so the guard finds every mark even if the list cannot grow.
          candidate_list.push_back(w);
          local_index[w] = static_cast<std::uint32_t>(candidate_list.size() - 1);
        }
        local_targets.push_back(local_index[w]);
      });
      local_offsets.push_back(local_targets.size());
    }
  }

  template <class Visit>
  void for_each_neighbor(VertexId v, Visit&& visit) const {
    graph_.for_each_out_neighbor(v, visit);
    if (graph_.directed()) graph_.for_each_in_neighbor(v, visit);
  }

  void reserve_peeling(std::size_t count) {
    grow(degree, count, 0u);
    grow(position, count, 0u);
    grow(order, count, 0u);
    reserve(core_numbers, count);
  }

  template <class T>
  static void reserve(std::vector<T>& values, std::size_t n) {
    if (n > values.capacity()) values.reserve(std::max(n, values.capacity() + values.capacity() / 2));
  }

  template <class T>
  static void grow(std::vector<T>& values, std::size_t n, T fill) {
    if (n <= values.size()) return;
    reserve(values, n);
    values.resize(n, fill);
  }

  // Counting sort of vertices 0 .. count-1 by degree: order lists them by ascending degree,
  // bucket_start[d] is where degree d begins in order, position[k] is k's index in order.
  void sort_by_degree(std::size_t count, std::uint32_t max_degree) {
    bucket_start.assign(std::size_t{max_degree} + 2, 0);
    for (std::size_t k = 0; k < count; ++k) ++bucket_start[degree[k] + 1];
    for (std::size_t d = 1; d < bucket_start.size(); ++d) bucket_start[d] += bucket_start[d - 1];
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t p = bucket_start[degree[k]]++;
      position[k] = static_cast<std::uint32_t>(p);
      order[p] = static_cast<std::uint32_t>(k);
    }
    for (std::size_t d = bucket_start.size() - 1; d > 0; --d) bucket_start[d] = bucket_start[d - 1];
    bucket_start[0] = 0;
  }

  // Peels in order of remaining degree and reports each vertex's level through settle. A neighbour
  // above the peeled vertex's level moves down one bucket by swapping with its bucket's first vertex;
  // a neighbour at or below it (the vertex itself, for a self-loop) keeps its degree.
  template <class Neighbours, class Settle>
  void peel(std::size_t count, Neighbours&& neighbours, Settle&& settle) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t v = order[i];
      const std::uint32_t level = degree[v];
      settle(v, level);
      neighbours(v, [&](std::uint32_t u) {
        const std::uint32_t du = degree[u];
        if (du <= level) return;
        const std::uint32_t pu = position[u];
        const std::uint32_t pw = static_cast<std::uint32_t>(bucket_start[du]);
        const std::uint32_t w = order[pw];
        if (u != w) {
          order[pu] = w;
          position[w] = pu;
          order[pw] = u;
          position[u] = pw;
        }
        ++bucket_start[du];
        degree[u] = du - 1;
      });
    }
  }

  Graph& graph_;
  std::size_t repaired_vertices = 0;

 public:
  // State, kept as named members so tests can check it. core_numbers holds one number per vertex.
  std::vector<std::uint32_t> core_numbers;
  // Scratch reused by every call. local_index numbers the candidates of a batch (all not_candidate
  // between calls), candidate_list lists them by number, and local_offsets / local_targets hold their
  // rows in those numbers. degree, position and order are indexed by the number a peel works with:
  // the vertex id in recompute(), the candidate number in apply().
  std::vector<std::uint32_t> local_index;
  std::vector<VertexId> candidate_list;
  std::vector<std::size_t> local_offsets;
  std::vector<std::uint32_t> local_targets;
  std::vector<std::uint32_t> degree;
  std::vector<std::uint32_t> position;
  std::vector<std::uint32_t> order;
  std::vector<std::size_t> bucket_start;
};

}  // namespace kelvane
