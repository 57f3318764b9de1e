// BulkRows built by a team: the same offsets and targets as BulkRows::out_rows and transposed. The
// team partitions the pairs (row, value) by blocks of rows, each member's piece of the records into
// its own stretch of every block, the pieces in record order, so that a block holds its pairs in
// record order; each block is then one member's: counted and scattered into its rows (in cache: a
// block is about 2^15 pairs), and every row sorted stably with its last record per target kept.
// O((records + vertices) / threads) plus the row sorts; at its peak 12 bytes per directed record
// and 16 per vertex of scratch beyond the rows, and a count per block and member; the exact peak is
// checked once the pairs are counted, before anything large is written.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "kelvane/graph/bulk_rows.hpp"
#include "kelvane/graph/memory_headroom.hpp"
#include "kelvane/graph/row_sort.hpp"
#include "kelvane/graph/types.hpp"
#include "kelvane/parallel/bulk_array_allocator.hpp"
#include "kelvane/parallel/worker_team.hpp"

namespace kelvane::detail {

// A record source the team can split: `for_each_part(parts, part, visit)` visits, in record order,
// the records of piece `part` of `parts`; the pieces in turn are all records in order.
template <class Records>
concept SplittableRecords = requires(const Records& records, std::size_t parts) {
  records.for_each_part(parts, parts, [](VertexId, VertexId, bool) {});
};

class ParallelBulkRows {
 public:
  template <class Records>
  static VertexId max_id(const Records& records, WorkerTeam& team) {
    std::vector<VertexId> largest(team.size(), 0);
    team.run([&](std::size_t member) {
      VertexId own = 0;
      records.for_each_part(team.size(), member, [&own](VertexId u, VertexId v, bool) { own = std::max({own, u, v}); });
      largest[member] = own;
    });
    return *std::max_element(largest.begin(), largest.end());
  }

  // Ids below `vertices` and below BulkRows::id_limit.
  template <class Records>
  static BulkRows out_rows(const Records& records, std::size_t vertices, bool directed, WorkerTeam& team) {
    const std::size_t pairs = directed ? records.size() : 2 * records.size();
    return build(vertices, pairs, team, true, [&](std::size_t member, auto&& push) {
      records.for_each_part(team.size(), member, [&](VertexId u, VertexId v, bool add) {
        const VertexId kind = add ? 0 : removed_bit;
        push(u, v | kind);
        if (!directed && u != v) push(v, u | kind);
      });
    });
  }

  static BulkRows transposed(const BulkRows& out, WorkerTeam& team) {
    const std::size_t n = out.vertex_count();
    return build(n, out.targets.size(), team, false, [&](std::size_t member, auto&& push) {
      const auto row_at = [&](std::size_t piece) -> std::size_t {
        if (piece >= team.size()) return n;
        const std::uint64_t entry = even_share(out.targets.size(), team.size(), piece).first;
        return static_cast<std::size_t>(std::lower_bound(out.offsets.begin(), out.offsets.end() - 1, entry) -
                                        out.offsets.begin());
      };
      const std::size_t last = row_at(member + 1);
      for (std::size_t a = row_at(member); a < last; ++a) {
        for (std::uint64_t k = out.offsets[a]; k < out.offsets[a + 1]; ++k) push(out.targets[k], static_cast<VertexId>(a));
      }
    });
  }

 private:
  static constexpr VertexId removed_bit = BulkRows::id_limit;
  static constexpr VertexId id_mask = BulkRows::id_limit - 1;
  static constexpr unsigned block_pair_bits = 15;
  static constexpr unsigned max_block_count_bits = 14;

  // emit(member, push) pushes the pairs of the member's piece, the same ones in the same order each
  // time it is called. `last_adds`: a row keeps each target's last record if it is an add (out rows);
  // otherwise the values of a row are distinct and kept as they are, sorted.
  template <class Emit>
  static BulkRows build(std::size_t n, std::size_t pairs, WorkerTeam& team, bool last_adds, Emit&& emit) {
    const std::size_t members = team.size();
    const unsigned row_bits = static_cast<unsigned>(std::bit_width(std::max<std::size_t>(n, 2) - 1));
    const unsigned pair_bits = static_cast<unsigned>(std::bit_width(std::max<std::size_t>(pairs, 1)));
    // 2^shift rows hold about 2^(shift + pair_bits - row_bits) pairs; aim for 2^block_pair_bits.
    const int wanted = static_cast<int>(block_pair_bits + row_bits) - static_cast<int>(pair_bits);
    const int fewest = static_cast<int>(row_bits) - static_cast<int>(max_block_count_bits);
    const auto shift = static_cast<unsigned>(std::clamp(wanted, std::max(fewest, 0), static_cast<int>(row_bits)));
    const std::size_t blocks = ((std::max<std::size_t>(n, 1) - 1) >> shift) + 1;

    // cursors[member * blocks + b]: first the member's count of block b, then where its next pair goes.
    ensure_memory_for(memory_times(memory_times(members, blocks), sizeof(std::uint64_t)));
    std::vector<std::uint64_t> cursors(members * blocks, 0);
    team.run([&](std::size_t member) {
      std::uint64_t* const own = cursors.data() + member * blocks;
      emit(member, [own, shift](VertexId row, VertexId) { ++own[row >> shift]; });
    });
    std::vector<std::uint64_t> block_starts(blocks + 1, 0);
    std::uint64_t at = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
      block_starts[b] = at;
      for (std::size_t member = 0; member < members; ++member) {
        const std::uint64_t count = cursors[member * blocks + b];
        cursors[member * blocks + b] = at;
        at += count;
      }
    }
    block_starts[blocks] = at;
    ensure_memory_for(peak_bytes(n, at, members, block_starts));
    BulkArray<std::uint64_t> partitioned(at);
    team.run([&](std::size_t member) {
      std::uint64_t* const own = cursors.data() + member * blocks;
      std::uint64_t* const out = partitioned.data();
      emit(member, [own, out, shift](VertexId row, VertexId value) {
        out[own[row >> shift]++] = (std::uint64_t{row} << 32) | value;
      });
    });
    cursors = std::vector<std::uint64_t>();  // `= {}` would keep the capacity

