// Core numbers of every vertex kept current edge by edge on an undirected graph, by the order-based
// method, beside an exact labelling of its components with their sizes; directed graphs are peeled
// again in full. Construction and recompute() are O(V + E); see apply() for the cost of a batch.
#pragma once

#include "kelvane/detail/requires_cxx20.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <span>
#include <utility>
#include <vector>

#include "kelvane/analytics/change_log.hpp"
#include "kelvane/analytics/epoch_marks.hpp"
#include "kelvane/analytics/order_based_cores.hpp"
#include "kelvane/analytics/parallel_core_peel.hpp"
#include "kelvane/analytics/sized_components.hpp"
#include "kelvane/detail/access.hpp"
#include "kelvane/graph/graph_concepts.hpp"
#include "kelvane/graph/memory_headroom.hpp"
#include "kelvane/graph/types.hpp"
#include "kelvane/graph/update_batch.hpp"
#include "kelvane/parallel/worker_team.hpp"

namespace kelvane {

// Core numbers of a directed graph follow the in-degree plus the out-degree: peeling a vertex lowers
// the degrees of its out- and in-neighbours, and a self-loop counts once in each direction.
template <class Graph>
class BasicIncrementalKCore {
  static_assert(KCoreGraph<Graph>,
                "BasicIncrementalKCore<Graph>: Graph must satisfy kelvane::KCoreGraph (vertex_count, "
                "directed, for_each_out_neighbor, for_each_in_neighbor, out_degree, in_degree, has_edge, "
                "version, apply(const UpdateBatch&), apply_update, bump_version)");

  friend struct detail::Access;

 public:
  // Marks no candidate in local_index. Candidate numbers stay below the vertex count, so only a graph
  // of all 2^32 ids (256 GiB of rows alone) could give one this value.
  static constexpr std::uint32_t not_candidate = 0xFFFFFFFFu;

  explicit BasicIncrementalKCore(Graph& graph) : graph_(graph) { recompute(); }
  // Bound and empty, computing nothing: a checkpoint's load fills the state.
  BasicIncrementalKCore(detail::Unbuilt, Graph& graph) : graph_(graph) {}
  // Bound to one graph for life: an analysis is neither copied nor moved, since a copy would share the
  // graph with its original. Construct it where it is to live (in place, std::optional, std::unique_ptr).
  BasicIncrementalKCore(const BasicIncrementalKCore&) = delete;
  BasicIncrementalKCore& operator=(const BasicIncrementalKCore&) = delete;

  // The same core numbers, counts and component labels, with this peel and every later full one
  // (recompute, and on a directed graph every batch) on `threads`. The k-order is the parallel peel's
  // placing order rather than the sequential settle order; both are valid k-orders, the core numbers
  // are unique, and so every later result is the same.
  BasicIncrementalKCore(Graph& graph, std::size_t threads) : graph_(graph), threads_(threads) { recompute(); }

  void set_threads(std::size_t threads) { threads_ = threads; }
  std::size_t threads() const { return threads_; }

  // One full recompute on `threads` threads (peel_cores_on, then the component forest, the k-order's
  // lists and the counts on the team), with the values of recompute(). O((V + E) / threads) plus the
  // peel's level scans and barriers (see peel_cores_on), and one O(V) labelling pass on one thread
  // beside the counts.
  void recompute_on(std::size_t threads) {
    recompute_numbers_on(threads);
    changes_.forget();
  }

  [[nodiscard]] const std::vector<std::uint32_t>& core() const { return core_numbers; }
  [[nodiscard]] std::span<const std::uint32_t> core_view() const { return core_numbers; }
  [[nodiscard]] std::size_t last_repaired_vertices() const { return repaired_vertices; }

  // Recomputes every core number from the graph, peeling its rows in place, and on an undirected
  // graph the k-order, its counts and the component labels as well. O(V + E).
  void recompute() {
    recompute_numbers();
    changes_.forget();
  }

 private:
  void recompute_numbers() { recompute_numbers_on(threads_); }

