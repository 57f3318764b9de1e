// The in-rows of a graph read once into flat arrays, with every out-degree, so that the iterations of a
// PageRank solve sum over them instead of over the graph's merged rows. O(n + m) to take; summing every
// row once is O(n + m) and reads the rows as one stream.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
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
    out_degree = {};

    // A group is as long as the row at its first position, the longest of its rows.
    const std::size_t groups = (n + lanes_ - 1) / lanes_;
    group_starts_.assign(groups + 1, 0);
    for (std::size_t v = 0; v < n; ++v) {
      if (positions_[v] % lanes_ == 0) group_starts_[positions_[v] / lanes_ + 1] = lanes_ * in_degree[v];
    }
    in_degree = {};
    for (std::size_t g = 0; g < groups; ++g) group_starts_[g + 1] += group_starts_[g];
    padding_slot_ = static_cast<VertexId>(lanes_ == 1 ? 0 : n);
    // The entries are written whole: checked once their count is known, with the arrays above written.
    ensure_memory_for(memory_times(static_cast<std::size_t>(group_starts_[groups]), sizeof(VertexId)));
    entries_.resize(group_starts_[groups]);
    // Rows are read in id order, where the graph's own storage lies in order, and written to their
    // positions.
    for (std::size_t v = 0; v < n; ++v) write_row(graph, static_cast<VertexId>(v));
    pad_missing_lanes();
  }

  // The same snapshot, to the bit, taken by a team: every vertex's degrees, ranks and row are written
  // by one member, and the ranks are those of the sequential counting sort.
  template <class Graph>
  InRowSnapshot(const Graph& graph, WorkerTeam& team, std::size_t lanes = group_lanes) {
    const std::size_t n = graph.vertex_count();
    lanes_ = (lanes == group_lanes && n <= std::size_t{0xFFFFFFFFu}) ? group_lanes : 1;
    const std::size_t members = team.size();
    out_degrees_.resize(n);
    std::vector<std::size_t> out_degree(n);
    std::vector<std::size_t> in_degree(n);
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
    out_degree = {};

    const std::size_t groups = (n + lanes_ - 1) / lanes_;
    group_starts_.assign(groups + 1, 0);
    team.run([&](std::size_t member) {
      const auto [begin, end] = even_share(n, members, member);
      for (std::size_t v = begin; v < end; ++v) {
        if (positions_[v] % lanes_ == 0) group_starts_[positions_[v] / lanes_ + 1] = lanes_ * in_degree[v];
      }
    });
    in_degree = {};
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
  }

  std::size_t vertex_count() const { return out_degrees_.size(); }
  std::size_t group_count() const { return group_starts_.size() - 1; }
  // Entries of groups [0, g): the work of summing them.
  std::uint64_t entries_before(std::size_t g) const { return group_starts_[g]; }
  // Out-degrees as doubles: exact below 2^53, and each share is then one division.
  const std::vector<double>& out_degrees() const { return out_degrees_; }
  // Slot of each vertex's share, a permutation of 0 .. n - 1.
  const std::vector<VertexId>& slots() const { return slots_; }
  // Position of each vertex's row in the summing order, a permutation of 0 .. n - 1.
  const std::vector<VertexId>& positions() const { return positions_; }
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
  }

 private:
  // How far ahead the summing loop asks for what it will read: the shares of the entries this many
  // groups on, and, further on still, the entries themselves, fetched past the outer caches so that
  // the stream of entries does not push the shares out of them.
  static constexpr std::size_t share_lookahead_groups = 24;
  static constexpr std::size_t entry_lookahead = 192;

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

  // Rows written per chunk of the parallel snapshot's row fill.
  static constexpr std::size_t row_chunk = 4096;

  template <class Finish>
  void sum_groups_of_four(const double* shares, std::size_t first, std::size_t end, Finish& finish) const {
    const VertexId* entry = entries_.data() + group_starts_[first];
    const std::size_t total = entries_.size();
    const std::size_t reach = group_lanes * share_lookahead_groups + entry_lookahead;
    const VertexId* const lookahead_end = entries_.data() + (total > reach ? total - reach : 0);
    const std::size_t rows = vertex_count();
    for (std::size_t g = first; g < end; ++g) {
      const VertexId* const group_end = entries_.data() + group_starts_[g + 1];
      double s0 = 0.0;
      double s1 = 0.0;
      double s2 = 0.0;
      double s3 = 0.0;
      if (group_end <= lookahead_end) {
        for (; entry < group_end; entry += group_lanes) {
          __builtin_prefetch(entry + entry_lookahead, 0, 0);
          const VertexId* const ahead = entry + group_lanes * share_lookahead_groups;
          __builtin_prefetch(shares + ahead[0]);
          __builtin_prefetch(shares + ahead[1]);
          __builtin_prefetch(shares + ahead[2]);
          __builtin_prefetch(shares + ahead[3]);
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
  static std::vector<VertexId> descending_ranks(const std::vector<std::size_t>& degree) {
    std::size_t largest = 0;
    for (const std::size_t d : degree) largest = std::max(largest, d);
    std::vector<std::size_t> first_rank(largest + 2, 0);
    for (const std::size_t d : degree) ++first_rank[largest - d + 1];
    for (std::size_t d = 1; d < first_rank.size(); ++d) first_rank[d] += first_rank[d - 1];
    std::vector<VertexId> ranks(degree.size());
    for (std::size_t v = 0; v < degree.size(); ++v) ranks[v] = static_cast<VertexId>(first_rank[largest - degree[v]]++);
    return ranks;
  }

  // The same ranks from a team: each member counts its own ascending piece of the ids, and a member's
  // first rank for a degree follows every larger degree and the same degree in the pieces before it.
  // O(n / members + members * largest degree).
  static std::vector<VertexId> descending_ranks(const std::vector<std::size_t>& degree, std::size_t largest,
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
    std::vector<VertexId> ranks(n);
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
  std::vector<VertexId> slots_;
  std::vector<VertexId> positions_;
  // Group g's entries are entries_[group_starts_[g] .. group_starts_[g + 1]), lane by lane.
  std::vector<std::uint64_t> group_starts_;
  BulkArray<VertexId> entries_;
};

}  // namespace kelvane::detail
