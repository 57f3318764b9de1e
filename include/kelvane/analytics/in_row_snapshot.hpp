// The in-rows of a graph read once into flat arrays, with every out-degree, so that the iterations of a
// PageRank solve sum over them instead of over the graph's merged rows. O(n + m) to take; summing every
// row once is O(n + m) and reads the rows as one stream. A snapshot can be brought to a changed graph of
// the same vertex count by rewriting the changed rows only (repair), O(their groups' lengths + the
// overflowed entries); its size, bytes(), is 4 bytes per in-edge and per padding entry plus about 18
// bytes per vertex.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kelvane/graph/memory_headroom.hpp"
#include "kelvane/graph/types.hpp"
#include "kelvane/parallel/bulk_array_allocator.hpp"
#include "kelvane/parallel/worker_team.hpp"

namespace kelvane::detail {

// Each source's share of a sum lives in a slot; slots are ordered by descending out-degree, so the
// shares that most rows read sit together in cache. Rows are laid out by descending in-degree in
// groups of `lanes`, entry k of each row of a group side by side, so that a group's sums are separate
// chains of additions that run at once; a group is as long as its first (longest) row and shorter
// rows are padded with a slot that holds zero. Every row keeps its ascending order of source ids,
// which fixes the sums, and the padding changes none of them: a sum that starts at +0.0 never becomes
// -0.0, and x + 0.0 is x for every other double.
// A repaired row that no longer fits its lane keeps its first sources there and the rest, in the same
// order, in an overflow list that its sum continues with: the chain of additions is the same. The layout
// (slots, positions, group lengths) stays that of the snapshot as taken; it decides speed, never a sum.
class InRowSnapshot {
 public:
  static constexpr std::size_t group_lanes = 4;

  // Four lanes need a padding slot beside the n real ones, which a 32-bit slot can name below 2^32
  // vertices; a graph of all 2^32 ids gets single-row groups, which need no padding.
  template <class Graph>
  explicit InRowSnapshot(const Graph& graph, std::size_t lanes = group_lanes) {
    const std::size_t n = graph.vertex_count();
    lanes_ = (lanes == group_lanes && n <= std::size_t{0xFFFFFFFFu}) ? group_lanes : 1;
    out_degrees_.resize(n);
    std::vector<std::size_t> out_degree(n);
    std::vector<std::size_t> in_degree(n);
    for (std::size_t v = 0; v < n; ++v) {
      out_degree[v] = graph.out_degree(static_cast<VertexId>(v));
      in_degree[v] = graph.in_degree(static_cast<VertexId>(v));
      out_degrees_[v] = static_cast<double>(out_degree[v]);
    }
    slots_ = descending_ranks(out_degree);
    positions_ = descending_ranks(in_degree);
    out_degree = decltype(out_degree)();  // frees it: `= {}` would keep the capacity

    // A group is as long as the row at its first position, the longest of its rows.
    const std::size_t groups = (n + lanes_ - 1) / lanes_;
    group_starts_.assign(groups + 1, 0);
    for (std::size_t v = 0; v < n; ++v) {
      if (positions_[v] % lanes_ == 0) group_starts_[positions_[v] / lanes_ + 1] = lanes_ * in_degree[v];
    }
    const std::uint64_t real_entries = total(in_degree);
    in_degree = decltype(in_degree)();
    for (std::size_t g = 0; g < groups; ++g) group_starts_[g + 1] += group_starts_[g];
    padding_slot_ = static_cast<VertexId>(lanes_ == 1 ? 0 : n);
    // The entries are written whole: checked once their count is known, with the arrays above written.
    ensure_memory_for(memory_times(static_cast<std::size_t>(group_starts_[groups]), sizeof(VertexId)));
    entries_.resize(group_starts_[groups]);
    // Rows are read in id order, where the graph's own storage lies in order, and written to their
    // positions.
    for (std::size_t v = 0; v < n; ++v) write_row(graph, static_cast<VertexId>(v));
    pad_missing_lanes();
    note_fresh_layout(real_entries);
  }

