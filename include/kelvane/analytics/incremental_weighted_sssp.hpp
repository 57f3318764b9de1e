// Weighted single-source shortest-path distances kept current across batches, by Dijkstra over a
// monotone radix heap with lazy deletion (radix_heap.hpp): distances are integers and every push is a
// popped distance plus a weight. A full run costs O(V + E) plus the moves of queued entries between
// buckets, at most 62 per entry and a few on small weights: on a 1M-vertex grid with weights 1 to 100,
// half the time of the 4-ary heap it replaces.
//
// An analysis that has seen every change of its graph (the graph's version is the one its last call
// left, and its distances are exact) repairs any batch locally. Insertions and decreases seed the
// settle loop at their heads. A removal or an increase matters only on a tight edge (d(u) + w = d(v)),
// and only when the head loses its last support: the affected set is found from the distances and the
// weights alone, level by level in the order of the old distances (Ramalingam-Reps). Each affected
// vertex starts from the path its lower levels still give it (an upper bound, as in KickStarter's
// trimming), one pass lowers it to what its neighbours offer, and only the vertices that pass lowers
// are settled again. On an undirected graph a vertex's neighbours are its possible predecessors. A
// directed graph offers no in-adjacency: there every vertex downstream of a lengthened tight edge over
// tight edges is reset, and one pass over all rows (no heap) finds the edges into that set before the
// settle; changes of loose edges cost a lookup each. An analysis that has not seen every change takes
// the defined path: a batch with any removal or increase recomputes in full, any other is relaxed into
// the distances as they stand.
#pragma once

#include "kelvane/detail/requires_cxx20.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kelvane/analytics/change_log.hpp"
#include "kelvane/analytics/parallel_sssp.hpp"
#include "kelvane/analytics/radix_heap.hpp"
#include "kelvane/detail/access.hpp"
#include "kelvane/graph/graph_concepts.hpp"
#include "kelvane/graph/memory_headroom.hpp"
#include "kelvane/graph/types.hpp"
#include "kelvane/graph/weighted_update_batch.hpp"

namespace kelvane {

template <class Graph>
class BasicIncrementalWeightedSSSP {
  static_assert(WeightedSSSPGraph<Graph>,
                "BasicIncrementalWeightedSSSP<Graph>: Graph must satisfy kelvane::WeightedSSSPGraph (vertex_count, "
                "directed, adjacency_map(u) giving a map of neighbour to weight, "
                "apply(const WeightedUpdateBatch&); version() is optional)");

  friend struct detail::Access;

 public:
  // Below the largest 64-bit value so that no relaxation can wrap: every sum stays at or below it.
  static constexpr std::uint64_t unreachable = (std::uint64_t{1} << 62) - 1;
  // Candidates (the affected set and the vertices checked on the way) beyond this fraction of the
  // vertices abandon the repair for a full run. An affected vertex costs two reads of its row (the
  // support test, the reset) and a queue step, measured on a 1M-vertex grid at about its share of a
  // full run with the 4-ary heap and one and a half shares since the full run moved to the radix heap
  // (the search and the reset gained less than the settle), and one more share if the reset lowers it:
  // a repair that reaches the limit costs up to about a full run, and one abandoned there adds about
  // half of one to the full run that follows. At a quarter instead, batches of 1,000 changes on that
  // grid fell back three times in forty where the repair was cheaper, for a third more time on
  // average; none of the forty comes near 0.4.
  static constexpr double full_fallback_fraction = 0.4;

  // Bound and empty, computing nothing: a checkpoint's load fills the state.
  BasicIncrementalWeightedSSSP(detail::Unbuilt, Graph& graph, VertexId source) : graph_(&graph), source_(source) {}
  BasicIncrementalWeightedSSSP(Graph& graph, VertexId source) : graph_(&graph), source_(source) { recompute(); }

  // The same distances, with this run and every later full one (recompute, fallbacks) on `threads`
  // (shortest_distances_on); the graph's const reads must then be safe from several threads at once.
  BasicIncrementalWeightedSSSP(Graph& graph, VertexId source, std::size_t threads)
      : graph_(&graph), source_(source), threads_(threads) {
    recompute();
  }

  void set_threads(std::size_t threads) { threads_ = threads; }
  [[nodiscard]] std::size_t threads() const { return threads_; }

