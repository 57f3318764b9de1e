// Core numbers of a whole graph on a team, by a level-synchronous peel: at level k every remaining
// vertex of degree k is removed in rounds, each round's removals lowering their neighbours' degrees
// with atomic decrements that stop at k, and a neighbour reaching k joins the next round. A round's
// frontier is written at the end of `sequence`, so sequence lists the vertices by (core, round): a
// vertex removed in a round had at most k neighbours not removed before it, so that list is an order
// a peeling could follow (a valid k-order) whatever order each round lists its vertices in. Each
// member keeps the remaining vertices of its id range in its part of `pool`; the remaining ones are
// scanned once to pick each level and once to collect it. Once the remaining row entries are few,
// member 0 finishes alone, so the long tail of small levels costs no barriers.
// O((V + E) / threads + levels * V_remaining / threads + rounds * barrier).
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <vector>

#include "kelvane/graph/types.hpp"
#include "kelvane/parallel/spin_barrier.hpp"
#include "kelvane/parallel/worker_team.hpp"

namespace kelvane::detail {

struct CorePeelResult {
  std::uint32_t max_degree = 0;
  std::uint32_t max_core = 0;
};

// degree(v) is v's row length as the peel counts it and neighbours(v, visit) visits those entries
// (a self-loop is visited and never lowers its own vertex). Writes degree[v] = core(v) and the
// vertices by (core, round) into sequence[0, n); pool(i) is scratch, a std::uint32_t& for i below n.
template <class Degree, class Neighbours, class Pool>
CorePeelResult peel_cores_on(WorkerTeam& team, std::size_t n, Degree&& row_length, Neighbours&& neighbours,
                             std::uint32_t* degree, std::uint32_t* sequence, Pool&& pool) {
  constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();
  constexpr std::size_t buffer_capacity = 1024;
  const std::size_t members = team.size();
  struct alignas(64) Member {
    std::size_t begin = 0;
    std::size_t count = 0;
    std::uint32_t minimum = none;
    std::uint32_t max_degree = 0;
    std::uint64_t entries = 0;  // the remaining degrees' sum
    std::vector<std::uint32_t> buffer;
  };
  std::vector<Member> state(members);
  for (Member& member : state) member.buffer.reserve(buffer_capacity);
  // Alone below this many remaining row entries: a round's barrier costs about as much as a few
  // thousand entries.
  const std::uint64_t solo_below = std::uint64_t{1} << 16;

  SpinBarrier barrier(members);
  std::atomic<std::size_t> tail{0};
  std::atomic<std::size_t> cursor{0};
  std::size_t head = 0;
  std::size_t end = 0;
  std::uint32_t level = 0;
  bool finished = false;
  bool solo = false;

  const auto flush = [&](Member& me) {
    if (me.buffer.empty()) return;
    const std::size_t at = tail.fetch_add(me.buffer.size(), std::memory_order_relaxed);
    std::copy(me.buffer.begin(), me.buffer.end(), sequence + at);
    me.buffer.clear();
  };
  const auto push = [&](Member& me, std::uint32_t v) {
    me.buffer.push_back(v);
    if (me.buffer.size() == buffer_capacity) flush(me);
  };
  // Keeps the pool's vertices of degree above level, pushing those at level when collecting;
  // afterwards minimum and entries describe what is left.
  const auto sweep = [&](Member& me, bool collect) {
    std::size_t kept = 0;
    std::uint32_t minimum = none;
    std::uint64_t entries = 0;
    for (std::size_t i = 0; i < me.count; ++i) {
      const std::uint32_t v = pool(me.begin + i);
      const std::uint32_t d = std::atomic_ref<std::uint32_t>(degree[v]).load(std::memory_order_relaxed);
      if (d <= level) {
        if (collect) push(me, v);
        continue;
      }
      pool(me.begin + kept++) = v;
      minimum = std::min(minimum, d);
      entries += d;
    }
    me.count = kept;
    me.minimum = minimum;
    me.entries = entries;
    if (collect) flush(me);
  };
  const auto lower = [&](Member& me, std::uint32_t u) {
    std::atomic_ref<std::uint32_t> d(degree[u]);
    if (d.load(std::memory_order_relaxed) <= level) return;
    const std::uint32_t before = d.fetch_sub(1, std::memory_order_relaxed);
    if (before == level + 1) {
      push(me, u);
    } else if (before <= level) {
      d.fetch_add(1, std::memory_order_relaxed);
    }
  };
  // The next level is the least remaining degree; from it on, member 0 goes alone if little is left.
  const auto choose_level = [&] {
    std::uint32_t minimum = none;
    std::uint64_t entries = 0;
    for (const Member& member : state) {
      minimum = std::min(minimum, member.minimum);
      entries += member.entries;
    }
    finished = minimum == none;
    level = minimum;
    solo = solo || entries < solo_below;
  };
  const auto start_round = [&] {
    head = end;
    end = tail.load(std::memory_order_relaxed);
    cursor.store(head, std::memory_order_relaxed);
  };

  team.run([&](std::size_t m) {
    Member& me = state[m];
    const auto [begin, stop] = even_share(n, members, m);
    me.begin = begin;
    me.count = stop - begin;
    for (std::size_t i = begin; i < stop; ++i) {
      const std::uint32_t d = static_cast<std::uint32_t>(row_length(static_cast<VertexId>(i)));
      degree[i] = d;
      pool(i) = static_cast<std::uint32_t>(i);
      me.max_degree = std::max(me.max_degree, d);
    }
    level = 0;
    // Vertices of degree 0 are collected by the first sweep, at level 0.
    me.minimum = 0;
    me.entries = solo_below;
    barrier.arrive_and_wait(choose_level);
    while (!finished && !solo) {
      sweep(me, true);
      barrier.arrive_and_wait(start_round);
      while (head < end) {
        const std::size_t share = (end - head) / (members * 4);
        const std::size_t chunk = std::clamp<std::size_t>(share, 1, 256);
        for (;;) {
          const std::size_t first = cursor.fetch_add(chunk, std::memory_order_relaxed);
          if (first >= end) break;
          const std::size_t last = std::min(first + chunk, end);
          for (std::size_t i = first; i < last; ++i) {
            neighbours(static_cast<VertexId>(sequence[i]), [&](VertexId u) { lower(me, u); });
          }
        }
        flush(me);
        barrier.arrive_and_wait(start_round);
      }
      sweep(me, false);
      barrier.arrive_and_wait(choose_level);
    }
    if (finished || m != 0) return;
    // Member 0 alone: every pool is its own, and the degrees change under no other member.
    for (;;) {
      for (Member& member : state) sweep(member, true);
      start_round();
      while (head < end) {
        for (std::size_t i = head; i < end; ++i) {
          neighbours(static_cast<VertexId>(sequence[i]), [&](VertexId u) { lower(me, u); });
        }
        flush(me);
        start_round();
      }
      for (Member& member : state) sweep(member, false);
      choose_level();
      if (finished) return;
    }
  });
  CorePeelResult result;
  for (const Member& member : state) result.max_degree = std::max(result.max_degree, member.max_degree);
  if (n > 0) result.max_core = degree[sequence[n - 1]];
  return result;
}

}  // namespace kelvane::detail