  // The same snapshot, to the bit, taken by a team: every vertex's degrees, ranks and row are written
  // by one member, and the ranks are those of the sequential counting sort.
  template <class Graph>
  InRowSnapshot(const Graph& graph, WorkerTeam& team, std::size_t lanes = group_lanes) {
    const std::size_t n = graph.vertex_count();
    lanes_ = (lanes == group_lanes && n <= std::size_t{0xFFFFFFFFu}) ? group_lanes : 1;
    const std::size_t members = team.size();
    out_degrees_.resize(n);
    // Left unwritten until the members write them: each page is first touched by its writer.
    BulkArray<std::size_t> out_degree(n);
    BulkArray<std::size_t> in_degree(n);
    std::vector<std::size_t> largest(2 * members, 0);
    team.run([&](std::size_t member) {
      const auto [begin, end] = even_share(n, members, member);
      std::size_t out_largest = 0;
      std::size_t in_largest = 0;
      for (std::size_t v = begin; v < end; ++v) {
        out_degree[v] = graph.out_degree(static_cast<VertexId>(v));
        in_degree[v] = graph.in_degree(static_cast<VertexId>(v));
        out_degrees_[v] = static_cast<double>(out_degree[v]);
        out_largest = std::max(out_largest, out_degree[v]);
        in_largest = std::max(in_largest, in_degree[v]);
      }
      largest[2 * member] = out_largest;
      largest[2 * member + 1] = in_largest;
    });
    std::size_t out_largest = 0;
    std::size_t in_largest = 0;
    for (std::size_t member = 0; member < members; ++member) {
      out_largest = std::max(out_largest, largest[2 * member]);
      in_largest = std::max(in_largest, largest[2 * member + 1]);
    }
    slots_ = descending_ranks(out_degree, out_largest, team);
    positions_ = descending_ranks(in_degree, in_largest, team);
    out_degree = decltype(out_degree)();

    const std::size_t groups = (n + lanes_ - 1) / lanes_;
    group_starts_.assign(groups + 1, 0);
    team.run([&](std::size_t member) {
      const auto [begin, end] = even_share(n, members, member);
      for (std::size_t v = begin; v < end; ++v) {
        if (positions_[v] % lanes_ == 0) group_starts_[positions_[v] / lanes_ + 1] = lanes_ * in_degree[v];
      }
    });
    const std::uint64_t real_entries = total(in_degree);
    in_degree = decltype(in_degree)();
    for (std::size_t g = 0; g < groups; ++g) group_starts_[g + 1] += group_starts_[g];
    padding_slot_ = static_cast<VertexId>(lanes_ == 1 ? 0 : n);
    ensure_memory_for(memory_times(static_cast<std::size_t>(group_starts_[groups]), sizeof(VertexId)));
    entries_.resize(group_starts_[groups]);
    ChunkDispenser chunks(n, row_chunk);
    team.run([&](std::size_t) {
      chunks.drain([&](std::size_t begin, std::size_t end) {
        for (std::size_t v = begin; v < end; ++v) write_row(graph, static_cast<VertexId>(v));
      });
    });
    pad_missing_lanes();
    note_fresh_layout(real_entries);
  }