  // One full run on `threads` threads, with the distances of recompute().
  void recompute_on(std::size_t threads) {
    const std::size_t kept = threads_;
    threads_ = threads;
    try {
      full_run();
    } catch (...) {
      threads_ = kept;
      throw;
    }
    threads_ = kept;
    changes_.forget();
  }

  // Bound to one graph for life: an analysis is neither copied nor moved, since a copy would share the
  // graph with its original. Construct it where it is to live (in place, std::optional, std::unique_ptr).
  BasicIncrementalWeightedSSSP(const BasicIncrementalWeightedSSSP&) = delete;
  BasicIncrementalWeightedSSSP& operator=(const BasicIncrementalWeightedSSSP&) = delete;

  [[nodiscard]] const std::vector<std::uint64_t>& distances() const { return distances_; }
  [[nodiscard]] std::span<const std::uint64_t> distances_view() const { return distances_; }

  // Statistics of the last apply: the vertices its removals and increases left without a shortest
  // path (counted up to the fallback), and whether it ran Dijkstra over the whole graph.
  [[nodiscard]] std::size_t last_affected() const { return last_affected_; }
  [[nodiscard]] bool last_full_run() const { return last_full_run_; }

  // Applies the batch to the graph, then repairs the distances.
  // Following the graph (follows_graph()), for b records on a graph of V vertices:
  // - O(b log degree) to classify the records and to seed their heads;
  // - for the affected set A of the removals and increases of tight edges (undirected): O(R)
  //   for R the rows of A and of the candidates checked on the way, each read twice, plus the settle
  //   of the part of A that its lower levels do not reach as cheaply as its neighbours do;
  // - directed, when a tight edge is removed or lengthened: the rows downstream of it over tight edges,
  //   then one pass over every reachable row, O(V + E) without a heap;
  // - Dijkstra over the vertices whose distance changes, O(R') for R' their rows.
  // Candidates beyond full_fallback_fraction of V run Dijkstra in full: O(V + E).
  // Each queue step above also moves its entry between the radix heap's buckets, at most 62 times.
  // Not following the graph: a batch of insertions and decreases (judged against the graph before it)
  // costs the seeding and the Dijkstra over the improved vertices; one with any removal or increase
  // runs Dijkstra in full.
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

  // The change set is unknown afterwards.
  void recompute() {
    full_run();
    changes_.forget();
  }

  // The ids of the range before the last apply whose value it changed, ascending; every id it added
  // to the range, [added_vertices().first, added_vertices().second), changed too (it had no value).
  // Empty before the first apply and after recompute(), see changes_reported().
  [[nodiscard]] std::span<const VertexId> changed_vertices() const { return changes_.changed(); }
  [[nodiscard]] std::pair<std::size_t, std::size_t> added_vertices() const { return {changes_.known(), changes_.added_end()}; }
  [[nodiscard]] bool changes_reported() const { return changes_.reported(); }
  // The graph version of the last construction, recompute or apply.
  [[nodiscard]] std::uint64_t last_seen_version() const { return seen_version_; }
  [[nodiscard]] const Graph& bound_graph() const { return *graph_; }

 private:
  // The steps of apply around the graph's application of the batch, for AnalysisGroup: begin before
  // it (nothing changes if it throws), then finish after it, or fail if it threw.
  void group_begin(const WeightedUpdateBatch& batch) {
    last_affected_ = 0;
    last_full_run_ = false;
    heap_.clear();
    following_ = follows_graph();
    if (following_) {
      reserve_for(batch);
      collect_tight_edges(batch);
    } else {
      pending_full_ = needs_full_recompute(batch);
      reserve_for(batch);
    }
    changes_.begin(distances_.size());
  }
  void group_cancel() noexcept {}
  bool group_steps_records() const { return false; }
  void group_before_record(const WeightedUpdateBatch&, std::size_t) {}
  void group_after_record(const WeightedUpdateBatch&, std::size_t) {}
  void group_fail(const WeightedUpdateBatch&) { full_run_reporting(); }
  void group_finish(const WeightedUpdateBatch& batch) {
    if (following_) {
      finish_following(batch);
    } else {
      finish_defined(batch);
    }
    if (changes_.pending()) changes_.finish(distances_.size(), [&](VertexId v) { return distances_[v]; });
  }

