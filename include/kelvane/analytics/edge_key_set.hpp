// An open-addressing set of 64-bit edge keys that is emptied in O(1) by advancing a generation
// stamp. prepare(m) is O(1) unless the table must grow (O(slots)); contains and insert are O(1) expected.
#pragma once

#include "kelvane/detail/requires_cxx20.hpp"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kelvane/graph/types.hpp"

namespace kelvane {

// Both orientations of an undirected edge share one key.
inline std::uint64_t edge_key(VertexId u, VertexId v, bool directed) {
  const VertexId first = directed ? u : std::min(u, v);
  const VertexId second = directed ? v : std::max(u, v);
  return (std::uint64_t{first} << 32) | second;
}

struct EdgeKeySet {
  std::vector<std::uint64_t> keys;
  std::vector<std::uint32_t> stamps;
  std::uint64_t mask = 0;
  // A slot is occupied exactly when its stamp equals this one.
  std::uint32_t stamp = 0;

  // One SplitMix64 step with the key as its state.
  static std::uint64_t hash(std::uint64_t key) {
    std::uint64_t z = key + 0x9E3779B97F4A7C15ULL;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }

  // Empties the set and makes room for m keys at a load factor below one half.
  void prepare(std::size_t m) {
    const std::size_t slots = std::bit_ceil(std::max<std::size_t>(8, 2 * m + 1));
    if (keys.size() < slots) {
      // Both vectors are replaced only once both allocations have succeeded.
      std::vector<std::uint64_t> fresh_keys(slots, 0);
      std::vector<std::uint32_t> fresh_stamps(slots, 0);
      keys.swap(fresh_keys);
      stamps.swap(fresh_stamps);
      mask = slots - 1;
      stamp = 1;
      return;
    }
    ++stamp;
    if (stamp == 0) {
      std::fill(stamps.begin(), stamps.end(), 0);
      stamp = 1;
    }
  }

  bool contains(std::uint64_t key) const {
    for (std::uint64_t slot = hash(key) & mask;; slot = (slot + 1) & mask) {
      if (stamps[slot] != stamp) return false;
      if (keys[slot] == key) return true;
    }
  }

  // Inserting a key already present changes nothing. The set must have been prepared for the batch.
  void insert(std::uint64_t key) {
    std::uint64_t slot = hash(key) & mask;
    while (stamps[slot] == stamp && keys[slot] != key) slot = (slot + 1) & mask;
    keys[slot] = key;
    stamps[slot] = stamp;
  }
};

}  // namespace kelvane