  // Brings the snapshot to `graph`, whose rows and out-degrees differ from the ones taken at most at
  // the vertices of `changed` (ascending, distinct), so that every sum equals that of a snapshot taken
  // afresh. Returns false where it cannot, or where the rows have outgrown the layout enough (overflow
  // and padding past a sixteenth of the entries beyond the fresh layout's) that a fresh snapshot is the
  // better buy: a changed vertex count, single-row groups (which have no padding). After false or an
  // exception the snapshot is unusable and must be taken again. O(changed groups' lengths + overflow
  // entries + c log c).
  template <class Graph>
  bool repair(const Graph& graph, std::span<const VertexId> changed) {
    if (graph.vertex_count() != vertex_count() || lanes_ == 1) return false;
    if (changed.empty()) return true;
    std::vector<VertexId> changed_positions;
    changed_positions.reserve(changed.size());
    std::vector<OverflowRow> grown;
    std::vector<VertexId> grown_entries;
    for (const VertexId v : changed) {
      out_degrees_[v] = static_cast<double>(graph.out_degree(v));
      changed_positions.push_back(positions_[v]);
      rewrite_row(graph, v, grown, grown_entries);
    }
    std::sort(changed_positions.begin(), changed_positions.end());
    // The kept overflow rows of unchanged positions, then the new ones, in one pool, by position.
    std::vector<OverflowRow> rows;
    std::vector<VertexId> entries;
    for (const OverflowRow& row : overflow_) {
      if (std::binary_search(changed_positions.begin(), changed_positions.end(), row.position)) continue;
      rows.push_back(OverflowRow{row.position, entries.size(), row.count});
      entries.insert(entries.end(), overflow_entries_.begin() + static_cast<std::ptrdiff_t>(row.begin),
                     overflow_entries_.begin() + static_cast<std::ptrdiff_t>(row.begin + row.count));
    }
    for (const OverflowRow& row : grown) {
      rows.push_back(OverflowRow{row.position, entries.size() + row.begin, row.count});
    }
    entries.insert(entries.end(), grown_entries.begin(), grown_entries.end());
    std::sort(rows.begin(), rows.end(),
              [](const OverflowRow& a, const OverflowRow& b) { return a.position < b.position; });
    overflow_ = std::move(rows);
    overflow_entries_ = std::move(entries);
    return padding_ + overflow_entries_.size() <= drift_limit_;
  }

  // Bytes the snapshot holds.
  std::size_t bytes() const {
    return entries_.size() * sizeof(VertexId) + out_degrees_.size() * (sizeof(double) + 2 * sizeof(VertexId)) +
           group_starts_.size() * sizeof(std::uint64_t) + overflow_.size() * sizeof(OverflowRow) +
           overflow_entries_.size() * sizeof(VertexId);
  }
  // Entries past the rows' lanes, kept in the overflow list (0 for a snapshot as taken).
  std::size_t overflow_count() const { return overflow_entries_.size(); }

  std::size_t vertex_count() const { return out_degrees_.size(); }
  std::size_t group_count() const { return group_starts_.size() - 1; }
  // Entries of groups [0, g): the work of summing them.
  std::uint64_t entries_before(std::size_t g) const { return group_starts_[g]; }
  // Out-degrees as doubles: exact below 2^53, and each share is then one division.
  const std::vector<double>& out_degrees() const { return out_degrees_; }
  // Slot of each vertex's share, a permutation of 0 .. n - 1.
  const BulkArray<VertexId>& slots() const { return slots_; }
  // Position of each vertex's row in the summing order, a permutation of 0 .. n - 1.
  const BulkArray<VertexId>& positions() const { return positions_; }
  std::size_t lanes() const { return lanes_; }
  // Share arrays hold one slot per vertex and, with padded groups, the padding slot n, which must hold +0.0.
  std::size_t share_count() const { return vertex_count() + (lanes_ == 1 ? 0 : 1); }

  // Calls finish(positions()[v], sum) for every vertex v, in ascending order of the positions, where
  // sum is the sum over u in in(v), ascending, of shares[slots()[u]].
  template <class Finish>
  void sum_rows(const double* shares, Finish&& finish) const {
    sum_groups(shares, 0, group_count(), finish);
  }

  // The same for the vertices at positions in groups [first, last) only, in ascending position.
  template <class Finish>
  void sum_groups(const double* shares, std::size_t first, std::size_t last, Finish&& finish) const {
    if (lanes_ == group_lanes) {
      sum_groups_of_four(shares, first, last, finish);
    } else {
      sum_single_rows(shares, first, last, finish);
    }
  }

