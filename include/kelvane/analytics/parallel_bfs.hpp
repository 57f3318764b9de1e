// Breadth-first distances from one source on a team, level by level: a narrow level is expanded
// top-down, members taking chunks of the frontier and claiming each vertex with an atomic bit; a
// level whose frontier holds more than 1/20 of the vertices is expanded bottom-up, members taking
// chunks of 64-vertex words and scanning each unvisited vertex's in-row for a frontier member. A
// vertex's distance is its level, whoever reaches it, so the distances are the sequential ones.
// O((n + m) / threads) plus a wake-up of the team per level and member.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kelvane/graph/types.hpp"
#include "kelvane/parallel/worker_team.hpp"

namespace kelvane::detail {

// distance[0 .. n) must hold `unreachable` throughout; the reached vertices get their levels.
template <class Graph>
void breadth_first_on(WorkerTeam& team, const Graph& graph, VertexId source, std::uint32_t* distance, std::size_t n) {
  constexpr std::size_t frontier_chunk = 256;
  constexpr std::size_t word_chunk = 64;
  constexpr std::size_t bottom_up_divisor = 20;
  const std::size_t members = team.size();
  const std::size_t words = (n + 63) / 64;
  std::vector<std::uint64_t> visited(words, 0);
  std::vector<std::uint64_t> in_frontier;
  std::vector<VertexId> frontier{source};
  // Each member's finds, a cache line apart: the vectors' ends change with every find.
  struct alignas(64) Finds {
    std::vector<VertexId> list;
  };
  std::vector<Finds> finds(members);
  distance[source] = 0;
  visited[source / 64] |= std::uint64_t{1} << (source % 64);

  for (std::uint32_t next = 1; !frontier.empty(); ++next) {
    const bool wide = frontier.size() * bottom_up_divisor > n;
    if (wide) {
      in_frontier.assign(words, 0);
      ChunkDispenser marking(frontier.size(), frontier_chunk * 16);
      team.run([&](std::size_t) {
        marking.drain([&](std::size_t begin, std::size_t end) {
          for (std::size_t i = begin; i < end; ++i) {
            const VertexId x = frontier[i];
            std::atomic_ref(in_frontier[x / 64]).fetch_or(std::uint64_t{1} << (x % 64), std::memory_order_relaxed);
          }
        });
      });
      // Each word of `visited` is written by the member that takes it, and read by no other.
      ChunkDispenser chunks(words, word_chunk);
      team.run([&](std::size_t member) {
        std::vector<VertexId>& own = finds[member].list;
        chunks.drain([&](std::size_t begin, std::size_t end) {
          for (std::size_t word = begin; word < end; ++word) {
            std::uint64_t unvisited = ~visited[word];
            if (word + 1 == words && n % 64 != 0) unvisited &= (std::uint64_t{1} << (n % 64)) - 1;
            while (unvisited != 0) {
              const auto v = static_cast<VertexId>(word * 64 + static_cast<std::size_t>(std::countr_zero(unvisited)));
              unvisited &= unvisited - 1;
              bool reached = false;
              graph.for_each_in_neighbor(v, [&](VertexId w) {
                reached = reached || ((in_frontier[w / 64] >> (w % 64)) & 1) != 0;
              });
              if (reached) {
                visited[word] |= std::uint64_t{1} << (v % 64);
                distance[v] = next;
                own.push_back(v);
              }
            }
          }
        });
      });
    } else {
      // Narrow levels of hubs carry most of the edges in few vertices: chunks small enough for every
      // member to get several.
      ChunkDispenser chunks(frontier.size(), std::clamp<std::size_t>(frontier.size() / (16 * members), 1, frontier_chunk));
      team.run([&](std::size_t member) {
        std::vector<VertexId>& own = finds[member].list;
        chunks.drain([&](std::size_t begin, std::size_t end) {
          for (std::size_t i = begin; i < end; ++i) {
            graph.for_each_out_neighbor(frontier[i], [&](VertexId y) {
              const std::uint64_t bit = std::uint64_t{1} << (y % 64);
              std::atomic_ref<std::uint64_t> word(visited[y / 64]);
              if ((word.load(std::memory_order_relaxed) & bit) != 0) return;
              if ((word.fetch_or(bit, std::memory_order_relaxed) & bit) != 0) return;
              distance[y] = next;
              own.push_back(y);
            });
          }
        });
      });
    }
    // The next frontier: the members' finds, one after another, each member copying its own.
    std::vector<std::size_t> starts(members + 1, 0);
    for (std::size_t member = 0; member < members; ++member) starts[member + 1] = starts[member] + finds[member].list.size();
    frontier.resize(starts[members]);
    team.run([&](std::size_t member) {
      std::vector<VertexId>& own = finds[member].list;
      std::copy(own.begin(), own.end(), frontier.begin() + static_cast<std::ptrdiff_t>(starts[member]));
      own.clear();
    });
  }
}

}  // namespace kelvane::detail
