// Core numbers of an undirected graph repaired edge by edge with the order-based method (Zhang, Yu,
// Zhang and Qin, ICDE 2017): a k-order, each vertex's count of row entries at or after it in that order
// and its count of row entries of at least its own core. An insertion scans forward from the earlier
// endpoint only through vertices that could rise; a removal drops the vertices left short, outward.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kelvane/analytics/change_log.hpp"
#include "kelvane/analytics/core_order.hpp"
#include "kelvane/analytics/sized_components.hpp"
#include "kelvane/graph/lazy_zero_vector.hpp"
#include "kelvane/graph/types.hpp"

namespace kelvane::detail {

// Invariants, with core(x) the core number of x and rows as the graph reports them (a self-loop is
// one entry, at and after its own vertex):
// - order lists every vertex of core K >= 1 in list K; a vertex of core 0 has no edge and no place;
// - its forward degree, the entries of its row at or after it (later lists count as after), is at
//   most its core: the order is one a peeling could follow;
// - its max-core degree, the entries of its row whose core is at least its own, is at least its core.
// Together they make the numbers exact: the first makes each an upper bound, the second a lower one.
template <class Graph>
class OrderBasedCores {
 public:
  void cover(std::size_t n) {
    order.cover(n);
    if (counts.size() < n) {
      counts.resize(n);
      scan.resize(n);
    }
  }

