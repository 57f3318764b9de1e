// The mutable unweighted graph: per vertex and side a sorted base row plus a small sorted span of
// pending corrections in a shared pool. An update costs two bisection searches and a shift within one
// span per side; maintenance after each batch folds large spans into rewritten base rows and repacks
// pools that are mostly garbage. Large batches are applied by their net changes per vertex, in time
// linear in the batch, with the same rows, counts and maintenance as record-by-record application;
// on a graph without edges they are built straight into the state that maintenance reaches.
#pragma once

#include "kelvane/detail/requires_cxx20.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "kelvane/detail/access.hpp"
#include "kelvane/graph/batch_records.hpp"
#include "kelvane/graph/blocked_rows.hpp"
#include "kelvane/graph/built_side.hpp"
#include "kelvane/graph/bulk_rows.hpp"
#include "kelvane/graph/delta_merge.hpp"
#include "kelvane/graph/delta_overlay.hpp"
#include "kelvane/graph/edge_change_list.hpp"
#include "kelvane/graph/memory_headroom.hpp"
#include "kelvane/graph/parallel_built_side.hpp"
#include "kelvane/graph/parallel_bulk_rows.hpp"
#include "kelvane/graph/rewritten_rows.hpp"
#include "kelvane/graph/side_view.hpp"
#include "kelvane/graph/types.hpp"
#include "kelvane/graph/update_batch.hpp"
#include "kelvane/parallel/worker_team.hpp"

namespace kelvane {

class DynamicGraph {
  friend struct detail::Access;

 public:
  // Ids are 32-bit, so no vertex beyond this count can ever be named.
  static constexpr std::size_t max_vertices = std::size_t{1} << 32;
  // Fold once the out side holds this many pending entries, and they amount to 1 % of its base.
  static constexpr std::size_t fold_min_live_entries = 65536;
  static constexpr double fold_min_live_fraction = 0.01;
  static constexpr double repack_garbage_after_fold = 0.25;
  static constexpr double repack_garbage_always = 0.6;
  // Below this many records a batch is applied record by record.
  static constexpr std::size_t net_change_min_records = 256;
  // Memory estimates (see bulk_peak_bytes, apply_peak_bytes), from the layouts and measured peaks.
  static constexpr std::size_t bulk_bytes_per_row = 20;
  static constexpr std::size_t apply_bytes_per_pair = 40;

  explicit DynamicGraph(std::size_t vertices = 0, bool directed = false) : is_directed(directed) {
    if (vertices > max_vertices) {
      throw std::length_error("vertex count " + std::to_string(vertices) +
                              " exceeds 4294967296, the number of ids a 32-bit vertex id can name");
    }
    grow(vertices);
  }

  std::size_t vertex_count() const { return out_base.vertex_count; }
  bool directed() const { return is_directed; }
  std::uint64_t version() const { return current_version; }

  std::vector<VertexId> neighbors(VertexId u) const { return out_reads().merged_row(u); }
  std::vector<VertexId> in_neighbors(VertexId v) const { return in_reads().merged_row(v); }
  template <class Visitor>
  void for_each_out_neighbor(VertexId u, Visitor&& visit) const {
    out_reads().for_each(u, visit);
  }
  // The out-neighbours ascending until visit returns false; O(the ids visited) on a row without
  // pending changes.
  template <class Visitor>
  void for_each_out_neighbor_while(VertexId u, Visitor&& visit) const {
    out_reads().for_each_while(u, visit);
  }
  template <class Visitor>
  void for_each_in_neighbor(VertexId v, Visitor&& visit) const {
    in_reads().for_each(v, visit);
  }
  // Whether pred(w) holds for an in-neighbour w of v, stopping at the first that does (ascending ids):
  // linear in the part of the row walked.
  template <class Predicate>
  bool any_in_neighbor(VertexId v, Predicate&& pred) const {
    return in_reads().any_of(v, pred);
  }
  // Hints for walks over many in-rows: fetch v's row headers first, then, once they are in (a few
  // vertices later), its row.
  void prefetch_in_headers(VertexId v) const { in_reads().prefetch_headers(v); }
  void prefetch_in_row(VertexId v) const { in_reads().prefetch_rows(v); }
  std::size_t out_degree(VertexId u) const { return out_reads().degree(u); }
  std::size_t in_degree(VertexId v) const { return in_reads().degree(v); }
  bool has_edge(VertexId u, VertexId v) const { return out_reads().has(u, v); }

