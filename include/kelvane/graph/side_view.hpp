// One side (out or in) of a DynamicGraph seen as a unit, so every storage routine (base-row lookup,
// merged-row walk, fold) is written once and runs on either side. A merged walk is linear in base
// length plus span count and allocates nothing.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kelvane/graph/blocked_rows.hpp"
#include "kelvane/graph/delta_overlay.hpp"
#include "kelvane/graph/lazy_zero_vector.hpp"
#include "kelvane/graph/rewritten_rows.hpp"
#include "kelvane/graph/row_sort.hpp"
#include "kelvane/graph/sorted_search.hpp"
#include "kelvane/graph/types.hpp"

namespace kelvane::detail {

// Where an edge x -> target stands on one side: in the base row, and in x's span.
struct EdgeProbe {
  bool base_has = false;
  bool found = false;  // x's span has an entry for target, at position
  bool present = false;
  std::uint64_t position = 0;

  bool effective() const { return found ? present : base_has; }
};

class ConstSideView {
 public:
  ConstSideView(const BlockedRows& base, const RewrittenRows& rewritten, const DeltaOverlay& delta)
      : base_(&base), rewritten_(&rewritten), delta_(&delta) {}

  std::span<const VertexId> base_row(VertexId x) const {
    if (const std::span<const VertexId> row = rewritten_->row(x); !row.empty()) return row;
    return base_->row(x);
  }

  // Prefetch stages for pipelined walks over many vertices: first the per-vertex headers, then (a few
  // vertices later, once the headers have arrived) the rows they point to.
  void prefetch_headers(VertexId x) const {
    rewritten_->prefetch(x);
    base_->prefetch(x);
    if (x < delta_->spans.size()) __builtin_prefetch(&delta_->spans[x]);
  }
  void prefetch_rows(VertexId x) const {
    rewritten_->prefetch_row(x);
    prefetch_entries(x);
  }
  void prefetch_entries(VertexId x) const {
    if (x < delta_->spans.size() && delta_->spans[x].count > 0) __builtin_prefetch(&delta_->pool[delta_->spans[x].offset]);
  }
  // With the headers in: the line where a search of x's base row for `target`, started from `guess`,
  // looks first.
  void prefetch_search(VertexId x, VertexId target, const SpreadGuess& guess) const {
    const std::span<const VertexId> base = base_row(x);
    if (!base.empty()) __builtin_prefetch(base.data() + std::min(base.size() - 1, guess(target, base.size())));
  }

  EdgeProbe probe(VertexId x, VertexId target) const {
    EdgeProbe probe;
    const std::span<const VertexId> base = base_row(x);
    probe.base_has = row_contains(base.data(), base.data() + base.size(), target);
    const std::span<const DeltaEntry> entries = delta_->entries(x);
    probe.position = delta_->lower_bound(x, target);
    probe.found = probe.position < entries.size() && entries[probe.position].target == target;
    if (probe.found) probe.present = entries[probe.position].present;
    return probe;
  }

  bool has(VertexId x, VertexId target) const {
    const std::span<const DeltaEntry> entries = delta_->entries(x);
    if (!entries.empty()) {
      const std::uint64_t p = delta_->lower_bound(x, target);
      if (p < entries.size() && entries[p].target == target) return entries[p].present;
    }
    const std::span<const VertexId> base = base_row(x);
    return row_contains(base.data(), base.data() + base.size(), target);
  }

  // Calls visit with each id of x's merged row, ascending.
  template <class Visitor>
  void for_each(VertexId x, Visitor&& visit) const {
    for_each_while(x, [&](VertexId t) {
      visit(t);
      return true;
    });
  }

  // for_each until visit returns false: the ids up to and including that one, ascending.
  template <class Visitor>
  void for_each_while(VertexId x, Visitor&& visit) const {
    const std::span<const VertexId> base = base_row(x);
    const std::span<const DeltaEntry> entries = delta_->entries(x);
    if (entries.empty()) {
      for (const VertexId t : base) {
        if (!visit(t)) return;
      }
      return;
    }
    std::size_t i = 0;
    std::size_t j = 0;
    while (i < base.size() || j < entries.size()) {
      if (i < base.size() && (j == entries.size() || base[i] < entries[j].target)) {
        if (!visit(base[i++])) return;
      } else if (i < base.size() && base[i] == entries[j].target) {
        const bool present = entries[j].present;
        const VertexId t = base[i];
        ++i;
        ++j;
        if (present && !visit(t)) return;
      } else {
        const bool present = entries[j].present;
        const VertexId t = entries[j].target;
        ++j;
        if (present && !visit(t)) return;
      }
    }
  }

