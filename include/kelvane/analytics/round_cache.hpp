// Per-vertex values that stay valid for one round and are forgotten in O(1) when the next begins:
// each entry carries the round in which it was stored. A lookup is one access to a small entry;
// only a wrap of the 32-bit round counter clears the table. An empty entry is all zero bytes, so
// covering more ids writes nothing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <limits>
#include "kelvane/graph/lazy_zero_vector.hpp"
#include "kelvane/graph/types.hpp"

namespace kelvane::detail {

template <class T>
class RoundCache {
 public:
  // last_round lets a test start close to the wrap of the round counter.
  explicit RoundCache(std::uint32_t last_round = 0) : round_(last_round) {}

  // Covers ids below n; ids added by growth start empty. Never shrinks.
  void cover(std::size_t n) {
    if (entries_.size() < n) entries_.resize(n);
  }

  // Forgets every stored value. Stamp 0 never names a live round, so fresh entries read as empty.
  void begin_round() {
    if (round_ == std::numeric_limits<std::uint32_t>::max()) {
      const std::size_t n = entries_.size();
      entries_.clear();
      entries_.resize(n);
      round_ = 0;
    }
    ++round_;
  }

  // The value stored for v in this round, computing and storing it with compute() first if needed.
  template <class Compute>
  T get(VertexId v, Compute&& compute) {
    Entry& entry = entries_[v];
    if (entry.round != round_) {
      entry.value = compute();
      entry.round = round_;
    }
    return entry.value;
  }

  std::uint32_t round() const { return round_; }

 private:
  struct Entry {
    T value{};
    std::uint32_t round = 0;
  };

  LazyZeroVector<Entry> entries_;
  std::uint32_t round_;
};

}  // namespace kelvane::detail