  // The vertices that hold an edge on either side, ascending. O(k log k) in the k vertices the
  // storage holds anything for (the rows of base blocks that hold targets, the rewritten rows, the
  // pending spans on pages the kernel backs), not in the id range: a far id costs nothing here.
  std::vector<VertexId> vertices_with_edges() const {
    std::vector<VertexId> found;
    const auto gather = [&found](const BlockedRows& base, const detail::RewrittenRows& rewritten,
                                  const DeltaOverlay& delta) {
      for (const RowBlock& block : base.blocks) {
        if (block.targets.empty()) continue;
        for (std::uint64_t i = 0; i < block.size; ++i) {
          if (block.offsets[i + 1] != block.offsets[i]) found.push_back(static_cast<VertexId>(block.first_vertex + i));
        }
      }
      for (const VertexId x : rewritten.owners()) found.push_back(x);
      delta.spans.for_each_backed_run([&](std::size_t first, std::size_t last) {
        for (std::size_t x = first; x < last; ++x) {
          if (delta.spans[x].count != 0) found.push_back(static_cast<VertexId>(x));
        }
      });
    };
    gather(out_base, out_rewritten, out_delta);
    if (is_directed) gather(in_base, in_rewritten, in_delta);
    std::sort(found.begin(), found.end());
    found.erase(std::unique(found.begin(), found.end()), found.end());
    // A pending span may cancel its base row: keep the vertices whose merged rows hold something.
    std::erase_if(found, [this](VertexId x) { return out_degree(x) == 0 && (!is_directed || in_degree(x) == 0); });
    return found;
  }

  void add_edge(VertexId u, VertexId v) { apply_one(EdgeUpdate{u, v, UpdateKind::add, 0}); }
  void remove_edge(VertexId u, VertexId v) { apply_one(EdgeUpdate{u, v, UpdateKind::remove, 0}); }

  // The most memory a bulk build of `pairs` directed pairs over `vertices` vertices writes at once:
  // per side, the rows (offsets, targets and the scatter's staging, R) and the side built from them
  // (B: every id once more, and per row at least its rewritten block's table slot and owner entry; a
  // built side checks its exact sizes once the rows are written). Directed, both rows exist beside
  // one built side, then one beside both; an undirected graph's in side is a copy of its out side,
  // made once the rows are freed.
  static std::size_t bulk_peak_bytes(std::size_t vertices, std::size_t pairs, bool directed) {
    // Every side holds all `pairs`: a directed graph's in side is their transpose.
    const std::size_t rows = memory_add(memory_times(vertices + 1, sizeof(std::uint64_t)), memory_times(pairs, 6));
    const std::size_t built = memory_add(memory_times(pairs, sizeof(VertexId)),
                                         memory_times(std::min(vertices, pairs), bulk_bytes_per_row));
    if (directed) return memory_add(memory_add(rows, built), std::max(rows, built));
    return memory_add(built, std::max(rows, built));
  }

  // What apply(batch) writes on the path it takes first: the bulk build's peak where a graph without
  // edges takes the batch in bulk; from 256 records with ids below 2^31, the net changes' keys and
  // their sort's scratch and at least one pool entry per pair and side (the exact room is checked
  // once the keys are sorted); otherwise record_peak_bytes.
  std::size_t apply_peak_bytes(const UpdateBatch& batch) const {
    const std::size_t count = batch.updates.size();
    if (count < net_change_min_records) return record_peak_bytes(count, is_directed);
    const std::size_t pairs = memory_times(count, is_directed ? 1 : 2);
    VertexId max_id = 0;
    for (const EdgeUpdate& update : batch.updates) max_id = std::max({max_id, update.u, update.v});
    const std::size_t vertices = std::max(vertex_count(), std::size_t{max_id} + 1);
    if (holds_nothing() && max_id < detail::BulkRows::id_limit && vertices / 4 <= pairs + BlockedRows::block_vertices) {
      return bulk_peak_bytes(vertices, pairs, is_directed);
    }
    if (detail::EdgeChangeList::fits(max_id)) {
      return memory_times(pairs, 2 * sizeof(std::uint64_t) + 2 * sizeof(DeltaEntry));
    }
    return record_peak_bytes(count, is_directed);
  }

