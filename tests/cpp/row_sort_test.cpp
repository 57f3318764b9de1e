// RowSort against std::stable_sort on the key bits: rows of every length around the insertion-sort
// limit and the digit sizes, with equal keys told apart by the bits above the key.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "kelvane/graph/row_sort.hpp"

namespace kelvane {
namespace {

using namespace kelvane::detail;

TEST(RowSort, SortsByTheKeyBitsAndKeepsTheOrderOfEqualKeys) {
  std::mt19937_64 rng(5);
  for (const unsigned key_bits : {1u, 5u, 11u, 20u, 31u}) {
    RowSort sort(key_bits);
    const VertexId key_mask = key_bits >= 32 ? ~VertexId{0} : (VertexId{1} << key_bits) - 1;
    for (const std::size_t length : {0ul, 1ul, 2ul, 31ul, 32ul, 33ul, 100ul, 2047ul, 5000ul, 70000ul}) {
      std::vector<VertexId> row(length);
      // Few distinct keys where the key is narrow, so that many are equal; the top bit marks half.
      for (VertexId& value : row) value = (static_cast<VertexId>(rng()) & key_mask) | (rng() % 2 ? 0x80000000u : 0);
      std::vector<VertexId> expected = row;
      std::stable_sort(expected.begin(), expected.end(),
                       [&](VertexId a, VertexId b) { return (a & key_mask) < (b & key_mask); });
      sort.sort(row.data(), row.data() + row.size());
      ASSERT_EQ(row, expected) << "key bits " << key_bits << ", length " << length;
    }
  }
}

}  // namespace
}  // namespace kelvane
