// The row searches against std::lower_bound, on rows spread evenly, clustered and short, for keys in,
// between, below and above the ids, from every kind of first guess.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <vector>

#include "kelvane/graph/sorted_search.hpp"

namespace kelvane {
namespace {

std::vector<VertexId> sorted_row(std::mt19937_64& rng, std::size_t length, VertexId low, VertexId span) {
  std::vector<VertexId> row;
  for (std::size_t i = 0; i < length; ++i) row.push_back(low + static_cast<VertexId>(rng() % span));
  std::sort(row.begin(), row.end());
  row.erase(std::unique(row.begin(), row.end()), row.end());
  return row;
}

TEST(SortedSearch, EveryStartFindsTheLowerBound) {
  std::mt19937_64 rng(3);
  constexpr VertexId id_range = 1 << 20;
  for (int trial = 0; trial < 300; ++trial) {
    const std::size_t length = trial % 3 == 0 ? rng() % 40 : rng() % 3000;
    // Evenly spread over the id range, or bunched in a small part of it, as rows of local graphs are.
    const bool bunched = trial % 2 == 1;
    const VertexId low = bunched ? static_cast<VertexId>(rng() % id_range) : 0;
    const std::vector<VertexId> row = sorted_row(rng, length, low, bunched ? 5000 : id_range);
    const VertexId* first = row.data();
    const VertexId* last = row.data() + row.size();
    std::vector<VertexId> keys = {0, id_range + 6000, low};
    for (int k = 0; k < 40; ++k) keys.push_back(row.empty() || k % 2 ? static_cast<VertexId>(rng() % (id_range + 6000)) : row[rng() % row.size()]);
    for (const VertexId key : keys) {
      const VertexId* expected = std::lower_bound(first, last, key);
      ASSERT_EQ(row_lower_bound(first, last, key), expected);
      for (const std::size_t guess : {std::size_t{0}, row.size() / 2, row.size(), row.size() + 100,
                                      SpreadGuess(id_range)(key, row.size()), static_cast<std::size_t>(rng() % (row.size() + 1))}) {
        ASSERT_EQ(row_lower_bound_from(first, last, key, guess), expected) << "length " << row.size() << " guess " << guess;
      }
      ASSERT_EQ(row_contains(first, last, key), expected != last && *expected == key);
    }
  }
}

}  // namespace
}  // namespace kelvane
