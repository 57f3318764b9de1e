// Core numbers of a whole graph on a team, by a peel that goes level by level: at level k (the least
// remaining degree) every member takes the remaining vertices of degree k from its pool, places them
// at the end of `sequence` and removes them, lowering their neighbours' degrees with atomic steps that
// stop at k; a neighbour whose degree reaches k is placed and removed by the member that lowered it,
// which offers what it placed beyond some thousands of row entries to idle members. So the levels are
// synchronous (two barriers each) and the removals within a level are not.
// The order of `sequence` is one a peeling could follow (a valid k-order) whatever the interleaving: a
// vertex is placed after its degree reached k and removed after it is placed, so the neighbours
// placed after it were not removed when it was placed, and those were at most k.
// Pools hold the ids in blocks of 64 dealt round-robin, so the hubs of a skewed graph (low ids) are
// spread; each pool is scanned once per level. Decrements of high-degree vertices are summed per
// member before they are applied. Once the remaining row entries are few, member 0 finishes alone,
// so the long tail of small levels costs no barriers.
// O((V + E) / threads + levels * (V_remaining / threads + barrier)); a level whose removals form a
// long chain (the collapse of a dense core) runs at the pace of that chain.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

#include "kelvane/graph/types.hpp"
#include "kelvane/parallel/spin_barrier.hpp"
#include "kelvane/parallel/worker_team.hpp"

