// The row searches against std::lower_bound, on rows spread evenly, clustered and short, for keys in,
// between, below and above the ids, from every kind of first guess; and the searches side by side
// against std::binary_search.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <utility>
#include <vector>

#include "kelvane/graph/interleaved_search.hpp"
#include "kelvane/graph/sorted_search.hpp"

namespace kelvane {
namespace {

using namespace kelvane::detail;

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

// Fewer queries than lanes, about as many, and many more; rows empty, of one id and long; keys
// present, between, below and above; several queries on one row, as a vertex's changes are.
TEST(SortedSearch, SearchesSideBySideAnswerAsBinarySearchDoes) {
  std::mt19937_64 rng(11);
  for (const std::size_t count : {std::size_t{0}, std::size_t{1}, std::size_t{5}, std::size_t{16}, std::size_t{17},
                                  std::size_t{3000}}) {
    std::vector<std::vector<VertexId>> rows;
    for (int r = 0; r < 40; ++r) {
      const std::size_t length = r % 4 == 0 ? 0 : r % 4 == 1 ? 1 : rng() % (r % 4 == 2 ? 20 : 5000);
      rows.push_back(sorted_row(rng, length, static_cast<VertexId>(rng() % 1000), 1 << 16));
    }
    std::vector<std::pair<std::size_t, VertexId>> queries;
    for (std::size_t q = 0; q < count; ++q) {
      const std::size_t r = rng() % rows.size();
      const std::vector<VertexId>& row = rows[r];
      const bool present = !row.empty() && rng() % 2 == 0;
      queries.emplace_back(r, present ? row[rng() % row.size()] : static_cast<VertexId>(rng() % (1 << 17)));
    }
    std::vector<unsigned char> found(count, 2);
    std::size_t asked = 0;
    rows_contain(
        count,
        [&](std::size_t q) {
          EXPECT_EQ(q, asked++);
          return std::pair(std::span<const VertexId>(rows[queries[q].first]), queries[q].second);
        },
        found.data());
    EXPECT_EQ(asked, count);
    for (std::size_t q = 0; q < count; ++q) {
      const std::vector<VertexId>& row = rows[queries[q].first];
      EXPECT_EQ(found[q], std::binary_search(row.begin(), row.end(), queries[q].second) ? 1 : 0) << q;
    }
  }
}

}  // namespace
}  // namespace kelvane
