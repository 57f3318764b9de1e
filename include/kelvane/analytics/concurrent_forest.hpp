// The union-find forest of an undirected graph's components, grown by a team: each member unites
// the endpoints of the rows it takes, linking the larger root under the smaller with a compare-and-
// swap, and finds roots with path halving (a parent only ever moves to an ancestor, which is never
// larger). So every root is its tree's smallest vertex, whichever member linked what first: the roots
// of the sequential forest. A last pass points every vertex at its root. O((V + E α(V)) / threads).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <utility>

#include "kelvane/graph/types.hpp"
#include "kelvane/parallel/spin_barrier.hpp"
#include "kelvane/parallel/worker_team.hpp"

namespace kelvane::detail {

// parent[x] = the smallest vertex of x's component, for every x below n.
template <class Graph>
void concurrent_forest_on(WorkerTeam& team, const Graph& graph, std::uint32_t* parent, std::size_t n) {
  const auto load = [parent](std::uint32_t x) {
    return std::atomic_ref<std::uint32_t>(parent[x]).load(std::memory_order_relaxed);
  };
  const auto find = [&](std::uint32_t x) {
    for (;;) {
      const std::uint32_t p = load(x);
      if (p == x) return x;
      const std::uint32_t g = load(p);
      if (g == p) return p;
      std::atomic_ref<std::uint32_t>(parent[x]).store(g, std::memory_order_relaxed);
      x = g;
    }
  };
  // Returns the root the two trees had just after they were joined: an ancestor of both from then on.
  const auto unite = [&](std::uint32_t a, std::uint32_t b) {
    for (;;) {
      a = find(a);
      b = find(b);
      if (a == b) return a;
      if (a < b) std::swap(a, b);
      std::uint32_t expected = a;
      if (std::atomic_ref<std::uint32_t>(parent[a]).compare_exchange_strong(expected, b, std::memory_order_acq_rel,
                                                                            std::memory_order_relaxed)) {
        return b;
      }
    }
  };
  SpinBarrier barrier(team.size());
  std::atomic<std::size_t> cursor{0};
  constexpr std::size_t chunk = 512;
  team.run([&](std::size_t member) {
    const auto [begin, end] = even_share(n, team.size(), member);
    for (std::size_t x = begin; x < end; ++x) parent[x] = static_cast<std::uint32_t>(x);
    barrier.arrive_and_wait([] {});
    for (;;) {
      const std::size_t first = cursor.fetch_add(chunk, std::memory_order_relaxed);
      if (first >= n) break;
      const std::size_t last = std::min(first + chunk, n);
      for (std::size_t i = first; i < last; ++i) {
        const std::uint32_t x = static_cast<std::uint32_t>(i);
        std::uint32_t own = x;  // an ancestor of x, so that each find starts near the root
        graph.for_each_out_neighbor(static_cast<VertexId>(x), [&](VertexId w) {
          if (w < x) own = unite(own, static_cast<std::uint32_t>(w));
        });
      }
    }
    barrier.arrive_and_wait([] {});
    for (std::size_t x = begin; x < end; ++x) {
      const std::uint32_t root = find(static_cast<std::uint32_t>(x));
      std::atomic_ref<std::uint32_t>(parent[x]).store(root, std::memory_order_relaxed);
    }
  });
}

}  // namespace kelvane::detail
