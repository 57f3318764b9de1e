// Unweighted single-source distances of a dynamic graph, repaired batch by batch: removals by support
// counting over shortest-path parents, insertions by breadth-first propagation of distance decreases.
#pragma once

#include "kelvane/detail/requires_cxx20.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "kelvane/analytics/change_log.hpp"
#include "kelvane/analytics/edge_key_set.hpp"
#include "kelvane/analytics/parallel_bfs.hpp"
#include "kelvane/analytics/graph_version.hpp"
#include "kelvane/detail/access.hpp"
#include "kelvane/graph/graph_concepts.hpp"
#include "kelvane/graph/lazy_zero_vector.hpp"
#include "kelvane/graph/memory_headroom.hpp"
#include "kelvane/graph/types.hpp"
#include "kelvane/graph/update_batch.hpp"

namespace kelvane {

template <class Graph>
class BasicIncrementalBFS {
  static_assert(BFSGraph<Graph>,
                "BasicIncrementalBFS<Graph>: Graph must satisfy kelvane::BFSGraph (vertex_count, directed, "
                "for_each_out_neighbor, for_each_in_neighbor, out_degree, has_edge, apply(const "
                "UpdateBatch&))");

  friend struct detail::Access;

 public:
  static constexpr std::uint32_t unreachable = std::numeric_limits<std::uint32_t>::max();

  BasicIncrementalBFS(Graph& graph, VertexId source) : graph_(&graph), source_(source) { recompute(); }
  // Bound and empty, computing nothing: a checkpoint's load fills the state.
  BasicIncrementalBFS(detail::Unbuilt, Graph& graph, VertexId source) : graph_(&graph), source_(source) {}
  // Bound to one graph for life: an analysis is neither copied nor moved, since a copy would share the
  // graph with its original. Construct it where it is to live (in place, std::optional, std::unique_ptr).
  BasicIncrementalBFS(const BasicIncrementalBFS&) = delete;
  BasicIncrementalBFS& operator=(const BasicIncrementalBFS&) = delete;

  // The same distances, with this search and every later full one (recompute, fallbacks) on `threads`.
  BasicIncrementalBFS(Graph& graph, VertexId source, std::size_t threads)
      : graph_(&graph), source_(source), threads_(threads) {
    recompute();
  }

  void set_threads(std::size_t threads) { threads_ = threads; }
  std::size_t threads() const { return threads_; }

  // One full search on `threads` threads (breadth_first_on), with the distances of recompute().
  void recompute_on(std::size_t threads) {
    search_on(threads);
    changes_.forget();
  }

  [[nodiscard]] const std::vector<std::uint32_t>& distances() const { return distances_; }
  [[nodiscard]] std::span<const std::uint32_t> distances_view() const { return distances_; }
  [[nodiscard]] VertexId source() const { return source_; }
  [[nodiscard]] double fallback_fraction() const { return fallback_fraction_; }
  // The affected set of the last apply, in joining order; past the fallback limit it is the part
  // found before the repair gave way.
  [[nodiscard]] std::uint64_t affected_count() const { return affected_count_; }
  [[nodiscard]] std::span<const VertexId> affected_vertices() const { return affected_vertices_; }

  // Applies the batch to the graph and repairs the distances. Cost: O(b) for b records, plus the
  // in- and out-rows of the vertices that lose a parent edge and of the affected set (with a
  // log-factor heap over the affected set), plus the out-rows of every vertex whose distance drops.
  // More than 0.35 n affected vertices abandon the repair for recompute(), O(n + m).
  // Room for the distances of a grown range is taken before anything changes: without the memory
  // for them, std::bad_alloc leaves the graph and the distances as they were.
  void apply(const UpdateBatch& batch) {
    if (batch.updates.empty()) {
      changes_.begin(distances_.size());
      changes_.finish(distances_.size(), [&](VertexId v) { return distances_[v]; });
      return;
    }
    group_begin(batch);
    try {
      graph_->apply(batch);
    } catch (...) {
      // The graph keeps the records it applied before failing; the distances follow it.
      group_fail(batch);
      throw;
    }
    group_finish(batch);
  }

