// The radix heap against a sorted multiset on monotone streams: pushes at or above the last key popped,
// with small steps, equal keys, and keys spread up to the top of the 62-bit distances; one key's
// entries drained with holds_last_key while pushes of that round lie above it; and clear() letting a
// smaller key in again.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <utility>
#include <vector>

#include "kelvane/analytics/radix_heap.hpp"

namespace kelvane {
namespace {

using detail::RadixHeap;

constexpr std::uint64_t top_key = (std::uint64_t{1} << 62) - 1;

struct Stream {
  const char* name;
  std::uint64_t first_span;  // keys pushed before the first pop: below this
  std::uint64_t step_span;   // later pushes: the last key popped plus below this
};

class RadixHeapStreams : public ::testing::TestWithParam<Stream> {};

TEST_P(RadixHeapStreams, PopInTheOrderOfASortedMultiset) {
  const Stream stream = GetParam();
  std::mt19937_64 rng(stream.step_span);
  RadixHeap heap;
  for (int round = 0; round < 40; ++round) {
    heap.clear();
    std::multiset<std::pair<std::uint64_t, VertexId>> reference;
    int budget = 3000;  // pushes after the first pop
    const auto push = [&](std::uint64_t key) {
      key = std::min(key, top_key);
      const auto vertex = static_cast<VertexId>(rng() % 1000);
      heap.push(key, vertex);
      reference.emplace(key, vertex);
    };
    for (int i = 0; i < 1 + static_cast<int>(rng() % 300); ++i) push(rng() % stream.first_span);
    while (!reference.empty()) {
      ASSERT_EQ(heap.size(), reference.size());
      const std::uint64_t least = heap.min_key();
      ASSERT_EQ(least, reference.begin()->first);
      // Drain this key, pushing above it meanwhile (as a level of the affected-set search does).
      while (heap.holds_last_key()) {
        // The read-ahead is exact for the key at hand: its first entry is the next pop.
        const RadixHeap::Entry* next = heap.ahead(0);
        ASSERT_NE(next, nullptr);
        const RadixHeap::Entry announced = *next;
        const RadixHeap::Entry entry = heap.pop();
        ASSERT_EQ(entry.key, announced.key);
        ASSERT_EQ(entry.vertex, announced.vertex);
        ASSERT_EQ(entry.key, least);
        const auto found = reference.find({entry.key, entry.vertex});
        ASSERT_NE(found, reference.end());
        reference.erase(found);
        for (int k = static_cast<int>(rng() % 3); k > 0 && budget > 0; --k, --budget) {
          push(least + 1 + rng() % stream.step_span);
        }
      }
      ASSERT_TRUE(reference.empty() || reference.begin()->first > least);
      // Beyond it, the read-ahead names every queued entry once, then nothing.
      if (reference.size() < 64) {
        std::multiset<std::pair<std::uint64_t, VertexId>> seen;
        for (std::size_t k = 0; k < reference.size(); ++k) {
          const RadixHeap::Entry* entry = heap.ahead(k);
          ASSERT_NE(entry, nullptr);
          seen.emplace(entry->key, entry->vertex);
        }
        EXPECT_EQ(heap.ahead(reference.size()), nullptr);
        EXPECT_EQ(seen, reference);
      }
      // Now and then a push of the key just drained, which must come out next.
      if (!reference.empty() && budget > 0 && rng() % 4 == 0) {
        --budget;
        push(least);
        ASSERT_EQ(heap.min_key(), least);
      }
    }
    EXPECT_TRUE(heap.empty());
  }
}

INSTANTIATE_TEST_SUITE_P(
    Keys, RadixHeapStreams,
    ::testing::Values(Stream{"SmallWeights", 100, 100}, Stream{"Ties", 3, 2}, Stream{"Wide", top_key, top_key / 4},
                      Stream{"NearTheTop", top_key, 1000}),
    [](const ::testing::TestParamInfo<Stream>& param_info) { return std::string(param_info.param.name); });

TEST(RadixHeap, ClearLetsASmallerKeyInAgainAndForEachSeesEveryEntry) {
  RadixHeap heap;
  for (const std::uint64_t key : {std::uint64_t{5}, top_key, std::uint64_t{9}, std::uint64_t{5}}) heap.push(key, 1);
  EXPECT_EQ(heap.pop().key, 5u);
  EXPECT_EQ(heap.pop().key, 5u);
  EXPECT_FALSE(heap.holds_last_key());
  std::vector<std::uint64_t> seen;
  heap.for_each([&](const RadixHeap::Entry& entry) { seen.push_back(entry.key); });
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen, (std::vector<std::uint64_t>{9, top_key}));
  heap.clear();
  EXPECT_TRUE(heap.empty());
  heap.push(3, 2);
  heap.push(0, 4);
  EXPECT_EQ(heap.pop().vertex, 4u);
  EXPECT_EQ(heap.pop().vertex, 2u);
  EXPECT_TRUE(heap.empty());
}

}  // namespace
}  // namespace kelvane
