// Merges a batch's net changes into the spans of one side, vertex by vertex, in one pass: each touched
// span is merged with its changes at the pool's end and then either stays there (relocated) or is
// copied back into its old room. A relocated span that had room before gets up to twice that, as
// single insertions double it, so spans that grow batch after batch relocate a logarithmic number
// of times. All room is reserved first, so the pass itself allocates nothing and cannot fail half-way.
// Whether each change's target is in the base row is found beforehand, with the room, by searches
// that run side by side; the merge then reads only spans and entries. O(changes · log base length + touched span
// entries), the scattered reads prefetched ahead.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "kelvane/graph/delta_overlay.hpp"
#include "kelvane/graph/edge_change_list.hpp"
#include "kelvane/graph/interleaved_search.hpp"
#include "kelvane/graph/memory_headroom.hpp"
#include "kelvane/graph/side_view.hpp"
#include "kelvane/graph/types.hpp"

namespace kelvane::detail {

class DeltaMerge {
 public:
  // Finds the changes' vertices; may allocate.
  explicit DeltaMerge(const EdgeChangeList& changes) : changes_(changes) {
    const std::vector<std::uint64_t>& keys = changes.keys;
    for (std::size_t k = 0; k < keys.size(); ++k) {
      if (k == 0 || changes.source(keys[k]) != changes.source(keys[k - 1])) group_starts_.push_back(k);
    }
    group_starts_.push_back(keys.size());
    group_rows_.resize(std::min(group_starts_.size() - 1, search_window));
    base_has_.resize(keys.size());
  }

  // Reads, before anything is written, what the merge needs from the side and its spans: each
  // touched vertex's base row, whether that row holds each change's target, and the pool entries the
  // merge may append to `delta` (or to a mirror of it), which it returns: every touched span
  // relocated with room for twice its old entries and changes. The headers of rows and spans are
  // prefetched ahead in one pass, and the searches run side by side after it.
  std::size_t prepare(const ConstSideView& side, const DeltaOverlay& delta) noexcept {
    const std::vector<std::uint64_t>& keys = changes_.keys;
    const std::size_t groups = group_starts_.size() - 1;
    constexpr std::size_t header_distance = 16;
    std::size_t room = 0;
    written_entries_ = 0;
    // A window of vertices at a time, so that the rows found are still in cache when searched.
    for (std::size_t window = 0; window < groups; window += group_rows_.size()) {
      const std::size_t window_end = std::min(groups, window + group_rows_.size());
      for (std::size_t g = window; g < window_end; ++g) {
        if (g + header_distance < groups) side.prefetch_headers(changes_.source(keys[group_starts_[g + header_distance]]));
        const VertexId x = changes_.source(keys[group_starts_[g]]);
        group_rows_[g - window] = side.base_row(x);
        const std::uint64_t old_count = x < delta.spans.size() ? delta.spans[x].count : 0;
        const std::uint64_t most = old_count + group_starts_[g + 1] - group_starts_[g];
        room += 2 * most;
        const std::uint64_t capacity = x < delta.spans.size() ? delta.spans[x].capacity : 0;
        if (most > capacity) written_entries_ += relocated_capacity(capacity, most);
      }
      const std::size_t first_key = group_starts_[window];
      std::size_t group = window;
      rows_contain(
          group_starts_[window_end] - first_key,
          [&](std::size_t q) {
            const std::size_t k = first_key + q;
            while (group_starts_[group + 1] <= k) ++group;
            return std::pair(group_rows_[group - window], changes_.target(keys[k]));
          },
          base_has_.data() + first_key);
    }
    return room;
  }

  // What reserve_room(delta, dirty, room) and the merge then write: the old pool's copy where the
  // pool moves, the regions of the spans that relocate (at most as prepare() counted them; the rest
  // of the room stays reserved, unwritten), the grown dirty list, and the pages of the touched spans
  // that hold nothing yet (spans past the range are fresh).
  std::size_t room_bytes(const DeltaOverlay& delta, const std::vector<VertexId>& dirty, std::size_t room) const {
    std::size_t bytes = written_entries_ * sizeof(DeltaEntry);
    if (delta.pool.size() + room > delta.pool.capacity()) bytes += delta.pool.size() * sizeof(DeltaEntry);
    const std::size_t vertices = group_starts_.size() - 1;
    if (dirty.size() + vertices > dirty.capacity()) {
      bytes += std::max(dirty.size() + vertices, 2 * dirty.capacity()) * sizeof(VertexId);
    }
    const std::vector<std::uint64_t>& keys = changes_.keys;
    return bytes + delta.spans.fresh_bytes_of_writes(
                       vertices, [&](std::size_t g) { return changes_.source(keys[group_starts_[g]]); });
  }

  // Reserves `room` more pool entries and a dirty entry per touched vertex; run it before growing or
  // writing anything, after checking room_bytes(): the reservation itself writes nothing.
  void reserve_room(DeltaOverlay& delta, std::vector<VertexId>& dirty, std::size_t room) const {
    const std::size_t needed = delta.pool.size() + room;
    if (needed > delta.pool.capacity()) delta.pool.reserve(std::max(needed, 2 * delta.pool.capacity()));
    const std::size_t vertices = group_starts_.size() - 1;
    if (dirty.size() + vertices > dirty.capacity()) dirty.reserve(std::max(dirty.size() + vertices, 2 * dirty.capacity()));
  }