namespace kelvane::detail {

struct CorePeelResult {
  std::uint32_t max_degree = 0;
  std::uint32_t max_core = 0;
};

// row_length(v) is v's row length as the peel counts it and neighbours(v, visit) visits those entries
// (a self-loop is visited and never lowers its own vertex). Writes degree[v] = core(v) and the
// vertices in a valid k-order into sequence[0, n); pool(i) is scratch, a std::uint32_t& for i below n.
// The members' work lists grow as they go: std::bad_alloc can leave degree and sequence unfinished.
template <class RowLength, class Neighbours, class Pool>
CorePeelResult peel_cores_on(WorkerTeam& team, std::size_t n, RowLength&& row_length, Neighbours&& neighbours,
                             std::uint32_t* degree, std::uint32_t* sequence, Pool&& pool) {
  constexpr std::uint32_t none = std::numeric_limits<std::uint32_t>::max();
  constexpr std::size_t id_block = 64;
  constexpr std::size_t held_slots = 8192;
  constexpr std::uint32_t held_above = 32;
  constexpr std::size_t gather = 256;
  // Alone below this many remaining row entries: a level's barriers cost about as much as a few
  // thousand entries.
  constexpr std::uint64_t solo_below = std::uint64_t{1} << 16;
  const std::size_t members = team.size();
  struct alignas(64) Member {
    std::size_t begin = 0;
    std::size_t count = 0;
    std::uint32_t minimum = none;
    std::uint32_t max_degree = 0;
    std::uint64_t entries = 0;  // the remaining degrees' sum
    // Vertices at the level not yet placed, and those placed and being removed.
    std::vector<std::uint32_t> pending;
    std::vector<std::uint32_t> placed;
    std::vector<std::size_t> cuts;  // the ends of the ranges it offers
    // Decrements held back for vertices of high degree (hubs, which every member lowers), by a hash
    // of the vertex, as (count << 32) | vertex, count 0 for a free slot; and the slots in use.
    std::vector<std::uint64_t> held;
    std::vector<std::uint32_t> used;
  };
  std::vector<Member> state(members);
  const std::size_t blocks = (n + id_block - 1) / id_block;
  for (std::size_t m = 0, begin = 0; m < members; ++m) {
    Member& member = state[m];
    member.pending.reserve(4096);
    member.placed.reserve(4096);
    member.cuts.reserve(1024);
    member.held.assign(held_slots, 0);
    member.used.reserve(held_slots);
    std::size_t ids = 0;
    for (std::size_t b = m; b < blocks; b += members) ids += std::min(id_block, n - b * id_block);
    member.begin = begin;
    member.count = ids;
    begin += ids;
  }

  SpinBarrier barrier(members);
  // Work is kept and offered by row entries, not by vertices: in the collapse of a dense core a few
  // hundred placed vertices are a few hundred thousand entries, which one member would otherwise lower
  // alone while the others wait.
  constexpr std::size_t share_entries = 4096;
  std::atomic_flag offer_lock;
  std::vector<std::pair<std::size_t, std::size_t>> offers;
  // Never grown under the lock: once it is full, a member keeps the rest of its work.
  offers.reserve(n / 64 + members + 1);
  std::atomic<std::size_t> offered{0};
  std::atomic<std::size_t> active{0};
  std::atomic<std::size_t> tail{0};
  std::uint32_t level = 0;
  std::uint32_t max_degree = 0;
  bool finished = false;
  bool solo = false;

  // Keeps the pool's vertices of degree above floor; afterwards minimum and entries describe them,
  // and pending lists those of degree minimum: the next level's first vertices if it is the least.
  // Nothing lowers them, their degree being the level's, so no other member can take them.
  const auto sweep = [&](Member& me, std::int64_t floor) {
    std::size_t kept = 0;
    std::uint32_t minimum = none;
    std::uint64_t entries = 0;
    me.pending.clear();
    for (std::size_t i = 0; i < me.count; ++i) {
      const std::uint32_t v = pool(me.begin + i);
      const std::uint32_t d = std::atomic_ref<std::uint32_t>(degree[v]).load(std::memory_order_relaxed);
      if (std::int64_t{d} <= floor) continue;
      pool(me.begin + kept++) = v;
      entries += d;
      if (d > minimum) continue;
      if (d < minimum) {
        minimum = d;
        me.pending.clear();
      }
      me.pending.push_back(v);
    }
    me.count = kept;
    me.minimum = minimum;
    me.entries = entries;
  };
  // Lowers u's degree by count, but not below level: the step that takes it to level or below takes
  // u (exactly one does, the atomic steps being in one order) and returns what went below. Other
  // members' returns may be pending, so a degree may read below level, or, wrapped around zero, above
  // every degree: both mean the decrement is returned whole.
  const auto lower_by = [&](Member& me, std::uint32_t u, std::uint32_t count) {
    std::atomic_ref<std::uint32_t> d(degree[u]);
    const std::uint32_t before = d.fetch_sub(count, std::memory_order_relaxed);
    if (before <= level || before > max_degree) {
      d.fetch_add(count, std::memory_order_relaxed);
      return;
    }
    const std::int64_t after = std::int64_t{before} - count;
    if (after > std::int64_t{level}) return;
    me.pending.push_back(u);
    if (after < std::int64_t{level}) d.fetch_add(static_cast<std::uint32_t>(level - after), std::memory_order_relaxed);
  };
  const auto release_held = [&](Member& me) {
    for (const std::uint32_t slot : me.used) {
      const std::uint64_t entry = me.held[slot];
      me.held[slot] = 0;
      lower_by(me, static_cast<std::uint32_t>(entry), static_cast<std::uint32_t>(entry >> 32));
    }
    me.used.clear();
  };
  const auto lower = [&](Member& me, std::uint32_t u, std::uint32_t seen) {
    if (seen <= held_above) return lower_by(me, u, 1);
    const std::uint32_t slot = static_cast<std::uint32_t>((u * std::uint64_t{0x9E3779B1u}) >> 19) & (held_slots - 1);
    std::uint64_t& entry = me.held[slot];
    if (entry >> 32 != 0 && static_cast<std::uint32_t>(entry) == u) {
      entry += std::uint64_t{1} << 32;
      return;
    }
    if (entry >> 32 != 0) {
      lower_by(me, static_cast<std::uint32_t>(entry), static_cast<std::uint32_t>(entry >> 32));
    } else {
      me.used.push_back(slot);
    }
    entry = (std::uint64_t{1} << 32) | u;
  };
  // The rows of several vertices are first read with plain loads, gathering the entries still to
  // lower, so that their cache misses overlap; the atomic steps, each of which waits for the memory
  // before it, then find their lines near.
  const auto lower_rows = [&](Member& me, const std::uint32_t* first, const std::uint32_t* last) {
    std::uint32_t targets[gather];
    std::uint32_t seen[gather];
    std::size_t count = 0;
    const auto lower_gathered = [&] {
      for (std::size_t k = 0; k < count; ++k) lower(me, targets[k], seen[k]);
      count = 0;
    };
    // Copies, so that the loop keeps them in registers rather than reloading them past its stores.
    std::uint32_t* const degrees = degree;
    const std::uint32_t floor = level;
    const std::uint32_t ceiling = max_degree;
    for (const std::uint32_t* v = first; v != last; ++v) {
      neighbours(static_cast<VertexId>(*v), [&](VertexId u) {
        const std::uint32_t d = std::atomic_ref<std::uint32_t>(degrees[u]).load(std::memory_order_relaxed);
        if (d <= floor || d > ceiling) return;
        targets[count] = static_cast<std::uint32_t>(u);
        seen[count] = d;
        if (++count == gather) lower_gathered();
      });
    }
    lower_gathered();
  };
  // Places the member's pending vertices and removes them, with whatever their removal brings to the
  // level, until none is left.
  // A member with more placed vertices than it keeps offers the rest to idle members as ranges of
  // the sequence; a member is active while it may still offer some. The level's work is done once no
  // member is active and nothing is offered (the barrier after it waits for any late taker).
  // Offers come in every batch of more than a few thousand entries, so the lock is taken often: a
  // waiter yields now and then, in case the holder was descheduled on a busy machine.
  const auto take_lock = [&] {
    for (unsigned spin = 0; offer_lock.test_and_set(std::memory_order_acquire); ++spin) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      if (spin % 64 == 63) std::this_thread::yield();
    }
  };
  // Offers sequence[first, last) in ranges of about share_entries row entries; returns where the
  // offered part ends (last unless the list is full).
  const auto offer = [&](Member& me, std::size_t first, std::size_t last) {
    me.cuts.clear();
    for (std::size_t at = first, work = 0; at < last;) {
      work += row_length(static_cast<VertexId>(sequence[at++])) + 1;
      if (work >= share_entries || at == last) {
        me.cuts.push_back(at);
        work = 0;
      }
    }
    take_lock();
    std::size_t at = first;
    for (std::size_t i = 0; i < me.cuts.size() && offers.size() < offers.capacity(); ++i) {
      offers.emplace_back(at, me.cuts[i]);
      at = me.cuts[i];
    }
    offered.store(offers.size(), std::memory_order_release);
    offer_lock.clear(std::memory_order_release);
    return at;
  };
  const auto take = [&](std::pair<std::size_t, std::size_t>& range) {
    if (offered.load(std::memory_order_acquire) == 0) return false;
    take_lock();
    const bool got = !offers.empty();
    if (got) {
      range = offers.back();
      offers.pop_back();
    }
    offered.store(offers.size(), std::memory_order_release);
    offer_lock.clear(std::memory_order_release);
    return got;
  };
  const auto drain_placed = [&](Member& me, bool alone) {
    while (!me.pending.empty()) {
      me.placed.swap(me.pending);
      me.pending.clear();
      const std::size_t count = me.placed.size();
      const std::size_t at = tail.fetch_add(count, std::memory_order_relaxed);
      std::copy(me.placed.begin(), me.placed.end(), sequence + at);
      std::size_t kept = count;
      if (!alone) {
        kept = 0;
        for (std::size_t work = 0; kept < count && work < 2 * share_entries; ++kept) {
          work += row_length(static_cast<VertexId>(me.placed[kept])) + 1;
        }
      }
      const std::size_t unoffered = kept < count ? offer(me, at + kept, at + count) - at : count;
      for (std::size_t i = 0; i < kept; i += 64) lower_rows(me, sequence + at + i, sequence + at + std::min(i + 64, kept));
      for (std::size_t i = unoffered; i < count; i += 64) {
        lower_rows(me, sequence + at + i, sequence + at + std::min(i + 64, count));
      }
      release_held(me);
    }
  };
  // Held decrements are released only once the member has nothing placed left to remove.
  const auto drain_own = [&](Member& me, bool alone) {
    for (;;) {
      drain_placed(me, alone);
      release_held(me);
      if (me.pending.empty()) return;
    }
  };
  const auto drain = [&](Member& me, bool alone) {
    std::pair<std::size_t, std::size_t> range;
    for (;;) {
      drain_own(me, alone);
      if (take(range)) {
        lower_rows(me, sequence + range.first, sequence + range.second);
        continue;
      }
      if (alone) return;
      active.fetch_sub(1, std::memory_order_acq_rel);
      for (unsigned spin = 0;; ++spin) {
        if (offered.load(std::memory_order_acquire) != 0) {
          active.fetch_add(1, std::memory_order_acq_rel);
          if (take(range)) break;
          active.fetch_sub(1, std::memory_order_acq_rel);
        }
        if (active.load(std::memory_order_acquire) == 0 && offered.load(std::memory_order_acquire) == 0) return;
#if defined(__x86_64__) || defined(__i386__)
        __builtin_ia32_pause();
#endif
        if (spin % 64 == 63) std::this_thread::yield();
      }
      lower_rows(me, sequence + range.first, sequence + range.second);
    }
  };
  // The next level is the least remaining degree; from it on, member 0 goes alone if little is left.
  // Returns whether none is left. Alone, member 0 keeps its own flags: the others read the shared
  // ones as they leave.
  const auto pick_level = [&] {
    std::uint32_t minimum = none;
    std::uint64_t entries = 0;
    for (const Member& member : state) {
      max_degree = std::max(max_degree, member.max_degree);
      minimum = std::min(minimum, member.minimum);
      entries += member.entries;
    }
    active.store(members, std::memory_order_relaxed);
    level = minimum;
    return std::pair<bool, bool>{minimum == none, entries < solo_below};
  };
  const auto choose_level = [&] {
    const auto [none_left, little_left] = pick_level();
    finished = none_left;
    solo = solo || little_left;
  };