  // The ids of the range before the last apply whose value it changed, ascending; every id it added
  // to the range, [added_vertices().first, added_vertices().second), changed too (it had no value).
  // Empty before the first apply and after recompute(), see changes_reported().
  std::span<const VertexId> changed_vertices() const { return changes_.changed(); }
  std::pair<std::size_t, std::size_t> added_vertices() const { return {changes_.known(), changes_.added_end()}; }
  bool changes_reported() const { return changes_.reported(); }
  // The graph version of the last construction, recompute or apply.
  std::uint64_t last_seen_version() const { return seen_version_; }
  const Graph& bound_graph() const { return *graph_; }

 private:
  // The steps of apply around the graph's application of the batch, for AnalysisGroup: begin before
  // it (nothing changes if it throws), then finish after it, or fail if it threw; cancel undoes
  // begin when the batch does not go ahead.
  void group_begin(const UpdateBatch& batch) {
    reserve_for(batch);
    try {
      pending_fallback_ = collect_affected(batch);
      changes_.begin(distances_.size());
    } catch (...) {
      reset_scratch();
      throw;
    }
    pending_known_ = distances_.size();
  }
  void group_cancel() noexcept { reset_scratch(); }
  bool group_steps_records() const { return false; }
  void group_before_record(const UpdateBatch&, std::size_t) {}
  void group_after_record(const UpdateBatch&, std::size_t) {}
  void group_fail(const UpdateBatch&) {
    reset_scratch();
    recompute_reporting();
  }
 public:

  void group_finish(const UpdateBatch&) {
    try {
      repair(pending_fallback_, pending_known_);
    } catch (const std::bad_alloc&) {
      // No memory for the repair's queues: the full search still gives the exact distances.
      reset_scratch();
      recompute_reporting();
      return;
    }
    if (changes_.pending()) changes_.finish(distances_.size(), [&](VertexId v) { return distances_[v]; });
    seen_version_ = detail::graph_version(*graph_);
  }

  // Breadth-first search from the source over the whole graph, O(n + m). The change set is unknown
  // afterwards.
  void recompute() {
    search_all();
    changes_.forget();
  }

  // Breadth-first search from the source over the whole graph, O(n + m). A level whose frontier
  // holds more than 1/20 of the vertices is expanded bottom-up: each unvisited vertex scans its
  // in-row for a frontier member, reading rows in order and testing a small bitmap instead of
  // scattering over the graph. A bottom-up level that reads more than four times the frontier's
  // out-edges finishes top-down, so no level costs much more than its top-down expansion.
 private:
  // Every full search (recompute, fallbacks) runs on the analysis's threads.
  void search_all() { search_on(threads_); }

  // The team starts before anything changes. The team writes every distance itself and allocates
  // nothing once it runs (the queue is frontier_, as in the sequential search); where its scratch
  // cannot be had, the search is done sequentially, which checks its memory before it starts.
  void search_on(std::size_t threads) {
    if (threads <= 1) return search_sequentially();
    const std::size_t n = graph_->vertex_count();
    if (source_ >= n) return search_sequentially();  // nothing to search: every distance unreachable
    WorkerTeam team(threads);
    if (n > distances_.capacity()) ensure_memory_for(n * sizeof(std::uint32_t));
    grow_scratch(n);
    frontier_.resize(n);
    distances_.resize(n);
    seen_version_ = detail::graph_version(*graph_);
    try {
      frontier_.resize(detail::breadth_first_on(team, *graph_, source_, distances_.data(), n, frontier_.data(), unreachable));
    } catch (const std::bad_alloc&) {
      search_sequentially();
    }
  }

