// Core numbers of an undirected graph repaired edge by edge with the order-based method (Zhang, Yu,
// Zhang and Qin, ICDE 2017): a k-order, each vertex's count of row entries at or after it in that order
// and its count of row entries of at least its own core. An insertion scans forward from the earlier
// endpoint only through vertices that could rise; a removal drops the vertices left short, outward.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kelvane/analytics/core_order.hpp"
#include "kelvane/analytics/sized_components.hpp"
#include "kelvane/graph/types.hpp"

namespace kelvane {

// Invariants, with core(x) the core number of x and rows as the graph reports them (a self-loop is
// one entry, at and after its own vertex):
// - order lists every vertex of core K >= 1 in list K; a vertex of core 0 has no edge and no place;
// - forward_degree[x], the entries of x's row at or after x (later lists count as after), is at most
//   core(x): the order is one a peeling could follow;
// - max_core_degree[x], the entries of x's row whose core is at least core(x), is at least core(x).
// Together they make the numbers exact: the first makes each an upper bound, the second a lower one.
template <class Graph>
class OrderBasedCores {
 public:
  void cover(std::size_t n) {
    order.cover(n);
    if (forward_degree.size() < n) {
      forward_degree.resize(n, 0);
      max_core_degree.resize(n, 0);
      scan_state.resize(n, untouched);
      scan_count.resize(n, 0);
    }
  }

  // Room for n vertices and max_core + 2 levels, so that no repair allocates.
  void reserve(std::size_t n, std::size_t max_core) {
    order.reserve(n);
    order.reserve_levels(max_core + 2);
    for (auto* values : {&forward_degree, &max_core_degree, &scan_count}) reserve_at_least(*values, n);
    reserve_at_least(scan_state, n);
    for (auto* list : {&queue, &candidates, &touched, &cascade}) reserve_at_least(*list, n);
  }

  // After the edge u - v was inserted into the graph (u == v: a self-loop). O(1) when the earlier
  // endpoint has room in the order, else the rows of the vertices the scan reaches, plus a binary heap.
  // False when the budget ran out part-way: the numbers, order and counts of u's component are then
  // unfinished and must be rebuilt.
  bool inserted(const Graph& graph, std::vector<std::uint32_t>& core, VertexId u, VertexId v, WorkBudget& work) {
    clear_scratch();
    if (core[u] == 0 || core[v] == 0) {
      raise_isolated(core, u, v, work);
      return true;
    }
    VertexId root = u;
    if (u != v) {
      if (core[u] <= core[v]) ++max_core_degree[u];
      if (core[v] <= core[u]) ++max_core_degree[v];
      if (earlier(core, v, u)) root = v;
    } else {
      ++max_core_degree[u];
    }
    ++forward_degree[root];
    const std::uint32_t level = core[root];
    if (forward_degree[root] <= level) return true;
    const bool finished = raise_from(graph, core, root, level, work);
    if (finished) clear_scratch();
    return finished;
  }

