// Breadth-first distances from one source on a team, level by level inside one run of the team, the
// levels parted by a barrier whose last member picks the next level's direction. A narrow level is
// expanded top-down: members take chunks of the frontier and claim each vertex with an atomic bit. A
// level whose frontier holds more than 1/20 of the vertices is expanded bottom-up: members take chunks
// of 64-vertex words and scan each unvisited vertex's in-row up to its first frontier member (where
// the graph can stop a row part-way, any_in_neighbor); a vertex found with an empty in-row is settled
// as never reached, so later bottom-up levels skip it. A bottom-up level writes the next frontier's
// bits itself, word by word. Every vertex enters the queue once, in blocks that the members append,
// so nothing is allocated once the team runs. A vertex's distance is its level, whoever reaches it,
// so the distances are the sequential ones.
// O((n + m) / threads) plus one barrier per level and phase; O(n / 64) words of scratch beside the queue.
#pragma once

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

#include "kelvane/graph/types.hpp"
#include "kelvane/parallel/spin_barrier.hpp"
#include "kelvane/parallel/worker_team.hpp"

namespace kelvane::detail {

// Whether pred holds for an in-neighbour of v; stops at the first where the graph can (DynamicGraph),
// and walks the whole row otherwise.
template <class Graph, class Predicate>
bool any_in_neighbor_of(const Graph& graph, VertexId v, Predicate&& pred) {
  if constexpr (requires { graph.any_in_neighbor(v, pred); }) {
    return graph.any_in_neighbor(v, pred);
  } else {
    bool found = false;
    graph.for_each_in_neighbor(v, [&](VertexId w) { found = found || pred(w); });
    return found;
  }
}

// Prefetches the in-rows of the unvisited vertices of one word, in two stages (headers, then rows),
// where the graph takes such hints.
template <class Graph>
void prefetch_unvisited(const Graph& graph, std::uint64_t unvisited, std::size_t word, bool rows) {
  if constexpr (requires(VertexId v) {
                  graph.prefetch_in_headers(v);
                  graph.prefetch_in_row(v);
                }) {
    while (unvisited != 0) {
      const auto v = static_cast<VertexId>(word * 64 + static_cast<std::size_t>(std::countr_zero(unvisited)));
      unvisited &= unvisited - 1;
      if (rows) {
        graph.prefetch_in_row(v);
      } else {
        graph.prefetch_in_headers(v);
      }
    }
  }
}

// Fills distance[0 .. n) with the levels from `source` (`unreachable` where not reached; n > source).
// queue must have room for n ids: it ends holding the reached vertices level by level, and the count
// of them is returned. Throws std::bad_alloc before anything is written when the scratch is not there.
template <class Graph>
std::size_t breadth_first_on(WorkerTeam& team, const Graph& graph, VertexId source, std::uint32_t* distance,
                             std::size_t n, VertexId* queue, std::uint32_t unreachable) {
  constexpr std::size_t frontier_chunk = 256;
  constexpr std::size_t word_chunk = 64;
  constexpr std::size_t bottom_up_divisor = 20;
  constexpr std::size_t block = 512;  // ids a member gathers before appending them to the queue
  const std::size_t members = team.size();
  const std::size_t words = (n + 63) / 64;
  const std::uint64_t last_word_mask = n % 64 == 0 ? ~std::uint64_t{0} : (std::uint64_t{1} << (n % 64)) - 1;
  // Visited, or settled as never reached (an empty in-row): written by word owners on bottom-up
  // levels, claimed with atomic bits on top-down ones.
  std::vector<std::uint64_t> visited(words);
  std::vector<std::uint64_t> in_frontier(words);
  std::vector<std::uint64_t> next_frontier(words);
  std::vector<VertexId> blocks(members * block);

  SpinBarrier barrier(members);
  std::atomic<std::size_t> cursor{0};
  std::atomic<std::size_t> tail{1};
  std::size_t head = 0;
  std::size_t level_end = 1;
  std::uint32_t next = 1;
  // Whether the level expands bottom-up, and whether its frontier's bits are in in_frontier already
  // (the level before was bottom-up too).
  bool wide = false;
  bool bits_ready = false;
  std::size_t chunk = 1;

  const auto choose = [&] {
    const std::size_t frontier = level_end - head;
    const bool was_wide = wide;
    wide = frontier * bottom_up_divisor > n;
    bits_ready = wide && was_wide;
    if (bits_ready) std::swap(in_frontier, next_frontier);
    // Narrow levels of hubs carry most of the edges in few vertices: chunks small enough for every
    // member to get several.
    chunk = wide ? word_chunk : std::clamp<std::size_t>(frontier / (16 * members), 1, frontier_chunk);
    cursor.store(0, std::memory_order_relaxed);
  };
  const auto advance = [&] {
    head = level_end;
    level_end = tail.load(std::memory_order_relaxed);
    ++next;
    choose();
  };

  team.run([&](std::size_t member) {
    VertexId* const own = blocks.data() + member * block;
    std::size_t held = 0;
    const auto flush = [&] {
      if (held == 0) return;
      std::memcpy(queue + tail.fetch_add(held, std::memory_order_relaxed), own, held * sizeof(VertexId));
      held = 0;
    };
    const auto append = [&](VertexId v) {
      own[held++] = v;
      if (held == block) flush();
    };

    {
      const auto [begin, end] = even_share(n, members, member);
      std::fill(distance + begin, distance + end, unreachable);
      const auto [word_begin, word_end] = even_share(words, members, member);
      std::fill(visited.begin() + static_cast<std::ptrdiff_t>(word_begin), visited.begin() + static_cast<std::ptrdiff_t>(word_end), 0);
    }
    barrier.arrive_and_wait([&] {
      distance[source] = 0;
      visited[source / 64] |= std::uint64_t{1} << (source % 64);
      queue[0] = source;
      choose();
    });

    while (head < level_end) {
      if (!wide) {
        for (;;) {
          const std::size_t begin = head + cursor.fetch_add(chunk, std::memory_order_relaxed);
          if (begin >= level_end) break;
          const std::size_t end = std::min(begin + chunk, level_end);
          for (std::size_t i = begin; i < end; ++i) {
            graph.for_each_out_neighbor(queue[i], [&](VertexId y) {
              const std::uint64_t bit = std::uint64_t{1} << (y % 64);
              std::atomic_ref<std::uint64_t> word(visited[y / 64]);
              if ((word.load(std::memory_order_relaxed) & bit) != 0) return;
              if ((word.fetch_or(bit, std::memory_order_relaxed) & bit) != 0) return;
              distance[y] = next;
              append(y);
            });
          }
        }
        flush();
        barrier.arrive_and_wait(advance);
        continue;
      }
      if (!bits_ready) {
        // The frontier came from a top-down level: its bits are set from the queue, after a clear.
        const auto [word_begin, word_end] = even_share(words, members, member);
        std::fill(in_frontier.begin() + static_cast<std::ptrdiff_t>(word_begin), in_frontier.begin() + static_cast<std::ptrdiff_t>(word_end), 0);
        barrier.arrive_and_wait([] {});
        const auto [begin, end] = even_share(level_end - head, members, member);
        for (std::size_t i = head + begin; i < head + end; ++i) {
          const VertexId x = queue[i];
          std::atomic_ref(in_frontier[x / 64]).fetch_or(std::uint64_t{1} << (x % 64), std::memory_order_relaxed);
        }
        barrier.arrive_and_wait([] {});
      }
      // Each word of visited and next_frontier is written by the member that takes it, and read by no
      // other during the level.
      const std::uint64_t* const bits = in_frontier.data();
      for (;;) {
        const std::size_t first = cursor.fetch_add(chunk, std::memory_order_relaxed);
        if (first >= words) break;
        const std::size_t last = std::min(first + chunk, words);
        const auto unvisited_in = [&](std::size_t word) {
          return word + 1 == words ? ~visited[word] & last_word_mask : ~visited[word];
        };
        // The rows sit apart in memory: one word's headers are fetched while the word before it is
        // scanned, and its rows just before it is.
        prefetch_unvisited(graph, unvisited_in(first), first, false);
        for (std::size_t word = first; word < last; ++word) {
          if (word + 1 < last) prefetch_unvisited(graph, unvisited_in(word + 1), word + 1, false);
          std::uint64_t unvisited = unvisited_in(word);
          prefetch_unvisited(graph, unvisited, word, true);
          std::uint64_t found = 0;
          std::uint64_t settled = 0;
          while (unvisited != 0) {
            const int offset = std::countr_zero(unvisited);
            const auto v = static_cast<VertexId>(word * 64 + static_cast<std::size_t>(offset));
            unvisited &= unvisited - 1;
            bool empty = true;
            const bool reached = any_in_neighbor_of(graph, v, [&](VertexId w) {
              empty = false;
              return ((bits[w / 64] >> (w % 64)) & 1) != 0;
            });
            if (reached) {
              found |= std::uint64_t{1} << offset;
              distance[v] = next;
              append(v);
            } else if (empty) {
              settled |= std::uint64_t{1} << offset;
            }
          }
          visited[word] |= found | settled;
          next_frontier[word] = found;
        }
      }
      flush();
      barrier.arrive_and_wait(advance);
    }
  });
  return level_end;
}

}  // namespace kelvane::detail
