// One side's storage as a large batch and the maintenance after it leave a graph that held no edges,
// computed from the side's final rows: rows long enough to fold go to the rewritten rows, the others
// stay pending in a pool laid out as the net-change commit and the repacks leave it. Everything is
// allocated here, so committing it to a graph cannot fail. O(vertices + entries).
#pragma once

#include <cstddef>
#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "kelvane/graph/bulk_rows.hpp"
#include "kelvane/graph/delta_overlay.hpp"
#include "kelvane/graph/memory_headroom.hpp"
#include "kelvane/graph/rewritten_rows.hpp"
#include "kelvane/graph/side_view.hpp"
#include "kelvane/graph/types.hpp"

namespace kelvane::detail {

struct BuiltSide {
  // What the maintenance after the batch does with both sides: whether it folds, and whether either
  // side's fold rewrote a row (which lowers the repack threshold of both pools).
  struct Maintenance {
    bool fold = false;
    bool rewrote = false;
  };

  RewrittenRows rewritten;
  std::vector<DeltaEntry> pool;
  std::vector<VertexId> dirty;
  std::vector<DeltaSpan> dirty_spans;  // the span of each dirty vertex
  DirtyListState dirty_state;
  std::uint64_t base_edges = 0;
  std::size_t live_entries = 0;
  std::size_t bytes = 0;  // what the side writes, checked before it is built

  // Beside its ids and its table slot, a folded row costs its owner entry and an allocator header.
  static constexpr std::size_t folded_row_bytes = sizeof(VertexId) + 16;

  // A fold moves a row of an empty base once its pending entries reach half of 8.
  static constexpr std::uint64_t folded_length = 4;

  // An empty side, for builders that fill the members themselves (build_side_on).
  BuiltSide() = default;

  static bool folds_a_row(const BulkRows& rows) {
    for (std::size_t x = 0; x < rows.vertex_count(); ++x) {
      if (rows.row_length(x) >= folded_length) return true;
    }
    return false;
  }

  BuiltSide(const BulkRows& rows, Maintenance maintenance, double repack_after_fold, double repack_always) {
    const std::size_t n = rows.vertex_count();
    const std::uint64_t committed = rows.targets.size();  // the pool after the batch, one region per row
    std::uint64_t kept_entries = 0;
    std::uint64_t folded_entries = 0;
    std::size_t kept_rows = 0;
    std::size_t folded_rows = 0;
    std::size_t max_folded = 0;
    for (std::size_t x = 0; x < n; ++x) {
      const std::uint64_t length = rows.row_length(x);
      if (length == 0) continue;
      if (maintenance.fold && length >= folded_length) {
        ++folded_rows;
        folded_entries += length;
        max_folded = x;
      } else {
        kept_entries += length;
        ++kept_rows;
      }
    }
    // The same garbage tests as the maintenance, on the pool sizes it would see.
    const auto garbage = [&](std::uint64_t pool_size) {
      return 1.0 - static_cast<double>(kept_entries) / static_cast<double>(pool_size);
    };
    std::uint64_t pool_size = committed;
    if (maintenance.fold && maintenance.rewrote && pool_size > 0 && garbage(pool_size) > repack_after_fold) {
      pool_size = kept_entries;
    }
    if (pool_size > 0 && garbage(pool_size) > repack_always) pool_size = kept_entries;
    const bool packed = pool_size == kept_entries;

    // Everything below, written once the side is built and installed: the pool, each folded row's
    // ids with its owner entry and allocator header, each kept row's dirty entry, span and mark, and
    // the marks of the fold; the table of folded rows and the graph's spans are indexed by vertex, so
    // their rows take the pages they fall on, up to the whole range.
    const auto pages = [](std::size_t range_bytes, std::size_t touched) {
      return std::min(range_bytes, touched * std::size_t{4096});
    };
    bytes = pool_size * sizeof(DeltaEntry) + folded_entries * sizeof(VertexId) + folded_rows * folded_row_bytes +
            pages((max_folded + 1) * sizeof(RewrittenRow), folded_rows) +
            kept_rows * (sizeof(VertexId) + sizeof(DeltaSpan) + 1) + pages(n * sizeof(DeltaSpan), kept_rows) +
            (maintenance.fold ? n : 0);
    ensure_memory_for(bytes);
    if (folded_rows > 0) rewritten.reserve(max_folded + 1, folded_rows);
    pool.reserve(pool_size);
    dirty.reserve(kept_rows);
    dirty_spans.reserve(kept_rows);
    if (maintenance.fold) dirty_state.settled.assign(n, 0);
    for (std::size_t x = 0; x < n; ++x) {
      const std::uint64_t length = rows.row_length(x);
      if (length == 0) continue;
      const VertexId* row = rows.row(x);
      const bool folded = maintenance.fold && length >= folded_length;
      if (folded) {
        rewritten.assign(static_cast<VertexId>(x), std::span<const VertexId>(row, length));
        base_edges += length;
        if (packed) continue;  // otherwise its region stays in the pool as garbage
      } else {
        dirty.push_back(static_cast<VertexId>(x));
        dirty_spans.push_back(DeltaSpan{pool.size(), length, length});
        if (maintenance.fold) dirty_state.settled[x] = 1;
      }
      for (std::uint64_t k = 0; k < length; ++k) pool.push_back(DeltaEntry{row[k], true});
    }
    live_entries = kept_entries;
    if (maintenance.fold) dirty_state.settled_length = dirty.size();
  }
};

}  // namespace kelvane::detail