  void recompute_numbers_on(std::size_t threads) {
    if (threads <= 1) return recompute_sequentially();
    // The team starts before anything changes.
    WorkerTeam team(threads);
    const std::size_t n = begin_recompute();
    const bool directed = graph_.directed();
    if (core_numbers.size() < n) core_numbers.resize(n, 0);
    // The peel's pool lives in the degree halves of the peel slots; afterwards they hold each vertex's
    // core and rank.
    const auto pool = [this](std::size_t i) -> std::uint32_t& { return peel_slots[i].degree; };
    detail::CorePeelResult peeled;
    try {
      if (directed) {
        detail::peel_cores_on(
            team, n, [&](VertexId x) { return graph_.out_degree(x) + graph_.in_degree(x); },
            [&](VertexId x, auto&& visit) { for_each_neighbor(x, visit); }, core_numbers.data(), order.data(), pool);
        repaired_vertices = n;
        return;
      }
      peeled = detail::peel_cores_on(
          team, n, [&](VertexId x) { return graph_.out_degree(x); },
          [&](VertexId x, auto&& visit) { graph_.for_each_out_neighbor(x, visit); }, core_numbers.data(),
          order.data(), pool);
    } catch (const std::bad_alloc&) {
      // The members' work lists grow as they go; the sequential peel checks its memory before it starts.
      return recompute_sequentially();
    }
    cores.cover(n);
    cores.reserve(n, peeled.max_degree);
    cores.order.prepare_layout(n, peeled.max_core);
    // rank[x] = x's place in the sequence, and level_start[k] = the first place of a vertex of core k or
    // more; the sequence rising by core, a neighbour has at least x's core exactly when its rank is at
    // least level_start[core(x)], so the counts read one dense id-indexed array. local_index lends the
    // ranks and is cleared afterwards.
    grow(local_index, n, not_candidate);
    std::uint32_t* const rank = local_index.data();
    std::vector<std::size_t> level_start(std::size_t{peeled.max_core} + 2, n);
    team.run([&](std::size_t member) {
      const auto [begin, end] = even_share(n, team.size(), member);
      std::int64_t before = begin == 0 ? -1 : std::int64_t{core_numbers[order[begin - 1]]};
      for (std::size_t i = begin; i < end; ++i) {
        const VertexId x = order[i];
        rank[x] = static_cast<std::uint32_t>(i);
        const std::uint32_t level = core_numbers[x];
        for (std::int64_t k = before + 1; k <= std::int64_t{level}; ++k) level_start[static_cast<std::size_t>(k)] = i;
        before = level;
      }
    });
    components.grow_forest_on(team, graph_);
    // Member 0 labels the components (a pass in vertex order) while the others lay out the k-order's
    // lists and count each vertex's entries, and then joins them: the entries at or after a vertex in
    // the order are those of a higher rank, itself included for a self-loop, and every one of them has
    // at least its core.
    ChunkDispenser places(n, 1 << 14);
    ChunkDispenser rows(n, 1024);
    team.run([&](std::size_t member) {
      if (member == 0) components.label_grown_forest(graph_);
      places.drain([&](std::size_t first, std::size_t last) {
        cores.order.lay_out(order.data(), n, first, last, [&](VertexId x) { return core_numbers[x]; });
      });
      rows.drain([&](std::size_t first, std::size_t last) {
        for (std::size_t i = first; i < last; ++i) {
          const VertexId x = static_cast<VertexId>(i);
          const std::uint32_t own = rank[x];
          const std::size_t least = level_start[core_numbers[x]];
          std::uint32_t forward = 0;
          std::uint32_t at_least = 0;
          graph_.for_each_out_neighbor(x, [&](VertexId y) {
            const std::uint32_t other = rank[y];
            at_least += other >= least;
            forward += other >= own;
          });
          cores.counts[x] = {forward, at_least};
        }
      });
    });
    team.run([&](std::size_t member) {
      const auto [begin, end] = even_share(n, team.size(), member);
      std::fill(rank + begin, rank + end, not_candidate);
    });
    repaired_vertices = n;
    label_marks.cover(components.label_capacity());
    synced_version_ = graph_.version();
    local_valid_ = true;
  }

  // What both recomputes do first: the version seen, memory for the whole range, scratch for a peel.
  std::size_t begin_recompute() {
    seen_version_ = graph_.version();
    const std::size_t n = graph_.vertex_count();
    if (n > core_numbers.size()) ensure_memory_for(n * bytes_per_vertex);
    local_valid_ = false;
    cores.clear_scratch();
    reserve_peeling(n);
    return n;
  }

