// The net effect of a batch on one side: for every directed pair it names, the kind of the last
// record that touches it, sorted by (source, target). Built by a stable LSD radix sort of packed
// keys, so it costs O(records) whatever the order in which edges arrive.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kelvane/graph/types.hpp"
#include "kelvane/graph/update_batch.hpp"

namespace kelvane {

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
    id_bits_ = std::max<unsigned>(1, std::bit_width(max_id));
    keys.clear();
    keys.reserve(batch.updates.size() * (mirror ? 2 : 1));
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
    keys.reserve(changes.keys.size());
    for (const std::uint64_t key : changes.keys) {
      keys.push_back(pack(changes.target(key), changes.source(key), key & 1));
    }
    sort_stable();
  }

 private:
  static constexpr unsigned digit_bits = 11;

  std::uint64_t pack(VertexId a, VertexId b, std::uint64_t add) const {
    return (std::uint64_t{a} << (id_bits_ + 1)) | (std::uint64_t{b} << 1) | add;
  }

  // Sorts by everything above the kind bit; equal pairs keep their batch order.
  void sort_stable() {
    const unsigned key_bits = 2 * id_bits_;
    std::vector<std::uint64_t> scratch(keys.size());
    for (unsigned shift = 1; shift < key_bits + 1; shift += digit_bits) {
      std::array<std::size_t, (1u << digit_bits) + 1> counts{};
      const std::uint64_t mask = (1u << digit_bits) - 1;
      for (const std::uint64_t key : keys) ++counts[((key >> shift) & mask) + 1];
      if (std::any_of(counts.begin(), counts.end(), [&](std::size_t c) { return c == keys.size(); })) continue;
      for (std::size_t d = 1; d < counts.size(); ++d) counts[d] += counts[d - 1];
      for (const std::uint64_t key : keys) scratch[counts[(key >> shift) & mask]++] = key;
      keys.swap(scratch);
    }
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

}  // namespace kelvane
