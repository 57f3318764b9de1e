// New spans of one side computed from a batch's net changes before anything is written, so that
// every allocation happens up front and the commit cannot fail half-way.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kelvane/graph/delta_overlay.hpp"
#include "kelvane/graph/edge_change_list.hpp"
#include "kelvane/graph/side_view.hpp"
#include "kelvane/graph/sorted_search.hpp"
#include "kelvane/graph/types.hpp"

namespace kelvane {

class StagedDelta {
 public:
  // Merges each touched vertex's span with its net changes; a vertex whose rows do not change is
  // not staged. O(changes · log base length + touched span entries).
  void stage(const ConstSideView& side, const DeltaOverlay& delta, const EdgeChangeList& changes) {
    const std::vector<std::uint64_t>& keys = changes.keys;
    group_starts_.clear();
    for (std::size_t k = 0; k < keys.size(); ++k) {
      if (k == 0 || changes.source(keys[k]) != changes.source(keys[k - 1])) group_starts_.push_back(k);
    }
    const std::size_t groups = group_starts_.size();
    group_starts_.push_back(keys.size());
    // Touched vertices are scattered over the id range: prefetch ahead to overlap the cache misses.
    constexpr std::size_t header_distance = 16;
    constexpr std::size_t row_distance = 8;
    for (std::size_t g = 0; g < groups; ++g) {
      if (g + header_distance < groups) side.prefetch_headers(changes.source(keys[group_starts_[g + header_distance]]));
      if (g + row_distance < groups) side.prefetch_rows(changes.source(keys[group_starts_[g + row_distance]]));
      const std::size_t begin = group_starts_[g];
      const VertexId x = changes.source(keys[begin]);
      stage_vertex(x, side.base_row(x), delta, changes, std::span(keys).subspan(begin, group_starts_[g + 1] - begin));
    }
  }

  // Room that the commit needs; reserve it before growing or writing anything. `any_overlay`
  // reserves for every staged entry, for an overlay other than the one staged from.
  void reserve_room(DeltaOverlay& delta, std::vector<VertexId>& dirty, bool any_overlay = false) const {
    const std::size_t needed = delta.pool.size() + (any_overlay ? entries_.size() : relocated_entries_);
    if (needed > delta.pool.capacity()) delta.pool.reserve(std::max(needed, 2 * delta.pool.capacity()));
    if (dirty.size() + spans_.size() > dirty.capacity()) {
      dirty.reserve(std::max(dirty.size() + spans_.size(), 2 * dirty.capacity()));
    }
  }

  // Writes the staged spans; allocates nothing once reserve_room has run and the graph has grown.
  void commit(DeltaOverlay& delta, std::vector<VertexId>& dirty) const {
    constexpr std::size_t distance = 16;
    for (std::size_t s = 0; s < spans_.size(); ++s) {
      if (s + distance < spans_.size()) __builtin_prefetch(&delta.spans[spans_[s + distance].vertex], 1);
      const Staged& staged = spans_[s];
      DeltaSpan& span = delta.spans[staged.vertex];
      const DeltaEntry* first = entries_.data() + staged.begin;
      if (staged.count > span.capacity) {
        span.offset = delta.pool.size();
        span.capacity = staged.count;
        delta.pool.insert(delta.pool.end(), first, first + staged.count);
      } else if (staged.count > 0) {
        std::copy(first, first + staged.count, delta.pool.begin() + static_cast<std::ptrdiff_t>(span.offset));
      }
      delta.live_entries += staged.count;
      delta.live_entries -= span.count;
      span.count = staged.count;
      dirty.push_back(staged.vertex);
    }
  }

 private:
  struct Staged {
    VertexId vertex;
    std::size_t begin;
    std::uint64_t count;
  };

  void stage_vertex(VertexId x, std::span<const VertexId> base, const DeltaOverlay& delta,
                    const EdgeChangeList& changes, std::span<const std::uint64_t> group) {
    const std::span<const DeltaEntry> old_entries = delta.entries(x);
    const std::uint64_t capacity = x < delta.spans.size() ? delta.spans[x].capacity : 0;
    const std::size_t begin = entries_.size();
    bool changed = false;
    std::size_t i = 0;
    const VertexId* base_cursor = base.data();
    const VertexId* const base_end = base.data() + base.size();
    for (const std::uint64_t key : group) {
      const VertexId target = changes.target(key);
      const bool wanted = EdgeChangeList::is_add(key);
      while (i < old_entries.size() && old_entries[i].target < target) entries_.push_back(old_entries[i++]);
      base_cursor = row_lower_bound(base_cursor, base_end, target);
      const bool base_has = base_cursor != base_end && *base_cursor == target;
      bool effective = base_has;
      if (i < old_entries.size() && old_entries[i].target == target) effective = old_entries[i++].present;
      if (effective != wanted) changed = true;
      if (wanted != base_has) entries_.push_back(DeltaEntry{target, wanted});
    }
    entries_.insert(entries_.end(), old_entries.begin() + static_cast<std::ptrdiff_t>(i), old_entries.end());
    if (!changed) {
      entries_.resize(begin);
      return;
    }
    const std::uint64_t count = entries_.size() - begin;
    if (count > capacity) relocated_entries_ += count;
    spans_.push_back(Staged{x, begin, count});
  }

  std::vector<std::size_t> group_starts_;
  std::vector<DeltaEntry> entries_;
  std::vector<Staged> spans_;
  std::size_t relocated_entries_ = 0;
};

}  // namespace kelvane