  team.run([&](std::size_t m) {
    Member& me = state[m];
    std::size_t slot = me.begin;
    for (std::size_t b = m; b < blocks; b += members) {
      const std::size_t stop = std::min(n, (b + 1) * id_block);
      for (std::size_t i = b * id_block; i < stop; ++i) {
        const std::uint32_t d = static_cast<std::uint32_t>(row_length(static_cast<VertexId>(i)));
        degree[i] = d;
        pool(slot++) = static_cast<std::uint32_t>(i);
        me.max_degree = std::max(me.max_degree, d);
      }
    }
    sweep(me, -1);
    barrier.arrive_and_wait(choose_level);
    while (!finished && !solo) {
      if (me.minimum != level) me.pending.clear();
      drain(me, members == 1);
      barrier.arrive_and_wait([] {});
      sweep(me, level);
      barrier.arrive_and_wait(choose_level);
    }
    if (finished || m != 0) return;
    // Member 0 alone: every pool is its own, and the degrees change under no other member.
    for (;;) {
      if (me.minimum != level) me.pending.clear();
      for (Member& member : state) {
        if (&member == &me) continue;
        if (member.minimum == level) me.pending.insert(me.pending.end(), member.pending.begin(), member.pending.end());
        member.pending.clear();
      }
      drain(me, true);
      for (Member& member : state) sweep(member, level);
      if (pick_level().first) return;
    }
  });
  CorePeelResult result;
  result.max_degree = max_degree;
  if (n > 0) result.max_core = degree[sequence[n - 1]];
  return result;
}

}  // namespace kelvane::detail
