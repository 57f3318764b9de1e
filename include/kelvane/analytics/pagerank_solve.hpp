// A full PageRank solve: power iteration from the uniform vector with the dangling mass spread evenly,
// stopped on the largest single change. O(n + m) to snapshot the in-rows, then O(n + m) per iteration.
#pragma once

#include "kelvane/detail/requires_cxx20.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "kelvane/analytics/in_row_snapshot.hpp"
#include "kelvane/graph/memory_headroom.hpp"
#include "kelvane/graph/types.hpp"

namespace kelvane {

struct PageRankSolve {
  std::vector<double> values;
  std::uint64_t iterations = 0;
  double residual_l1 = 0.0;
  double residual_linf = 0.0;
  bool converged = false;
};

namespace detail {

// The larger of two changes, where a NaN change wins: a NaN residual must never read as converged.
inline double max_change(double largest, double change) {
  return (change > largest || std::isnan(change)) ? change : largest;
}

// Where an iteration finishes its rows: the values and shares it writes, and what it reads for them.
struct RowFinish {
  double* next;
  double* next_share;
  const double* current;
  const double* degree;
  const VertexId* slot;
  double damping;
};

// One row finished with no branch but the caller's loop: the largest change is kept without the NaN
// rule, which only a NaN change needs (the rows are then scanned again with it), and a dangling row
// writes value / 1 into its own slot, which no row reads (a source has an out-edge).
inline void finish_row(const RowFinish& at, std::size_t p, double sum, double base, double& linf, bool& nan_change) {
  const double value = sum * at.damping + base;
  at.next[p] = value;
  const double change = std::fabs(value - at.current[p]);
  nan_change |= std::isnan(change);
  linf = change > linf ? change : linf;
  const double degree = at.degree[p];
  at.next_share[at.slot[p]] = value / (degree != 0.0 ? degree : 1.0);
}

// Bytes a solve over n vertices writes at least, besides its in-row entries: five value and share
// vectors, the snapshot's per-vertex arrays and the degree counts it takes them from.
inline constexpr std::size_t pagerank_solve_bytes_per_vertex = 96;

// A solve's last step: only the last iteration's l1 is reported, its changes summed once from the last
// two vectors in ascending order, which keeps a chain of n dependent additions out of every iteration.
inline void finish_solve(PageRankSolve& solve, std::vector<double>& current, std::span<const double> next) {
  double l1 = 0.0;
  for (std::size_t v = 0; v < current.size(); ++v) l1 += std::fabs(current[v] - next[v]);
  solve.residual_l1 = l1;
  solve.values = std::move(current);
}

}  // namespace detail

// Bytes a solve over n vertices writes per vertex beside its snapshot: the value and share vectors,
// the degrees, slots and dangling positions by position, and the values in vertex order at the end.
inline constexpr std::size_t pagerank_vectors_bytes_per_vertex = 64;

// The solve below over a snapshot of the graph's in-rows (taken afresh or repaired to the graph): the
// same values, iterations and residuals to the bit. O(n + m) per iteration, nothing per entry but the sum.
inline PageRankSolve solve_pagerank_on(const detail::InRowSnapshot& rows, double damping, std::size_t max_iterations,
                                       double tol) {
  PageRankSolve solve;
  const std::size_t n = rows.vertex_count();
  if (n == 0) {
    solve.converged = true;
    return solve;
  }
  ensure_memory_for(memory_times(n, pagerank_vectors_bytes_per_vertex));
  const double count = static_cast<double>(n);
  if (max_iterations == 0) {
    solve.values.assign(n, 1.0 / count);
    return solve;
  }
  const std::vector<double>& degrees = rows.out_degrees();
  const auto& slots = rows.slots();
  const auto& positions = rows.positions();

  // The iterations keep every per-vertex value by row position, so that each row is finished as its
  // sum comes, writing in the order of the positions (and, where slots follow positions, as for an
  // undirected graph, its share too); the values go back to vertex order once, at the end. The
  // arithmetic of each value is the vertex's own, so the order of storage changes no bit.
  // share[slots[u]] = value(u) / deg(u): the term u adds to each of its out-neighbours' sums. The
  // padding slot holds zero throughout; the slots of dangling vertices are never read. On huge pages
  // where they are large: the shares are read at random, once per in-edge.
  detail::BulkArray<double> share(rows.share_count(), 0.0);
  detail::BulkArray<double> next_share(rows.share_count(), 0.0);
  detail::BulkArray<double> current(n);
  detail::BulkArray<double> next(n);
  detail::BulkArray<double> position_degrees(n);
  detail::BulkArray<VertexId> position_slots(n);
  // Positions of the dangling vertices in ascending vertex order: the dangling mass is summed over them.
  std::vector<VertexId> dangling_positions;
  double dangling = 0.0;
  for (std::size_t u = 0; u < n; ++u) {
    const VertexId p = positions[u];
    current[p] = 1.0 / count;
    position_degrees[p] = degrees[u];
    position_slots[p] = slots[u];
    if (degrees[u] == 0.0) {
      dangling += current[p];
      dangling_positions.push_back(p);
    } else {
      share[slots[u]] = current[p] / degrees[u];
    }
  }

  const double teleport = (1.0 - damping) / count;
  for (std::uint64_t iteration = 1;; ++iteration) {
    const double base = (dangling * damping) / count + teleport;
    double linf = 0.0;
    bool nan_change = false;
    double* const next_at = next.data();
    const double* const current_at = current.data();
    const detail::RowFinish at{next_at, next_share.data(), current_at, position_degrees.data(), position_slots.data(),
                               damping};
    rows.sum_rows(share.data(), [&linf, &nan_change, at, base](std::size_t p, double sum) {
      detail::finish_row(at, p, sum, base, linf, nan_change);
    });
    if (nan_change) {
      linf = 0.0;
      for (std::size_t p = 0; p < n; ++p) linf = detail::max_change(linf, std::fabs(next_at[p] - current_at[p]));
    }
    double next_dangling = 0.0;
    for (const VertexId p : dangling_positions) next_dangling += next[p];
    current.swap(next);
    share.swap(next_share);
    dangling = next_dangling;
    solve.iterations = iteration;
    solve.residual_linf = linf;
    if (linf <= tol) {
      solve.converged = true;
      break;
    }
    if (iteration == max_iterations) break;
  }
  share = decltype(share)();  // frees it: `= {}` would keep the capacity
  next_share = decltype(next_share)();
  std::vector<double> last(n);
  detail::BulkArray<double> before_last(n);
  for (std::size_t v = 0; v < n; ++v) {
    last[v] = current[positions[v]];
    before_last[v] = next[positions[v]];
  }
  detail::finish_solve(solve, last, before_last);
  return solve;
}


// Every sum runs in ascending vertex order (in-rows ascending, dangling vertices ascending, residuals
// ascending), so a solve of the same graph with the same arguments is reproducible to the bit.
template <class Graph>
PageRankSolve solve_pagerank(const Graph& graph, double damping, std::size_t max_iterations, double tol) {
  const std::size_t n = graph.vertex_count();
  if (n == 0 || max_iterations == 0) {
    PageRankSolve solve;
    ensure_memory_for(memory_times(n, sizeof(double)));
    solve.values.assign(n, 1.0 / static_cast<double>(n));
    solve.converged = n == 0;
    return solve;
  }
  // Every vector below is written whole: without the memory for them the solve fails before it starts.
  ensure_memory_for(memory_times(n, detail::pagerank_solve_bytes_per_vertex));
  const detail::InRowSnapshot rows(graph);
  return solve_pagerank_on(rows, damping, max_iterations, tol);
}

}  // namespace kelvane
