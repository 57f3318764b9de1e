// The full PageRank solve on a team of threads, with the sequential solve's values, iterations and
// residuals to the bit: each row's sum is taken by one member in the sequential order, and the two
// sums over all vertices (the dangling mass and the last residual) run on one member in ascending
// order. Per iteration one round of the team, O((n + m) / threads) plus the dangling sum, O(dangling
// vertices), which member 0 takes while the others start on the rows.
#pragma once

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <vector>
#ifndef KELVANE_SINGLE_THREADED
#include <thread>
#endif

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

  // As in the sequential solve, the values live by row position and each row is finished by the member
  // that summed it. The dangling mass of an iteration, summed by member 0 in ascending vertex order over
  // the dangling positions at the start of the next, is the one term a row's value needs beyond its
  // sum: a member finishes its rows once member 0 has published it, and sums further rows meanwhile, so
  // that an iteration is one round of the team.
  std::vector<std::size_t> dangling_before(members + 1, 0);
  team.run([&](std::size_t member) {
    const auto [begin, end] = even_share(n, members, member);
    std::size_t own = 0;
    for (std::size_t v = begin; v < end; ++v) own += degrees[v] == 0.0 ? std::size_t{1} : std::size_t{0};
    dangling_before[member + 1] = own;
  });
  for (std::size_t member = 0; member < members; ++member) dangling_before[member + 1] += dangling_before[member];
  detail::BulkArray<VertexId> dangling_positions(dangling_before[members]);

  detail::BulkArray<double> current(n);
  detail::BulkArray<double> next(n);
  detail::BulkArray<double> position_degrees(n);
  detail::BulkArray<VertexId> position_slots(n);
  // Slots of dangling vertices and the padding slot hold zero in both share arrays throughout.
  detail::BulkArray<double> share(rows.share_count());
  detail::BulkArray<double> next_share(rows.share_count());
  detail::BulkArray<double> sums(n);
  for (std::size_t slot = n; slot < rows.share_count(); ++slot) share[slot] = next_share[slot] = 0.0;
  team.run([&](std::size_t member) {
    const auto [begin, end] = even_share(n, members, member);
    std::size_t rank = dangling_before[member];
    for (std::size_t u = begin; u < end; ++u) {
      const VertexId p = positions[u];
      current[p] = 1.0 / count;
      position_degrees[p] = degrees[u];
      position_slots[p] = slots[u];
      next_share[slots[u]] = 0.0;
      if (degrees[u] == 0.0) {
        dangling_positions[rank++] = p;
        share[slots[u]] = 0.0;
      } else {
        share[slots[u]] = current[p] / degrees[u];
      }
    }
  });

  // Row groups cut into chunks of about equal work (entries plus a few per row), handed out in turn.
  const std::size_t groups = rows.group_count();
  const std::size_t lanes = rows.lanes();
  const auto work_before = [&](std::size_t g) { return rows.entries_before(g) + 4 * lanes * g; };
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
  // The chunks each member has summed and not yet finished.
  std::vector<std::vector<std::size_t>> waiting(members);
  for (std::vector<std::size_t>& list : waiting) list.reserve(chunk_count);
  const double teleport = (1.0 - damping) / count;
  for (std::uint64_t iteration = 1;; ++iteration) {
    ChunkDispenser chunks(chunk_count, 1);
    std::atomic<bool> base_ready{false};
    double base = 0.0;
    double* const sum_at = sums.data();
    const double* const shares = share.data();
    team.run([&](std::size_t member) {
      if (member == 0) {
        double mass = 0.0;
        for (const VertexId p : dangling_positions) mass += current[p];
        base = (mass * damping) / count + teleport;
        base_ready.store(true, std::memory_order_release);
      }
      double linf = 0.0;
      std::vector<std::size_t>& own = waiting[member];
      const auto finish_chunk = [&](std::size_t chunk, double row_base) {
        const std::size_t first = std::min(chunk_starts[chunk] * lanes, n);
        const std::size_t last = std::min(chunk_starts[chunk + 1] * lanes, n);
        for (std::size_t p = first; p < last; ++p) {
          const double value = sums[p] * damping + row_base;
          next[p] = value;
          linf = detail::max_change(linf, std::fabs(value - current[p]));
          if (position_degrees[p] != 0.0) next_share[position_slots[p]] = value / position_degrees[p];
        }
      };
      chunks.drain([&](std::size_t chunk, std::size_t) {
        rows.sum_groups(shares, chunk_starts[chunk], chunk_starts[chunk + 1],
                        [sum_at](std::size_t position, double sum) { sum_at[position] = sum; });
        own.push_back(chunk);
        if (base_ready.load(std::memory_order_acquire)) {
          for (const std::size_t done : own) finish_chunk(done, base);
          own.clear();
        }
      });
      if (!own.empty()) {
        while (!base_ready.load(std::memory_order_acquire)) {
#ifndef KELVANE_SINGLE_THREADED
          std::this_thread::yield();
#endif
        }
        for (const std::size_t done : own) finish_chunk(done, base);
        own.clear();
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
  // The values back in vertex order, and the last iteration's changes summed on this thread as the
  // sequential solve sums them.
  std::vector<double> last(n);
  std::vector<double> before_last(n);
  team.run([&](std::size_t member) {
    const auto [begin, end] = even_share(n, members, member);
    for (std::size_t v = begin; v < end; ++v) {
      last[v] = current[positions[v]];
      before_last[v] = next[positions[v]];
    }
  });
  detail::finish_solve(solve, last, before_last);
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
