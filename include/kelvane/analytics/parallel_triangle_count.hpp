// The triangle count of a whole graph on a team: the orientation by rank (walk length, id) and the
// forward rows of the sequential count, each row written by the member that walks its vertex, and
// the rows counted in chunks taken in turn, each member with its own row marks. The count is a sum of
// whole numbers, so any split gives the sequential one. O((n + m) / threads) to rank and orient, then
// the sequential count's O(m^1.5) work spread over the team; a row mark byte per ranked vertex and
// member.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kelvane/graph/lazy_zero_vector.hpp"
#include "kelvane/graph/types.hpp"
#include "kelvane/parallel/bulk_array_allocator.hpp"
#include "kelvane/parallel/worker_team.hpp"

namespace kelvane::detail {

// degrees[x] = degree(x) for x below n, written only where non-zero, as the sequential read leaves them.
template <class Degree>
void read_degrees_on(WorkerTeam& team, LazyZeroVector<std::uint64_t>& degrees, std::size_t n, Degree&& degree) {
  degrees.assign(n, 0);
  team.run([&](std::size_t member) {
    const auto [begin, end] = even_share(n, team.size(), member);
    for (std::size_t x = begin; x < end; ++x) {
      const std::uint64_t d = degree(static_cast<VertexId>(x));
      if (d != 0) degrees[x] = d;
    }
  });
}

// Triangles of the simple undirected graph underlying `graph`, whose walk lengths (out-degree, plus
// in-degree on a directed graph) `walk_length` gives.
template <class Graph, class WalkLength>
std::uint64_t count_triangles_on(WorkerTeam& team, const Graph& graph, WalkLength&& walk_length) {
  const std::size_t n = graph.vertex_count();
  const std::size_t members = team.size();
  constexpr std::size_t chunk = 1024;

  // The linked vertices ascending, each member's piece in turn, and the longest walk.
  std::vector<std::size_t> before(members + 1, 0);
  std::vector<std::uint64_t> longest_of(members, 0);
  team.run([&](std::size_t member) {
    const auto [begin, end] = even_share(n, members, member);
    std::size_t own = 0;
    std::uint64_t longest = 0;
    for (std::size_t x = begin; x < end; ++x) {
      const std::uint64_t length = walk_length(static_cast<VertexId>(x));
      own += length != 0 ? 1u : 0u;
      longest = std::max(longest, length);
    }
    before[member + 1] = own;
    longest_of[member] = longest;
  });
  for (std::size_t member = 0; member < members; ++member) before[member + 1] += before[member];
  const std::size_t count = before[members];
  const std::uint64_t longest = *std::max_element(longest_of.begin(), longest_of.end());
  BulkArray<VertexId> linked(count);
  team.run([&](std::size_t member) {
    const auto [begin, end] = even_share(n, members, member);
    std::size_t at = before[member];
    for (std::size_t x = begin; x < end; ++x) {
      if (walk_length(static_cast<VertexId>(x)) != 0) linked[at++] = static_cast<VertexId>(x);
    }
  });

  // Ranks by (walk length, id): a counting sort, each member counting its piece of the linked ids.
  const std::size_t width = static_cast<std::size_t>(longest) + 1;
  std::vector<std::uint64_t> first(members * width, 0);
  team.run([&](std::size_t member) {
    const auto [begin, end] = even_share(count, members, member);
    std::uint64_t* const own = first.data() + member * width;
    for (std::size_t i = begin; i < end; ++i) ++own[walk_length(linked[i])];
  });
  std::uint64_t rank_sum = 0;
  for (std::size_t length = 0; length < width; ++length) {
    for (std::size_t member = 0; member < members; ++member) {
      const std::uint64_t c = first[member * width + length];
      first[member * width + length] = rank_sum;
      rank_sum += c;
    }
  }
  BulkArray<VertexId> rank(n);  // written for linked vertices only, the only ones read
  team.run([&](std::size_t member) {
    const auto [begin, end] = even_share(count, members, member);
    std::uint64_t* const own = first.data() + member * width;
    for (std::size_t i = begin; i < end; ++i) rank[linked[i]] = static_cast<VertexId>(own[walk_length(linked[i])]++);
  });
  first = decltype(first)();  // frees it: `= {}` would keep the capacity

  // Forward rows by rank, holding ranks, each in the order the sequential count writes it.
  const auto for_each_forward = [&](VertexId x, auto&& visit) {
    const VertexId rx = rank[x];
    graph.for_each_out_neighbor(x, [&](VertexId w) {
      if (rx < rank[w]) visit(rank[w]);
    });
    if (graph.directed()) {
      graph.for_each_in_neighbor(x, [&](VertexId w) {
        if (rx < rank[w] && !graph.has_edge(x, w)) visit(rank[w]);
      });
    }
  };
  // Lengths apart from the offsets: a member turning its lengths into offsets must not meet the next
  // member's first length.
  BulkArray<std::uint64_t> lengths(count);
  std::vector<std::uint64_t> offsets(count + 1, 0);
  ChunkDispenser sizing(count, chunk);
  team.run([&](std::size_t) {
    sizing.drain([&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        std::uint64_t length = 0;
        for_each_forward(linked[i], [&length](VertexId) { ++length; });
        lengths[rank[linked[i]]] = length;
      }
    });
  });
  std::vector<std::uint64_t> piece_totals(members + 1, 0);
  team.run([&](std::size_t member) {
    const auto [begin, end] = even_share(count, members, member);
    std::uint64_t total = 0;
    for (std::size_t r = begin; r < end; ++r) total += lengths[r];
    piece_totals[member + 1] = total;
  });
  for (std::size_t member = 0; member < members; ++member) piece_totals[member + 1] += piece_totals[member];
  team.run([&](std::size_t member) {
    const auto [begin, end] = even_share(count, members, member);
    std::uint64_t at = piece_totals[member];
    for (std::size_t r = begin; r < end; ++r) {
      offsets[r] = at;
      at += lengths[r];
    }
  });
  offsets[count] = piece_totals[members];
  lengths = decltype(lengths)();
  BulkArray<VertexId> forward(offsets[count]);
  ChunkDispenser filling(count, chunk);
  team.run([&](std::size_t) {
    filling.drain([&](std::size_t begin, std::size_t end) {
      for (std::size_t i = begin; i < end; ++i) {
        VertexId* at = forward.data() + offsets[rank[linked[i]]];
        for_each_forward(linked[i], [&at](VertexId w) { *at++ = w; });
      }
    });
  });
  linked = decltype(linked)();
  rank = decltype(rank)();

  std::vector<std::uint64_t> totals(members, 0);
  ChunkDispenser counting(count, chunk);
  team.run([&](std::size_t member) {
    std::vector<unsigned char> in_row(count, 0);
    std::uint64_t total = 0;
    counting.drain([&](std::size_t begin, std::size_t end) {
      for (std::size_t r = begin; r < end; ++r) {
        const VertexId* const row = forward.data() + offsets[r];
        const VertexId* const row_end = forward.data() + offsets[r + 1];
        for (const VertexId* s = row; s != row_end; ++s) in_row[*s] = 1;
        for (const VertexId* s = row; s != row_end; ++s) {
          const VertexId* const next_end = forward.data() + offsets[std::size_t{*s} + 1];
          for (const VertexId* t = forward.data() + offsets[*s]; t != next_end; ++t) total += in_row[*t];
        }
        for (const VertexId* s = row; s != row_end; ++s) in_row[*s] = 0;
      }
    });
    totals[member] = total;
  });
  std::uint64_t total = 0;
  for (const std::uint64_t t : totals) total += t;
  return total;
}

}  // namespace kelvane::detail
