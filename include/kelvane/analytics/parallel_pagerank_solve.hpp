// The full PageRank solve on a team of threads, with the sequential solve's values, iterations and
// residuals to the bit: each row's sum is taken by one member in the sequential order, and the two
// sums over all vertices (the dangling mass and the last residual) run on one member in ascending
// order. All iterations run in one round of the team, each O((n + m) / threads) plus the dangling sum,
// O(dangling vertices), which member 0 takes while the others start on the rows.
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
#include "kelvane/parallel/spin_barrier.hpp"
#include "kelvane/parallel/worker_team.hpp"

namespace kelvane {

namespace detail {

// A wait of the parallel solve's members for one another: short, since every member is awake and
// working; the thread yields so that a member waited for can run on a busy machine.
inline void pause_briefly() {
#ifndef KELVANE_SINGLE_THREADED
  std::this_thread::yield();
#endif
}

}  // namespace detail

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
  const auto& slots = rows.slots();
  const auto& positions = rows.positions();

  // As in the sequential solve, the values live by row position and each row is finished by the member
  // that summed it. The dangling mass of an iteration, summed by member 0 in ascending vertex order over
  // the dangling positions at the start of the next, is the one term a row's value needs beyond its
  // sum: a member finishes its rows once member 0 has published it, and sums further rows meanwhile.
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
  // The padding slot holds zero in both share arrays throughout; slots of dangling vertices are never read.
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

  // The iterations run in one round of the team, with a barrier of their own between them: a wake-up of
  // the team per iteration costs about as much as a short iteration's rows. Iteration k reads the
  // values and shares of parity (k - 1) & 1 and writes those of parity k & 1. The loop allocates
  // nothing and throws nothing, so no member can leave the others waiting at a barrier.
  detail::BulkArray<double>* const values[2] = {&current, &next};
  detail::BulkArray<double>* const share_of[2] = {&share, &next_share};
  std::vector<double> member_linf(members, 0.0);
  std::vector<unsigned char> member_nan(members, 0);
  // The chunks each member has summed and not yet finished.
  std::vector<std::vector<std::size_t>> waiting(members);
  for (std::vector<std::size_t>& list : waiting) list.reserve(chunk_count);
  const double teleport = (1.0 - damping) / count;
  std::atomic<std::size_t> taken[2] = {0, 0};
  std::atomic<std::uint64_t> base_iteration{0};
  double base = 0.0;
  detail::SpinBarrier barrier(members);
  bool stop = false;
  std::uint64_t last_iteration = 0;
  team.run([&](std::size_t member) {
    for (std::uint64_t iteration = 1;; ++iteration) {
      const std::size_t from = (iteration - 1) & 1;
      const double* const current_at = values[from]->data();
      double* const next_at = values[from ^ 1]->data();
      const double* const shares = share_of[from]->data();
      double* const next_share_at = share_of[from ^ 1]->data();
      const double* const degree_at = position_degrees.data();
      const VertexId* const slot_at = position_slots.data();
      double* const sum_at = sums.data();
      if (member == 0) {
        double mass = 0.0;
        for (const VertexId p : dangling_positions) mass += current_at[p];
        base = (mass * damping) / count + teleport;
        base_iteration.store(iteration, std::memory_order_release);
      }
      // Each row is finished as in the sequential solve.
      double linf = 0.0;
      bool nan_change = false;
      const detail::RowFinish at{next_at, next_share_at, current_at, degree_at, slot_at, damping};
      const auto finish_row = [&](std::size_t p, double sum, double row_base) {
        detail::finish_row(at, p, sum, row_base, linf, nan_change);
      };
      const auto finish_chunk = [&](std::size_t chunk, double row_base) {
        const std::size_t first = std::min(chunk_starts[chunk] * lanes, n);
        const std::size_t last = std::min(chunk_starts[chunk + 1] * lanes, n);
        for (std::size_t p = first; p < last; ++p) finish_row(p, sum_at[p], row_base);
      };
      std::vector<std::size_t>& own = waiting[member];
      std::atomic<std::size_t>& dispenser = taken[iteration & 1];
      // Once the base is out, a chunk's rows are finished as their sums come; before, the sums wait.
      bool ready = false;
      for (;;) {
        const std::size_t chunk = dispenser.fetch_add(1, std::memory_order_relaxed);
        if (chunk >= chunk_count) break;
        if (!ready) ready = base_iteration.load(std::memory_order_acquire) == iteration;
        if (ready) {
          for (const std::size_t done : own) finish_chunk(done, base);
          own.clear();
          const double row_base = base;
          rows.sum_groups(shares, chunk_starts[chunk], chunk_starts[chunk + 1],
                          [&](std::size_t p, double sum) { finish_row(p, sum, row_base); });
        } else {
          rows.sum_groups(shares, chunk_starts[chunk], chunk_starts[chunk + 1],
                          [sum_at](std::size_t p, double sum) { sum_at[p] = sum; });
          own.push_back(chunk);
        }
      }
      if (!own.empty()) {
        while (base_iteration.load(std::memory_order_acquire) != iteration) detail::pause_briefly();
        for (const std::size_t done : own) finish_chunk(done, base);
        own.clear();
      }
      member_linf[member] = linf;
      member_nan[member] = nan_change ? 1 : 0;
      // The last member in combines the maxima and decides: without a NaN change the largest of the
      // pieces' maxima is the sequential one; with one, the sequential rule runs again over all rows.
      barrier.arrive_and_wait([&] {
        double largest = 0.0;
        if (std::find(member_nan.begin(), member_nan.end(), 1) == member_nan.end()) {
          for (const double value : member_linf) largest = value > largest ? value : largest;
        } else {
          for (std::size_t p = 0; p < n; ++p) largest = detail::max_change(largest, std::fabs(next_at[p] - current_at[p]));
        }
        solve.iterations = iteration;
        solve.residual_linf = largest;
        solve.converged = largest <= tol;
        stop = solve.converged || iteration == max_iterations;
        last_iteration = iteration;
        taken[(iteration + 1) & 1].store(0, std::memory_order_relaxed);
      });
      if (stop) break;
    }
  });
  if ((last_iteration & 1) == 1) current.swap(next);
  // The values back in vertex order, and the last iteration's changes summed on this thread as the
  // sequential solve sums them.
  std::vector<double> last(n);
  // First touched by the members that fill it.
  detail::BulkArray<double> before_last(n);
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
