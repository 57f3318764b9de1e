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
#include "kelvane/graph/types.hpp"

namespace kelvane {

class StagedDelta {
 public:
  // Merges each touched vertex's span with its net changes; a vertex whose rows do not change is
  // not staged. O(changes · log base length + touched span entries).
  void stage(const ConstSideView& side, const DeltaOverlay& delta, const EdgeChangeList& changes) {
    const std::vector<std::uint64_t>& keys = changes.keys;
    std::size_t g = 0;
    while (g < keys.size()) {
      const VertexId x = changes.source(keys[g]);
      std::size_t group_end = g;
      while (group_end < keys.size() && changes.source(keys[group_end]) == x) ++group_end;
      stage_vertex(x, side.base_row(x), delta, changes, std::span(keys).subspan(g, group_end - g));
      g = group_end;
    }
  }

  // Room that the commit needs; reserve it before growing or writing anything.
  void reserve_room(DeltaOverlay& delta, std::vector<VertexId>& dirty) const {
    delta.pool.reserve(delta.pool.size() + relocated_entries_);
    dirty.reserve(dirty.size() + spans_.size());
  }

  // Writes the staged spans; allocates nothing once reserve_room has run and the graph has grown.
  void commit(DeltaOverlay& delta, std::vector<VertexId>& dirty) const {
    for (const Staged& staged : spans_) {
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
    auto base_cursor = base.begin();
    for (const std::uint64_t key : group) {
      const VertexId target = changes.target(key);
      const bool wanted = EdgeChangeList::is_add(key);
      while (i < old_entries.size() && old_entries[i].target < target) entries_.push_back(old_entries[i++]);
      base_cursor = std::lower_bound(base_cursor, base.end(), target);
      const bool base_has = base_cursor != base.end() && *base_cursor == target;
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

  std::vector<DeltaEntry> entries_;
  std::vector<Staged> spans_;
  std::size_t relocated_entries_ = 0;
};

}  // namespace kelvane
