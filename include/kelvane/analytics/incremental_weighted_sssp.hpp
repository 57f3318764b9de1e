// Weighted single-source shortest-path distances kept current across batches, by Dijkstra over a
// heap-ordered vector with lazy deletion. A full run costs O((V + E) log E).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <utility>
#include <vector>

#include "kelvane/detail/access.hpp"
#include "kelvane/graph/memory_headroom.hpp"
#include "kelvane/graph/types.hpp"
#include "kelvane/graph/weighted_update_batch.hpp"

namespace kelvane {

template <class Graph>
class BasicIncrementalWeightedSSSP {
  friend struct detail::Access;

 public:
  // Below the largest 64-bit value so that no relaxation can wrap: every sum stays at or below it.
  static constexpr std::uint64_t unreachable = (std::uint64_t{1} << 62) - 1;

  // Bound and empty, computing nothing: a checkpoint's load fills the state.
  BasicIncrementalWeightedSSSP(detail::Unbuilt, Graph& graph, VertexId source) : graph_(&graph), source_(source) {}
  BasicIncrementalWeightedSSSP(Graph& graph, VertexId source) : graph_(&graph), source_(source) {
    run_dijkstra(graph.vertex_count(), source_, distances_);
  }

  const std::vector<std::uint64_t>& distances() const { return distances_; }

  // Applies the batch to the graph, then repairs the distances. A batch of insertions and weight
  // decreases (judged against the graph before it) is repaired incrementally: O(B log degree) to
  // classify and seed, plus Dijkstra over the vertices whose distance improves, O(R log R) for R their
  // edges. A batch with any removal or weight increase runs Dijkstra in full: O((V + E) log E).
  // If the graph's apply fails part-way, the distances are recomputed for the records it kept before
  // the error propagates; a failure to reserve room for the distances changes nothing at all, and
  // neither does a grown range whose distances the machine has no memory to write (std::bad_alloc).
  void apply(const WeightedUpdateBatch& batch) {
    const bool full = needs_full_recompute(batch);
    reserve_for(batch);
    try {
      graph_->apply(batch);
      if (full) {
        run_dijkstra(graph_->vertex_count(), source_, distances_);
      } else {
        relax_added_edges(batch);
      }
    } catch (...) {
      run_dijkstra(graph_->vertex_count(), source_, distances_);
      throw;
    }
  }

  void recompute() { run_dijkstra(graph_->vertex_count(), source_, distances_); }

 private:
  using HeapEntry = std::pair<std::uint64_t, VertexId>;
  using Heap = std::vector<HeapEntry>;

  static void push(Heap& heap, std::uint64_t distance, VertexId vertex) {
    heap.emplace_back(distance, vertex);
    std::push_heap(heap.begin(), heap.end(), std::greater<>{});
  }

  // A removal, or an add that raises a weight held before the batch, can lengthen paths.
  bool needs_full_recompute(const WeightedUpdateBatch& batch) const {
    const std::size_t n = graph_->vertex_count();
    for (const WeightedEdgeUpdate& update : batch.updates) {
      if (update.kind == UpdateKind::remove) return true;
      if (update.u >= n) continue;
      const std::uint64_t* held = graph_->adjacency_map(update.u).weight_of(update.v);
      if (held != nullptr && *held < update.weight) return true;
    }
    return false;
  }

  // Room for one distance per vertex the graph will have after the batch, taken before it changes.
  // A grown range is written whole (unreachable), so the memory for it is checked first.
  void reserve_for(const WeightedUpdateBatch& batch) {
    std::size_t needed = graph_->vertex_count();
    for (const WeightedEdgeUpdate& update : batch.updates) {
      needed = std::max(needed, std::size_t{std::max(update.u, update.v)} + 1);
    }
    if (needed > distances_.capacity()) ensure_memory_for(needed * sizeof(std::uint64_t));
    distances_.reserve(needed);
  }