  // After the edge u - v was removed from the graph (u == v: a self-loop). O(1) when neither endpoint
  // falls short, else the rows of the vertices that drop and of their neighbours.
  bool removed(const Graph& graph, std::vector<std::uint32_t>& core, VertexId u, VertexId v, WorkBudget& work) {
    clear_scratch();
    const std::uint32_t level = std::min(core[u], core[v]);
    if (level == 0) return true;  // an endpoint of an edge always has core 1 or more
    if (u != v) {
      if (core[u] <= core[v]) --max_core_degree[u];
      if (core[v] <= core[u]) --max_core_degree[v];
      --forward_degree[earlier(core, u, v) ? u : v];
    } else {
      --max_core_degree[u];
      --forward_degree[u];
    }
    for (const VertexId x : {u, v}) {
      if (core[x] == level && max_core_degree[x] < level && scan_state[x] == untouched) {
        scan_state[x] = queued;
        touched.push_back(x);
        cascade.push_back(x);
      }
    }
    // Each vertex that drops is appended to the list below in the order it drops, so its entries at or
    // after it are those whose core is still at least level when it drops.
    for (std::size_t head = 0; head < cascade.size(); ++head) {
      const VertexId w = cascade[head];
      std::uint32_t forward = 0;
      std::uint32_t at_least = 0;
      std::size_t row = 0;
      graph.for_each_out_neighbor(w, [&](VertexId y) {
        ++row;
        if (y == w) {
          ++forward;
          ++at_least;
          return;
        }
        const std::uint32_t c = core[y];
        if (c >= level) ++forward;
        if (c + 1 >= level) ++at_least;
        if (c != level) return;
        if (order.before(y, w)) --forward_degree[y];
        if (--max_core_degree[y] < level && scan_state[y] == untouched) {
          scan_state[y] = queued;
          touched.push_back(y);
          cascade.push_back(y);
        }
      });
      order.unlink(w);
      core[w] = level - 1;
      if (level > 1) order.push_back(level - 1, w);
      forward_degree[w] = forward;
      max_core_degree[w] = at_least;
      work.used += row + 1;
      if (work.exhausted() && head + 1 < cascade.size()) return false;
    }
    clear_scratch();
    return true;
  }

  // Returns the scratch of an unfinished repair to untouched.
  void clear_scratch() {
    for (const VertexId x : touched) {
      scan_state[x] = untouched;
      scan_count[x] = 0;
    }
    touched.clear();
    queue.clear();
    candidates.clear();
    cascade.clear();
  }

  // Scratch states of a scan.
  static constexpr std::uint8_t untouched = 0;
  static constexpr std::uint8_t queued = 1;
  static constexpr std::uint8_t candidate = 2;
  static constexpr std::uint8_t evicting = 3;
  static constexpr std::uint8_t settled = 4;

  // State, kept as named members so tests can check it.
  CoreOrder order;
  std::vector<std::uint32_t> forward_degree;
  std::vector<std::uint32_t> max_core_degree;
  // Scratch of one repair, back to untouched between repairs: scan_count holds, for a queued vertex,
  // its entries before it that are candidates; for a candidate, its entries that still count for it.
  std::vector<std::uint8_t> scan_state;
  std::vector<std::uint32_t> scan_count;
  std::vector<VertexId> queue;
  std::vector<VertexId> candidates;
  std::vector<VertexId> touched;
  std::vector<VertexId> cascade;

 private:
  template <class T>
  static void reserve_at_least(std::vector<T>& values, std::size_t n) {
    if (n > values.capacity()) values.reserve(std::max(n, values.capacity() + values.capacity() / 2));
  }

  bool earlier(const std::vector<std::uint32_t>& core, VertexId x, VertexId y) const {
    return core[x] != core[y] ? core[x] < core[y] : order.before(x, y);
  }

  // A vertex of core 0 had no edge before this one: it rises to core 1, at the front of list 1.
  void raise_isolated(std::vector<std::uint32_t>& core, VertexId u, VertexId v, WorkBudget& work) {
    work.used += 2;
    const bool raise_u = core[u] == 0;
    const bool raise_v = core[v] == 0 && u != v;
    if (raise_u) order.insert_after(1, CoreOrder::none, u);
    if (raise_v) order.insert_after(1, raise_u ? u : CoreOrder::none, v);
    if (raise_u && raise_v) {
      forward_degree[u] = 1;
      forward_degree[v] = 0;
    } else if (raise_u) {
      forward_degree[u] = 1;
      if (u != v && core[v] == 1) ++max_core_degree[v];
    } else {
      forward_degree[v] = 1;
      if (core[u] == 1) ++max_core_degree[u];
    }
    for (const VertexId x : {u, v}) {
      if (core[x] == 0) {
        core[x] = 1;
        max_core_degree[x] = 1;
      }
    }
  }

