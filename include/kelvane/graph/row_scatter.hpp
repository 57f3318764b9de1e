// Writes values into the rows of one CSR array, each at its row's cursor, staging them per block of
// rows first so that a flush writes many values within one block's cached stretch of the array. A
// plain scatter over a large array costs a cache and a TLB miss per value. Values of one row land in
// the order they were pushed. O(1) per value; the staging area holds about a quarter of the values.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kelvane/graph/types.hpp"

namespace kelvane::detail {

class RowScatter {
 public:
  // `cursors[x]` is where row x's next value goes; `values` holds every row's stretch.
  RowScatter(std::vector<std::uint64_t>& cursors, VertexId* values, std::size_t rows, std::uint64_t total_values)
      : cursors_(cursors), values_(values), shift_(block_shift(rows, total_values)) {
    const std::size_t blocks = rows == 0 ? 0 : ((rows - 1) >> shift_) + 1;
    staged_per_block_ = static_cast<std::uint32_t>(
        std::clamp<std::uint64_t>(total_values / (staging_fraction * std::max<std::size_t>(blocks, 1)), min_staged, max_staged));
    staged_.resize(blocks * staged_per_block_);
    fill_.assign(blocks, 0);
  }

  void push(VertexId row, VertexId value) {
    const std::size_t block = row >> shift_;
    std::uint32_t& fill = fill_[block];
    staged_[block * staged_per_block_ + fill] = (std::uint64_t{row} << 32) | value;
    if (++fill == staged_per_block_) flush(block);
  }

  void flush_all() {
    for (std::size_t block = 0; block < fill_.size(); ++block) flush(block);
  }

 private:
  // A block's stretch of about 2^15 values (128 KiB) stays in cache while a flush writes it; each
  // block stages a share of a quarter of all values, so a stretch is written in about four flushes.
  static constexpr unsigned stretch_bits = 15;
  static constexpr unsigned max_block_bits = 12;
  static constexpr std::uint64_t staging_fraction = 4;
  static constexpr std::uint64_t min_staged = 256;
  static constexpr std::uint64_t max_staged = std::uint64_t{1} << 20;

  static unsigned block_shift(std::size_t rows, std::uint64_t total_values) {
    if (rows <= 1) return 0;
    const unsigned row_bits = static_cast<unsigned>(std::bit_width(rows - 1));
    const unsigned value_bits = static_cast<unsigned>(std::bit_width(std::max<std::uint64_t>(total_values, 1)));
    // 2^shift rows hold about 2^(shift + value_bits - row_bits) values; aim for 2^stretch_bits.
    const int wanted = static_cast<int>(stretch_bits) + static_cast<int>(row_bits) - static_cast<int>(value_bits);
    const int fewest = static_cast<int>(row_bits) - static_cast<int>(max_block_bits);
    return static_cast<unsigned>(std::clamp(wanted, std::max(fewest, 0), static_cast<int>(row_bits)));
  }

  void flush(std::size_t block) {
    const std::uint64_t* staged = staged_.data() + block * staged_per_block_;
    const std::uint32_t fill = fill_[block];
    for (std::uint32_t i = 0; i < fill; ++i) {
      const std::uint64_t entry = staged[i];
      values_[cursors_[entry >> 32]++] = static_cast<VertexId>(entry);
    }
    fill_[block] = 0;
  }

  std::vector<std::uint64_t>& cursors_;
  VertexId* values_;
  unsigned shift_;
  std::uint32_t staged_per_block_ = 0;
  std::vector<std::uint64_t> staged_;
  std::vector<std::uint32_t> fill_;
};

}  // namespace kelvane::detail
