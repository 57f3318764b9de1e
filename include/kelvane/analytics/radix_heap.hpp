// A monotone min-queue of (key, vertex) entries over integer keys below 2^63 (a radix heap): every key
// pushed is at least the last key popped, as in Dijkstra's settle loop, where a push is a popped
// distance plus a weight. Bucket 0 holds the entries whose key equals the last key popped, bucket b > 0
// those whose highest bit differing from it is bit b - 1. A push costs O(1); a pop that finds bucket 0
// empty scans the first non-empty bucket for its least key and moves each of its entries to a lower
// bucket. An entry moves at most once per bit of the spread of the keys queued with it (log2 of the
// largest key minus the least), so on small weights a pop costs a few moves instead of the log(size)
// sifts of a heap, with no comparisons among the entries. Entries of equal keys pop in no fixed order.
#pragma once

#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kelvane/graph/types.hpp"

namespace kelvane::detail {

class RadixHeap {
 public:
  struct Entry {
    std::uint64_t key;
    VertexId vertex;
  };

  [[nodiscard]] bool empty() const { return size_ == 0; }
  [[nodiscard]] std::size_t size() const { return size_; }

  // Empties the queue and forgets the last key popped, so that any key may be pushed next. The
  // buckets keep their capacity.
  void clear() {
    std::uint64_t used = nonempty_;
    while (used != 0) {
      buckets_[static_cast<std::size_t>(std::countr_zero(used))].clear();
      used &= used - 1;
    }
    nonempty_ = 0;
    size_ = 0;
    last_ = 0;
  }

  // key must be at least the last key popped since clear(); may throw std::bad_alloc, with the queue
  // unchanged.
  void push(std::uint64_t key, VertexId vertex) {
    const std::size_t b = bucket_of(key);
    buckets_[b].push_back(Entry{key, vertex});
    nonempty_ |= std::uint64_t{1} << b;
    ++size_;
  }

  // The least key; the queue must not be empty.
  std::uint64_t min_key() {
    refill();
    return last_;
  }

  // Whether entries of the key last returned (by min_key or pop) remain, without moving any entry:
  // they all lie in bucket 0. A loop over one key's entries ends on it, since asking min_key instead
  // would advance the floor for pushes to the next key.
  [[nodiscard]] bool holds_last_key() const { return (nonempty_ & 1) != 0; }

  // Removes and returns an entry of the least key; the queue must not be empty.
  Entry pop() {
    refill();
    std::vector<Entry>& least = buckets_[0];
    const Entry top = least.back();
    least.pop_back();
    if (least.empty()) nonempty_ &= ~std::uint64_t{1};
    --size_;
    return top;
  }

  // An entry about k pops from now, or nullptr past the end; moves nothing. Bucket 0 is read in its pop
  // order, then the next buckets in theirs, whose keys are all above the ones before: the order within a
  // bucket beyond 0 is settled only when it moves down, so this is exact for the entries of the least
  // key already known (bucket 0) and a guess beyond. For reading ahead.
  [[nodiscard]] const Entry* ahead(std::size_t k) const {
    std::uint64_t used = nonempty_;
    while (used != 0) {
      const std::vector<Entry>& bucket = buckets_[static_cast<std::size_t>(std::countr_zero(used))];
      if (k < bucket.size()) return &bucket[bucket.size() - 1 - k];
      k -= bucket.size();
      used &= used - 1;
    }
    return nullptr;
  }

  // Calls visit(entry) for every queued entry, in no fixed order.
  template <class Visit>
  void for_each(Visit&& visit) const {
    std::uint64_t used = nonempty_;
    while (used != 0) {
      for (const Entry& entry : buckets_[static_cast<std::size_t>(std::countr_zero(used))]) visit(entry);
      used &= used - 1;
    }
  }

 private:
  static constexpr std::size_t bucket_count = 64;

  std::size_t bucket_of(std::uint64_t key) const {
    return static_cast<std::size_t>(std::bit_width(key ^ last_));
  }

  // With bucket 0 empty, the least key is in the first non-empty bucket: it becomes the last key, and
  // that bucket's entries, whose keys agree with it above their bucket's bit, move below it. Moving
  // within reserved capacity allocates only when a lower bucket grows past what it held before.
  void refill() {
    if ((nonempty_ & 1) != 0) return;
    const auto b = static_cast<std::size_t>(std::countr_zero(nonempty_));
    std::vector<Entry>& from = buckets_[b];
    std::uint64_t least = from.front().key;
    for (const Entry& entry : from) least = entry.key < least ? entry.key : least;
    last_ = least;
    for (const Entry& entry : from) {
      const std::size_t to = bucket_of(entry.key);
      buckets_[to].push_back(entry);
      nonempty_ |= std::uint64_t{1} << to;
    }
    from.clear();
    nonempty_ &= ~(std::uint64_t{1} << b);
  }

  std::array<std::vector<Entry>, bucket_count> buckets_;
  std::uint64_t nonempty_ = 0;  // bit b set while bucket b holds an entry
  std::size_t size_ = 0;
  std::uint64_t last_ = 0;
};

}  // namespace kelvane::detail