  // The same sum for one vertex.
  double row_sum(VertexId v, const double* shares) const {
    const std::size_t p = positions_[v];
    const std::size_t g = p / lanes_;
    double sum = 0.0;
    for (std::uint64_t k = group_starts_[g] + p % lanes_; k < group_starts_[g + 1]; k += lanes_) {
      sum += shares[entries_[k]];
    }
    if (const OverflowRow* row = overflow_of(p)) {
      for (std::uint64_t k = row->begin; k < row->begin + row->count; ++k) sum += shares[overflow_entries_[k]];
    }
    return sum;
  }

  // Calls visit with the slot of each source of v's row, in ascending order of the source ids.
  template <class Visit>
  void for_each_source(VertexId v, Visit&& visit) const {
    const std::size_t p = positions_[v];
    const std::size_t g = p / lanes_;
    for (std::uint64_t k = group_starts_[g] + p % lanes_; k < group_starts_[g + 1]; k += lanes_) {
      // A source has an out-edge, so it is never the padding slot (n) nor dangling.
      if (lanes_ > 1 && entries_[k] == padding_slot_) return;
      visit(entries_[k]);
    }
    if (const OverflowRow* row = overflow_of(p)) {
      for (std::uint64_t k = row->begin; k < row->begin + row->count; ++k) visit(overflow_entries_[k]);
    }
  }

 private:
  // How far ahead (in entries, 6 KiB) the summing loop asks for the entries it will read, fetched past
  // the outer caches so that their stream does not push the shares out of them. The shares themselves
  // are not asked for: measured, their prefetches (the loads of the entries ahead with them) cost more
  // than they saved, while a longer reach for the entries took a third off the loop.
  static constexpr std::size_t entry_lookahead = 1536;

  // Writes v's row into its lane of its group, then the padding slot to the group's end: every entry
  // is written once, by whoever writes its row.
  // An index, not a pointer: the start of an empty row may lie past the end of entries_.
  template <class Graph>
  void write_row(const Graph& graph, VertexId v) {
    const std::size_t p = positions_[v];
    const std::size_t g = p / lanes_;
    VertexId* const entries = entries_.data();
    std::uint64_t at = group_starts_[g] + p % lanes_;
    graph.for_each_in_neighbor(v, [&](VertexId u) {
      entries[at] = slots_[u];
      at += lanes_;
    });
    for (; at < group_starts_[g + 1]; at += lanes_) entries[at] = padding_slot_;
  }

  // The lanes of the last group past the last position belong to no vertex: padding throughout.
  void pad_missing_lanes() {
    const std::size_t groups = group_starts_.size() - 1;
    for (std::size_t p = vertex_count(); p < groups * lanes_; ++p) {
      for (std::uint64_t k = group_starts_[groups - 1] + p % lanes_; k < group_starts_[groups]; k += lanes_) {
        entries_[k] = padding_slot_;
      }
    }
  }

  // The entries of a row past its lane, in overflow_entries_[begin, begin + count).
  struct OverflowRow {
    VertexId position = 0;
    std::uint64_t begin = 0;
    std::uint32_t count = 0;
  };

  const OverflowRow* overflow_of(std::size_t position) const {
    if (overflow_.empty()) return nullptr;
    const auto it = std::lower_bound(overflow_.begin(), overflow_.end(), position,
                                     [](const OverflowRow& row, std::size_t p) { return row.position < p; });
    return it != overflow_.end() && it->position == position ? &*it : nullptr;
  }

  // The first overflow row at or past `position`.
  const OverflowRow* first_overflow_from(std::size_t position) const {
    return std::lower_bound(overflow_.data(), overflow_.data() + overflow_.size(), position,
                            [](const OverflowRow& row, std::size_t p) { return row.position < p; });
  }