  // Whether pred holds for an id of x's merged row, calling it on the ids in ascending order up to the
  // first for which it does: linear in the part of the row walked.
  template <class Predicate>
  bool any_of(VertexId x, Predicate&& pred) const {
    bool found = false;
    for_each_while(x, [&](VertexId t) {
      found = pred(t);
      return !found;
    });
    return found;
  }

  std::size_t degree(VertexId x) const {
    const std::span<const VertexId> base = base_row(x);
    const std::span<const DeltaEntry> entries = delta_->entries(x);
    if (entries.empty()) return base.size();
    // Entries differ from the base by construction: present ones add, absent ones remove.
    std::size_t degree = base.size();
    for (const DeltaEntry& entry : entries) {
      if (entry.present) {
        ++degree;
      } else {
        --degree;
      }
    }
    return degree;
  }

  std::vector<VertexId> merged_row(VertexId x) const {
    std::vector<VertexId> row;
    row.reserve(base_row(x).size() + delta_->entries(x).size());
    for_each(x, [&row](VertexId t) { row.push_back(t); });
    return row;
  }

 private:
  const BlockedRows* base_;
  const RewrittenRows* rewritten_;
  const DeltaOverlay* delta_;
};

// What the folds know about a dirty list: its first `settled_length` ids were judged and kept by
// earlier folds, and `settled` marks them by vertex; `unmarked` counts ids there judged again since.
struct DirtyListState {
  std::size_t settled_length = 0;
  LazyZeroVector<unsigned char> settled;
  std::size_t unmarked = 0;
};

class SideView {
 public:
  SideView(BlockedRows& base, RewrittenRows& rewritten, DeltaOverlay& delta, std::vector<VertexId>& dirty,
           std::uint64_t& base_edges, DirtyListState& dirty_state)
      : base_(base),
        rewritten_(rewritten),
        delta_(delta),
        dirty_(dirty),
        base_edges_(base_edges),
        dirty_settled_(dirty_state.settled_length),
        settled_(dirty_state.settled),
        unmarked_settled_(dirty_state.unmarked) {}

  ConstSideView reads() const { return ConstSideView(base_, rewritten_, delta_); }
  DeltaOverlay& delta() { return delta_; }
  std::vector<VertexId>& dirty() { return dirty_; }

  // Makes x -> target's state `present` from a probe taken just before. May allocate; on failure
  // nothing changes.
  void set(VertexId x, VertexId target, const EdgeProbe& probe, bool present) {
    if (probe.found) {
      delta_.erase_at(x, probe.position);
    } else {
      delta_.insert_at(x, probe.position, DeltaEntry{target, present});
    }
  }

  // Reverts a set() made with the same probe; never allocates (an erase keeps the span's room).
  void undo_set(VertexId x, VertexId target, const EdgeProbe& probe) {
    if (probe.found) {
      delta_.insert_at(x, probe.position, DeltaEntry{target, probe.present});
    } else {
      delta_.erase_at(x, probe.position);
    }
  }

  // Moves x's merged row into the rewritten rows and clears its span.
  void fold_vertex(VertexId x) {
    if (x >= delta_.spans.size() || delta_.spans[x].count == 0) return;
    const std::size_t old_length = reads().base_row(x).size();
    const std::size_t new_length = reads().degree(x);
    rewritten_.assign(x, new_length, [this, x](VertexId* ids) {
      reads().for_each(x, [&ids](VertexId t) { *ids++ = t; });
    });
    delta_.clear_span(x);
    base_edges_ += new_length;
    base_edges_ -= old_length;
  }

