// Weighted single-source shortest-path distances kept current across batches, by Dijkstra over a
// heap-ordered vector with lazy deletion. A full run costs O((V + E) log E).
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <vector>

#include "kelvane/analytics/change_log.hpp"
#include "kelvane/analytics/graph_version.hpp"
#include "kelvane/graph/memory_headroom.hpp"
#include "kelvane/graph/types.hpp"
#include "kelvane/graph/weighted_update_batch.hpp"

namespace kelvane {

template <class Graph>
class BasicIncrementalWeightedSSSP {
 public:
  // Below the largest 64-bit value so that no relaxation can wrap: every sum stays at or below it.
  static constexpr std::uint64_t unreachable = (std::uint64_t{1} << 62) - 1;

  BasicIncrementalWeightedSSSP(Graph& graph, VertexId source) : graph_(&graph), source_(source) {
    run_dijkstra(graph.vertex_count(), source_, distances_);
    seen_version_ = graph_version(graph);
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
    group_begin(batch);
    try {
      graph_->apply(batch);
    } catch (...) {
      group_fail(batch);
      throw;
    }
    group_finish(batch);
  }

  // The vertices whose distance the last apply changed, ascending (ids the apply added included);
  // empty before the first apply and after recompute(), see changes_reported().
  std::span<const VertexId> changed_vertices() const { return changes_.changed(); }
  bool changes_reported() const { return changes_.reported(); }
  // The graph version of the last construction, recompute or apply.
  std::uint64_t last_seen_version() const { return seen_version_; }
  const Graph& bound_graph() const { return *graph_; }

  // The steps of apply around the graph's application of the batch, for AnalysisGroup: begin before
  // it (nothing changes if it throws), then finish after it, or fail if it threw.
  void group_begin(const WeightedUpdateBatch& batch) {
    pending_full_ = needs_full_recompute(batch);
    reserve_for(batch);
    changes_.begin(distances_.size());
  }
  void group_cancel() noexcept {}
  bool group_steps_records() const { return false; }
  void group_before_record(const WeightedUpdateBatch&, std::size_t) {}
  void group_after_record(const WeightedUpdateBatch&, std::size_t) {}
  void group_finish(const WeightedUpdateBatch& batch) {
    try {
      if (pending_full_) {
        recompute_reporting();
      } else {
        relax_added_edges(batch);
        changes_.finish(distances_.size(), [&](VertexId v) { return distances_[v]; });
      }
    } catch (...) {
      group_fail(batch);
      throw;
    }
    seen_version_ = graph_version(*graph_);
  }
  void group_fail(const WeightedUpdateBatch&) { recompute_reporting(); }

  // The change set is unknown afterwards.
  void recompute() {
    run_dijkstra(graph_->vertex_count(), source_, distances_);
    seen_version_ = graph_version(*graph_);
    changes_.forget();
  }

 private:
  // A full run inside an apply reports the change by comparing with the distances it replaces.
  void recompute_reporting() {
    saved_all_.swap(distances_);
    try {
      run_dijkstra(graph_->vertex_count(), source_, distances_);
    } catch (...) {
      saved_all_.swap(distances_);
      throw;
    }
    seen_version_ = graph_version(*graph_);
    if (changes_.pending()) {
      changes_.restore_into(saved_all_);
      changes_.finish_by_comparison(saved_all_, distances_);
    }
    saved_all_.clear();
  }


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
      changes_.note(source_, distances_[source_]);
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
    settle(heap, distances_, [this](VertexId y, std::uint64_t old) { changes_.note(y, old); });
  }

  void relax(Heap& heap, VertexId from, VertexId to, std::uint64_t w) {
    const std::uint64_t d = distances_[from];
    if (d != unreachable && w <= unreachable - d && d + w < distances_[to]) {
      changes_.note(to, distances_[to]);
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
    settle(heap, distances, [](VertexId, std::uint64_t) {});
  }

  // Pops the closest entry, skips it when stale, relaxes its out-edges. Sums never pass `unreachable`.
  // Once at least half of a large heap is stale, the stale entries are dropped in one pass and the
  // heap is rebuilt, O(heap): the live entries pop in the same order as before, and the stale ones no
  // longer cost a sift each. `stale` counts every push that lowers a finite distance, which bounds the
  // stale entries from above (the superseded entry may belong to an earlier call), so a rebuild is
  // paid for by the pushes since the last one.
  // note(y, old) precedes every write of a distance.
  template <class Note>
  void settle(Heap& heap, std::vector<std::uint64_t>& distances, Note&& note) const {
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
          note(y, distances[y]);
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
  std::uint64_t seen_version_ = 0;
  ChangeLog<std::uint64_t> changes_;
  bool pending_full_ = false;  // group_begin's verdict for group_finish
  std::vector<std::uint64_t> saved_all_;
};

}  // namespace kelvane