  // Padding entries of a snapshot as taken (`real` in-edges), and how far padding and overflow may
  // grow before a repair asks for a fresh snapshot.
  void note_fresh_layout(std::uint64_t real) {
    padding_ = entries_.size() - real;
    drift_limit_ = padding_ + real / 16;
  }

  static std::uint64_t total(std::span<const std::size_t> degree) {
    std::uint64_t sum = 0;
    for (const std::size_t d : degree) sum += d;
    return sum;
  }

  // Rewrites v's lane from the graph: sources past its length go to `grown` (positions of this call)
  // with their entries in `grown_entries`; the padding count follows the lane's change.
  template <class Graph>
  void rewrite_row(const Graph& graph, VertexId v, std::vector<OverflowRow>& grown,
                   std::vector<VertexId>& grown_entries) {
    const std::size_t p = positions_[v];
    const std::size_t g = p / lanes_;
    const std::uint64_t first = group_starts_[g] + p % lanes_;
    const std::uint64_t end = group_starts_[g + 1];
    VertexId* const entries = entries_.data();
    std::uint64_t old_padding = 0;
    for (std::uint64_t k = first; k < end; k += lanes_) old_padding += entries[k] == padding_slot_ ? 1 : 0;
    const std::size_t overflow_begin = grown_entries.size();
    std::uint64_t at = first;
    graph.for_each_in_neighbor(v, [&](VertexId u) {
      if (at < end) {
        entries[at] = slots_[u];
        at += lanes_;
      } else {
        grown_entries.push_back(slots_[u]);
      }
    });
    std::uint64_t new_padding = 0;
    for (; at < end; at += lanes_, ++new_padding) entries[at] = padding_slot_;
    padding_ = padding_ - old_padding + new_padding;
    if (grown_entries.size() > overflow_begin) {
      grown.push_back(OverflowRow{static_cast<VertexId>(p), overflow_begin,
                                  static_cast<std::uint32_t>(grown_entries.size() - overflow_begin)});
    }
  }

  // Rows written per chunk of the parallel snapshot's row fill.
  static constexpr std::size_t row_chunk = 4096;

  template <class Finish>
  void sum_groups_of_four(const double* shares, std::size_t first, std::size_t end, Finish& finish) const {
    const VertexId* entry = entries_.data() + group_starts_[first];
    const std::size_t total = entries_.size();
    const VertexId* const lookahead_end = entries_.data() + (total > entry_lookahead ? total - entry_lookahead : 0);
    const std::size_t rows = vertex_count();
    const OverflowRow* overflow = first_overflow_from(group_lanes * first);
    const OverflowRow* const overflow_end = overflow_.data() + overflow_.size();
    for (std::size_t g = first; g < end; ++g) {
      const VertexId* const group_end = entries_.data() + group_starts_[g + 1];
      double s0 = 0.0;
      double s1 = 0.0;
      double s2 = 0.0;
      double s3 = 0.0;
      if (group_end <= lookahead_end) {
        for (; entry < group_end; entry += group_lanes) {
          __builtin_prefetch(entry + entry_lookahead, 0, 0);
          s0 += shares[entry[0]];
          s1 += shares[entry[1]];
          s2 += shares[entry[2]];
          s3 += shares[entry[3]];
        }
      } else {
        for (; entry < group_end; entry += group_lanes) {
          s0 += shares[entry[0]];
          s1 += shares[entry[1]];
          s2 += shares[entry[2]];
          s3 += shares[entry[3]];
        }
      }
      const std::size_t p = group_lanes * g;
      if (overflow != overflow_end && overflow->position < p + group_lanes) {
        double lane_sums[group_lanes] = {s0, s1, s2, s3};
        for (; overflow != overflow_end && overflow->position < p + group_lanes; ++overflow) {
          double& sum = lane_sums[overflow->position - p];
          for (std::uint64_t k = overflow->begin; k < overflow->begin + overflow->count; ++k) {
            sum += shares[overflow_entries_[k]];
          }
        }
        s0 = lane_sums[0];
        s1 = lane_sums[1];
        s2 = lane_sums[2];
        s3 = lane_sums[3];
      }
      if (p + group_lanes <= rows) {
        finish(p, s0);
        finish(p + 1, s1);
        finish(p + 2, s2);
        finish(p + 3, s3);
      } else {
        const double last[group_lanes] = {s0, s1, s2, s3};
        for (std::size_t lane = 0; p + lane < rows; ++lane) finish(p + lane, last[lane]);
      }
    }
  }