 public:

 private:
  // Whether the next batch is repaired locally: the distances are exact for the graph as it stands,
  // which has changed only through this analysis since they were.
  // A graph type without version() is never followed: every batch takes the defined path.
  bool follows_graph() const {
    return exact_ && graph_version() == synced_version_ && distances_.size() == graph_->vertex_count();
  }

  using Heap = detail::RadixHeap;

  // A tight edge that a record of the batch may lengthen: tail, head, weight before the batch.
  struct TightEdge {
    VertexId tail;
    VertexId head;
    std::uint64_t weight;
  };

  // During a repair the two bits above every distance mark the candidates (queued once) and the
  // vertices that are, for now, without a shortest path; every value below them is at most unreachable.
  static constexpr std::uint64_t value_bits = unreachable;
  static constexpr std::uint64_t queued_bit = std::uint64_t{1} << 62;
  static constexpr std::uint64_t affected_bit = std::uint64_t{1} << 63;

  std::uint64_t graph_version() const {
    if constexpr (requires { graph_->version(); }) {
      return graph_->version();
    } else {
      return synced_version_ + 1;
    }
  }

  void full_run() {
    exact_ = false;
    last_full_run_ = true;
    if (threads_ > 1) {
      run_on_team(graph_->vertex_count());
    } else {
      run_dijkstra(graph_->vertex_count(), source_, distances_);
    }
    exact_ = true;
    synced_version_ = graph_version();
    seen_version_ = synced_version_;
  }

  // A full run inside an apply reports the change by comparing with the distances it replaces, as
  // they were before any write of this apply.
  void full_run_reporting() {
    saved_all_.swap(distances_);
    try {
      full_run();
    } catch (...) {
      saved_all_.swap(distances_);
      throw;
    }
    if (changes_.pending()) {
      changes_.restore_into(saved_all_);
      for (std::uint64_t& d : saved_all_) d &= value_bits;
      changes_.finish_by_comparison(saved_all_, distances_);
    }
    saved_all_.clear();
  }

  // The defined path of an analysis that may be stale: any removal or increase recomputes, any other
  // batch relaxes its added edges into the distances as they stand (exact only if they were).
  void finish_defined(const WeightedUpdateBatch& batch) {
    try {
      seen_version_ = graph_version();
      if (pending_full_) {
        full_run_reporting();
      } else {
        distances_.resize(graph_->vertex_count(), unreachable);
        relax_added_edges(batch);
        // Only a graph changed behind the analysis's back leads here: the distances stay stale.
        if (!batch.updates.empty()) exact_ = false;
      }
    } catch (...) {
      full_run_reporting();
      throw;
    }
  }

  void finish_following(const WeightedUpdateBatch& batch) {
    exact_ = false;
    try {
      distances_.resize(graph_->vertex_count(), unreachable);
      if (!repair(batch)) {
        full_run_reporting();
        return;
      }
    } catch (const std::bad_alloc&) {
      // No memory for the repair's lists: the full run still gives the exact distances.
      clear_marks();
      full_run_reporting();
      return;
    }
    exact_ = true;
    synced_version_ = graph_version();
    seen_version_ = synced_version_;
  }