  // apply_peak_bytes of `count` records that are not taken in bulk.
  static std::size_t record_peak_bytes(std::size_t count, bool directed) {
    return memory_times(count, (directed ? 1 : 2) * 2 * apply_bytes_per_pair);
  }

  void apply(const UpdateBatch& batch) {
    if (batch.updates.empty()) return;
    ensure_memory_for(apply_peak_bytes(batch));
    if (apply_bulk_or_nothing(batch)) return;
    if (!apply_net_changes(batch)) {
      // Record by record, the spans relocate as they fill, which no single check sees coming.
      ensure_memory_for(record_peak_bytes(batch.updates.size(), is_directed));
      for (const EdgeUpdate& update : batch.updates) apply_update(update);
    }
    bump_version();
    maintain_storage();
  }

  void apply_update(const EdgeUpdate& update) {
    const VertexId m = std::max(update.u, update.v);
    if (m >= vertex_count()) grow(std::size_t{m} + 1);
    const bool add = update.kind == UpdateKind::add;
    const PairEdit first = set_directed(update.u, update.v, add);
    if (!is_directed && update.u != update.v) {
      try {
        set_directed(update.v, update.u, add);
      } catch (...) {
        undo(first);  // an undirected edge is held both ways or not at all
        throw;
      }
    }
  }

  void bump_version() { ++current_version; }

  // Applies `records` (a record source, see BulkRows) as one batch to a graph that holds no edge and
  // no pending entry, writing the rows straight into the state that apply() of the same batch and its
  // maintenance reach, without a batch or net-change lists: O(records + vertices), about 8 bytes of
  // scratch per directed record. Returns false, with the graph untouched, where that state is not one
  // it builds: a graph that holds something, fewer records than apply() takes by net changes, an id
  // of 2^31 or above, or an id range far larger than the batch. A failed allocation throws
  // std::bad_alloc with the graph untouched.
  template <class Records>
  bool apply_bulk(const Records& records) {
    return apply_bulk_from(records, [&] {
      VertexId max_id = 0;
      records.for_each([&max_id](VertexId u, VertexId v, bool) { max_id = std::max({max_id, u, v}); });
      return max_id;
    }, [&](std::size_t vertices) { return detail::BulkRows::out_rows(records, vertices, is_directed); },
       [](const detail::BulkRows& out) { return out.transposed(); },
       [](const detail::BulkRows& rows, detail::BuiltSide::Maintenance maintenance) {
         return detail::BuiltSide(rows, maintenance, repack_garbage_after_fold, repack_garbage_always);
       },
       [](const detail::BuiltSide& out, const detail::BulkRows&, detail::BuiltSide::Maintenance) { return out; });
  }

  // The same graph, to the bit, with the rows built on `threads` threads (ParallelBulkRows) for
  // record sources that a team can split; any other source, or one thread, takes apply_bulk.
  template <class Records>
  bool apply_bulk(const Records& records, std::size_t threads) {
    if constexpr (detail::SplittableRecords<Records>) {
      if (threads > 1 && records.size() >= parallel_bulk_min_records) {
        if (records.size() < net_change_min_records || !holds_nothing()) return false;
        WorkerTeam team(threads);
        return apply_bulk_from(records, [&] { return detail::ParallelBulkRows::max_id(records, team); },
            [&](std::size_t vertices) { return detail::ParallelBulkRows::out_rows(records, vertices, is_directed, team); },
            [&](const detail::BulkRows& out) { return detail::ParallelBulkRows::transposed(out, team); },
            [&](const detail::BulkRows& rows, detail::BuiltSide::Maintenance maintenance) {
              return detail::build_side_on(team, rows, maintenance, repack_garbage_after_fold, repack_garbage_always);
            },
            // The in side of an undirected graph is built again from the same rows rather than copied:
            // a copy would allocate its rows one after another.
            [&](const detail::BuiltSide&, const detail::BulkRows& rows, detail::BuiltSide::Maintenance maintenance) {
              return detail::build_side_on(team, rows, maintenance, repack_garbage_after_fold, repack_garbage_always);
            });
      }
    }
    return apply_bulk(records);
  }

