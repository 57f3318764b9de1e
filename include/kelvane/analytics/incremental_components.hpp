// Connected components (weak, for a directed graph) kept current by a union-find forest with union by
// rank and full path compression. Construction is O(V + E α(V)); see apply() for the cost of a batch.
#pragma once

#include "kelvane/detail/requires_cxx20.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <new>
#include <ranges>
#include <span>
#include <utility>
#include <vector>

#include "kelvane/analytics/change_log.hpp"
#include "kelvane/analytics/parallel_components.hpp"
#include "kelvane/detail/access.hpp"
#include "kelvane/graph/graph_concepts.hpp"
#include "kelvane/graph/lazy_zero_vector.hpp"
#include "kelvane/graph/memory_headroom.hpp"
#include "kelvane/graph/types.hpp"
#include "kelvane/graph/update_batch.hpp"
#include "kelvane/parallel/worker_team.hpp"

namespace kelvane {
namespace detail {

// A union-find forest over parent, rank and member-ring arrays, shared by the forest of all tracked
// vertices and the compact forest a rebuild works in. Union by rank keeps the first argument's root
// on equal ranks; every lookup compresses the whole path. It holds the arrays' data, not the vectors,
// so that a loop over a copy in registers need not read their addresses again after each store of a
// rank (a byte store may alias anything); it is made afresh whenever the arrays may have moved.
struct UnionFindArrays {
  VertexId* parent;
  std::uint8_t* rank;
  VertexId* next_member;

  VertexId find_root(VertexId x) const {
    // A root and a vertex one step below it take the same path, without a branch on which it is:
    // after a full rebuild nearly every vertex is one or the other. That path is inlined at every
    // lookup; longer ones take a call.
    const VertexId first = parent[x];
    if (parent[first] == first) [[likely]] return first;
    return compress_path(x, first);
  }

  // The root of x, whose parent `first` is not a root, with every vertex on the way made its child.
  [[gnu::noinline]] VertexId compress_path(VertexId x, VertexId first) const {
    VertexId root = first;
    while (parent[root] != root) root = parent[root];
    while (parent[x] != root) {
      const VertexId up = parent[x];
      parent[x] = root;
      x = up;
    }
    return root;
  }

  void unite(VertexId x, VertexId y) const { unite_root(find_root(x), y); }

  // unite(x, y) for the root a of x, which the caller already knows; returns the root of the joined set.
  // Without SpliceRings the rings are left as they are, for link_rings to thread afterwards.
  template <bool SpliceRings = true>
  VertexId unite_root(VertexId a, VertexId y) const {
    const VertexId b = find_root(y);
    if (a == b) return a;
    // Splicing the two member rings at their roots joins them into one.
    if constexpr (SpliceRings) std::swap(next_member[a], next_member[b]);
    if (rank[a] < rank[b]) {
      parent[a] = b;
      return b;
    }
    parent[b] = a;
    if (rank[a] == rank[b]) ++rank[a];
    return a;
  }

  // Threads the ring of every set through the given vertices, which are their sets' whole membership
  // and still singleton rings, in ascending order: each vertex goes in right after its root. One
  // lookup per vertex, whose path the unions mostly left one step long, and no store to a far ring
  // entry per union, which for a large set costs more than the unions' own lookups.
  template <class Vertices>
  void link_rings(const Vertices& vertices) const {
    for (const VertexId x : vertices) link_into_ring(x);
  }
  void link_into_ring(VertexId x) const {
    const VertexId root = find_root(x);
    if (root == x) return;
    next_member[x] = next_member[root];
    next_member[root] = x;
  }
};

// Runs unite(x, y) for pairs in the order they are added, each a fixed number of pairs after it was
// added. The parent and rank entries of y are requested when the pair comes in (y is often still a
// singleton, whose rank the union reads next), so the memory reads of many pairs
// overlap instead of each waiting on the last union; the unions, and so the roots, are those of
// uniting the pairs one by one. Consecutive pairs with the same x share one lookup of x's root. The
// rings are left alone: a caller uniting this many pairs threads them afterwards with link_rings.
class UnionPipeline {
 public:
  explicit UnionPipeline(const UnionFindArrays& forest) : forest_(forest) {}

