// A set of vertex ids that empties in O(1): each id carries the round in which it was last marked.
// Marking and testing are one array access; only a wrap of the 32-bit round counter clears the array.
// Stamps start at zero, so covering more ids writes nothing: only marked ids take memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include "kelvane/graph/lazy_zero_vector.hpp"
#include "kelvane/graph/types.hpp"

namespace kelvane::detail {

class EpochMarks {
  friend struct Access;

 public:
  // last_round lets a test start close to the wrap of the round counter.
  explicit EpochMarks(std::uint32_t last_round = 0) : round_(last_round) {}

  // Covers ids below n; ids added by growth start unmarked. Never shrinks.
  void cover(std::size_t n) {
    if (stamps_.size() < n) stamps_.resize(n);
  }
  std::size_t covered() const { return stamps_.size(); }

  // Empties the set. Stamp 0 never names a live round, so fresh entries read as unmarked.
  void begin_round() {
    if (round_ == std::numeric_limits<std::uint32_t>::max()) {
      // Clearing hands the written pages back; the regrown stamps read zero.
      const std::size_t n = stamps_.size();
      stamps_.clear();
      stamps_.resize(n);
      round_ = 0;
    }
    ++round_;
  }

  // Marks v; true when v was not marked yet in this round.
  bool mark(VertexId v) {
    if (stamps_[v] == round_) return false;
    stamps_[v] = round_;
    return true;
  }
  bool marked(VertexId v) const { return stamps_[v] == round_; }

  std::uint32_t round() const { return round_; }

 private:
  LazyZeroVector<std::uint32_t> stamps_;
  std::uint32_t round_;
};

}  // namespace kelvane::detail
