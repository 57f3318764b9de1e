// The vertices whose result one apply changed, gathered from the writes the repair makes: each
// vertex's value before its first write in the apply is kept, and when the apply ends the written
// vertices whose value differs from it are listed, ascending; the ids the apply added to the range
// are kept as that range, so a growth by millions of ids costs nothing here. A write costs one mark
// test; ending costs O(w log w) for w written vertices below 4096 of them, O(w) from there (a radix
// sort) and when they were written in ascending order. A full recompute reports instead by comparing the
// values it replaced, O(n). The marks take one byte per vertex, mapped lazily: a range costs memory
// only where vertices were written, and a page of 4096 marks faults once, at its first write.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "kelvane/graph/lazy_zero_vector.hpp"
#include "kelvane/graph/types.hpp"

namespace kelvane::detail {

template <class Value>
class ChangeLog {
  friend struct Access;

 public:
  // Starts an apply on a result of `known` entries; the marks of the last apply are dropped, O(its writes).
  void begin(std::size_t known) {
    if (marks_.size() < known) marks_.resize(known);
    for (const Written& entry : written_) marks_[entry.vertex] = 0;
    written_.clear();
    known_ = known;
    pending_ = true;
  }

  // Called before v's value is overwritten with its value at that moment. Ids beyond the range the
  // apply started on are reported as added, whatever their values, see added_end().
  // Listed before it is marked, so a failed append leaves no mark without its entry.
  void note(VertexId v, const Value& old_value) {
    if (v >= known_ || marks_[v] != 0) return;
    written_.push_back(Written{v, old_value});
    marks_[v] = 1;
  }

  // Ends the apply whose result now has `now_count` entries, current(v) giving each one's value.
  template <class Current>
  void finish(std::size_t now_count, Current&& current) {
    changed_.clear();
    for (const Written& entry : written_) {
      if (!(current(entry.vertex) == entry.old_value)) changed_.push_back(entry.vertex);
    }
    if (!std::is_sorted(changed_.begin(), changed_.end())) sort_ids();
    append_added(now_count);
  }

  // Ends the apply by comparing every value with the one it had before; `before` holds those.
  template <class Values>
  void finish_by_comparison(const Values& before, const Values& now) {
    changed_.clear();
    const std::size_t common = std::min({before.size(), now.size(), known_});
    for (std::size_t v = 0; v < common; ++v) {
      if (!(now[v] == before[v])) changed_.push_back(static_cast<VertexId>(v));
    }
    append_added(now.size());
  }

  // The same, for a result read through a function: current(v) for v < now_count, before(v) for v < known.
  template <class Before, class Current>
  void finish_by_comparison(std::size_t now_count, Before&& before, Current&& current) {
    changed_.clear();
    const std::size_t common = std::min(now_count, known_);
    for (std::size_t v = 0; v < common; ++v) {
      const VertexId x = static_cast<VertexId>(v);
      if (!(current(x) == before(x))) changed_.push_back(x);
    }
    append_added(now_count);
  }

  // Writes back, into a copy of the values, the old value of every vertex written so far.
  template <class Values>
  void restore_into(Values& values) const {
    for (const Written& entry : written_) values[entry.vertex] = entry.old_value;
  }

  // Forgets the last apply: the change set is unknown again (after a recompute outside an apply).
  void forget() {
    pending_ = false;
    reported_ = false;
    changed_.clear();
    added_end_ = known_;
  }

  // Whether an apply has ended since construction or the last forget().
  bool reported() const { return reported_; }
  // Whether begin() was called and the apply has not ended yet.
  bool pending() const { return pending_; }
  std::size_t known() const { return known_; }
  // The ids of the old range whose value changed, ascending; then every id in [known(), added_end()).
  std::span<const VertexId> changed() const { return changed_; }
  std::size_t added_end() const { return reported_ ? added_end_ : known_; }

 private:
  void append_added(std::size_t now_count) {
    added_end_ = std::max(now_count, known_);
    pending_ = false;
    reported_ = true;
  }

  // Large change sets (a repair that moves tens of thousands of distances) sort in counting passes
  // over digits of at most 11 bits, as few as the largest id needs (two of 10 bits below 2^20), so the
  // counters stay in the first-level cache; without memory for the passes, std::sort does it in place.
  void sort_ids() {
    if (changed_.size() < radix_min_ids) {
      std::sort(changed_.begin(), changed_.end());
      return;
    }
    const unsigned bits = static_cast<unsigned>(std::bit_width(*std::max_element(changed_.begin(), changed_.end())));
    const unsigned passes = std::max(1u, (bits + max_digit_bits - 1) / max_digit_bits);
    const unsigned digit = (bits + passes - 1) / passes;
    const std::size_t buckets = std::size_t{1} << digit;
    try {
      sorted_.resize(changed_.size());
      counts_.resize(buckets + 1);
    } catch (const std::bad_alloc&) {
      std::sort(changed_.begin(), changed_.end());
      return;
    }
    for (unsigned shift = 0; shift < passes * digit; shift += digit) {
      std::fill(counts_.begin(), counts_.begin() + static_cast<std::ptrdiff_t>(buckets + 1), 0);
      for (const VertexId v : changed_) ++counts_[((v >> shift) & (buckets - 1)) + 1];
      for (std::size_t b = 1; b <= buckets; ++b) counts_[b] += counts_[b - 1];
      for (const VertexId v : changed_) sorted_[counts_[(v >> shift) & (buckets - 1)]++] = v;
      changed_.swap(sorted_);
    }
  }

  static constexpr std::size_t radix_min_ids = 4096;
  static constexpr unsigned max_digit_bits = 11;

  std::size_t known_ = 0;
  std::size_t added_end_ = 0;
  bool pending_ = false;
  bool reported_ = false;
  struct Written {
    VertexId vertex;
    Value old_value;
  };
  LazyZeroVector<std::uint8_t> marks_;
  std::vector<Written> written_;
  std::vector<VertexId> changed_;
  std::vector<VertexId> sorted_;
  std::vector<std::uint32_t> counts_;
};

}  // namespace kelvane::detail
