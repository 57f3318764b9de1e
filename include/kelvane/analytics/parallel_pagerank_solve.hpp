// The full PageRank solve on a team of threads, with the sequential solve's values, iterations and
// residuals to the bit: each row's sum is taken by one member in the sequential order, and the two
// sums over all vertices (the dangling mass and the last residual) run on one member in ascending
// order. Per iteration O((n + m) / threads) plus the dangling sum, O(dangling vertices), which member
// 0 takes while the others start on the rows.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kelvane/analytics/in_row_snapshot.hpp"
#include "kelvane/analytics/pagerank_solve.hpp"
#include "kelvane/graph/memory_headroom.hpp"
#include "kelvane/graph/types.hpp"
#include "kelvane/parallel/bulk_array_allocator.hpp"
#include "kelvane/parallel/worker_team.hpp"

namespace kelvane {

// Below this many vertices a team costs more than it saves; the sequential solve runs instead.
inline constexpr std::size_t parallel_pagerank_min_vertices = 4096;

// The solve over a snapshot on a team (a team of one runs the sequential solve).
inline PageRankSolve solve_pagerank_on(const detail::InRowSnapshot& rows, double damping, std::size_t max_iterations,
                                       double tol, WorkerTeam& team) {
  const std::size_t n = rows.vertex_count();
  if (team.size() <= 1 || n < parallel_pagerank_min_vertices || max_iterations == 0) {
    return solve_pagerank_on(rows, damping, max_iterations, tol);
  }
  // The sequential solve's vectors, and the dangling values with their ranks.
  ensure_memory_for(memory_times(n, pagerank_vectors_bytes_per_vertex + 16));
  const std::size_t members = team.size();
  PageRankSolve solve;
  const double count = static_cast<double>(n);

  const std::vector<double>& degrees = rows.out_degrees();
  const std::vector<VertexId>& slots = rows.slots();
  const std::vector<VertexId>& positions = rows.positions();

  // dangling_rank[v]: v's place among the dangling vertices, ascending; the dangling values of an
  // iteration are written there, so that one member sums them in the sequential order.
  detail::BulkArray<VertexId> dangling_rank(n);
  std::vector<std::size_t> dangling_before(members + 1, 0);
  team.run([&](std::size_t member) {
    const auto [begin, end] = even_share(n, members, member);
    std::size_t own = 0;
    for (std::size_t v = begin; v < end; ++v) own += degrees[v] == 0.0 ? std::size_t{1} : std::size_t{0};
    dangling_before[member + 1] = own;
  });
  for (std::size_t member = 0; member < members; ++member) dangling_before[member + 1] += dangling_before[member];
  detail::BulkArray<double> dangling_values(dangling_before[members]);

  std::vector<double> current(n);
  std::vector<double> next(n);
  // Slots of dangling vertices and the padding slot hold zero in both share arrays throughout.
  detail::BulkArray<double> share(rows.share_count());
  detail::BulkArray<double> next_share(rows.share_count());
  detail::BulkArray<double> sums(n);
  for (std::size_t slot = n; slot < rows.share_count(); ++slot) share[slot] = next_share[slot] = 0.0;
  team.run([&](std::size_t member) {
    const auto [begin, end] = even_share(n, members, member);
    std::size_t rank = dangling_before[member];
    for (std::size_t u = begin; u < end; ++u) {
      current[u] = 1.0 / count;
      next_share[slots[u]] = 0.0;
      if (degrees[u] == 0.0) {
        dangling_rank[u] = static_cast<VertexId>(rank++);
        dangling_values[dangling_rank[u]] = current[u];
        share[slots[u]] = 0.0;
      } else {
        share[slots[u]] = current[u] / degrees[u];
      }
    }
  });

  // Row groups cut into chunks of about equal work (entries plus a few per row), handed out in turn.
  const std::size_t groups = rows.group_count();
  const auto work_before = [&](std::size_t g) { return rows.entries_before(g) + 4 * rows.lanes() * g; };
  const std::size_t chunk_count = std::min(groups, members * 32);
  std::vector<std::size_t> chunk_starts(chunk_count + 1, groups);
  const double total_work = static_cast<double>(work_before(groups));
  for (std::size_t k = 0; k < chunk_count; ++k) {
    const auto target = static_cast<std::uint64_t>(total_work * static_cast<double>(k) / static_cast<double>(chunk_count));
    std::size_t low = k == 0 ? 0 : chunk_starts[k - 1];
    std::size_t high = groups;
    while (low < high) {
      const std::size_t middle = low + (high - low) / 2;
      if (work_before(middle) < target) {
        low = middle + 1;
      } else {
        high = middle;
      }
    }
    chunk_starts[k] = low;
  }
  chunk_starts[0] = 0;

  std::vector<double> member_linf(members, 0.0);
  double dangling = 0.0;
  const double teleport = (1.0 - damping) / count;
  for (std::uint64_t iteration = 1;; ++iteration) {
    ChunkDispenser chunks(chunk_count, 1);
    double* const sum_at = sums.data();
    const double* const shares = share.data();
    // Member 0 sums the dangling values of the last iteration, ascending, before it joins the rows.
    team.run([&](std::size_t member) {
      if (member == 0) {
        double mass = 0.0;
        for (const double value : dangling_values) mass += value;
        dangling = mass;
      }
      chunks.drain([&](std::size_t first, std::size_t) {
        rows.sum_groups(shares, chunk_starts[first], chunk_starts[first + 1],
                        [sum_at](std::size_t position, double sum) { sum_at[position] = sum; });
      });
    });
    const double base = (dangling * damping) / count + teleport;
    team.run([&](std::size_t member) {
      const auto [begin, end] = even_share(n, members, member);
      double linf = 0.0;
      for (std::size_t v = begin; v < end; ++v) {
        const double value = sums[positions[v]] * damping + base;
        next[v] = value;
        linf = detail::max_change(linf, std::fabs(value - current[v]));
        if (degrees[v] == 0.0) {
          dangling_values[dangling_rank[v]] = value;
        } else {
          next_share[slots[v]] = value / degrees[v];
        }
      }
      member_linf[member] = linf;
    });
    // A NaN change wins wherever it stands, and otherwise the largest wins, so the pieces' maxima
    // combine to the sequential one.
    double linf = 0.0;
    for (const double value : member_linf) linf = detail::max_change(linf, value);
    current.swap(next);
    share.swap(next_share);
    solve.iterations = iteration;
    solve.residual_linf = linf;
    if (linf <= tol) {
      solve.converged = true;
      break;
    }
    if (iteration == max_iterations) break;
  }
  // The last iteration's changes, summed on this thread as the sequential solve sums them.
  detail::finish_solve(solve, current, next);
  return solve;
}

template <class Graph>
PageRankSolve solve_pagerank(const Graph& graph, double damping, std::size_t max_iterations, double tol,
                             std::size_t threads) {
  const std::size_t n = graph.vertex_count();
  if (threads <= 1 || n < parallel_pagerank_min_vertices || max_iterations == 0) {
    return solve_pagerank(graph, damping, max_iterations, tol);
  }
  ensure_memory_for(memory_times(n, detail::pagerank_solve_bytes_per_vertex + 16));
  WorkerTeam team(threads);
  const detail::InRowSnapshot rows(graph, team);
  return solve_pagerank_on(rows, damping, max_iterations, tol, team);
}

}  // namespace kelvane