  // Every change lowers or adds a weight, so distances only decrease and each decrease starts at the
  // head of an added edge; the settle loop spreads exactly those decreases.
  void relax_added_edges(const WeightedUpdateBatch& batch) {
    distances_.resize(graph_->vertex_count(), unreachable);
    if (batch.updates.empty()) return;
    Heap heap;
    // A source the range reached only with this batch starts now, as a full run would start it.
    if (source_ < distances_.size() && distances_[source_] != 0) {
      distances_[source_] = 0;
      push(heap, 0, source_);
    }
    const bool undirected = !graph_->directed();
    for (const WeightedEdgeUpdate& update : batch.updates) {
      const VertexId u = update.u;
      const VertexId v = update.v;
      if (update.kind != UpdateKind::add || u >= distances_.size() || v >= distances_.size()) continue;
      const std::uint64_t* held = graph_->adjacency_map(u).weight_of(v);
      if (held == nullptr) continue;
      relax(heap, u, v, *held);
      if (undirected) relax(heap, v, u, *held);
    }
    settle(heap, distances_);
  }

  void relax(Heap& heap, VertexId from, VertexId to, std::uint64_t w) {
    const std::uint64_t d = distances_[from];
    if (d != unreachable && w <= unreachable - d && d + w < distances_[to]) {
      distances_[to] = d + w;
      push(heap, d + w, to);
    }
  }

  void run_dijkstra(std::size_t n, VertexId source, std::vector<std::uint64_t>& distances) const {
    if (n > distances.capacity()) ensure_memory_for(n * sizeof(std::uint64_t));
    distances.assign(n, unreachable);
    if (source >= n) return;
    distances[source] = 0;
    Heap heap;
    heap.emplace_back(0, source);
    settle(heap, distances);
  }

  // Pops the closest entry, skips it when stale, relaxes its out-edges. Sums never pass `unreachable`.
  // Once at least half of a large heap is stale, the stale entries are dropped in one pass and the
  // heap is rebuilt, O(heap): the live entries pop in the same order as before, and the stale ones no
  // longer cost a sift each. `stale` counts every push that lowers a finite distance, which bounds the
  // stale entries from above (the superseded entry may belong to an earlier call), so a rebuild is
  // paid for by the pushes since the last one.
  void settle(Heap& heap, std::vector<std::uint64_t>& distances) const {
    const std::size_t vertices = graph_->vertex_count();
    std::size_t stale = 0;
    while (!heap.empty()) {
      std::pop_heap(heap.begin(), heap.end(), std::greater<>{});
      const auto [d, x] = heap.back();
      heap.pop_back();
      if (x >= distances.size() || x >= vertices) continue;
      if (d != distances[x]) {
        stale -= stale > 0 ? 1 : 0;
        continue;
      }
      graph_->adjacency_map(x).for_each([&](VertexId y, std::uint64_t w) {
        if (y < distances.size() && w <= unreachable - d && d + w < distances[y]) {
          stale += distances[y] != unreachable ? std::size_t{1} : std::size_t{0};
          distances[y] = d + w;
          push(heap, d + w, y);
        }
      });
      if (stale >= rebuild_min_stale && 2 * stale >= heap.size()) {
        drop_stale(heap, distances);
        stale = 0;
      }
    }
  }

  static void drop_stale(Heap& heap, const std::vector<std::uint64_t>& distances) {
    const auto is_stale = [&](const HeapEntry& entry) { return entry.first != distances[entry.second]; };
    heap.erase(std::remove_if(heap.begin(), heap.end(), is_stale), heap.end());
    std::make_heap(heap.begin(), heap.end(), std::greater<>{});
  }

  // Smaller heaps are cheap enough to pop their stale entries one by one.
  static constexpr std::size_t rebuild_min_stale = 4096;

  Graph* graph_;
  VertexId source_;
  std::vector<std::uint64_t> distances_;
};

}  // namespace kelvane