  template <class Finish>
  void sum_single_rows(const double* shares, std::size_t first, std::size_t last, Finish& finish) const {
    for (std::size_t p = first; p < last; ++p) {
      double sum = 0.0;
      for (std::uint64_t k = group_starts_[p]; k < group_starts_[p + 1]; ++k) sum += shares[entries_[k]];
      finish(p, sum);
    }
  }

  // The rank of each vertex by descending degree, ties by ascending id: a counting sort,
  // O(n + largest degree).
  static BulkArray<VertexId> descending_ranks(std::span<const std::size_t> degree) {
    std::size_t largest = 0;
    for (const std::size_t d : degree) largest = std::max(largest, d);
    std::vector<std::size_t> first_rank(largest + 2, 0);
    for (const std::size_t d : degree) ++first_rank[largest - d + 1];
    for (std::size_t d = 1; d < first_rank.size(); ++d) first_rank[d] += first_rank[d - 1];
    BulkArray<VertexId> ranks(degree.size());
    for (std::size_t v = 0; v < degree.size(); ++v) ranks[v] = static_cast<VertexId>(first_rank[largest - degree[v]]++);
    return ranks;
  }

  // The same ranks from a team: each member counts its own ascending piece of the ids, and a member's
  // first rank for a degree follows every larger degree and the same degree in the pieces before it.
  // O(n / members + members * largest degree).
  static BulkArray<VertexId> descending_ranks(std::span<const std::size_t> degree, std::size_t largest,
                                                WorkerTeam& team) {
    const std::size_t members = team.size();
    if (members == 1) return descending_ranks(degree);
    const std::size_t width = largest + 1;
    std::vector<std::size_t> counts(members * width, 0);
    const std::size_t n = degree.size();
    team.run([&](std::size_t member) {
      const auto [begin, end] = even_share(n, members, member);
      std::size_t* const own = counts.data() + member * width;
      for (std::size_t v = begin; v < end; ++v) ++own[largest - degree[v]];
    });
    std::size_t rank = 0;
    for (std::size_t d = 0; d < width; ++d) {
      for (std::size_t member = 0; member < members; ++member) {
        const std::size_t count = counts[member * width + d];
        counts[member * width + d] = rank;
        rank += count;
      }
    }
    // Written whole by the members: first touched by them, not zero-filled here.
    BulkArray<VertexId> ranks(n);
    team.run([&](std::size_t member) {
      const auto [begin, end] = even_share(n, members, member);
      std::size_t* const own = counts.data() + member * width;
      for (std::size_t v = begin; v < end; ++v) ranks[v] = static_cast<VertexId>(own[largest - degree[v]]++);
    });
    return ranks;
  }

  std::size_t lanes_ = group_lanes;
  VertexId padding_slot_ = 0;
  std::vector<double> out_degrees_;
  BulkArray<VertexId> slots_;
  BulkArray<VertexId> positions_;
  // Group g's entries are entries_[group_starts_[g] .. group_starts_[g + 1]), lane by lane.
  std::vector<std::uint64_t> group_starts_;
  BulkArray<VertexId> entries_;
  // Overflow rows by ascending position, and their entries.
  std::vector<OverflowRow> overflow_;
  std::vector<VertexId> overflow_entries_;
  std::uint64_t padding_ = 0;
  std::uint64_t drift_limit_ = 0;
};

}  // namespace kelvane::detail