  void search_sequentially() {
    seen_version_ = detail::graph_version(*graph_);
    const std::size_t n = graph_->vertex_count();
    if (n > distances_.capacity()) ensure_memory_for(n * sizeof(std::uint32_t));
    distances_.assign(n, unreachable);
    grow_scratch(n);
    if (source_ >= n) return;
    visited_bits_.assign((n + 63) / 64, 0);
    frontier_.resize(n);  // the search queue: every vertex enters it once
    std::size_t head = 0;
    std::size_t tail = 0;
    distances_[source_] = 0;
    visited_bits_[source_ / 64] |= std::uint64_t{1} << (source_ % 64);
    frontier_[tail++] = source_;
    for (std::uint32_t next = 1; head < tail; ++next) {
      const std::size_t level_end = tail;
      const bool wide = (level_end - head) * bottom_up_divisor > n;
      if (!wide || !expand_bottom_up(head, level_end, next, tail)) expand_top_down(head, level_end, next, tail);
      head = level_end;
    }
    frontier_.resize(tail);
  }

  // A full search inside an apply, which reports the change by comparing with the distances it replaces.
  void recompute_reporting() {
    saved_all_.swap(distances_);
    try {
      search_all();
    } catch (...) {
      saved_all_.swap(distances_);
      throw;
    }
    if (changes_.pending()) {
      changes_.restore_into(saved_all_);
      changes_.finish_by_comparison(saved_all_, distances_);
    }
    saved_all_.clear();
  }

  // Whether the per-vertex scratch is all zero, as it must be between calls. O(n).
  bool scratch_is_clear() const {
    const auto zero = [](auto value) { return value == 0; };
    return std::all_of(affected_.begin(), affected_.end(), zero) &&
           std::all_of(lost_parents_.begin(), lost_parents_.end(), zero) &&
           std::all_of(parent_count_.begin(), parent_count_.end(), zero);
  }

  static constexpr std::size_t bottom_up_divisor = 20;
  static constexpr std::size_t bottom_up_budget_factor = 4;

  void expand_top_down(std::size_t head, std::size_t level_end, std::uint32_t next, std::size_t& tail) {
    std::uint32_t* const distance = distances_.data();
    std::uint64_t* const visited = visited_bits_.data();
    VertexId* const queue = frontier_.data();
    for (std::size_t i = head; i < level_end; ++i) {
      graph_->for_each_out_neighbor(queue[i], [&](VertexId y) {
        const std::uint64_t bit = std::uint64_t{1} << (y % 64);
        if ((visited[y / 64] & bit) == 0) {
          visited[y / 64] |= bit;
          distance[y] = next;
          queue[tail++] = y;
        }
      });
    }
  }

  // Vertices with an in-neighbour in queue[head, level_end) get distance `next` and join the queue.
  // Returns false, with the level only partly expanded, once the in-rows read outgrow the budget.
  bool expand_bottom_up(std::size_t head, std::size_t level_end, std::uint32_t next, std::size_t& tail) {
    const std::size_t n = distances_.size();
    const std::size_t words = visited_bits_.size();
    frontier_bits_.assign(words, 0);
    const std::uint64_t* const in_frontier = frontier_bits_.data();
    std::uint64_t* const visited = visited_bits_.data();
    VertexId* const queue = frontier_.data();
    for (std::size_t i = head; i < level_end; ++i) frontier_bits_[queue[i] / 64] |= std::uint64_t{1} << (queue[i] % 64);
    // The frontier's out-edges, which fix the budget, are summed only if the scan gets that far.
    std::size_t budget = 2 * bottom_up_budget_factor * (level_end - head);
    bool budget_final = false;
    std::size_t scanned = 0;
    for (std::size_t word = 0; word < words; ++word) {
      std::uint64_t unvisited = ~visited[word];
      if (word + 1 == words && n % 64 != 0) unvisited &= (std::uint64_t{1} << (n % 64)) - 1;
      while (unvisited != 0) {
        const auto v = static_cast<VertexId>(word * 64 + static_cast<std::size_t>(std::countr_zero(unvisited)));
        unvisited &= unvisited - 1;
        // The visitor cannot stop early; once a parent is found it only skips the rest of the row.
        bool found = false;
        std::size_t row_length = 0;
        graph_->for_each_in_neighbor(v, [&](VertexId w) {
          ++row_length;
          found = found || ((in_frontier[w / 64] >> (w % 64)) & 1) != 0;
        });
        if (found) {
          visited[word] |= std::uint64_t{1} << (v % 64);
          distances_[v] = next;
          queue[tail++] = v;
        }
        scanned += row_length;
        if (scanned > budget) {
          if (budget_final) return false;
          std::size_t frontier_edges = 0;
          for (std::size_t i = head; i < level_end; ++i) frontier_edges += graph_->out_degree(queue[i]);
          budget = bottom_up_budget_factor * frontier_edges;
          budget_final = true;
          if (scanned > budget) return false;
        }
      }
    }
    return true;
  }