  // A removal, or an add that raises a weight held before the batch, can lengthen paths.
  bool needs_full_recompute(const WeightedUpdateBatch& batch) const {
    const std::size_t n = graph_->vertex_count();
    for (const WeightedEdgeUpdate& update : batch.updates) {
      if (update.kind == UpdateKind::remove) return true;
      if (update.u >= n) continue;
      const std::optional<std::uint64_t> held = detail::weight_in(graph_->adjacency_map(update.u), update.v);
      if (held && *held < update.weight) return true;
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

  // Whether tail -> head with weight w lies on a shortest path: d(tail) + w = d(head) < unreachable.
  bool tight(VertexId tail, VertexId head, std::uint64_t w) const {
    const std::uint64_t du = distances_[tail];
    const std::uint64_t dv = distances_[head];
    return du <= dv && dv != unreachable && w == dv - du;
  }

  // Before the batch: every edge a record names that is tight in some direction, with its weight. Only
  // these can lengthen a shortest path; a self-loop lies on none. Fails before anything changes.
  void collect_tight_edges(const WeightedUpdateBatch& batch) {
    tight_edges_.clear();
    const std::size_t n = graph_->vertex_count();
    const bool undirected = !graph_->directed();
    for (const WeightedEdgeUpdate& update : batch.updates) {
      const VertexId u = update.u;
      const VertexId v = update.v;
      if (u == v || u >= n || v >= n) continue;
      const std::optional<std::uint64_t> held = detail::weight_in(graph_->adjacency_map(u), v);
      if (!held) continue;
      if (tight(u, v, *held)) tight_edges_.push_back({u, v, *held});
      if (undirected && tight(v, u, *held)) tight_edges_.push_back({v, u, *held});
    }
  }

  // After the batch: finds the affected set, resets it to the best of its unaffected neighbours and
  // settles the changes. False sends the caller to a full run, with no mark left set.
  bool repair(const WeightedUpdateBatch& batch) {
    marked_.clear();
    affected_.clear();
    affected_levels_.clear();
    const bool undirected = !graph_->directed();
    for (const TightEdge& edge : tight_edges_) {
      const std::optional<std::uint64_t> now = detail::weight_in(graph_->adjacency_map(edge.tail), edge.head);
      if (now && *now <= edge.weight) continue;
      queue_candidate(edge.head);
    }
    if (!undirected) {
      if (heap_.empty()) {
        relax_added_edges(batch);
        return true;
      }
      if (!collect_descendants()) {
        clear_marks();
        return false;
      }
      last_affected_ = affected_.size();
      reset_descendants();
    } else if (!heap_.empty()) {
      const bool within_limit = collect_affected();
      last_affected_ = affected_.size();
      if (!within_limit) {
        clear_marks();
        return false;
      }
      reset_affected();
    }
    relax_added_edges(batch);
    return true;
  }

  // A candidate is queued; a member of the level at hand is queued and affected; a vertex found
  // affected at an earlier level is affected alone, and its value is then its approximation.
  std::uint64_t value(VertexId v) const { return distances_[v] & value_bits; }
  bool is_queued(VertexId v) const { return (distances_[v] & queued_bit) != 0; }
  bool is_affected(VertexId v) const { return (distances_[v] & affected_bit) != 0; }
  bool is_marked(VertexId v) const { return (distances_[v] & ~value_bits) != 0; }

  void queue_candidate(VertexId v) {
    if (is_marked(v)) return;
    distances_[v] |= queued_bit;
    marked_.push_back(v);
    heap_.push(value(v), v);
    prefetch_header(v);
  }

  std::size_t fallback_limit() const {
    return static_cast<std::size_t>(static_cast<double>(distances_.size()) * full_fallback_fraction);
  }

  // The candidates in the order of their old distance, one level (one distance) at a time. A level is
  // closed over its zero-weight edges and all of it marked affected; a member with an unaffected
  // neighbour u of a lower level close enough (d(u) + w <= d) keeps its distance, and so do the members
  // it reaches over zero-weight edges. The rest are affected, and the neighbours they may support
  // (d + w <= d(y)) become candidates of later levels. A vertex that no candidate reaches keeps a
  // shortest path of edges the batch did not lengthen. An affected vertex takes as its value an
  // approximation, the length of a path that reaches it in the changed graph through lower levels
  // (unreachable if none is known): unaffected ones at their distance, affected ones at theirs. False
  // once the candidates pass the fallback limit.
  bool collect_affected() {
    const std::size_t limit = fallback_limit();
    while (!heap_.empty()) {
      const std::uint64_t level = heap_.min_key();
      level_.clear();
      // The level ends without asking for the next key, so that pushes of this level may lie below it.
      while (heap_.holds_last_key()) level_.push_back(heap_.pop().vertex);
      for (const VertexId x : level_) prefetch_row(x);
      read_ahead(heap_, distances_);
      for (const VertexId x : level_) distances_[x] |= affected_bit;
      supported_.clear();
      dependents_.clear();
      dependent_ends_.clear();
      approximations_.clear();
      // One read of each member's row: zero-weight members of the level, support from a lower level,
      // and the neighbours of later levels it may support, kept for when it turns out affected.
      for (std::size_t i = 0; i < level_.size(); ++i) {
        const VertexId x = level_[i];
        bool supported = x == source_;
        std::uint64_t approximation = unreachable;
        detail::for_each_weighted(graph_->adjacency_map(x), [&](VertexId u, std::uint64_t w) {
          const std::uint64_t du = value(u);
          if (is_affected(u)) {
            // Settled at a lower level: its approximation leads here; a member of this level: not yet.
            if (!is_queued(u) && w <= unreachable - du) approximation = std::min(approximation, du + w);
            return;
          }
          if (du > level) {
            if (du != unreachable && w <= du - level) dependents_.push_back(u);
            return;
          }
          if (du == level && w == 0 && !is_queued(u)) {
            distances_[u] |= queued_bit | affected_bit;
            marked_.push_back(u);
            level_.push_back(u);
            return;
          }
          // Unaffected for good: a vertex of a lower level, or a member of this one that has support (a
          // vertex of this level outside it may still join it over a zero-weight edge).
          if (du == level && !is_queued(u)) return;
          if (w <= level - du) supported = true;
          if (w <= unreachable - du) approximation = std::min(approximation, du + w);
        });
        dependent_ends_.push_back(dependents_.size());
        approximations_.push_back(approximation);
        if (supported) {
          distances_[x] &= ~affected_bit;
          supported_.push_back(x);
        }
      }
      if (level_.size() > 1) spread_support();
      std::size_t begin = 0;
      for (std::size_t i = 0; i < level_.size(); ++i) {
        const std::size_t end = dependent_ends_[i];
        const VertexId x = level_[i];
        if (is_affected(x)) {
          affected_.push_back(x);
          affected_levels_.push_back(level);
          changes_.note(x, level);  // its old distance, which the approximation replaces
          distances_[x] = approximations_[i] | affected_bit;
          for (std::size_t k = begin; k < end; ++k) queue_candidate(dependents_[k]);
        }
        begin = end;
      }
      if (marked_.size() > limit) return false;
    }
    return true;
  }

  // Directed: with no in-edges to test for support, every vertex the heads reach over edges that may
  // carry their shortest paths (d(x) + w <= d(y)) is taken as affected, a superset of the vertices whose
  // distance rises. The source never is. False once they pass the fallback limit.
  bool collect_descendants() {
    const std::size_t limit = fallback_limit();
    level_.clear();
    heap_.for_each([&](const Heap::Entry& entry) { level_.push_back(entry.vertex); });
    heap_.clear();
    while (!level_.empty()) {
      const VertexId x = level_.back();
      level_.pop_back();
      if (x == source_) continue;
      const std::uint64_t dx = value(x);
      changes_.note(x, dx);  // its old distance, which the reset replaces
      distances_[x] |= affected_bit;
      affected_.push_back(x);
      detail::for_each_weighted(graph_->adjacency_map(x), [&](VertexId y, std::uint64_t w) {
        const std::uint64_t dy = value(y);
        if (is_marked(y) || dy == unreachable || dy < dx || w > dy - dx) return;
        distances_[y] |= queued_bit;
        marked_.push_back(y);
        level_.push_back(y);
      });
      if (marked_.size() > limit) return false;
    }
    return true;
  }

  // Directed: the affected vertices start again from the edges into them from outside the set, found
  // by one pass over every row (no heap), then settle. O(V + E) for the pass.
  void reset_descendants() {
    for (const VertexId x : affected_) distances_[x] = affected_bit | unreachable;
    const auto n = static_cast<VertexId>(distances_.size());
    for (VertexId u = 0; u < n; ++u) {
      if (is_affected(u)) continue;
      const std::uint64_t du = value(u);  // the source may still carry its candidate mark
      if (du == unreachable) continue;
      detail::for_each_weighted(graph_->adjacency_map(u), [&](VertexId y, std::uint64_t w) {
        std::uint64_t& slot = distances_[y];
        if ((slot & affected_bit) == 0 || w > unreachable - du) return;
        if (du + w < (slot & value_bits)) slot = affected_bit | (du + w);
      });
    }
    clear_marks();
    for (const VertexId x : affected_) {
      if (distances_[x] != unreachable) heap_.push(distances_[x], x);
    }
  }

  // Within one level, support passes along zero-weight edges from the members that have it.
  void spread_support() {
    while (!supported_.empty()) {
      const VertexId x = supported_.back();
      supported_.pop_back();
      detail::for_each_weighted(graph_->adjacency_map(x), [&](VertexId y, std::uint64_t w) {
        if (w == 0 && is_affected(y) && is_queued(y)) {
          distances_[y] &= ~affected_bit;
          supported_.push_back(y);
        }
      });
    }
  }

  void clear_marks() {
    for (const VertexId x : marked_) distances_[x] &= value_bits;
    marked_.clear();
  }

  // Every affected vertex holds its approximation, the length of a real path (or unreachable), so an
  // upper bound. One pass lowers each to the best its neighbours offer now. Only the vertices it lowers,
  // and those now below their old distance, go on the heap: an affected vertex at or above its old
  // distance that the pass leaves alone can shorten no neighbour. An affected neighbour would have
  // taken the shorter sum in the pass, and an edge out of the affected set is no shorter than before
  // the batch, when it led to a distance at most the old one plus its weight (a lowered edge is relaxed
  // as an added one).
  void reset_affected() {
    clear_marks();
    heap_.clear();  // the candidates' last level is no floor for the distances pushed now
    for (std::size_t i = 0; i < affected_.size(); ++i) {
      const VertexId x = affected_[i];
      if (i + 2 * reset_lookahead < affected_.size()) prefetch_header(affected_[i + 2 * reset_lookahead]);
      if (i + reset_lookahead < affected_.size()) prefetch_row(affected_[i + reset_lookahead]);
      const std::uint64_t held = distances_[x];
      std::uint64_t best = held;
      detail::for_each_weighted(graph_->adjacency_map(x), [&](VertexId u, std::uint64_t w) {
        const std::uint64_t du = distances_[u];
        if (w <= unreachable - du && du + w < best) best = du + w;
      });
      distances_[x] = best;
      if (best < held || best < affected_levels_[i]) heap_.push(best, x);
    }
  }

  // Relaxes every edge an add of the batch left in the graph, in both directions on an undirected
  // graph, then settles. With exact distances before the batch and the affected set reset, every edge
  // that can still shorten a distance then starts at a vertex on the heap.
  void relax_added_edges(const WeightedUpdateBatch& batch) {
    if (batch.updates.empty()) return;
    // A source the range reached only with this batch starts now, as a full run would start it.
    if (source_ < distances_.size() && distances_[source_] != 0) {
      changes_.note(source_, distances_[source_]);
      distances_[source_] = 0;
      heap_.push(0, source_);
    }
    const bool undirected = !graph_->directed();
    for (const WeightedEdgeUpdate& update : batch.updates) {
      const VertexId u = update.u;
      const VertexId v = update.v;
      if (update.kind != UpdateKind::add || u >= distances_.size() || v >= distances_.size()) continue;
      const std::optional<std::uint64_t> held = detail::weight_in(graph_->adjacency_map(u), v);
      if (!held) continue;
      relax(u, v, *held);
      if (undirected) relax(v, u, *held);
    }
    settle(heap_, distances_, [this](VertexId y, std::uint64_t old) { changes_.note(y, old); });
  }

  void relax(VertexId from, VertexId to, std::uint64_t w) {
    const std::uint64_t d = distances_[from];
    if (d != unreachable && w <= unreachable - d && d + w < distances_[to]) {
      changes_.note(to, distances_[to]);
      distances_[to] = d + w;
      heap_.push(d + w, to);
    }
  }

  // The team starts before anything changes; a run that runs out of memory on the way (its buckets
  // grow as they go) is done again by Dijkstra's, which checks its memory before it starts.
  void run_on_team(std::size_t n) {
    WorkerTeam team(threads_);
    if (n > distances_.capacity()) ensure_memory_for(n * sizeof(std::uint64_t));
    distances_.assign(n, unreachable);
    if (source_ >= n) return;
    try {
      detail::shortest_distances_on(team, *graph_, source_, distances_.data(), n, unreachable);
    } catch (const std::bad_alloc&) {
      run_dijkstra(n, source_, distances_);
    }
  }

  void run_dijkstra(std::size_t n, VertexId source, std::vector<std::uint64_t>& distances) const {
    if (n > distances.capacity()) ensure_memory_for(n * sizeof(std::uint64_t));
    distances.assign(n, unreachable);
    if (source >= n) return;
    distances[source] = 0;
    Heap heap;
    heap.push(0, source);
    settle(heap, distances, [](VertexId, std::uint64_t) {});
  }

  // Pops the closest entry, skips it when stale, relaxes its out-edges. Sums never pass `unreachable`.
  // Every push is a popped distance plus a weight, so the queue is monotone (a radix heap); a stale
  // entry costs its moves between buckets and one pop.
  // note(y, old) precedes every write of a distance.
  template <class Note>
  void settle(Heap& heap, std::vector<std::uint64_t>& distances, Note&& note) const {
    const std::size_t vertices = graph_->vertex_count();
    while (!heap.empty()) {
      const auto [d, x] = heap.pop();
      read_ahead(heap, distances);
      if (x >= distances.size() || x >= vertices || d != distances[x]) continue;
      detail::for_each_weighted(graph_->adjacency_map(x), [&](VertexId y, std::uint64_t w) {
        if (y < distances.size() && w <= unreachable - d && d + w < distances[y]) {
          note(y, distances[y]);
          distances[y] = d + w;
          heap.push(d + w, y);
          prefetch_header(y);
        }
      });
    }
  }

  // On a large graph a vertex costs mostly the memory misses of its row, a header and then the nodes
  // it names: a push asks for the header of the vertex it queues; each pop of the settle and each level
  // of the affected-set search ask for the header and distance of the entry sixteen pops ahead and the
  // nodes of the next four; the reset asks for headers sixteen places ahead and nodes eight. On a
  // 1M-vertex grid (alternated runs of a C++ copy of the benchmark's stream): the batch of 1,000 takes
  // 25-28 ms instead of 33, the batch of 100 1.9 ms instead of 2.3-2.7, the full run 73 ms instead of
  // 85. Asking for the neighbours' distances of the next entry (its row read early) was slower.
  static constexpr std::size_t row_lookahead = 3;
  static constexpr std::size_t header_lookahead = 16;
  static constexpr std::size_t reset_lookahead = 8;

  // Two stages over the entries the queue pops next (in the order RadixHeap::ahead guesses): the
  // header and distance of one far ahead, the nodes of the closest ones, whose headers have arrived.
  void read_ahead(const Heap& heap, const std::vector<std::uint64_t>& distances) const {
    const std::size_t vertices = std::min<std::size_t>(graph_->vertex_count(), distances.size());
    if (const Heap::Entry* far = heap.ahead(header_lookahead); far != nullptr && far->vertex < vertices) {
      __builtin_prefetch(&distances[far->vertex]);
      prefetch_header(far->vertex);
    }
    for (std::size_t k = 0; k <= row_lookahead; ++k) {
      const Heap::Entry* near = heap.ahead(k);
      if (near == nullptr) break;
      if (near->vertex < vertices) prefetch_row(near->vertex);
    }
  }

  void prefetch_header(VertexId v) const {
    if constexpr (requires { graph_->prefetch_row_header(v); }) graph_->prefetch_row_header(v);
  }

  void prefetch_row(VertexId v) const {
    if constexpr (requires { graph_->adjacency_map(v).prefetch(); }) graph_->adjacency_map(v).prefetch();
  }

  Graph* graph_;
  VertexId source_;
  std::size_t threads_ = 1;
  std::vector<std::uint64_t> distances_;
  // Set while distances_ are exact for the graph at synced_version_.
  bool exact_ = false;
  std::uint64_t synced_version_ = 0;
  std::size_t last_affected_ = 0;
  bool last_full_run_ = false;
  std::uint64_t seen_version_ = 0;
  detail::ChangeLog<std::uint64_t> changes_;
  // group_begin's verdicts for group_finish, and the distances a full run inside an apply replaced.
  bool following_ = false;
  bool pending_full_ = false;
  std::vector<std::uint64_t> saved_all_;
  // Scratch of one call, kept for its capacity.
  std::vector<TightEdge> tight_edges_;
  Heap heap_;
  std::vector<VertexId> marked_;
  std::vector<VertexId> level_;
  std::vector<VertexId> supported_;
  std::vector<VertexId> dependents_;
  std::vector<std::size_t> dependent_ends_;
  std::vector<std::uint64_t> approximations_;
  std::vector<VertexId> affected_;
  std::vector<std::uint64_t> affected_levels_;  // the old distance of each affected vertex
};

}  // namespace kelvane