  void add(VertexId x, VertexId y) {
    __builtin_prefetch(&forest_.parent[y]);
    __builtin_prefetch(&forest_.rank[y]);
    Pair& slot = pairs_[added_ % depth];
    if (added_ >= depth) run(slot);
    slot = Pair{x, y};
    ++added_;
  }

  // Runs the pairs still waiting, in order.
  void finish() {
    for (std::size_t k = added_ > depth ? added_ - depth : 0; k < added_; ++k) run(pairs_[k % depth]);
    added_ = 0;
  }

 private:
  // Eight pairs in flight measured faster than 16 or 32 for a large rebuild, whose vertices are
  // spread over the whole range, and no slower for a construction.
  static constexpr std::size_t depth = 8;
  struct Pair {
    VertexId x = 0;
    VertexId y = 0;
  };

  void run(const Pair& pair) {
    if (!has_root_ || pair.x != root_owner_) {
      root_owner_ = pair.x;
      root_ = forest_.find_root(pair.x);
      has_root_ = true;
    }
    root_ = forest_.unite_root<false>(root_, pair.y);
  }

  const UnionFindArrays forest_;
  std::array<Pair, depth> pairs_{};
  std::size_t added_ = 0;
  bool has_root_ = false;
  VertexId root_owner_ = 0;
  VertexId root_ = 0;
};

}  // namespace detail

template <class Graph>
class BasicIncrementalComponents {
  static_assert(ComponentsGraph<Graph>,
                "BasicIncrementalComponents<Graph>: Graph must satisfy kelvane::ComponentsGraph "
                "(vertex_count, directed, for_each_out_neighbor, has_edge, version, apply(const "
                "UpdateBatch&))");

  friend struct detail::Access;

 public:
  // Marks a vertex outside every set being rebuilt, in local_index. Member numbers stay below the
  // vertex count, so only a graph of all 2^32 ids could give one this value.
  static constexpr VertexId not_marked = 0xFFFFFFFFu;

  // Bound and empty, computing nothing: a checkpoint's load fills the state.
  BasicIncrementalComponents(detail::Unbuilt, Graph& graph) : graph_(graph) {}
  explicit BasicIncrementalComponents(Graph& graph) : graph_(graph) { build_sequentially(); }

  // The same forest, its effective unions found on `threads` threads (parallel_components.hpp): every
  // root and rank as above and, the ring pass leaving every parent a root, every parent and ring too.
  // Where the members' scratch does not fit in memory the build runs sequentially.
  BasicIncrementalComponents(Graph& graph, std::size_t threads) : graph_(graph) {
    // Below this many vertices a team costs more than it saves.
    constexpr std::size_t parallel_from = 4096;
    if (threads <= 1 || graph_.vertex_count() < parallel_from) {
      build_sequentially();
      return;
    }
    WorkerTeam team(threads);
    try {
      build_on(team);
    } catch (const std::bad_alloc&) {
      build_sequentially();
    }
  }

  // Bound to one graph for life: an analysis is neither copied nor moved, since a copy would share the
  // graph with its original. Construct it where it is to live (in place, std::optional, std::unique_ptr).
  BasicIncrementalComponents(const BasicIncrementalComponents&) = delete;
  BasicIncrementalComponents& operator=(const BasicIncrementalComponents&) = delete;

  // The root of v's tree. A vertex the forest does not track yet is its own component.
  [[nodiscard]] VertexId component(VertexId v) { return v < parent.size() ? tracked().find_root(v) : v; }

  [[nodiscard]] std::size_t last_repaired_vertices() const { return repaired_vertices; }
  [[nodiscard]] std::size_t tracked_vertex_count() const { return parent.size(); }