  // The scratch starts at zero, so growing it writes nothing.
  void grow_scratch(std::size_t n) {
    if (affected_.size() < n) affected_.resize(n);
    if (lost_parents_.size() < n) lost_parents_.resize(n);
    if (parent_count_.size() < n) parent_count_.resize(n);
  }

  // Every distance of a grown range is written (unreachable), so the memory for them is checked and
  // reserved before the graph changes; the scratch grows lazily and costs only what a batch touches.
  void reserve_for(const UpdateBatch& batch) {
    std::size_t needed = std::max(graph_->vertex_count(), distances_.size());
    for (const EdgeUpdate& update : batch.updates) {
      needed = std::max(needed, std::size_t{std::max(update.u, update.v)} + 1);
    }
    if (needed > distances_.capacity()) {
      ensure_memory_for(needed * sizeof(std::uint32_t));
      distances_.reserve(std::max(needed, distances_.capacity() + distances_.capacity() / 2));
    }
    grow_scratch(needed);
  }

  // Zeroes the per-vertex scratch that this call set; never allocates.
  void reset_scratch() noexcept {
    for (const VertexId x : affected_vertices_) affected_[x] = 0;
    for (const VertexId x : touched_) {
      lost_parents_[x] = 0;
      parent_count_[x] = 0;
    }
    touched_.clear();
  }

  // a -> b is a parent edge when a is exactly one level closer to the source than b.
  bool is_parent_edge(VertexId a, VertexId b) const {
    return a < distances_.size() && b < distances_.size() && distances_[a] != unreachable &&
           distances_[b] != unreachable && distances_[a] + 1 == distances_[b];
  }

  std::uint64_t fallback_limit(std::size_t n) const {
    const auto limit = static_cast<std::uint64_t>(static_cast<double>(n) * fallback_fraction_);
    return std::max<std::uint64_t>(limit, 1);
  }

  // Steps before the graph changes: deduplicates the batch by its last record per edge, seeds the
  // affected set from removed parent edges and closes it over parent edges. Returns whether the
  // set outgrew the fallback limit.
  bool collect_affected(const UpdateBatch& batch) {
    const std::size_t n = graph_->vertex_count();
    grow_scratch(n);
    seen_keys_.prepare(batch.updates.size());
    removed_keys_.prepare(batch.updates.size());
    touched_.clear();
    inserted_edges_.clear();
    removed_edges_.clear();
    effective_removals_.clear();
    candidate_heads_.clear();
    affected_vertices_.clear();
    saved_distances_.clear();
    worklist_.clear();
    affected_count_ = 0;

    const bool directed = graph_->directed();
    for (auto update = batch.updates.rbegin(); update != batch.updates.rend(); ++update) {
      const std::uint64_t key = edge_key(update->u, update->v, directed);
      if (seen_keys_.contains(key)) continue;
      seen_keys_.insert(key);
      if (update->kind == UpdateKind::add) {
        inserted_edges_.emplace_back(update->u, update->v);
      } else {
        removed_edges_.emplace_back(update->u, update->v);
        removed_keys_.insert(key);
      }
    }

    for (const auto& [u, v] : removed_edges_) {
      if (!graph_->has_edge(u, v)) continue;
      effective_removals_.emplace_back(u, v);
      if (is_parent_edge(u, v)) candidate_heads_.push_back(v);
      if (!directed && is_parent_edge(v, u)) candidate_heads_.push_back(u);
    }
    if (candidate_heads_.empty()) return false;

    const std::uint64_t limit = fallback_limit(n);
    for (const auto& [u, v] : effective_removals_) {
      if (is_parent_edge(u, v)) lose_parent(v);
      if (!directed && is_parent_edge(v, u)) lose_parent(u);
    }
    for (std::size_t i = 0; i < worklist_.size(); ++i) {
      if (affected_count_ > limit) return true;
      const VertexId x = worklist_[i];
      if (x >= distances_.size() || distances_[x] == unreachable) continue;
      // Removed parent edges were counted when the set was seeded.
      graph_->for_each_out_neighbor(x, [&](VertexId y) {
        if (is_parent_edge(x, y) && !removed_keys_.contains(edge_key(x, y, directed))) lose_parent(y);
      });
    }
    return affected_count_ > limit;
  }

