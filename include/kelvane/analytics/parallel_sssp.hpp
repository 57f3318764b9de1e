// Weighted single-source distances on a team by delta-stepping: distances in [b·Δ, (b + 1)·Δ) form
// bucket b, and the buckets are settled in ascending order, each by rounds in which the members relax
// the out-edges of the bucket's vertices in chunks, lowering distances with an atomic minimum, until the
// bucket stays empty. Every distance ends at its shortest-path value whatever the order of the rounds,
// so the distances are Dijkstra's. Δ is the mean weight of a sample of rows. O((n + m) / threads) per
// relaxation of each edge, with each vertex relaxed again only when its distance fell since.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kelvane/graph/graph_concepts.hpp"
#include "kelvane/graph/types.hpp"
#include "kelvane/parallel/bulk_array_allocator.hpp"
#include "kelvane/parallel/worker_team.hpp"

namespace kelvane::detail {

// distance[0 .. n) must hold `unreachable` (at most 2^62 - 1, so that d + w never wraps below it) and
// source < n.
template <class Graph>
void shortest_distances_on(WorkerTeam& team, const Graph& graph, VertexId source, std::uint64_t* distance,
                           std::size_t n, std::uint64_t unreachable) {
  constexpr std::size_t window = 4096;  // buckets held apart; farther ones wait in an overflow list
  constexpr std::size_t chunk = 128;
  constexpr std::size_t sampled_rows = 4096;
  const std::size_t members = team.size();

  std::uint64_t weight_sum = 0;
  std::uint64_t weight_count = 0;
  for (std::size_t x = 0; x < std::min(n, sampled_rows); ++x) {
    for_each_weighted(graph.adjacency_map(static_cast<VertexId>(x)), [&](VertexId, std::uint64_t w) {
      weight_sum += std::min<std::uint64_t>(w, unreachable / sampled_rows);
      ++weight_count;
    });
  }
  const std::uint64_t delta = std::max<std::uint64_t>(1, weight_count == 0 ? 1 : weight_sum / weight_count);

  // relaxed_at[x]: the distance at which x's out-edges were last relaxed.
  BulkArray<std::uint64_t> relaxed_at(n);
  team.run([&](std::size_t member) {
    const auto [begin, end] = even_share(n, members, member);
    std::fill(relaxed_at.data() + begin, relaxed_at.data() + end, unreachable);
  });

  // Per member: the vertices it lowered into each bucket of the window, and those beyond it.
  struct alignas(64) Lists {  // a cache line apart: their ends change with every lowering
    std::vector<std::vector<VertexId>> buckets = std::vector<std::vector<VertexId>>(window);
    std::vector<VertexId> overflow;
  };
  std::vector<Lists> lists(members);
  std::uint64_t base = 0;  // bucket number of window slot 0
  const auto place = [&](Lists& own, VertexId y, std::uint64_t d) {
    const std::uint64_t bucket = d / delta;
    if (bucket - base < window) {
      own.buckets[bucket - base].push_back(y);
    } else {
      own.overflow.push_back(y);
    }
  };
  distance[source] = 0;
  place(lists[0], source, 0);

  std::vector<VertexId> frontier;
  for (std::uint64_t current = 0;;) {
    // The bucket's vertices from every member, then its rounds until no member lowers one into it.
    for (;;) {
      frontier.clear();
      for (Lists& own : lists) {
        std::vector<VertexId>& slot = own.buckets[current - base];
        frontier.insert(frontier.end(), slot.begin(), slot.end());
        slot.clear();
      }
      if (frontier.empty()) break;
      ChunkDispenser chunks(frontier.size(), std::clamp<std::size_t>(frontier.size() / (16 * members), 1, chunk));
      team.run([&](std::size_t member) {
        Lists& own = lists[member];
        chunks.drain([&](std::size_t begin, std::size_t end) {
          for (std::size_t i = begin; i < end; ++i) {
            const VertexId x = frontier[i];
            const std::uint64_t d = std::atomic_ref(distance[x]).load(std::memory_order_relaxed);
            // A vertex listed twice at one distance, or lowered again since, is relaxed once per distance.
            if (std::atomic_ref(relaxed_at[x]).exchange(d, std::memory_order_relaxed) == d) continue;
            for_each_weighted(graph.adjacency_map(x), [&](VertexId y, std::uint64_t w) {
              if (y >= n || w > unreachable - d) return;
              const std::uint64_t candidate = d + w;
              std::atomic_ref<std::uint64_t> target(distance[y]);
              std::uint64_t seen = target.load(std::memory_order_relaxed);
              while (candidate < seen) {
                if (target.compare_exchange_weak(seen, candidate, std::memory_order_relaxed)) {
                  place(own, y, candidate);
                  break;
                }
              }
            });
          }
        });
      });
    }
    // The next bucket that holds anything: in the window, else the nearest of the overflow.
    std::uint64_t next = current + 1;
    const auto window_holds = [&](std::uint64_t bucket) {
      for (const Lists& own : lists) {
        if (!own.buckets[bucket - base].empty()) return true;
      }
      return false;
    };
    while (next - base < window && !window_holds(next)) ++next;
    if (next - base < window) {
      current = next;
      continue;
    }
    // The window is spent: the overflow entries whose distance was not relaxed since (those lowered
    // into the window later were) start the next window at the nearest of their buckets.
    std::uint64_t nearest = unreachable;
    for (Lists& own : lists) {
      std::erase_if(own.overflow, [&](VertexId y) { return distance[y] == relaxed_at[y]; });
      for (const VertexId y : own.overflow) nearest = std::min(nearest, distance[y] / delta);
    }
    if (nearest == unreachable) return;
    base = nearest;
    for (Lists& own : lists) {
      std::vector<VertexId> waiting;
      waiting.swap(own.overflow);
      for (const VertexId y : waiting) place(own, y, distance[y]);
    }
    current = base;
  }
}

}  // namespace kelvane::detail