  // Merges the changes into `delta`, which prepare() read, and lists each vertex whose span changed
  // in `dirty`. With a mirror (the in side of an undirected graph, span for span the same as this
  // one), writes every span there too. Room must have been reserved in all of them.
  void merge(DeltaOverlay& delta, std::vector<VertexId>& dirty, DeltaOverlay* mirror = nullptr,
             std::vector<VertexId>* mirror_dirty = nullptr) const noexcept {
    const std::vector<std::uint64_t>& keys = changes_.keys;
    const std::size_t groups = group_starts_.size() - 1;
    // The spans were read by prepare() and may still be in cache; the entries they point to are
    // prefetched once the spans are in.
    constexpr std::size_t span_distance = 16;
    constexpr std::size_t entry_distance = 6;
    for (std::size_t g = 0; g < groups; ++g) {
      if (g + span_distance < groups) {
        const VertexId ahead = changes_.source(keys[group_starts_[g + span_distance]]);
        if (ahead < delta.spans.size()) __builtin_prefetch(&delta.spans[ahead], 1);
        if (mirror != nullptr && ahead < mirror->spans.size()) __builtin_prefetch(&mirror->spans[ahead], 1);
      }
      if (g + entry_distance < groups) {
        const VertexId ahead = changes_.source(keys[group_starts_[g + entry_distance]]);
        if (ahead < delta.spans.size() && delta.spans[ahead].count > 0) __builtin_prefetch(&delta.pool[delta.spans[ahead].offset]);
      }
      const std::size_t begin = group_starts_[g];
      const VertexId x = changes_.source(keys[begin]);
      const std::size_t size = group_starts_[g + 1] - begin;
      if (!merge_vertex(x, delta, std::span(keys.data() + begin, size), base_has_.data() + begin)) continue;
      dirty.push_back(x);
      if (mirror != nullptr) {
        copy_span(delta, x, *mirror);
        mirror_dirty->push_back(x);
      }
    }
  }

 private:
  // Merges x's span with its changes at the pool's end, then settles it: copied back into its room
  // when it fits there, kept at the end otherwise. base_has[k] tells whether the base row holds the
  // target of change k. Returns whether x's rows change; if not, the span is left as it was.
  bool merge_vertex(VertexId x, DeltaOverlay& delta, std::span<const std::uint64_t> group,
                    const unsigned char* base_has) const noexcept {
    DeltaSpan& span = delta.spans[x];
    std::vector<DeltaEntry>& pool = delta.pool;
    const std::size_t end = pool.size();
    const DeltaEntry* old_entries = span.count > 0 ? pool.data() + span.offset : nullptr;
    const std::uint64_t old_count = span.count;
    bool changed = false;
    std::uint64_t i = 0;
    for (std::size_t k = 0; k < group.size(); ++k) {
      const std::uint64_t key = group[k];
      const VertexId target = changes_.target(key);
      const bool wanted = EdgeChangeList::is_add(key);
      while (i < old_count && old_entries[i].target < target) pool.push_back(old_entries[i++]);
      const bool in_base = base_has[k] != 0;
      bool effective = in_base;
      if (i < old_count && old_entries[i].target == target) effective = old_entries[i++].present;
      if (effective != wanted) changed = true;
      if (wanted != in_base) pool.push_back(DeltaEntry{target, wanted});
    }
    if (!changed) {
      pool.resize(end);
      return false;
    }
    while (i < old_count) pool.push_back(old_entries[i++]);
    const std::uint64_t count = pool.size() - end;
    if (count > span.capacity) {
      span.offset = end;
      span.capacity = relocated_capacity(span.capacity, count);
      pool.resize(end + span.capacity);
    } else {
      std::copy(pool.begin() + static_cast<std::ptrdiff_t>(end), pool.end(),
                pool.begin() + static_cast<std::ptrdiff_t>(span.offset));
      pool.resize(end);
    }
    delta.live_entries += count;
    delta.live_entries -= old_count;
    span.count = count;
    return true;
  }

  // Room for a span of `count` entries that outgrew `capacity`: the exact count for a span without
  // room (as a batch on a graph without edges leaves it), otherwise doubled, up to twice the count.
  static std::uint64_t relocated_capacity(std::uint64_t capacity, std::uint64_t count) {
    return std::max(count, std::min(2 * capacity, 2 * count));
  }

  // Gives x's span in `mirror` the entries it has in `delta`, relocating it there exactly when it was
  // relocated here (both had the same room): the two pools stay alike region for region.
  static void copy_span(const DeltaOverlay& delta, VertexId x, DeltaOverlay& mirror) noexcept {
    const DeltaSpan& span = delta.spans[x];
    DeltaSpan& copy = mirror.spans[x];
    const DeltaEntry* first = delta.pool.data() + span.offset;
    if (span.count > copy.capacity) {
      copy.offset = mirror.pool.size();
      copy.capacity = span.capacity;
      mirror.pool.insert(mirror.pool.end(), first, first + span.capacity);
    } else {
      std::copy(first, first + span.count, mirror.pool.begin() + static_cast<std::ptrdiff_t>(copy.offset));
    }
    mirror.live_entries += span.count;
    mirror.live_entries -= copy.count;
    copy.count = span.count;
  }

  // Vertices whose base rows are found, then searched, together.
  static constexpr std::size_t search_window = 4096;

  const EdgeChangeList& changes_;
  std::vector<std::size_t> group_starts_;
  // What prepare() reads, in room taken with the vertices: the base rows of a window of touched
  // vertices, and per change whether that row holds its target.
  std::vector<std::span<const VertexId>> group_rows_;
  std::vector<unsigned char> base_has_;
  // The pool entries the relocated spans take at most, by prepare().
  std::size_t written_entries_ = 0;
};

}  // namespace kelvane::detail