  // v loses one parent edge; it joins the affected set once it has lost them all.
  void lose_parent(VertexId v) {
    if (v >= distances_.size() || v == source_ || distances_[v] == unreachable || affected_[v] != 0) return;
    // Listed before counting, so a failed append leaves nothing to reset unlisted.
    if (lost_parents_[v] == 0) touched_.push_back(v);
    ++lost_parents_[v];
    if (parent_count_[v] == 0) {
      parent_count_[v] = count_parents(v);
      if (parent_count_[v] == 0) return;
    }
    if (lost_parents_[v] >= parent_count_[v]) {
      affected_vertices_.push_back(v);
      worklist_.push_back(v);
      affected_[v] = 1;
      ++affected_count_;
    }
  }

  // Parent edges into v; called only before the graph changes, so it counts the old graph's.
  std::uint32_t count_parents(VertexId v) const {
    std::uint32_t count = 0;
    graph_->for_each_in_neighbor(v, [&](VertexId w) {
      if (is_parent_edge(w, v)) ++count;
    });
    return count;
  }

  // Steps after the graph has changed.
  void repair(bool fallback, std::size_t known_vertices) {
    const std::size_t n = graph_->vertex_count();
    if (distances_.size() < n) distances_.resize(n, unreachable);
    grow_scratch(n);
    if (fallback) {
      reset_scratch();
      recompute_reporting();
      return;
    }
    if (!affected_vertices_.empty()) resettle();

    frontier_.clear();
    // A source beyond the range known so far starts at 0 once the range includes it. Every
    // distance was unreachable until then, so spreading from it alone is a full search.
    if (known_vertices <= source_ && source_ < n) {
      distances_[source_] = 0;
      frontier_.push_back(source_);
    }
    const bool directed = graph_->directed();
    for (const auto& [u, v] : inserted_edges_) {
      relax_edge(u, v);
      if (!directed) relax_edge(v, u);
    }
    propagate();
    reset_scratch();
  }

  // Re-settles the affected set on the changed graph with a heap search seeded from its unaffected
  // in-neighbours, then spreads the decreases of members that ended closer than before.
  void resettle() {
    saved_distances_.reserve(affected_vertices_.size());
    for (const VertexId x : affected_vertices_) saved_distances_.push_back(distances_[x]);
    for (const VertexId x : affected_vertices_) {
      changes_.note(x, distances_[x]);
      distances_[x] = unreachable;
    }

    heap_.clear();
    for (const VertexId x : affected_vertices_) {
      std::uint32_t best = unreachable;
      graph_->for_each_in_neighbor(x, [&](VertexId w) {
        if (affected_[w] == 0 && distances_[w] != unreachable && distances_[w] + 1 < best) best = distances_[w] + 1;
      });
      if (best != unreachable) {
        distances_[x] = best;
        push_heap(best, x);
      }
    }
    while (!heap_.empty()) {
      std::pop_heap(heap_.begin(), heap_.end(), std::greater<>{});
      const auto [distance, x] = heap_.back();
      heap_.pop_back();
      if (distances_[x] != distance) continue;  // superseded by a later push
      graph_->for_each_out_neighbor(x, [&](VertexId y) {
        if (affected_[y] != 0 && distance + 1 < distances_[y]) {
          distances_[y] = distance + 1;  // affected: noted when the set was cleared
          push_heap(distance + 1, y);
        }
      });
    }

    frontier_.clear();
    for (std::size_t i = 0; i < affected_vertices_.size(); ++i) {
      const VertexId x = affected_vertices_[i];
      if (distances_[x] != unreachable && distances_[x] < saved_distances_[i]) frontier_.push_back(x);
    }
    propagate();
  }

