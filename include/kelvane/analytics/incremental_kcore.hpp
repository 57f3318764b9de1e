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
  explicit BasicIncrementalKCore(Graph& graph) : graph_(graph) { recompute(); }

  const std::vector<std::uint32_t>& core() const { return core_numbers; }
  std::size_t last_repaired_vertices() const { return repaired_vertices; }

  // Recomputes every core number from the graph. O(V + E).
  void recompute() {
    const std::size_t n = graph_.vertex_count();
    reserve_scratch(n);
    repair_cores<true>(n);
  }

  // Applies the batch to the graph and repairs the core numbers. Undirected: the components, before
  // and after the batch, of every endpoint the batch names are found by breadth-first search and
  // re-peeled, O(C + R) for C vertices with R row entries, so an edge inside a giant component
  // re-peels all of it. Directed: a full recompute, O(V + E).
  void apply(const UpdateBatch& batch) {
    if (batch.updates.empty()) {
      repaired_vertices = 0;
      return;
    }
    const std::size_t n_old = graph_.vertex_count();
    std::size_t n_new = n_old;
    for (const EdgeUpdate& update : batch.updates) {
      n_new = std::max<std::size_t>(n_new, std::size_t{std::max(update.u, update.v)} + 1);
    }
    reserve_scratch(n_new);
    if (graph_.directed()) {
      try {
        graph_.apply(batch);
      } catch (...) {
        recompute();
        throw;
      }
      recompute();
      return;
    }
    MarkGuard guard{*this};
    mark_limit = n_old;
    for (const EdgeUpdate& update : batch.updates) {
      mark_component(update.u);
      mark_component(update.v);
    }
    try {
      graph_.apply(batch);
    } catch (...) {
      // Whatever records the graph kept are read back from it, so the numbers still match it.
      finish_repair(batch);
      throw;
    }
    finish_repair(batch);
  }

 private:
  // Clears the candidate marks however apply() ends, so the scratch is all zeros between calls.
  struct MarkGuard {
    BasicIncrementalKCore& owner;
    ~MarkGuard() {
      for (const VertexId v : owner.candidate_list) owner.candidates[v] = 0;
      owner.candidate_list.clear();
    }
  };

  void finish_repair(const UpdateBatch& batch) {
    mark_limit = graph_.vertex_count();
    for (const EdgeUpdate& update : batch.updates) {
      mark_component(update.u);
      mark_component(update.v);
    }
    repair_cores<false>(candidate_list.size());
  }

  // Every buffer a repair over up to n vertices needs, taken before the graph changes. Each one only
  // grows, geometrically.
  void reserve_scratch(std::size_t n) {
    grow(candidates, n);
    grow(degree, n);
    grow(position, n);
    reserve(order, n);
    reserve(candidate_list, n);
    reserve(core_numbers, n);
  }

  template <class T>
  static void reserve(std::vector<T>& values, std::size_t n) {
    if (n > values.capacity()) values.reserve(std::max(n, values.capacity() + values.capacity() / 2));
  }

  template <class T>
  static void grow(std::vector<T>& values, std::size_t n) {
    if (n <= values.size()) return;
    reserve(values, n);
    values.resize(n, T{0});
  }

  // Marks v's component by breadth-first search; candidate_list doubles as the queue, since every
  // vertex enters it once. Stops at vertices marked earlier and ignores ids at or above mark_limit.
  void mark_component(VertexId v) {
    if (v >= mark_limit || v >= graph_.vertex_count() || candidates[v]) return;
    std::size_t head = candidate_list.size();
    candidates[v] = 1;
    candidate_list.push_back(v);
    while (head < candidate_list.size()) {
      const VertexId x = candidate_list[head++];
      graph_.for_each_out_neighbor(x, [&](VertexId w) {
        if (w >= mark_limit || candidates[w]) return;
        candidates[w] = 1;
        candidate_list.push_back(w);
      });
    }
  }

  template <class Visit>
  void for_each_neighbor(VertexId v, Visit&& visit) const {
    graph_.for_each_out_neighbor(v, visit);
    if (graph_.directed()) graph_.for_each_in_neighbor(v, visit);
  }

  // Recomputes the core numbers of the candidates (all n vertices when every_vertex, otherwise
  // candidate_list) by bucket peeling; every other vertex keeps its number. Either way every neighbour
  // of a candidate is a candidate: all vertices are, and marked components are closed under
  // adjacency (an edge the batch added has both endpoints' components marked after it), so the
  // degrees among candidates are the graph's degrees. All allocation happens before core_numbers is
  // written, so a failure leaves the numbers as they were.
  template <bool every_vertex>
  void repair_cores(std::size_t count) {
    const std::size_t n = graph_.vertex_count();
    const auto vertex_at = [&](std::size_t k) {
      if constexpr (every_vertex) {
        return static_cast<VertexId>(k);
      } else {
        return candidate_list[k];
      }
    };

    std::uint32_t max_degree = 0;
    for (std::size_t k = 0; k < count; ++k) {
      const VertexId v = vertex_at(k);
      const std::size_t d = graph_.out_degree(v) + (graph_.directed() ? graph_.in_degree(v) : 0);
      degree[v] = static_cast<std::uint32_t>(d);
      max_degree = std::max(max_degree, degree[v]);
    }
    bucket_start.assign(count == 0 ? 0 : std::size_t{max_degree} + 2, 0);
    if (core_numbers.size() < n) core_numbers.resize(n, 0);
    repaired_vertices = count;
    if (count == 0) return;

    // Counting sort of the candidates by degree: order holds them by ascending remaining degree,
    // bucket_start[d] is where degree d begins, position is each vertex's index in order.
    for (std::size_t k = 0; k < count; ++k) ++bucket_start[degree[vertex_at(k)] + 1];
    for (std::size_t d = 1; d < bucket_start.size(); ++d) bucket_start[d] += bucket_start[d - 1];
    order.resize(count);
    for (std::size_t k = 0; k < count; ++k) {
      const VertexId v = vertex_at(k);
      const std::size_t p = bucket_start[degree[v]]++;
      position[v] = static_cast<std::uint32_t>(p);
      order[p] = v;
    }
    for (std::size_t d = bucket_start.size() - 1; d > 0; --d) bucket_start[d] = bucket_start[d - 1];
    bucket_start[0] = 0;

    // Peel in order of remaining degree; a neighbour above the peeled vertex's level moves down one
    // bucket by swapping with the first vertex of its bucket.
    for (std::size_t i = 0; i < count; ++i) {
      const VertexId v = order[i];
      const std::uint32_t level = degree[v];
      core_numbers[v] = level;
      for_each_neighbor(v, [&](VertexId u) {
        if (degree[u] <= level) return;
        const std::uint32_t du = degree[u];
        const std::size_t pu = position[u];
        const std::size_t pw = bucket_start[du];
        const VertexId w = order[pw];
        if (u != w) {
          order[pu] = w;
          position[w] = static_cast<std::uint32_t>(pu);
          order[pw] = u;
          position[u] = static_cast<std::uint32_t>(pw);
        }
        ++bucket_start[du];
        --degree[u];
      });
    }
  }

  Graph& graph_;
  std::size_t repaired_vertices = 0;
  std::size_t mark_limit = 0;

 public:
  // State, kept as named members so tests can check it. core_numbers holds one number per vertex.
  std::vector<std::uint32_t> core_numbers;
  // Scratch reused by every batch; candidates is all zeros between calls, the others are only read
  // where a repair wrote them first.
  std::vector<std::uint8_t> candidates;
  std::vector<VertexId> candidate_list;
  std::vector<std::uint32_t> degree;
  std::vector<std::uint32_t> position;
  std::vector<VertexId> order;
  std::vector<std::size_t> bucket_start;
};

}  // namespace kelvane