  // The scan of the order-based insertion. Vertices of list level are visited in order from root,
  // only those a candidate's edge reaches (a min-heap by label). A vertex whose entries at or after it,
  // plus its candidate entries before it, exceed level becomes a candidate; any other visited vertex
  // stays, and the candidates that counted it lose one, which may evict them in a cascade. An evicted
  // vertex is moved right after the vertex that evicted it, where what counts for it is exactly what
  // lies after it. The candidates left at the end rise to level + 1, at the front of that list.
  bool raise_from(const Graph& graph, std::vector<std::uint32_t>& core, VertexId root, std::uint32_t level,
                  WorkBudget& work) {
    const auto later = [this](VertexId a, VertexId b) { return order.before(b, a); };
    scan_state[root] = queued;
    touched.push_back(root);
    queue.push_back(root);
    while (!queue.empty()) {
      std::pop_heap(queue.begin(), queue.end(), later);
      const VertexId w = queue.back();
      queue.pop_back();
      const std::uint32_t total = forward_degree[w] + scan_count[w];
      std::size_t row = 0;
      if (total > level) {
        scan_state[w] = candidate;
        scan_count[w] = total;
        candidates.push_back(w);
        graph.for_each_out_neighbor(w, [&](VertexId y) {
          ++row;
          if (y == w || core[y] != level || !order.before(w, y)) return;
          if (scan_state[y] == untouched) {
            scan_state[y] = queued;
            touched.push_back(y);
            queue.push_back(y);
            std::push_heap(queue.begin(), queue.end(), later);
          }
          ++scan_count[y];
        });
      } else {
        scan_state[w] = settled;
        if (scan_count[w] > 0) {
          forward_degree[w] = total;
          graph.for_each_out_neighbor(w, [&](VertexId y) {
            ++row;
            if (scan_state[y] == candidate && --scan_count[y] <= level) {
              scan_state[y] = evicting;
              cascade.push_back(y);
            }
          });
          row += evict(graph, w, level);
        }
      }
      work.used += row + 1;
      if (work.exhausted() && !queue.empty()) return false;
    }
    VertexId anchor = CoreOrder::none;
    for (const VertexId x : candidates) {
      if (scan_state[x] != candidate) continue;
      order.unlink(x);
      core[x] = level + 1;
      order.insert_after(level + 1, anchor, x);
      anchor = x;
    }
    for (const VertexId x : candidates) {
      if (scan_state[x] != candidate) continue;
      std::uint32_t forward = 0;
      std::uint32_t at_least = 0;
      graph.for_each_out_neighbor(x, [&](VertexId y) {
        ++work.used;
        if (y == x) {
          ++forward;
          ++at_least;
          return;
        }
        const std::uint32_t c = core[y];
        if (c <= level) return;
        ++at_least;
        if (c > level + 1 || order.before(x, y)) ++forward;
        if (c == level + 1 && scan_state[y] != candidate) ++max_core_degree[y];
      });
      forward_degree[x] = forward;
      max_core_degree[x] = at_least;
    }
    return true;
  }

  // Evicts the vertices in cascade, each placed after the previous one, starting after w. Returns the
  // row entries read.
  std::size_t evict(const Graph& graph, VertexId w, std::uint32_t level) {
    std::size_t rows = 0;
    VertexId anchor = w;
    for (std::size_t head = 0; head < cascade.size(); ++head) {
      const VertexId x = cascade[head];
      scan_state[x] = settled;
      forward_degree[x] = scan_count[x];
      order.unlink(x);
      order.insert_after(level, anchor, x);
      anchor = x;
      graph.for_each_out_neighbor(x, [&](VertexId y) {
        ++rows;
        if (y == x) return;
        const std::uint8_t state = scan_state[y];
        if (state == candidate || state == evicting) {
          if (--scan_count[y] <= level && state == candidate) {
            scan_state[y] = evicting;
            cascade.push_back(y);
          }
        } else if (state == queued) {
          --scan_count[y];
        }
      });
    }
    cascade.clear();
    return rows;
  }
};

}  // namespace kelvane