  // Below this many records a team costs more than it saves.
  static constexpr std::size_t parallel_bulk_min_records = 1 << 16;

 private:
  template <class Records, class MaxId, class OutRows, class Transpose, class BuildSide, class MirrorSide>
  bool apply_bulk_from(const Records& records, MaxId&& find_max_id, OutRows&& build_out_rows, Transpose&& transpose,
                       BuildSide&& build_side, MirrorSide&& mirror_side) {
    const std::size_t count = records.size();
    if (count < net_change_min_records || !holds_nothing()) return false;
    const VertexId max_id = find_max_id();
    if (max_id >= detail::BulkRows::id_limit) return false;
    const std::size_t vertices = std::max(vertex_count(), std::size_t{max_id} + 1);
    const std::size_t pairs = is_directed ? count : 2 * count;
    if (vertices / 4 > pairs + BlockedRows::block_vertices) return false;  // the per-vertex scratch would dominate
    // One check of the estimated peak before anything is written; each built side checks again
    // once its exact sizes are known, with the rows before it written.
    ensure_memory_for(bulk_peak_bytes(vertices, pairs, is_directed));

    detail::BulkRows out_rows = build_out_rows(vertices);
    detail::BulkRows in_rows;
    if (is_directed) in_rows = transpose(out_rows);
    // The maintenance after the batch: the pending entries are the whole batch, the base is empty.
    detail::BuiltSide::Maintenance maintenance;
    maintenance.fold = out_rows.targets.size() >= fold_min_live_entries;
    maintenance.rewrote = maintenance.fold && (detail::BuiltSide::folds_a_row(out_rows) ||
                                               (is_directed && detail::BuiltSide::folds_a_row(in_rows)));
    detail::BuiltSide out = build_side(out_rows, maintenance);
    if (is_directed) out_rows = {};
    if (!is_directed) ensure_memory_for(out.bytes);  // the in side's copy or second build
    detail::BuiltSide in = is_directed ? build_side(in_rows, maintenance) : mirror_side(out, out_rows, maintenance);
    out_rows = {};
    in_rows = {};
    grow(vertices);
    install(std::move(out), maintenance, out_rewritten, out_delta, out_dirty, out_dirty_state_, out_base_edges);
    install(std::move(in), maintenance, in_rewritten, in_delta, in_dirty, in_dirty_state_, in_base_edges);
    bump_version();
    return true;
  }

 public:
  void maintain_storage() {
    detail::SideView out = out_side();
    detail::SideView in = in_side();
    const double live = static_cast<double>(out_delta.live_entries);
    if (out_delta.live_entries >= fold_min_live_entries &&
        live / static_cast<double>(std::max<std::uint64_t>(out_base_edges, 1)) >= fold_min_live_fraction) {
      bool out_rewrote = false;
      bool in_rewrote = false;
      try {
        out_rewrote = out.fold_dirty();
        in_rewrote = in.fold_dirty();
      } catch (...) {
        sides_mirrored_ = false;
        throw;
      }
      if (out_rewrote || in_rewrote) {
        out.repack_if_garbage_above(repack_garbage_after_fold);
        in.repack_if_garbage_above(repack_garbage_after_fold);
      }
    }
    out.repack_if_garbage_above(repack_garbage_always);
    in.repack_if_garbage_above(repack_garbage_always);
  }

