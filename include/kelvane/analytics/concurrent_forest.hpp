// The union-find forest of an undirected graph's components, grown by a team: members unite the
// endpoints of the rows they take, linking the larger root under the smaller with a compare-and-swap,
// and find roots with path halving (a parent only ever moves to an ancestor, which is never larger).
// So every root is its tree's smallest vertex, whichever member linked what first: the roots of the
// sequential forest. The rows go in two rounds: first each vertex joins the trees of its first few
// neighbours, which on a graph with a giant component already joins most of it; then only the vertices
// outside the largest tree so far join the rest of their rows. An edge between two vertices of that
// tree joins nothing new, and an edge with one end outside it is taken from that end, the rows being
// symmetric. A last pass points every vertex at its root. O((V + E α(V)) / threads), with the second
// round's E only the rows outside the largest tree.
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
  // Sampled neighbours per vertex: rows are ascending, so on a skewed graph these are its hubs.
  constexpr std::size_t sampled = 2;
  constexpr std::size_t probes = 1024;
  constexpr std::size_t chunk = 512;
  SpinBarrier barrier(team.size());
  std::atomic<std::size_t> sample_cursor{0};
  std::atomic<std::size_t> rest_cursor{0};
  std::uint32_t largest = 0;
  // The most frequent root among vertices spread evenly over the range: the largest tree's, very
  // likely; any choice gives the same forest, only the second round's work depends on it.
  const auto pick_largest = [&] {
    std::uint32_t roots[probes];
    const std::size_t count = std::min(probes, n);
    for (std::size_t i = 0; i < count; ++i) roots[i] = find(static_cast<std::uint32_t>(i * n / count));
    std::sort(roots, roots + count);
    std::size_t best = 0;
    for (std::size_t i = 0, run = 0; i < count; ++i) {
      run = i > 0 && roots[i] == roots[i - 1] ? run + 1 : 1;
      if (run > best) {
        best = run;
        largest = roots[i];
      }
    }
  };
  const auto drain = [&](std::atomic<std::size_t>& cursor, auto&& visit_vertex) {
    for (;;) {
      const std::size_t first = cursor.fetch_add(chunk, std::memory_order_relaxed);
      if (first >= n) break;
      const std::size_t last = std::min(first + chunk, n);
      for (std::size_t i = first; i < last; ++i) visit_vertex(static_cast<std::uint32_t>(i));
    }
  };
  team.run([&](std::size_t member) {
    const auto [begin, end] = even_share(n, team.size(), member);
    for (std::size_t x = begin; x < end; ++x) parent[x] = static_cast<std::uint32_t>(x);
    barrier.arrive_and_wait([] {});
    drain(sample_cursor, [&](std::uint32_t x) {
      std::uint32_t own = x;  // an ancestor of x, so that each find starts near the root
      std::size_t seen = 0;
      // A graph that can stop a row early is read only as far as the sampled ids.
      if constexpr (requires { graph.for_each_out_neighbor_while(VertexId{}, [](VertexId) { return true; }); }) {
        graph.for_each_out_neighbor_while(static_cast<VertexId>(x), [&](VertexId w) {
          own = unite(own, static_cast<std::uint32_t>(w));
          return ++seen < sampled;
        });
      } else {
        graph.for_each_out_neighbor(static_cast<VertexId>(x), [&](VertexId w) {
          if (seen++ < sampled) own = unite(own, static_cast<std::uint32_t>(w));
        });
      }
    });
    barrier.arrive_and_wait([] {});
    for (std::size_t x = begin; x < end; ++x) {
      std::atomic_ref<std::uint32_t>(parent[x]).store(find(static_cast<std::uint32_t>(x)), std::memory_order_relaxed);
    }
    barrier.arrive_and_wait(pick_largest);
    drain(rest_cursor, [&](std::uint32_t x) {
      std::uint32_t own = find(x);
      if (own == largest) return;
      std::size_t seen = 0;
      graph.for_each_out_neighbor(static_cast<VertexId>(x), [&](VertexId w) {
        if (seen++ >= sampled) own = unite(own, static_cast<std::uint32_t>(w));
      });
    });
    barrier.arrive_and_wait([] {});
    for (std::size_t x = begin; x < end; ++x) {
      const std::uint32_t root = find(static_cast<std::uint32_t>(x));
      std::atomic_ref<std::uint32_t>(parent[x]).store(root, std::memory_order_relaxed);
    }
  });
}

}  // namespace kelvane::detail