  // Room for n vertices and max_core + 2 levels, so that no repair allocates.
  void reserve(std::size_t n, std::size_t max_core) {
    order.reserve(n);
    order.reserve_levels(max_core + 2);
    reserve_at_least(counts, n);
    reserve_at_least(scan, n);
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
      if (core[u] <= core[v]) ++counts[u].max_core_degree;
      if (core[v] <= core[u]) ++counts[v].max_core_degree;
      if (earlier(core, v, u)) root = v;
    } else {
      ++counts[u].max_core_degree;
    }
    ++counts[root].forward_degree;
    const std::uint32_t level = core[root];
    if (counts[root].forward_degree <= level) return true;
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
      if (core[u] <= core[v]) --counts[u].max_core_degree;
      if (core[v] <= core[u]) --counts[v].max_core_degree;
      --counts[earlier(core, u, v) ? u : v].forward_degree;
    } else {
      --counts[u].max_core_degree;
      --counts[u].forward_degree;
    }
    for (const VertexId x : {u, v}) {
      if (core[x] == level && counts[x].max_core_degree < level && scan[x].state == untouched) {
        scan[x].state = queued;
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
        if (order.before(y, w)) --counts[y].forward_degree;
        if (--counts[y].max_core_degree < level && scan[y].state == untouched) {
          scan[y].state = queued;
          touched.push_back(y);
          cascade.push_back(y);
        }
      });
      order.unlink(w);
      note(w, core[w]);
      core[w] = level - 1;
      if (level > 1) order.push_back(level - 1, w);
      counts[w].forward_degree = forward;
      counts[w].max_core_degree = at_least;
      work.used += row + 1;
      if (work.exhausted() && head + 1 < cascade.size()) return false;
    }
    clear_scratch();
    return true;
  }

  // Returns the scratch of an unfinished repair to untouched.
  void clear_scratch() {
    for (const VertexId x : touched) scan[x] = ScanMark{};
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

  struct Counts {
    std::uint32_t forward_degree = 0;
    std::uint32_t max_core_degree = 0;
  };
  // Scratch of one repair: count holds, for a queued vertex, its entries before it that are
  // candidates; for a candidate, its entries that still count for it.
  struct ScanMark {
    std::uint32_t count = 0;
    std::uint8_t state = untouched;
  };

  // State, kept as named members so tests can check it.
  CoreOrder order;
  // Both start at zero for a new vertex, so covering a grown range writes nothing.
  LazyZeroVector<Counts> counts;
  // Back to untouched between repairs.
  LazyZeroVector<ScanMark> scan;
  std::vector<VertexId> queue;
  std::vector<VertexId> candidates;
  std::vector<VertexId> touched;
  std::vector<VertexId> cascade;
  // Where the repairs report each core number they overwrite; none when null.
  ChangeLog<std::uint32_t>* change_log = nullptr;

 private:
  template <class Values>
  static void reserve_at_least(Values& values, std::size_t n) {
    if (n > values.capacity()) values.reserve(std::max(n, values.capacity() + values.capacity() / 2));
  }

  void note(VertexId x, std::uint32_t old_core) {
    if (change_log != nullptr) change_log->note(x, old_core);
  }

  bool earlier(const std::vector<std::uint32_t>& core, VertexId x, VertexId y) const {
    return core[x] != core[y] ? core[x] < core[y] : order.before(x, y);
  }

  // A vertex of core 0 had no edge before this one: it rises to core 1, at the front of list 1.
  void raise_isolated(std::vector<std::uint32_t>& core, VertexId u, VertexId v, WorkBudget& work) {
    work.used += 2;
    const bool raise_u = core[u] == 0;
    const bool raise_v = core[v] == 0 && u != v;
    // A vertex of core 0 is in no list; unlinking first keeps the lists whole even if it were.
    if (raise_u) {
      order.unlink(u);
      order.insert_after(1, CoreOrder::none, u);
    }
    if (raise_v) {
      order.unlink(v);
      order.insert_after(1, raise_u ? u : CoreOrder::none, v);
    }
    if (raise_u && raise_v) {
      counts[u].forward_degree = 1;
      counts[v].forward_degree = 0;
    } else if (raise_u) {
      counts[u].forward_degree = 1;
      if (u != v && core[v] == 1) ++counts[v].max_core_degree;
    } else {
      counts[v].forward_degree = 1;
      if (core[u] == 1) ++counts[u].max_core_degree;
    }
    for (const VertexId x : {u, v}) {
      if (core[x] == 0) {
        note(x, 0);
        core[x] = 1;
        counts[x].max_core_degree = 1;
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
    scan[root].state = queued;
    touched.push_back(root);
    queue.push_back(root);
    while (!queue.empty()) {
      std::pop_heap(queue.begin(), queue.end(), later);
      const VertexId w = queue.back();
      queue.pop_back();
      const std::uint32_t total = counts[w].forward_degree + scan[w].count;
      std::size_t row = 0;
      if (total > level) {
        scan[w].state = candidate;
        scan[w].count = total;
        candidates.push_back(w);
        graph.for_each_out_neighbor(w, [&](VertexId y) {
          ++row;
          if (y == w || core[y] != level || !order.before(w, y)) return;
          // Every vertex after w in the list is still to be visited, or not reached at all.
          if (scan[y].state == untouched) {
            scan[y].state = queued;
            touched.push_back(y);
            queue.push_back(y);
            std::push_heap(queue.begin(), queue.end(), later);
          }
          if (scan[y].state == queued) ++scan[y].count;
        });
      } else {
        scan[w].state = settled;
        if (scan[w].count > 0) {
          counts[w].forward_degree = total;
          graph.for_each_out_neighbor(w, [&](VertexId y) {
            ++row;
            if (scan[y].state == candidate && --scan[y].count <= level) {
              scan[y].state = evicting;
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
      if (scan[x].state != candidate) continue;
      order.unlink(x);
      note(x, core[x]);
      core[x] = level + 1;
      order.insert_after(level + 1, anchor, x);
      anchor = x;
    }
    for (const VertexId x : candidates) {
      if (scan[x].state != candidate) continue;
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
        if (c == level + 1 && scan[y].state != candidate) ++counts[y].max_core_degree;
      });
      counts[x].forward_degree = forward;
      counts[x].max_core_degree = at_least;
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
      scan[x].state = settled;
      counts[x].forward_degree = scan[x].count;
      order.unlink(x);
      order.insert_after(level, anchor, x);
      anchor = x;
      graph.for_each_out_neighbor(x, [&](VertexId y) {
        ++rows;
        if (y == x) return;
        const std::uint8_t state = scan[y].state;
        if (state == candidate || state == evicting) {
          if (--scan[y].count <= level && state == candidate) {
            scan[y].state = evicting;
            cascade.push_back(y);
          }
        } else if (state == queued) {
          --scan[y].count;
        }
      });
    }
    cascade.clear();
    return rows;
  }
};

}  // namespace kelvane::detail
