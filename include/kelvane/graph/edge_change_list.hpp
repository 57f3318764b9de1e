// The net effect of a batch on one side: for every directed pair it names, the kind of the last
// record that touches it, sorted by (source, target). Built by a stable LSD radix sort of packed
// keys, so it costs O(records) whatever the order in which edges arrive.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kelvane/graph/memory_headroom.hpp"
#include "kelvane/graph/types.hpp"
#include "kelvane/graph/update_batch.hpp"

namespace kelvane::detail {

class EdgeChangeList {
 public:
  // Key layout, from the top: source, target, then one bit for `add`.
  std::vector<std::uint64_t> keys;

  VertexId source(std::uint64_t key) const { return static_cast<VertexId>(key >> (id_bits_ + 1)); }
  VertexId target(std::uint64_t key) const {
    return static_cast<VertexId>((key >> 1) & ((std::uint64_t{1} << id_bits_) - 1));
  }
  static bool is_add(std::uint64_t key) { return (key & 1) != 0; }

  // Ids that do not fit two to a key (2^31 and above) are left to the record-by-record path.
  static bool fits(VertexId max_id) { return std::bit_width(max_id) <= 31; }

  // Net changes of the out side; `mirror` adds v -> u for every record u -> v with u != v.
  void build(const UpdateBatch& batch, VertexId max_id, bool mirror) {
    id_bits_ = std::max(1u, static_cast<unsigned>(std::bit_width(max_id)));
    keys.clear();
    const std::size_t count = batch.updates.size() * (mirror ? 2 : 1);
    ensure_memory_for(2 * count * sizeof(std::uint64_t));  // the keys and the sort's scratch
    keys.reserve(count);
    for (const EdgeUpdate& update : batch.updates) {
      const std::uint64_t add = update.kind == UpdateKind::add ? 1 : 0;
      keys.push_back(pack(update.u, update.v, add));
      if (mirror && update.u != update.v) keys.push_back(pack(update.v, update.u, add));
    }
    sort_stable();
    keep_last_of_each_pair();
  }

  // The same changes seen from the targets: b -> a for every a -> b.
  void build_transposed(const EdgeChangeList& changes) {
    id_bits_ = changes.id_bits_;
    keys.clear();
    ensure_memory_for(2 * changes.keys.size() * sizeof(std::uint64_t));
    keys.reserve(changes.keys.size());
    for (const std::uint64_t key : changes.keys) {
      keys.push_back(pack(changes.target(key), changes.source(key), key & 1));
    }
    sort_stable();
  }

 private:
  static constexpr unsigned digit_bits = 11;
  static constexpr std::size_t bucket_count = std::size_t{1} << digit_bits;
  // Below this many keys a pass over 256 buckets costs less than one over 2048.
  static constexpr std::size_t short_list = std::size_t{1} << 14;

  std::uint64_t pack(VertexId a, VertexId b, std::uint64_t add) const {
    return (std::uint64_t{a} << (id_bits_ + 1)) | (std::uint64_t{b} << 1) | add;
  }

  // Sorts by everything above the kind bit; equal pairs keep their batch order. Large lists take one
  // pass on the top digit into cache-sized buckets, then sort each bucket on the lower digits while
  // it sits in cache, so the whole list crosses memory about twice instead of once per digit.
  void sort_stable() {
    const unsigned low = 1;
    const unsigned high = 2 * id_bits_ + 1;
    // Every slot is written before it is read: no need to clear it.
    const auto scratch = std::make_unique_for_overwrite<std::uint64_t[]>(keys.size());
    const std::span<std::uint64_t> all(keys);
    if (keys.size() < (std::size_t{1} << 16) || high - low <= digit_bits) {
      sort_digits(all, std::span(scratch.get(), keys.size()), low, high);
      return;
    }
    const unsigned top_shift = high - digit_bits;
    std::vector<std::size_t> starts(bucket_count + 1, 0);
    for (const std::uint64_t key : keys) ++starts[(key >> top_shift) + 1];
    for (std::size_t d = 1; d <= bucket_count; ++d) starts[d] += starts[d - 1];
    std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
    for (const std::uint64_t key : keys) scratch[next[key >> top_shift]++] = key;
    // Sorted bucket by bucket in the scratch, with the keys' own storage as the buckets' scratch.
    for (std::size_t d = 0; d < bucket_count; ++d) {
      const std::size_t size = starts[d + 1] - starts[d];
      if (size < 2) continue;
      sort_digits(std::span(scratch.get() + starts[d], size), all.subspan(starts[d], size), low, top_shift);
    }
    std::copy(scratch.get(), scratch.get() + keys.size(), keys.begin());
  }

  // Stable LSD radix sort of `data` on bits [low, high); `scratch` is as long.
  static void sort_digits(std::span<std::uint64_t> data, std::span<std::uint64_t> scratch, unsigned low, unsigned high) {
    if (data.size() < short_list) {
      sort_digits_by<8>(data, scratch, low, high);
    } else {
      sort_digits_by<digit_bits>(data, scratch, low, high);
    }
  }

  template <unsigned Bits>
  static void sort_digits_by(std::span<std::uint64_t> data, std::span<std::uint64_t> scratch, unsigned low, unsigned high) {
    constexpr std::size_t buckets = std::size_t{1} << Bits;
    std::span<std::uint64_t> from = data;
    std::span<std::uint64_t> to = scratch;
    for (unsigned shift = low; shift < high; shift += Bits) {
      std::array<std::size_t, buckets + 1> counts{};
      const std::uint64_t mask = buckets - 1;
      for (const std::uint64_t key : from) ++counts[((key >> shift) & mask) + 1];
      if (std::any_of(counts.begin(), counts.end(), [&](std::size_t c) { return c == from.size(); })) continue;
      for (std::size_t d = 1; d < counts.size(); ++d) counts[d] += counts[d - 1];
      for (const std::uint64_t key : from) to[counts[(key >> shift) & mask]++] = key;
      std::swap(from, to);
    }
    if (from.data() != data.data()) std::copy(from.begin(), from.end(), data.begin());
  }

  void keep_last_of_each_pair() {
    std::size_t kept = 0;
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (i + 1 < keys.size() && (keys[i] >> 1) == (keys[i + 1] >> 1)) continue;
      keys[kept++] = keys[i];
    }
    keys.resize(kept);
  }

  unsigned id_bits_ = 1;
};

}  // namespace kelvane::detail