    // Per block: its rows counted and filled in pair order, sorted, trimmed in place; `kept[x]` is
    // how many entries row x keeps, at the front of its stretch, whose start is `starts[x]`.
    BulkArray<VertexId> scattered(at);
    std::vector<std::uint64_t> starts(n + 1, 0);
    std::vector<std::uint64_t> kept(n + 1, 0);
    ChunkDispenser dispenser(blocks, 1);
    team.run([&](std::size_t) {
      RowSort sort(row_bits);
      dispenser.drain([&](std::size_t b, std::size_t) {
        const std::size_t first_row = b << shift;
        const std::size_t end_row = std::min(n, (b + 1) << shift);
        for (std::uint64_t k = block_starts[b]; k < block_starts[b + 1]; ++k) ++kept[partitioned[k] >> 32];
        std::uint64_t cursor = block_starts[b];
        for (std::size_t x = first_row; x < end_row; ++x) {
          starts[x] = cursor;
          cursor += kept[x];
          kept[x] = starts[x];  // the row's fill cursor for now
        }
        for (std::uint64_t k = block_starts[b]; k < block_starts[b + 1]; ++k) {
          const std::uint64_t pair = partitioned[k];
          scattered[kept[pair >> 32]++] = static_cast<VertexId>(pair);
        }
        for (std::size_t x = first_row; x < end_row; ++x) {
          VertexId* const row = scattered.data() + starts[x];
          const std::uint64_t length = kept[x] - starts[x];
          if (length >= 2) sort.sort(row, row + length);
          kept[x] = last_adds ? keep_last_adds(row, length) : length;
        }
      });
    });
    partitioned = BulkArray<std::uint64_t>();

    BulkRows rows;
    rows.offsets.assign(n + 1, 0);
    std::vector<std::uint64_t> piece_totals(members + 1, 0);
    team.run([&](std::size_t member) {
      const auto [begin, end] = even_share(n, members, member);
      std::uint64_t total = 0;
      for (std::size_t x = begin; x < end; ++x) total += kept[x];
      piece_totals[member + 1] = total;
    });
    for (std::size_t member = 0; member < members; ++member) piece_totals[member + 1] += piece_totals[member];
    rows.targets.resize(piece_totals[members]);
    team.run([&](std::size_t member) {
      const auto [begin, end] = even_share(n, members, member);
      std::uint64_t offset = piece_totals[member];
      for (std::size_t x = begin; x < end; ++x) {
        rows.offsets[x] = offset;
        const VertexId* const row = scattered.data() + starts[x];
        std::copy(row, row + kept[x], rows.targets.data() + offset);
        offset += kept[x];
      }
    });
    rows.offsets[n] = piece_totals[members];
    return rows;
  }

  // What build writes beyond the counts, once `pairs` are counted into blocks starting at
  // `block_starts`: the partitioned pairs beside their scatter into rows, the rows' starts and
  // lengths, and each member's sort scratch (up to its longest row, at most the largest blocks, one
  // per member); then, with the partition freed, the rows copied out beside their scatter.
  static std::size_t peak_bytes(std::size_t n, std::size_t pairs, std::size_t members,
                                const std::vector<std::uint64_t>& block_starts) {
    std::vector<std::uint64_t> sizes(block_starts.size() - 1);
    for (std::size_t b = 0; b + 1 < block_starts.size(); ++b) sizes[b] = block_starts[b + 1] - block_starts[b];
    const std::size_t largest = std::min(members, sizes.size());
    std::partial_sort(sizes.begin(), sizes.begin() + static_cast<std::ptrdiff_t>(largest), sizes.end(),
                      std::greater<>());
    std::uint64_t sorted = 0;
    for (std::size_t b = 0; b < largest; ++b) sorted += sizes[b];
    const std::size_t per_row = memory_times(n + 1, 2 * sizeof(std::uint64_t));
    const std::size_t scattered = memory_times(pairs, sizeof(VertexId));
    const std::size_t sorting = memory_add(
        memory_add(memory_times(pairs, sizeof(std::uint64_t)), memory_add(scattered, per_row)),
        memory_add(memory_times(sorted, sizeof(VertexId)), memory_times(members, sizeof(RowSort))));
    const std::size_t copying = memory_add(memory_add(memory_times(2, scattered), per_row),
                                           memory_times(n + 1 + members + 1, sizeof(std::uint64_t)));
    return std::max(sorting, copying);
  }

  // A row sorted stably by target: keeps, in place at its front, each target whose last record is
  // an add, without its kind bit, as BulkRows keeps them. Returns how many it keeps.
  static std::uint64_t keep_last_adds(VertexId* row, std::uint64_t length) {
    std::uint64_t write = 0;
    for (std::uint64_t k = 0; k < length; ++k) {
      const VertexId record = row[k];
      if (k + 1 < length && ((row[k + 1] ^ record) & id_mask) == 0) continue;
      if ((record & removed_bit) == 0) row[write++] = record;
    }
    return write;
  }
};

}  // namespace kelvane::detail
