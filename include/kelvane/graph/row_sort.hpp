// Stable sort of one row of ids by their low bits: insertion sort for short rows, LSD radix sort for
// the others. A comparison sort mispredicts about every other comparison on random ids; the radix
// passes are branch-free, O(length · passes) with digits sized to the row. The scratch is reused.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kelvane/graph/types.hpp"

namespace kelvane::detail {

class RowSort {
 public:
  // Sorts by the bits below `key_bits`; the bits above travel with their values.
  explicit RowSort(unsigned key_bits) : key_bits_(std::max(key_bits, 1u)) {}

  void sort(VertexId* first, VertexId* last) {
    const std::size_t length = static_cast<std::size_t>(last - first);
    if (length <= insertion_length) {
      insertion_sort(first, last);
      return;
    }
    const unsigned widest = std::min<unsigned>(max_digit_bits, static_cast<unsigned>(std::bit_width(length)) - 1);
    const unsigned passes = (key_bits_ + widest - 1) / widest;
    const unsigned digit_bits = (key_bits_ + passes - 1) / passes;
    if (scratch_.size() < length) scratch_.resize(length);
    const VertexId keys = key_mask();
    const std::size_t buckets = std::size_t{1} << digit_bits;
    VertexId* from = first;
    VertexId* to = scratch_.data();
    for (unsigned pass = 0; pass < passes; ++pass) {
      const unsigned shift = pass * digit_bits;
      const VertexId mask = static_cast<VertexId>(buckets - 1);
      const auto digit = [&](VertexId value) { return ((value & keys) >> shift) & mask; };
      std::fill(starts_.begin(), starts_.begin() + static_cast<std::ptrdiff_t>(buckets) + 1, 0);
      for (std::size_t i = 0; i < length; ++i) ++starts_[digit(from[i]) + 1];
      if (std::find(starts_.begin() + 1, starts_.begin() + static_cast<std::ptrdiff_t>(buckets) + 1, length) !=
          starts_.begin() + static_cast<std::ptrdiff_t>(buckets) + 1) {
        continue;  // one digit value throughout: the pass would move nothing
      }
      for (std::size_t d = 1; d <= buckets; ++d) starts_[d] += starts_[d - 1];
      for (std::size_t i = 0; i < length; ++i) to[starts_[digit(from[i])]++] = from[i];
      std::swap(from, to);
    }
    if (from != first) std::copy(from, from + length, first);
  }

 private:
  static constexpr std::size_t insertion_length = 32;
  static constexpr unsigned max_digit_bits = 11;

  void insertion_sort(VertexId* first, VertexId* last) const {
    const VertexId mask = key_mask();
    for (VertexId* i = first + (first != last); i < last; ++i) {
      const VertexId value = *i;
      VertexId* j = i;
      for (; j > first && (j[-1] & mask) > (value & mask); --j) *j = j[-1];
      *j = value;
    }
  }

  VertexId key_mask() const { return key_bits_ >= 32 ? ~VertexId{0} : (VertexId{1} << key_bits_) - 1; }

  unsigned key_bits_;
  std::vector<VertexId> scratch_;
  std::array<std::size_t, (std::size_t{1} << max_digit_bits) + 1> starts_{};
};

}  // namespace kelvane::detail