  void push_heap(std::uint32_t distance, VertexId x) {
    heap_.emplace_back(distance, x);
    std::push_heap(heap_.begin(), heap_.end(), std::greater<>{});
  }

  void relax_edge(VertexId a, VertexId b) {
    if (a >= distances_.size() || b >= distances_.size() || distances_[a] == unreachable) return;
    if (distances_[a] + 1 < distances_[b]) {
      changes_.note(b, distances_[b]);
      distances_[b] = distances_[a] + 1;
      frontier_.push_back(b);
    }
  }

  // Spreads decreases breadth-first from the frontier; a vertex is queued again each time its
  // distance drops, and its entry uses the distance current when reached.
  void propagate() {
    for (std::size_t i = 0; i < frontier_.size(); ++i) {
      const VertexId x = frontier_[i];
      const std::uint32_t dx = distances_[x];
      if (dx == unreachable) continue;
      graph_->for_each_out_neighbor(x, [&](VertexId y) {
        if (dx + 1 < distances_[y]) {
          changes_.note(y, distances_[y]);
          distances_[y] = dx + 1;
          frontier_.push_back(y);
        }
      });
    }
  }

  Graph* graph_;
  VertexId source_;
  double fallback_fraction_ = 0.35;
  std::vector<std::uint32_t> distances_;
  std::uint64_t seen_version_ = 0;
  detail::ChangeLog<std::uint32_t> changes_;
  // The state group_begin leaves for group_finish, and the distances a full search inside an apply replaced.
  bool pending_fallback_ = false;
  std::size_t pending_known_ = 0;
  std::vector<std::uint32_t> saved_all_;
  // Working storage of apply, kept to reuse its memory. Between calls the three per-vertex vectors
  // are all zero; the lists may hold stale contents.
  detail::LazyZeroVector<std::uint8_t> affected_;
  detail::LazyZeroVector<std::uint32_t> lost_parents_;
  detail::LazyZeroVector<std::uint32_t> parent_count_;  // 0: not counted yet
  std::vector<VertexId> touched_;
  EdgeKeySet seen_keys_;
  EdgeKeySet removed_keys_;
  std::vector<std::pair<VertexId, VertexId>> inserted_edges_;
  std::vector<std::pair<VertexId, VertexId>> removed_edges_;
  std::vector<std::pair<VertexId, VertexId>> effective_removals_;
  std::vector<VertexId> candidate_heads_;
  std::vector<VertexId> affected_vertices_;
  std::vector<std::uint32_t> saved_distances_;
  std::vector<VertexId> worklist_;
  // Also the queue of recompute, sized to the vertex count but written only where vertices are reached.
  detail::LazyZeroVector<VertexId> frontier_;
  std::size_t threads_ = 1;
  std::vector<std::pair<std::uint32_t, VertexId>> heap_;
  std::uint64_t affected_count_ = 0;
  // Working storage of recompute: visited vertices and, on bottom-up levels, the frontier.
  detail::LazyZeroVector<std::uint64_t> visited_bits_;
  detail::LazyZeroVector<std::uint64_t> frontier_bits_;
};

}  // namespace kelvane
