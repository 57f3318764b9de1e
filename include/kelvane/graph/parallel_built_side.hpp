// A BuiltSide made by a team: the same rewritten rows (in the same order), pool, dirty list, spans and
// counts as BuiltSide's constructor. Members take pieces of the rows of about equal entries; each piece
// knows from a first pass where its pool entries and dirty vertices go, and the second pass writes
// them and copies its folded rows into blocks of their own; the blocks are then handed to the
// rewritten rows in ascending order. O((vertices + entries) / threads) plus O(folded rows) to hand over.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "kelvane/graph/built_side.hpp"
#include "kelvane/graph/bulk_rows.hpp"
#include "kelvane/graph/delta_overlay.hpp"
#include "kelvane/graph/memory_headroom.hpp"
#include "kelvane/graph/types.hpp"
#include "kelvane/parallel/worker_team.hpp"

namespace kelvane::detail {

inline BuiltSide build_side_on(WorkerTeam& team, const BulkRows& rows, BuiltSide::Maintenance maintenance,
                               double repack_after_fold, double repack_always) {
  const std::size_t n = rows.vertex_count();
  const std::size_t members = team.size();
  const std::uint64_t committed = rows.targets.size();
  const auto folds = [&](std::uint64_t length) { return maintenance.fold && length >= BuiltSide::folded_length; };
  // Piece p covers rows [piece_start[p], piece_start[p + 1]).
  std::vector<std::size_t> piece_start(members + 1, n);
  for (std::size_t p = 0; p < members; ++p) {
    const std::uint64_t entry = even_share(committed, members, p).first;
    piece_start[p] = static_cast<std::size_t>(std::lower_bound(rows.offsets.begin(), rows.offsets.end() - 1, entry) -
                                              rows.offsets.begin());
  }
  piece_start[0] = 0;
  struct Piece {
    std::uint64_t kept_entries = 0;
    std::uint64_t folded_entries = 0;
    std::size_t kept_rows = 0;
    std::size_t folded_rows = 0;
    std::size_t max_folded = 0;
  };
  std::vector<Piece> pieces(members);
  team.run([&](std::size_t p) {
    Piece own;
    for (std::size_t x = piece_start[p]; x < piece_start[p + 1]; ++x) {
      const std::uint64_t length = rows.row_length(x);
      if (length == 0) continue;
      if (folds(length)) {
        ++own.folded_rows;
        own.folded_entries += length;
        own.max_folded = x;
      } else {
        own.kept_entries += length;
        ++own.kept_rows;
      }
    }
    pieces[p] = own;
  });
  Piece total;
  for (const Piece& piece : pieces) {
    total.kept_entries += piece.kept_entries;
    total.folded_entries += piece.folded_entries;
    total.kept_rows += piece.kept_rows;
    total.folded_rows += piece.folded_rows;
    total.max_folded = std::max(total.max_folded, piece.max_folded);
  }
  // The garbage tests of BuiltSide's constructor.
  const auto garbage = [&](std::uint64_t pool_size) {
    return 1.0 - static_cast<double>(total.kept_entries) / static_cast<double>(pool_size);
  };
  std::uint64_t pool_size = committed;
  if (maintenance.fold && maintenance.rewrote && pool_size > 0 && garbage(pool_size) > repack_after_fold) {
    pool_size = total.kept_entries;
  }
  if (pool_size > 0 && garbage(pool_size) > repack_always) pool_size = total.kept_entries;
  const bool packed = pool_size == total.kept_entries;

  // What BuiltSide's constructor counts as written, and the blocks' handover lists beside it.
  const auto pages = [](std::size_t range_bytes, std::size_t touched) {
    return std::min(range_bytes, touched * std::size_t{4096});
  };
  BuiltSide side;
  side.bytes = pool_size * sizeof(DeltaEntry) + total.folded_entries * sizeof(VertexId) +
               total.folded_rows * BuiltSide::folded_row_bytes +
               pages((total.max_folded + 1) * sizeof(RewrittenRow), total.folded_rows) +
               total.kept_rows * (sizeof(VertexId) + sizeof(DeltaSpan) + 1) + pages(n * sizeof(DeltaSpan), total.kept_rows) +
               (maintenance.fold ? n : 0);
  ensure_memory_for(side.bytes + total.folded_rows * (sizeof(VertexId) + sizeof(void*)));
  if (total.folded_rows > 0) side.rewritten.reserve(total.max_folded + 1, total.folded_rows);
  side.pool.resize(pool_size);
  side.dirty.resize(total.kept_rows);
  side.dirty_spans.resize(total.kept_rows);
  if (maintenance.fold) side.dirty_state.settled.assign(n, 0);
  std::vector<std::unique_ptr<VertexId[]>> blocks(total.folded_rows);
  std::vector<VertexId> folded(total.folded_rows);

  // Where each piece starts in the pool, the dirty list and the folded rows.
  std::vector<std::uint64_t> pool_at(members, 0);
  std::vector<std::size_t> dirty_at(members, 0);
  std::vector<std::size_t> folded_at(members, 0);
  for (std::size_t p = 1; p < members; ++p) {
    const Piece& before = pieces[p - 1];
    pool_at[p] = pool_at[p - 1] + before.kept_entries + (packed ? 0 : before.folded_entries);
    dirty_at[p] = dirty_at[p - 1] + before.kept_rows;
    folded_at[p] = folded_at[p - 1] + before.folded_rows;
  }
  team.run([&](std::size_t p) {
    std::uint64_t pool_cursor = pool_at[p];
    std::size_t dirty_cursor = dirty_at[p];
    std::size_t folded_cursor = folded_at[p];
    for (std::size_t x = piece_start[p]; x < piece_start[p + 1]; ++x) {
      const std::uint64_t length = rows.row_length(x);
      if (length == 0) continue;
      const VertexId* const row = rows.row(x);
      if (folds(length)) {
        blocks[folded_cursor] = std::make_unique_for_overwrite<VertexId[]>(length);
        std::copy(row, row + length, blocks[folded_cursor].get());
        folded[folded_cursor++] = static_cast<VertexId>(x);
        if (packed) continue;  // otherwise its region stays in the pool as garbage
      } else {
        side.dirty[dirty_cursor] = static_cast<VertexId>(x);
        side.dirty_spans[dirty_cursor++] = DeltaSpan{pool_cursor, length, length};
        if (maintenance.fold) side.dirty_state.settled[x] = 1;
      }
      for (std::uint64_t k = 0; k < length; ++k) side.pool[pool_cursor++] = DeltaEntry{row[k], true};
    }
  });
  for (std::size_t i = 0; i < folded.size(); ++i) {
    side.rewritten.adopt(folded[i], std::move(blocks[i]), rows.row_length(folded[i]));
  }
  side.base_edges = total.folded_entries;
  side.live_entries = total.kept_entries;
  if (maintenance.fold) side.dirty_state.settled_length = side.dirty.size();
  return side;
}

}  // namespace kelvane::detail