  // Folds the listed vertices whose pending delta is at least half of max(base length, 8); the list
  // keeps the others. Returns whether any row was rewritten.
  //
  // The list's first `dirty_settled_` ids are what earlier folds kept, each marked in `settled_`:
  // their spans and base rows are unchanged since, because any edit of a span appends its vertex
  // again. Only the ids appended after them need judging, so a fold costs O(new ids · log new ids)
  // however many small deltas stay pending. A settled id judged again and dropped stays in the
  // settled part, unmarked, until the unmarked ones outnumber the marked.
  bool fold_dirty() {
    if (settled_.size() < delta_.spans.size()) settled_.resize(delta_.spans.size(), 0);
    const auto tail = dirty_.begin() + static_cast<std::ptrdiff_t>(dirty_settled_);
    if (!std::is_sorted(tail, dirty_.end())) sort_ids(tail, dirty_.end());  // a large batch lists ids in order
    dirty_.erase(std::unique(tail, dirty_.end()), dirty_.end());
    bool rewrote = false;
    std::size_t kept = dirty_settled_;
    std::size_t next = dirty_settled_;
    try {
      constexpr std::size_t distance = 16;  // the listed vertices are scattered: fetch their headers ahead
      for (; next < dirty_.size(); ++next) {
        if (next + distance < dirty_.size()) reads().prefetch_headers(dirty_[next + distance]);
        const VertexId x = dirty_[next];
        const bool was_settled = settled_[x] != 0;
        const std::uint64_t pending = x < delta_.spans.size() ? delta_.spans[x].count : 0;
        if (pending > 0) {
          const double base_length = static_cast<double>(reads().base_row(x).size());
          if (static_cast<double>(pending) / std::max(base_length, 8.0) < 0.5) {
            if (!was_settled) {
              settled_[x] = 1;
              dirty_[kept++] = x;
            }
            continue;
          }
          fold_vertex(x);
          rewrote = true;
        }
        if (was_settled) {
          settled_[x] = 0;
          ++unmarked_settled_;
        }
      }
    } catch (...) {
      // Keep every vertex not yet judged listed, so pending entries stay reachable.
      dirty_.erase(dirty_.begin() + static_cast<std::ptrdiff_t>(kept), dirty_.begin() + static_cast<std::ptrdiff_t>(next));
      dirty_settled_ = kept;
      throw;
    }
    dirty_.resize(kept);
    dirty_settled_ = kept;
    if (2 * unmarked_settled_ > dirty_settled_) drop_unmarked_settled();
    return rewrote;
  }

  // Folds every listed vertex, whatever its delta size, and empties the list.
  void fold_all() {
    sort_ids(dirty_.begin(), dirty_.end());
    dirty_.erase(std::unique(dirty_.begin(), dirty_.end()), dirty_.end());
    for (const VertexId x : dirty_) {
      if (x < settled_.size()) settled_[x] = 0;
    }
    unmarked_settled_ = 0;
    std::size_t next = 0;
    try {
      for (; next < dirty_.size(); ++next) fold_vertex(dirty_[next]);
    } catch (...) {
      dirty_.erase(dirty_.begin(), dirty_.begin() + static_cast<std::ptrdiff_t>(next));
      dirty_settled_ = 0;  // unjudged again: the list is sorted and unmarked
      throw;
    }
    dirty_.clear();
    dirty_settled_ = 0;
  }

  // Keeps one copy of each marked id in the settled part; O(settled part).
  void drop_unmarked_settled() {
    std::size_t write = 0;
    for (std::size_t read = 0; read < dirty_settled_; ++read) {
      const VertexId x = dirty_[read];
      if (settled_[x] == 1) {
        settled_[x] = 2;  // seen: a later copy of x is dropped
        dirty_[write++] = x;
      }
    }
    for (std::size_t i = 0; i < write; ++i) settled_[dirty_[i]] = 1;
    dirty_.erase(dirty_.begin() + static_cast<std::ptrdiff_t>(write), dirty_.begin() + static_cast<std::ptrdiff_t>(dirty_settled_));
    dirty_settled_ = write;
    unmarked_settled_ = 0;
  }

  void repack_if_garbage_above(double threshold) {
    if (!delta_.pool.empty() && delta_.garbage_ratio() > threshold) delta_.repack();
  }

 private:
  // The list holds one run of ids per batch since the last fold: radix passes sort it in a few
  // sweeps where a comparison sort would mispredict on every other step.
  void sort_ids(std::vector<VertexId>::iterator first, std::vector<VertexId>::iterator last) const {
    if (first == last) return;
    const VertexId highest = *std::max_element(first, last);
    RowSort(static_cast<unsigned>(std::bit_width(highest))).sort(std::to_address(first), std::to_address(last));
  }

  BlockedRows& base_;
  RewrittenRows& rewritten_;
  DeltaOverlay& delta_;
  std::vector<VertexId>& dirty_;
  std::uint64_t& base_edges_;
  std::size_t& dirty_settled_;
  LazyZeroVector<unsigned char>& settled_;
  std::size_t& unmarked_settled_;
};

}  // namespace kelvane::detail