  void recompute_sequentially() {
    const std::size_t n = begin_recompute();
    const bool directed = graph_.directed();
    std::uint32_t max_degree = 0;
    for (std::size_t v = 0; v < n; ++v) {
      const VertexId x = static_cast<VertexId>(v);
      peel_slots[v].degree =
          static_cast<std::uint32_t>(graph_.out_degree(x) + (directed ? graph_.in_degree(x) : 0));
      max_degree = std::max(max_degree, peel_slots[v].degree);
    }
    sort_by_degree(n, max_degree);
    if (core_numbers.size() < n) core_numbers.resize(n, 0);
    if (directed) {
      peel(
          n, [&](std::size_t k, auto&& visit) { for_each_neighbor(static_cast<VertexId>(k), visit); },
          [&](std::size_t k, std::uint32_t level, std::uint32_t, std::uint32_t) { core_numbers[k] = level; });
      repaired_vertices = n;
      return;
    }
    cores.cover(n);
    cores.reserve(n, max_degree);
    cores.order.clear();
    // The peel settles the vertices by rising core, so each list is laid out in the order it settles
    // them, 2^30 labels apart.
    std::uint64_t label = 0;
    peel(
        n, [&](std::size_t k, auto&& visit) { graph_.for_each_out_neighbor(static_cast<VertexId>(k), visit); },
        [&](std::size_t k, std::uint32_t level, std::uint32_t forward, std::uint32_t at_least) {
          core_numbers[k] = level;
          cores.counts[k] = {forward, at_least};
          label += detail::CoreOrder::end_step;
          if (level > 0) cores.order.append(level, static_cast<VertexId>(k), label);
        });
    repaired_vertices = n;
    components.rebuild(graph_);
    // Scratch a batch reads per vertex or per label is sized here, so that no batch starts by filling it.
    grow(local_index, n, not_candidate);
    label_marks.cover(components.label_capacity());
    synced_version_ = graph_.version();
    local_valid_ = true;
  }