  void compact() {
    if (out_delta.live_entries == 0 && in_delta.live_entries == 0) return;
    detail::SideView out = out_side();
    detail::SideView in = in_side();
    try {
      out.fold_all();
      in.fold_all();
    } catch (...) {
      sides_mirrored_ = false;
      throw;
    }
    out_delta.repack();
    in_delta.repack();
  }

 private:
  // Storage, kept as named members so tests and tools can check its invariants directly.
  bool is_directed;
  BlockedRows out_base;
  BlockedRows in_base;
  detail::RewrittenRows out_rewritten;
  detail::RewrittenRows in_rewritten;
  DeltaOverlay out_delta;
  DeltaOverlay in_delta;
  std::vector<VertexId> out_dirty;
  std::vector<VertexId> in_dirty;
  std::uint64_t out_base_edges = 0;
  std::uint64_t in_base_edges = 0;
  std::uint64_t current_version = 0;

  detail::ConstSideView out_reads() const { return detail::ConstSideView(out_base, out_rewritten, out_delta); }
  detail::ConstSideView in_reads() const { return detail::ConstSideView(in_base, in_rewritten, in_delta); }
  detail::SideView out_side() {
    return detail::SideView(out_base, out_rewritten, out_delta, out_dirty, out_base_edges, out_dirty_state_);
  }
  detail::SideView in_side() { return detail::SideView(in_base, in_rewritten, in_delta, in_dirty, in_base_edges, in_dirty_state_); }

  void apply_one(const EdgeUpdate& update) {
    apply_update(update);
    bump_version();
    maintain_storage();
  }

  bool apply_bulk_or_nothing(const UpdateBatch& batch) {
    try {
      return apply_bulk(detail::BatchRecords(batch));
    } catch (const std::bad_alloc&) {
      return false;  // the graph is untouched: the other paths take the batch
    }
  }

  bool holds_nothing() const {
    return out_base_edges == 0 && in_base_edges == 0 && out_delta.pool.empty() && in_delta.pool.empty() &&
           out_dirty.empty() && in_dirty.empty() && out_dirty_state_.settled_length == 0 &&
           in_dirty_state_.settled_length == 0 && out_dirty_state_.unmarked == 0 && in_dirty_state_.unmarked == 0;
  }

  // Moves a built side into the graph's members; the graph has grown to cover it, so nothing allocates.
  static void install(detail::BuiltSide&& built, detail::BuiltSide::Maintenance maintenance, detail::RewrittenRows& rewritten,
                      DeltaOverlay& delta, std::vector<VertexId>& dirty, detail::DirtyListState& dirty_state,
                      std::uint64_t& base_edges) noexcept {
    rewritten = std::move(built.rewritten);
    for (std::size_t i = 0; i < built.dirty.size(); ++i) delta.spans[built.dirty[i]] = built.dirty_spans[i];
    delta.pool = std::move(built.pool);
    delta.live_entries = built.live_entries;
    dirty = std::move(built.dirty);
    if (maintenance.fold) dirty_state = std::move(built.dirty_state);  // without a fold the list is not judged
    base_edges = built.base_edges;
  }

  // Grows both sides to n vertices, all or nothing.
  void grow(std::size_t n) {
    if (n <= vertex_count()) return;
    reserve_spans(out_delta, n);
    reserve_spans(in_delta, n);
    std::vector<RowBlock> out_blocks = out_base.prepare_growth(n);
    std::vector<RowBlock> in_blocks = in_base.prepare_growth(n);
    out_base.commit_growth(n, std::move(out_blocks));
    in_base.commit_growth(n, std::move(in_blocks));
    if (out_delta.spans.size() < n) out_delta.spans.resize(n);
    if (in_delta.spans.size() < n) in_delta.spans.resize(n);
  }

  // The first allocation is exact; growth by updates is geometric so that ids arriving one above
  // the range at a time cost amortised O(1) each.
  static void reserve_spans(DeltaOverlay& delta, std::size_t n) {
    detail::LazyZeroVector<DeltaSpan>& spans = delta.spans;
    if (n <= spans.capacity()) return;
    const std::size_t geometric = spans.empty() ? n : std::min(max_vertices, spans.capacity() + spans.capacity() / 2);
    spans.reserve(std::max(n, geometric));
  }