  // Applies the batch to the graph and repairs the forest. Insert-only: one edge test and one union
  // per added edge, no pass over the vertices. With removals, every component that a removal's
  // endpoints belonged to before the batch is dissolved and rebuilt from the rows of its members:
  // O(C log C + R) for C members with R row entries, or O(V + R) when the members are a large share
  // of the vertices, so a removal inside a giant component rebuilds all of it.
  void apply(const UpdateBatch& batch) {
    group_begin(batch);
    try {
      graph_.apply(batch);
    } catch (...) {
      // Whatever records the graph kept are read back from it, so the forest still matches it.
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
  // The graph version of the construction or the last apply.
  std::uint64_t last_seen_version() const { return seen_version; }
  const Graph& bound_graph() const { return graph_; }

 private:
  // The steps of apply around the graph's application of the batch, for AnalysisGroup: begin before
  // it (nothing changes if it throws), then finish after it, or fail if it threw; cancel undoes
  // begin when the batch does not go ahead.
  void group_begin(const UpdateBatch& batch) {
    // Every change of the graph moves its version: one this forest did not make is one it did not see.
    if (graph_.version() != seen_version) rows_seen_by_forest = false;
    pending_n_old = parent.size();
    reserve_for(batch);
    changes_.begin(pending_n_old);
    collect_affected(batch, pending_n_old);
  }
  void group_cancel() noexcept { clear_marks(); }
  bool group_steps_records() const { return false; }
  void group_before_record(const UpdateBatch&, std::size_t) {}
  void group_after_record(const UpdateBatch&, std::size_t) {}
  void group_finish(const UpdateBatch& batch) {
    repair(batch, pending_n_old);
    seen_version = graph_.version();
    changes_.finish(parent.size(), [&](VertexId v) { return component(v); });
  }
  void group_fail(const UpdateBatch& batch) { group_finish(batch); }

 public:

 private:
  // Sets with more than this share of the tracked vertices are listed by a scan of all of them and
  // rebuilt in place; smaller ones are listed from their rings and rebuilt in a compact forest.
  static constexpr std::size_t scan_divisor = 16;
  static constexpr std::size_t scan_lookahead = 16;
  // Written for every tracked vertex: its parent and ring successor (itself at first) and its rank.
  static constexpr std::size_t bytes_per_vertex = 2 * sizeof(VertexId) + sizeof(std::uint8_t);

  detail::UnionFindArrays tracked() { return detail::UnionFindArrays{parent.data(), rank.data(), next_member.data()}; }

  // Construction, O(V + E α(V)): every vertex a singleton, then the defined unions in scan order.
  void build_sequentially() {
    const detail::UnionFindArrays forest = start_build();
    detail::UnionPipeline unions(forest);
    const std::size_t n = parent.size();
    for (std::size_t i = 0; i < n; ++i) {
      const VertexId x = static_cast<VertexId>(i);
      for_each_new_neighbor(x, [&](VertexId w) { unions.add(x, w); });
    }
    unions.finish();
    finish_build(forest);
  }

  // The same on a team: O((V + E) / threads) plus the sequential unions of the spanning-forest entries.
  void build_on(WorkerTeam& team) {
    const detail::UnionFindArrays forest = start_build();
    detail::UnionPipeline unions(forest);
    const auto rows = [&](VertexId x, auto&& visit) { for_each_new_neighbor(x, visit); };
    detail::spanning_forest_unions_on(team, graph_, parent.size(), rows, unions, forest.parent);
    try {
      detail::thread_rings_on(team, parent.data(), next_member.data(), parent.size());
    } catch (const std::bad_alloc&) {
      // The parents are roots already; the rings start again from singletons.
      for (std::size_t i = 0; i < parent.size(); ++i) next_member[i] = static_cast<VertexId>(i);
      forest.link_rings(std::views::iota(VertexId{0}, static_cast<VertexId>(parent.size())));
    }
    repaired_vertices = parent.size();
    seen_version = graph_.version();
  }

  detail::UnionFindArrays start_build() {
    const std::size_t n = graph_.vertex_count();
    ensure_memory_for(n * bytes_per_vertex);
    parent.resize(n);
    rank.assign(n, 0);
    next_member.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
      parent[i] = static_cast<VertexId>(i);
      next_member[i] = static_cast<VertexId>(i);
    }
    return tracked();
  }

  // Threads the rings, which looks up, so compresses, every vertex's path: each parent is its root.
  void finish_build(const detail::UnionFindArrays& forest) {
    forest.link_rings(std::views::iota(VertexId{0}, static_cast<VertexId>(parent.size())));
    repaired_vertices = parent.size();
    seen_version = graph_.version();
  }

  // Calls visit with each neighbour w of x that a visit in ascending order has not united with x
  // yet: not x itself, and in an undirected graph not a smaller w, whose row listed x already.
  template <class Visit>
  void for_each_new_neighbor(VertexId x, Visit&& visit) const {
    const bool skip_smaller = !graph_.directed();
    graph_.for_each_out_neighbor(x, [&](VertexId w) {
      if (w != x && !(skip_smaller && w < x)) visit(w);
    });
  }

  void sync_vertex_count() {
    const std::size_t n = graph_.vertex_count();
    for (std::size_t i = parent.size(); i < n; ++i) {
      parent.push_back(static_cast<VertexId>(i));
      rank.push_back(0);
      next_member.push_back(static_cast<VertexId>(i));
    }
  }

  // Takes the allocations that do not depend on the sets before the graph changes; with the ones
  // collect_affected takes, the repair afterwards cannot fail.
  void reserve_for(const UpdateBatch& batch) {
    std::size_t n_new = std::max(parent.size(), graph_.vertex_count());
    std::size_t removals = 0;
    for (const EdgeUpdate& update : batch.updates) {
      n_new = std::max<std::size_t>(n_new, std::size_t{std::max(update.u, update.v)} + 1);
      if (update.kind == UpdateKind::remove) ++removals;
    }
    const std::size_t adds = batch.updates.size() - removals;
    // The grown range is written whole, the candidate numbers too once a removal needs them: the
    // memory for that is checked before anything changes.
    std::size_t fresh_bytes = (n_new - parent.size()) * bytes_per_vertex;
    if (removals > 0 && local_index.size() < n_new) fresh_bytes += (n_new - local_index.size()) * sizeof(VertexId);
    ensure_memory_for(fresh_bytes);
    reserve_geometric(parent, n_new);
    reserve_geometric(rank, n_new);
    reserve_geometric(next_member, n_new);
    if (removals > 0) {
      if (local_index.size() < parent.size()) {
        reserve_geometric(local_index, parent.size());
        local_index.resize(parent.size(), not_marked);
      }
      if (marked_bits.size() < (parent.size() + 63) / 64) marked_bits.resize((parent.size() + 63) / 64);
      reserve_geometric(affected_roots, 2 * removals);
      reserve_geometric(ring_cursors, 2 * removals);
      reserve_geometric(crossing_vertices, 2 * adds);
    }
  }

  template <class T>
  static void reserve_geometric(std::vector<T>& values, std::size_t n) {
    if (n > values.capacity()) values.reserve(std::max(n, values.capacity() + values.capacity() / 2));
  }

  // Marks, whole, the current sets of both endpoints of every removal between tracked vertices, and
  // lists their members in marked_vertices. Sets holding a large share of the vertices are found by
  // one pass over all of them instead, which leaves them as bits in marked_bits. On failure no mark
  // stays.
  void collect_affected(const UpdateBatch& batch, std::size_t n_old) {
    affected_roots.clear();
    marked_vertices.clear();
    listed_by_scan = false;
    try {
      const detail::UnionFindArrays forest = tracked();
      for (const EdgeUpdate& update : batch.updates) {
        if (update.kind != UpdateKind::remove || update.u >= n_old || update.v >= n_old) continue;
        for (const VertexId end : {update.u, update.v}) {
          const VertexId root = forest.find_root(end);
          if (local_index[root] != not_marked) continue;
          affected_roots.push_back(root);
          mark(root);
        }
      }
      if (affected_roots.empty()) {
        repaired_vertices = 0;
        return;
      }
      const std::size_t budget = n_old / scan_divisor;
      if (!ranks_allow_at_most(budget) || !walk_rings(budget)) {
        // Only the roots stay marked: the scan tells members by their roots.
        for (const VertexId x : marked_vertices) local_index[x] = not_marked;
        for (const VertexId root : affected_roots) local_index[root] = 0;
        listed_by_scan = true;
        marked_vertices.clear();
        repaired_vertices = scan_members(n_old);
        return;
      } else {
        const std::size_t count = marked_vertices.size();
        reserve_geometric(local_parent, count);
        reserve_geometric(local_rank, count);
        reserve_geometric(local_next, count);
      }
    } catch (...) {
      clear_marks();
      throw;
    }
    repaired_vertices = marked_vertices.size();
  }

  // Drops every mark collect_affected set.
  void clear_marks() noexcept {
    for (const VertexId x : marked_vertices) local_index[x] = not_marked;
    for (const VertexId root : affected_roots) local_index[root] = not_marked;
    if (listed_by_scan) std::fill(marked_bits.begin(), marked_bits.begin() + static_cast<std::ptrdiff_t>(scanned_words), 0);
    listed_by_scan = false;
    marked_vertices.clear();
    affected_roots.clear();
  }

  // Sets the bit in marked_bits of every tracked vertex whose root is marked, one word per 64
  // vertices without a branch on each. One or two roots (the sets of a single removal) are told by
  // comparing, which reads nothing beside the forest; more are told by their marks in local_index.
  // Returns how many bits it set.
  std::size_t scan_members(std::size_t n_old) {
    scanned_words = (n_old + 63) / 64;
    if (affected_roots.size() <= 2) {
      const VertexId a = affected_roots.front();
      const VertexId b = affected_roots.back();
      return scan_members(n_old, [a, b](VertexId root) { return root == a || root == b; });
    }
    return scan_members(n_old, [this](VertexId root) { return local_index[root] != not_marked; });
  }

  template <class IsAffectedRoot>
  std::size_t scan_members(std::size_t n_old, IsAffectedRoot&& is_affected_root) {
    const detail::UnionFindArrays forest = tracked();
    std::size_t count = 0;
    for (std::size_t first = 0; first < n_old; first += 64) {
      const std::size_t end = std::min(first + 64, n_old);
      std::uint64_t word = 0;
      for (std::size_t i = first; i < end; ++i) {
        // The parent entries ahead are read in order anyway; what they point to is fetched early.
        if (i + scan_lookahead < n_old) __builtin_prefetch(&parent[parent[i + scan_lookahead]]);
        const bool member = is_affected_root(forest.find_root(static_cast<VertexId>(i)));
        word |= std::uint64_t{member} << (i - first);
      }
      marked_bits[first / 64] = word;
      count += static_cast<std::size_t>(std::popcount(word));
    }
    return count;
  }

  // Calls visit with every vertex of the sets being rebuilt, in ascending order: from the bits a
  // scan set, or from the sorted list a ring walk made. Which one is fixed at compile time, so that
  // visit has one call site and is inlined there. The scan's word count is kept in a member: passing
  // the vertex count down instead measured several per cent slower on a large rebuild.
  template <bool FromBits, class Visit>
  void for_each_marked(Visit&& visit) const {
    if constexpr (FromBits) {
      for (std::size_t w = 0; w < scanned_words; ++w) {
        for (std::uint64_t word = marked_bits[w]; word != 0; word &= word - 1) {
          visit(static_cast<VertexId>(64 * w + static_cast<std::size_t>(std::countr_zero(word))));
        }
      }
    } else {
      for (const VertexId i : marked_vertices) visit(i);
    }
  }

  // Listed before it is marked, so the list holds every mark even if it cannot grow.
  void mark(VertexId x) {
    marked_vertices.push_back(x);
    local_index[x] = 0;
  }

  // Whether the affected sets may hold no more than `budget` vertices in all: a set whose root has
  // rank r holds at least 2^r, so large sets go to the scan without walking their rings first.
  bool ranks_allow_at_most(std::size_t budget) const {
    std::size_t least = 0;
    for (const VertexId root : affected_roots) {
      if (rank[root] >= 8 * sizeof(std::size_t) - 1) return false;
      least += std::size_t{1} << rank[root];
      if (least > budget) return false;
    }
    return true;
  }

  // Lists the members of every affected set by following the rings from their roots, one step of
  // each ring in turn, so the memory reads of different rings overlap instead of waiting on each
  // other. Gives up, returning false, once more than `budget` vertices are listed.
  bool walk_rings(std::size_t budget) {
    ring_cursors.assign(affected_roots.begin(), affected_roots.end());
    std::vector<VertexId>& roots = affected_roots;
    std::size_t active = ring_cursors.size();
    std::size_t k = 0;
    while (active > 0) {
      if (marked_vertices.size() > budget) return false;
      if (k >= active) k = 0;
      const VertexId x = next_member[ring_cursors[k]];
      if (x == roots[k]) {
        // Ring k is done: move the last active ring into its place, keeping the roots beside it.
        --active;
        std::swap(ring_cursors[k], ring_cursors[active]);
        std::swap(roots[k], roots[active]);
        continue;
      }
      mark(x);
      ring_cursors[k++] = x;
    }
    return marked_vertices.size() <= budget;
  }

  void repair(const UpdateBatch& batch, std::size_t n_old) {
    sync_vertex_count();
    // collect_affected counted the vertices of the sets to rebuild there.
    if (repaired_vertices > 0) {
      // The members' roots before the rebuild are their old component values.
      const detail::UnionFindArrays old_forest = tracked();
      if (listed_by_scan) {
        for_each_marked<true>([&](VertexId i) { changes_.note(i, old_forest.find_root(i)); });
      } else {
        for (const VertexId i : marked_vertices) changes_.note(i, old_forest.find_root(i));
      }
      if (listed_by_scan) {
        rebuild_in_place<true>(batch, n_old);
      } else {
        std::sort(marked_vertices.begin(), marked_vertices.end());
        if (!rebuild_in_compact_forest(n_old)) rebuild_in_place<false>(batch, n_old);
      }
    }
    const detail::UnionFindArrays forest = tracked();
    for (const EdgeUpdate& update : batch.updates) {
      if (update.kind != UpdateKind::add || !graph_.has_edge(update.u, update.v)) continue;
      const VertexId a = forest.find_root(update.u);
      const VertexId b = forest.find_root(update.v);
      if (a == b) continue;
      // The set whose root goes below the other's changes its value: its ring lists it.
      const VertexId linked = rank[a] < rank[b] ? a : b;
      VertexId x = linked;
      do {
        changes_.note(x, linked);
        x = next_member[x];
      } while (x != linked);
      forest.unite_root(a, update.v);
    }
  }

  // Rebuilds the marked sets from the rows after the batch, visiting the members in ascending order,
  // so the roots do not depend on the order of the rings. Clears the marks.
  // While the forest has seen every change of the graph, every neighbour of a marked vertex was
  // marked before the batch, its set being whole; only an edge this batch added can lead out of the
  // marked sets, so only the rows of vertices with such an edge test their entries, against a
  // bitmap of the marks that stays in cache. Once the graph has changed behind the forest, every
  // row is tested.
  template <bool FromBits>
  void rebuild_in_place(const UpdateBatch& batch, std::size_t n_old) {
    // A scan left the members' bits set already; a walk did not.
    for_each_marked<FromBits>([&](VertexId i) {
      parent[i] = i;
      rank[i] = 0;
      next_member[i] = i;
      if constexpr (!FromBits) marked_bits[i >> 6] |= std::uint64_t{1} << (i & 63);
    });
    const auto marked = [&](VertexId w) { return w < n_old && (marked_bits[w >> 6] >> (w & 63) & 1) != 0; };
    // Room for two per added edge was taken before the graph changed.
    crossing_vertices.clear();
    for (const EdgeUpdate& update : batch.updates) {
      if (update.kind != UpdateKind::add) continue;
      if (marked(update.u) && !marked(update.v)) crossing_vertices.push_back(update.u);
      if (!graph_.directed() && marked(update.v) && !marked(update.u)) crossing_vertices.push_back(update.v);
    }
    std::sort(crossing_vertices.begin(), crossing_vertices.end());
    const bool test_every_row = !rows_seen_by_forest;
    const detail::UnionFindArrays forest = tracked();
    detail::UnionPipeline unions(forest);
    std::size_t next_crossing = 0;
    for_each_marked<FromBits>([&](VertexId i) {
      while (next_crossing < crossing_vertices.size() && crossing_vertices[next_crossing] < i) ++next_crossing;
      if (test_every_row || (next_crossing < crossing_vertices.size() && crossing_vertices[next_crossing] == i)) {
        for_each_new_neighbor(i, [&](VertexId w) {
          if (marked(w)) unions.add(i, w);
        });
      } else {
        for_each_new_neighbor(i, [&](VertexId w) { unions.add(i, w); });
      }
    });
    unions.finish();
    for_each_marked<FromBits>([&](VertexId i) { forest.link_into_ring(i); });
    // A scan marked only the roots in local_index; a walk marked every member.
    if constexpr (!FromBits) {
      for (const VertexId i : marked_vertices) local_index[i] = not_marked;
    }
    for (const VertexId root : affected_roots) local_index[root] = not_marked;
    if constexpr (FromBits) {
      std::fill(marked_bits.begin(), marked_bits.begin() + static_cast<std::ptrdiff_t>((n_old + 63) / 64), 0);
    } else {
      for (const VertexId i : marked_vertices) marked_bits[i >> 6] = 0;
    }
  }

  // The same rebuild on a compact forest whose vertex k is the k-th member in ascending order. That
  // numbering keeps the order of the ids, so every union takes the same turn it takes on the ids;
  // the result is copied back. The members' rows are copied out first, so that the row reads of
  // different members and the lookups of their neighbours overlap in memory instead of waiting on
  // the unions. Returns false, with the forest untouched, when the copy cannot be allocated.
  bool rebuild_in_compact_forest(std::size_t n_old) {
    const std::size_t count = marked_vertices.size();
    try {
      row_ends.resize(count);
      copied_rows.clear();
      for (std::size_t k = 0; k < count; ++k) {
        for_each_new_neighbor(marked_vertices[k], [&](VertexId w) {
          if (w < n_old) copied_rows.push_back(w);
        });
        row_ends[k] = copied_rows.size();
      }
    } catch (const std::bad_alloc&) {
      return false;
    }
    local_parent.resize(count);
    local_rank.assign(count, 0);
    local_next.resize(count);
    for (std::size_t k = 0; k < count; ++k) {
      local_index[marked_vertices[k]] = static_cast<VertexId>(k);
      local_parent[k] = static_cast<VertexId>(k);
      local_next[k] = static_cast<VertexId>(k);
    }
    const detail::UnionFindArrays local{local_parent.data(), local_rank.data(), local_next.data()};
    detail::UnionPipeline unions(local);
    std::size_t e = 0;
    for (std::size_t k = 0; k < count; ++k) {
      for (; e < row_ends[k]; ++e) {
        const VertexId w = local_index[copied_rows[e]];
        if (w != not_marked) unions.add(static_cast<VertexId>(k), w);
      }
    }
    unions.finish();
    local.link_rings(std::views::iota(VertexId{0}, static_cast<VertexId>(count)));
    for (std::size_t k = 0; k < count; ++k) {
      const VertexId i = marked_vertices[k];
      parent[i] = marked_vertices[local_parent[k]];
      rank[i] = local_rank[k];
      next_member[i] = marked_vertices[local_next[k]];
      local_index[i] = not_marked;
    }
    return true;
  }

  Graph& graph_;
  std::size_t repaired_vertices = 0;
  // Whether the sets being rebuilt are listed only as bits in marked_bits, not in marked_vertices.
  bool listed_by_scan = false;
  std::size_t scanned_words = 0;  // the words of marked_bits that the last scan wrote
  std::uint64_t seen_version = 0;
  detail::ChangeLog<VertexId> changes_;
  std::size_t pending_n_old = 0;  // the tracked range when the batch began
  // Whether every edge of the rows has passed through this forest's construction or apply.
  bool rows_seen_by_forest = true;

  // State, kept as named members so tests can check its invariants. Per tracked vertex: union-find
  // parent (a root is its own parent), rank bound, and the next member of its set on a ring through
  // all members, which lists a set without a pass over all vertices.
  std::vector<VertexId> parent;
  std::vector<std::uint8_t> rank;
  std::vector<VertexId> next_member;
  // Scratch reused by every batch. local_index is not_marked between batches except while a batch
  // rebuilds sets, when it numbers their members; the local_ arrays are the compact forest.
  std::vector<VertexId> local_index;
  std::vector<VertexId> affected_roots;
  std::vector<VertexId> ring_cursors;
  std::vector<VertexId> crossing_vertices;
  std::vector<VertexId> marked_vertices;
  std::vector<VertexId> local_parent;
  std::vector<std::uint8_t> local_rank;
  std::vector<VertexId> local_next;
  std::vector<VertexId> copied_rows;
  std::vector<std::size_t> row_ends;
  detail::LazyZeroVector<std::uint64_t> marked_bits;
};

}  // namespace kelvane
