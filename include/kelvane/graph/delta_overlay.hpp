// Pending corrections of one side: per vertex a sorted span of entries in one shared pool.
// An edit shifts entries within one span; a full span relocates to the pool's end with doubled
// capacity, leaving its old region as garbage that a repack reclaims. The spans are zero until a
// vertex gets entries, so they sit in a lazily zeroed array: growing the range writes none of them.
#pragma once

#include "kelvane/detail/requires_cxx20.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kelvane/graph/lazy_zero_vector.hpp"
#include "kelvane/graph/memory_headroom.hpp"
#include "kelvane/graph/types.hpp"

namespace kelvane {

struct DeltaEntry {
  VertexId target = 0;
  bool present = true;
};

// All zero when the vertex has no storage in the pool: offset means nothing while capacity is 0.
struct DeltaSpan {
  std::uint64_t offset = 0;
  std::uint64_t count = 0;
  std::uint64_t capacity = 0;
};

struct DeltaOverlay {
  detail::LazyZeroVector<DeltaSpan> spans;
  std::vector<DeltaEntry> pool;
  std::size_t live_entries = 0;

  std::span<const DeltaEntry> entries(std::uint64_t x) const {
    if (x >= spans.size() || spans[x].count == 0) return {};
    const DeltaSpan& span = spans[x];
    return {pool.data() + span.offset, span.count};
  }

  // Position of the first entry of x whose target is not less than target.
  std::uint64_t lower_bound(VertexId x, VertexId target) const {
    const std::span<const DeltaEntry> row = entries(x);
    return static_cast<std::uint64_t>(
        std::lower_bound(row.begin(), row.end(), target,
                         [](const DeltaEntry& e, VertexId t) { return e.target < t; }) -
        row.begin());
  }

  void erase_at(VertexId x, std::uint64_t position) {
    DeltaSpan& span = spans[x];
    DeltaEntry* first = pool.data() + span.offset;
    std::copy(first + position + 1, first + span.count, first + position);
    --span.count;
    --live_entries;
  }

  // May relocate the span (allocation); on failure nothing changes. Inserting into a span with
  // room, as when undoing an erase, never allocates.
  void insert_at(VertexId x, std::uint64_t position, DeltaEntry entry) {
    DeltaSpan& span = spans[x];
    if (span.count + 1 > span.capacity) {
      const std::uint64_t capacity = std::max<std::uint64_t>(2 * span.capacity, span.count + 1);
      const std::uint64_t offset = pool.size();
      if (pool.size() + capacity > pool.capacity()) {
        // Grown geometrically as a vector would, but checked first: the entries are written at once.
        const std::size_t grown = std::max<std::size_t>(pool.size() + capacity, 2 * pool.capacity());
        ensure_memory_for((grown - pool.size()) * sizeof(DeltaEntry));
        pool.reserve(grown);
      }
      pool.resize(pool.size() + capacity);
      if (span.count > 0) {
        std::copy(pool.data() + span.offset, pool.data() + span.offset + span.count, pool.data() + offset);
      }
      span.offset = offset;
      span.capacity = capacity;
    }
    DeltaEntry* first = pool.data() + span.offset;
    std::copy_backward(first + position, first + span.count, first + span.count + 1);
    first[position] = entry;
    ++span.count;
    ++live_entries;
  }

  // Drops every entry of x; its pool region becomes garbage.
  void clear_span(VertexId x) {
    live_entries -= spans[x].count;
    spans[x] = DeltaSpan{};
  }

  // Moves the live entries into a pool of exactly their size, in vertex order. The new pool is
  // built before any span changes, so a failed allocation leaves the overlay as it was. Only spans on
  // pages the kernel backs are read: the others are zero, never written.
  void repack() {
    if (live_entries == 0) {
      pool.clear();
      // Written, not handed back: batches to come write spans on the same pages again.
      spans.zero_in_place();
      return;
    }
    std::vector<DeltaEntry> packed;
    packed.reserve(live_entries);
    spans.for_each_backed_run([&](std::size_t first, std::size_t last) {
      for (std::size_t x = first; x < last; ++x) {
        const DeltaSpan& span = spans[x];
        const auto from = pool.begin() + static_cast<std::ptrdiff_t>(span.offset);
        if (span.count > 0) packed.insert(packed.end(), from, from + static_cast<std::ptrdiff_t>(span.count));
      }
    });
    std::uint64_t offset = 0;
    spans.for_each_backed_run([&](std::size_t first, std::size_t last) {
      for (std::size_t x = first; x < last; ++x) {
        DeltaSpan& span = spans[x];
        if (span.count == 0) {
          if (span.capacity != 0) span = DeltaSpan{};  // an untouched span is zero already: leave its page be
        } else {
          span.offset = offset;
          span.capacity = span.count;
          offset += span.count;
        }
      }
    });
    pool = std::move(packed);
  }

  // Fraction of the pool that holds no live entry (garbage and reserved slots).
  double garbage_ratio() const {
    return 1.0 - static_cast<double>(live_entries) / static_cast<double>(pool.size());
  }
};

}  // namespace kelvane