  // What set_directed changed, so that it can be reverted.
  struct PairEdit {
    VertexId a = 0;
    VertexId b = 0;
    detail::EdgeProbe out_probe;
    detail::EdgeProbe in_probe;
    bool changed = false;
  };

  // Sets a -> b present or absent on both sides; a failed allocation on the in side undoes the
  // out side, so the in rows stay the transpose of the out rows.
  PairEdit set_directed(VertexId a, VertexId b, bool add) {
    detail::SideView out = out_side();
    detail::SideView in = in_side();
    PairEdit edit{a, b, out.reads().probe(a, b), detail::EdgeProbe{}, false};
    if (edit.out_probe.effective() == add) return edit;
    edit.in_probe = in.reads().probe(b, a);
    out.set(a, b, edit.out_probe, add);
    try {
      in.set(b, a, edit.in_probe, add);
    } catch (...) {
      out.undo_set(a, b, edit.out_probe);
      throw;
    }
    edit.changed = true;
    try {
      out_dirty.push_back(a);
      in_dirty.push_back(b);
    } catch (...) {
      undo(edit);  // an extra dirty entry is harmless; a missing one is not
      throw;
    }
    return edit;
  }

  void undo(const PairEdit& edit) noexcept {
    if (!edit.changed) return;
    in_side().undo_set(edit.b, edit.a, edit.in_probe);
    out_side().undo_set(edit.a, edit.b, edit.out_probe);
  }

  // Applies a large batch by its net change per directed pair. Everything that allocates runs before
  // the first write; if any of it fails, returns false with the graph untouched and the caller
  // replays the batch record by record, which keeps the records before a failing one applied.
  bool apply_net_changes(const UpdateBatch& batch) {
    if (batch.updates.size() < net_change_min_records) return false;
    VertexId max_id = 0;
    for (const EdgeUpdate& update : batch.updates) max_id = std::max({max_id, update.u, update.v});
    if (!detail::EdgeChangeList::fits(max_id)) return false;
    detail::EdgeChangeList out_changes;
    detail::EdgeChangeList in_changes;
    std::optional<detail::DeltaMerge> out_merge;
    std::optional<detail::DeltaMerge> in_merge;
    try {
      out_changes.build(batch, max_id, !is_directed);
      out_merge.emplace(out_changes);
      const std::size_t out_room = out_merge->prepare(out_reads(), out_delta);
      // An undirected graph's in side holds the same rows and spans as its out side, so the spans
      // merged into one are copied to the other.
      std::size_t in_room = out_room;
      if (!sides_mirrored_) {
        in_changes.build_transposed(out_changes);
        in_merge.emplace(in_changes);
        in_room = in_merge->prepare(in_reads(), in_delta);
      }
      // Reserving writes nothing, so the pools, dirty lists and spans of both sides, which the merge
      // writes after nothing else, are checked together before the first is reserved.
      const detail::DeltaMerge& in_side_merge = sides_mirrored_ ? *out_merge : *in_merge;
      ensure_memory_for(memory_add(out_merge->room_bytes(out_delta, out_dirty, out_room),
                                   in_side_merge.room_bytes(in_delta, in_dirty, in_room)));
      out_merge->reserve_room(out_delta, out_dirty, out_room);
      in_side_merge.reserve_room(in_delta, in_dirty, in_room);
      grow(std::size_t{max_id} + 1);
    } catch (const std::bad_alloc&) {
      return false;
    }
    if (sides_mirrored_) {
      out_merge->merge(out_delta, out_dirty, &in_delta, &in_dirty);
    } else {
      out_merge->merge(out_delta, out_dirty);
      in_merge->merge(in_delta, in_dirty);
    }
    return true;
  }

  // True while the in side is known to equal the out side span for span (undirected graphs whose
  // maintenance never failed half-way); lets large batches stage one side for both.
  bool sides_mirrored_ = !is_directed;
  detail::DirtyListState out_dirty_state_;
  detail::DirtyListState in_dirty_state_;
};

}  // namespace kelvane