 public:
  // Applies the batch to the graph and repairs the core numbers.
  // Undirected, record by record as each changes the graph (unchanged records cost two bisections):
  // - insertion between cores K <= K': O(1) when the earlier endpoint has room in the k-order, else
  //   the rows of the core-K vertices after it that the scan reaches, plus O(log) heap steps each;
  //   a join of two components relabels the smaller, O(its vertices);
  // - removal: O(1) unless an endpoint falls short, else the rows of the vertices that drop; a search
  //   from both endpoints, O(the smaller piece's vertices and rows, plus one row), finds a cut.
  // Once that work exceeds the size of the components the batch touches (C vertices with R row
  // entries), the rest of the batch is applied and those components are re-peeled and laid out
  // again, O(C + R); so is every batch after a change made behind the analysis's back, until
  // recompute(). last_repaired_vertices is C either way, read off the component sizes.
  // Directed: a full recompute, O(V + E).
  void apply(const UpdateBatch& batch) {
    if (batch.updates.empty()) {
      repaired_vertices = 0;
      changes_.begin(core_numbers.size());
      changes_.finish(core_numbers.size(), [&](VertexId v) { return core_numbers[v]; });
      return;
    }
    group_begin(batch);
    try {
      if (mode_ == Mode::edge_by_edge) {
        for (std::size_t i = 0; i < batch.updates.size(); ++i) {
          group_before_record(batch, i);
          graph_.apply_update(batch.updates[i]);
          group_after_record(batch, i);
        }
        graph_.bump_version();
        // A graph without storage to maintain need not offer the step.
        if constexpr (requires { graph_.maintain_storage(); }) graph_.maintain_storage();
      } else {
        graph_.apply(batch);
      }
    } catch (...) {
      // Whatever records the graph kept are read back from it, so the numbers still match it.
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
  const Graph& bound_graph() const { return graph_; }

 private:
  // The steps of apply, for AnalysisGroup: begin before the graph changes (nothing changes if it
  // throws); while group_steps_records(), before_record and after_record around each record the
  // graph applies; then finish once the graph has the batch, or fail if it threw; cancel undoes
  // begin when the batch does not go ahead.
  void group_begin(const UpdateBatch& batch) {
    std::size_t n_new = graph_.vertex_count();
    for (const EdgeUpdate& update : batch.updates) {
      n_new = std::max<std::size_t>(n_new, std::size_t{std::max(update.u, update.v)} + 1);
    }
    // Every vertex of a grown range gets a place, a component and a candidate mark, all written:
    // without the memory for them the batch is refused before anything changes.
    if (n_new > core_numbers.size()) ensure_memory_for((n_new - core_numbers.size()) * bytes_per_vertex);
    changes_.begin(core_numbers.size());
    if (graph_.directed()) {
      reserve_peeling(n_new);
      mode_ = Mode::recompute;
      return;
    }
    reserve(core_numbers, n_new);
    grow(local_index, n_new, not_candidate);
    if (!follows_graph()) {
      local_valid_ = false;
      last_apply_repeeled = true;
      mode_ = Mode::repeel;
      return;
    }
    begin_edge_by_edge(batch, n_new);
    mode_ = Mode::edge_by_edge;
  }
  void group_cancel() noexcept {}
  bool group_steps_records() const { return mode_ == Mode::edge_by_edge; }
  void group_before_record(const UpdateBatch& batch, std::size_t index) {
    const EdgeUpdate& update = batch.updates[index];
    record_changes_ = stepping_ && graph_.has_edge(update.u, update.v) != (update.kind == UpdateKind::add);
  }
  void group_after_record(const UpdateBatch& batch, std::size_t index) {
    follow_growth();
    if (!record_changes_) return;
    const EdgeUpdate& update = batch.updates[index];
    exact_ = false;
    if (!repair_edge(update.u, update.v, update.kind == UpdateKind::add, work_)) {
      stepping_ = false;
      return;
    }
    exact_ = true;
    if (work_.exhausted() && index + 1 < batch.updates.size()) {
      exact_ = false;
      stepping_ = false;
    }
  }
  void group_finish(const UpdateBatch& batch) {
    switch (mode_) {
      case Mode::recompute:
        recompute_reporting();
        break;
      case Mode::repeel: {
        MarkGuard guard{*this};
        repeel_components(batch, false);
        break;
      }
      case Mode::edge_by_edge:
        stepping_ = false;
        last_local_work = work_.used;
        finish_batch(batch, exact_);
        break;
    }
    seen_version_ = graph_.version();
    if (changes_.pending()) changes_.finish(core_numbers.size(), [&](VertexId v) { return core_numbers[v]; });
  }
  void group_fail(const UpdateBatch& batch) { group_finish(batch); }

 public:

 private:
  enum class Mode : std::uint8_t { recompute, repeel, edge_by_edge };
  // Whether the next batch is repaired edge by edge: the graph is undirected and has changed only
  // through this analysis since its construction or last recompute().
  bool follows_graph() const { return local_valid_ && graph_.version() == synced_version_; }

  // Clears the candidate marks however a re-peel ends, so local_index is all not_candidate between calls.
  struct MarkGuard {
    BasicIncrementalKCore& owner;
    ~MarkGuard() {
      for (const VertexId v : owner.candidate_list) owner.local_index[v] = not_candidate;
      owner.candidate_list.clear();
    }
  };

  // A recompute inside an apply reports the change by comparing with the numbers it replaces.
  void recompute_reporting() {
    saved_all_.assign(core_numbers.begin(), core_numbers.end());
    recompute_numbers();
    if (changes_.pending()) changes_.finish_by_comparison(saved_all_, core_numbers);
  }

  // Every allocation of the edge-by-edge repair happens here, before the graph changes: growth makes
  // one component per new vertex, each record at most one more, and each insertion at most one more level.
  void begin_edge_by_edge(const UpdateBatch& batch, std::size_t n_new) {
    const std::size_t n = graph_.vertex_count();
    const std::size_t records = batch.updates.size();
    components.reserve(n_new, n_new - n + records);
    cores.reserve(n_new, cores.order.level_count() + records);
    label_marks.cover(components.label_capacity() + (n_new - n) + records);
    // The re-peel would cost at least the components the endpoints have now.
    std::uint64_t touched = 0;
    label_marks.begin_round();
    for (const EdgeUpdate& update : batch.updates) {
      for (const VertexId x : {update.u, update.v}) {
        const std::uint32_t label = x < n ? components.label(x) : 0;
        if (x < n && label_marks.mark(label)) touched += components.vertex_count(label) + components.entry_count(label);
      }
    }
    work_ = detail::WorkBudget{0, static_cast<std::size_t>(local_work_factor * static_cast<double>(records + touched))};
    // exact_: the numbers, order, counts and labels describe the graph as it stands.
    exact_ = true;
    stepping_ = true;
    cores.change_log = &changes_;
  }

  // After the batch, or what the graph kept of it: count the candidates off the labels, or re-peel
  // them where the edge-by-edge repair stopped short.
  void finish_batch(const UpdateBatch& batch, bool exact) {
    follow_growth();
    synced_version_ = graph_.version();
    last_apply_repeeled = !exact;
    if (!exact) {
      try {
        MarkGuard guard{*this};
        repeel_components(batch, true);
      } catch (...) {
        local_valid_ = false;
        throw;
      }
      return;
    }
    const std::size_t n = graph_.vertex_count();
    label_marks.begin_round();
    std::size_t count = 0;
    for (const EdgeUpdate& update : batch.updates) {
      for (const VertexId x : {update.u, update.v}) {
        if (x < n && label_marks.mark(components.label(x))) count += components.vertex_count(components.label(x));
      }
    }
    repaired_vertices = count;
  }

  void apply_growing(const EdgeUpdate& update) {
    graph_.apply_update(update);
    follow_growth();
  }

  // Vertices the graph grew by are isolated: core 0, in no list, a component each. Room was reserved.
  void follow_growth() {
    const std::size_t n = graph_.vertex_count();
    if (core_numbers.size() < n) core_numbers.resize(n, 0);
    components.cover(n);
    cores.cover(n);
  }

  bool repair_edge(VertexId u, VertexId v, bool inserted, detail::WorkBudget& work) {
    if (inserted) {
      if (u == v) {
        components.loop_added(u);
      } else {
        components.joined(u, v, work);
      }
      return cores.inserted(graph_, core_numbers, u, v, work);
    }
    if (u == v) {
      components.loop_removed(u);
    } else if (!components.cut(graph_, u, v, work)) {
      return false;
    }
    return cores.removed(graph_, core_numbers, u, v, work);
  }

  // Marks the endpoints' components, copying their rows into the local adjacency, and re-peels it.
  // Every neighbour of a candidate is a candidate, whole components being marked, so the local
  // degrees are the graph's degrees. Nothing is written to core_numbers before all allocation is done.
  // With rebuild_local, the candidates also get fresh component labels and places in the k-order, at
  // the end of their lists (no other vertex shares an edge with them), with their counts.
  void repeel_components(const UpdateBatch& batch, bool rebuild_local) {
    local_offsets.assign(1, 0);
    local_targets.clear();
    component_ends.clear();
    for (const EdgeUpdate& update : batch.updates) {
      for (const VertexId x : {update.u, update.v}) {
        mark_component(x);
        if (component_ends.empty() ? !candidate_list.empty() : component_ends.back() != candidate_list.size()) {
          component_ends.push_back(candidate_list.size());
        }
      }
    }
    const std::size_t count = candidate_list.size();
    reserve_peeling(count);
    std::uint32_t max_degree = 0;
    for (std::size_t k = 0; k < count; ++k) {
      peel_slots[k].degree = static_cast<std::uint32_t>(local_offsets[k + 1] - local_offsets[k]);
      max_degree = std::max(max_degree, peel_slots[k].degree);
    }
    sort_by_degree(count, max_degree);
    if (core_numbers.size() < graph_.vertex_count()) core_numbers.resize(graph_.vertex_count(), 0);
    const auto local_row = [&](std::size_t k, auto&& visit) {
      for (std::size_t e = local_offsets[k]; e < local_offsets[k + 1]; ++e) visit(local_targets[e]);
    };
    if (!rebuild_local) {
      peel(count, local_row, [&](std::size_t k, std::uint32_t level, std::uint32_t, std::uint32_t) {
        changes_.note(candidate_list[k], core_numbers[candidate_list[k]]);
        core_numbers[candidate_list[k]] = level;
      });
      repaired_vertices = count;
      return;
    }
    cores.clear_scratch();
    for (const VertexId x : candidate_list) cores.order.unlink(x);
    peel(count, local_row, [&](std::size_t k, std::uint32_t level, std::uint32_t forward, std::uint32_t at_least) {
      const VertexId x = candidate_list[k];
      changes_.note(x, core_numbers[x]);
      core_numbers[x] = level;
      cores.counts[x] = {forward, at_least};
      if (level > 0) cores.order.push_back(level, x);
    });
    // The labels the candidates had cover candidates only: each lay within a component, at some
    // step of the batch, that holds an endpoint.
    components.relabel(candidate_list, component_ends,
                       [&](std::size_t start, std::size_t end) { return local_offsets[end] - local_offsets[start]; });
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
    grow(peel_slots, count, PeelSlot{});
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
  // bucket_start[d] is where degree d begins in order, a slot's position is its index in order.
  void sort_by_degree(std::size_t count, std::uint32_t max_degree) {
    bucket_start.assign(std::size_t{max_degree} + 2, 0);
    for (std::size_t k = 0; k < count; ++k) ++bucket_start[peel_slots[k].degree + 1];
    for (std::size_t d = 1; d < bucket_start.size(); ++d) bucket_start[d] += bucket_start[d - 1];
    for (std::size_t k = 0; k < count; ++k) {
      const std::size_t p = bucket_start[peel_slots[k].degree]++;
      peel_slots[k].position = static_cast<std::uint32_t>(p);
      order[p] = static_cast<std::uint32_t>(k);
    }
    for (std::size_t d = bucket_start.size() - 1; d > 0; --d) bucket_start[d] = bucket_start[d - 1];
    bucket_start[0] = 0;
  }

  // Peels in order of remaining degree and reports each vertex's level through settle, with its row
  // entries not yet peeled (itself included, for a self-loop) and those of at least its level. A
  // neighbour above the peeled vertex's level moves down one bucket by swapping with its bucket's first
  // vertex; a neighbour at or below it keeps its degree. Positions before i are final, and the degree
  // of a peeled vertex is its level.
  template <class Neighbours, class Settle>
  void peel(std::size_t count, Neighbours&& neighbours, Settle&& settle) {
    for (std::size_t i = 0; i < count; ++i) {
      const std::uint32_t v = order[i];
      const std::uint32_t level = peel_slots[v].degree;
      std::uint32_t forward = 0;
      std::uint32_t level_before = 0;
      neighbours(v, [&](std::uint32_t u) {
        PeelSlot& slot = peel_slots[u];
        const std::uint32_t du = slot.degree;
        if (slot.position < i) {
          level_before += du == level ? 1 : 0;
          return;
        }
        ++forward;
        if (du <= level) return;
        const std::uint32_t pu = slot.position;
        const std::uint32_t pw = static_cast<std::uint32_t>(bucket_start[du]);
        const std::uint32_t w = order[pw];
        if (u != w) {
          order[pu] = w;
          peel_slots[w].position = pu;
          order[pw] = u;
          slot.position = pw;
        }
        ++bucket_start[du];
        slot.degree = du - 1;
      });
      settle(v, level, forward, forward + level_before);
    }
  }

  // Bytes written per vertex by a full peel or by growth: the core number, peel slot and order entry,
  // the candidate mark, and on an undirected graph the k-order node, counts, component member and
  // label sizes.
  static constexpr std::size_t bytes_per_vertex = 2 * sizeof(std::uint32_t) + 12 + 24 + 8 + 12 + 16 + 4;

  Graph& graph_;
  std::size_t threads_ = 1;
  std::size_t repaired_vertices = 0;
  std::uint64_t synced_version_ = 0;
  bool local_valid_ = false;
  std::uint64_t seen_version_ = 0;
  detail::ChangeLog<std::uint32_t> changes_;
  std::vector<std::uint32_t> saved_all_;
  // The state group_begin leaves for the steps after it.
  Mode mode_ = Mode::recompute;
  detail::WorkBudget work_{0, 0};
  bool exact_ = true;
  bool stepping_ = false;
  bool record_changes_ = false;

  // The edge-by-edge repair gives way to a re-peel once its work exceeds this many times the size of
  // the components the batch touches, plus its records.
  double local_work_factor = 1.0;
  // How the last undirected batch was repaired, and the edge-by-edge work it took.
  bool last_apply_repeeled = false;
  std::size_t last_local_work = 0;

  // State, kept as named members so tests can check it. core_numbers holds one number per vertex;
  // cores keeps the k-order and its counts and components the labels (undirected graphs only).
  std::vector<std::uint32_t> core_numbers;
  detail::OrderBasedCores<Graph> cores;
  detail::SizedComponents<Graph> components;
  // Scratch reused by every call. local_index numbers the candidates of a re-peel (all not_candidate
  // between calls), candidate_list lists them by number, component_ends ends each component's run in
  // it, and local_offsets / local_targets hold their rows in those numbers. peel_slots (a degree and
  // a position in order, side by side as the peel reads them) and order are indexed by the number a
  // peel works with: the vertex id in recompute(), the candidate number in a re-peel. label_marks
  // marks component labels.
  std::vector<std::uint32_t> local_index;
  std::vector<VertexId> candidate_list;
  std::vector<std::size_t> component_ends;
  std::vector<std::size_t> local_offsets;
  std::vector<std::uint32_t> local_targets;
  struct PeelSlot {
    std::uint32_t degree = 0;
    std::uint32_t position = 0;
  };
  std::vector<PeelSlot> peel_slots;
  std::vector<std::uint32_t> order;
  std::vector<std::size_t> bucket_start;
  detail::EpochMarks label_marks;
};

}  // namespace kelvane
