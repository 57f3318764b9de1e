// LazyZeroVector: fresh elements read zero on the heap and in a mapping alike, removed elements never
// come back after a shrink, clear or assign, growth keeps every value across the heap-to-mapping
// move, only written pages take memory, and a fill that memory cannot back fails before writing.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <fstream>
#include <limits>
#include <new>
#include <numeric>
#include <random>
#include <utility>
#include <vector>

#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif

#include "kelvane/graph/lazy_zero_vector.hpp"
#include "kelvane/graph/memory_headroom.hpp"

namespace kelvane {
namespace {

using namespace kelvane::detail;

#if defined(KELVANE_HEAP_ONLY_ARRAYS)
// With heap arrays only, nothing is ever mapped, so the checks on mapped() and on resident memory
// do not apply and are skipped.
constexpr bool heap_only = true;
#else
constexpr bool heap_only = false;
#endif

// Valgrind's own records of the client's memory count in the resident set.
bool resident_set_is_meaningful() {
#if defined(RUNNING_ON_VALGRIND)
  if (RUNNING_ON_VALGRIND) return false;
#endif
  return !heap_only;
}

// At 24 bytes an element does not divide a 4096-byte page evenly, so some elements straddle a page
// boundary, and a shrink can end in the middle of a page.
struct Triple {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
  std::uint64_t c = 0;
  bool operator==(const Triple&) const = default;
};

// Checks from index from to the end, so a test can skip the prefix that legitimately keeps its
// values. An empty range counts as zero.
template <class T>
bool all_zero(const LazyZeroVector<T>& values, std::size_t from = 0) {
  for (std::size_t i = from; i < values.size(); ++i) {
    if (!(values[i] == T{})) return false;
  }
  return true;
}

// The first two fields of statm are total and resident size, both in pages; the first is read only
// to reach the second.
std::size_t resident_bytes() {
  std::ifstream statm("/proc/self/statm");
  std::size_t pages = 0;
  std::size_t resident = 0;
  statm >> pages >> resident;
  return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// Element counts on either side of the heap limit, and one that ends off a page boundary.
class Sizes : public ::testing::TestWithParam<std::size_t> {};

TEST_P(Sizes, FreshElementsReadZero) {
  LazyZeroVector<std::uint64_t> values(GetParam());
  EXPECT_EQ(values.size(), GetParam());
  EXPECT_TRUE(all_zero(values));
  if (!heap_only) {
    // The limit is 128 KiB inclusive: 16384 elements of 8 bytes are exactly 131072 bytes and must
    // be mapped, while 300 elements take 2400 bytes and stay on the heap.
    EXPECT_EQ(values.mapped(), GetParam() * 8 >= (std::size_t{128} << 10));
  }
}

TEST_P(Sizes, ShrinkClearAndAssignNeverBringBackOldValues) {
  const std::size_t n = GetParam();
  LazyZeroVector<Triple> values(n);
  const auto fill = [&] {
    // Every field written is nonzero, so any element that survives a shrink shows up in all_zero.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = Triple{i + 1, i + 2, i + 3};
  };
  fill();
  values.resize(n / 3);
  // For n = 300 the shrink keeps indices 0 to 99, and the last one kept still holds {100, 101,
  // 102}.
  EXPECT_EQ(values[n / 3 - 1], (Triple{n / 3, n / 3 + 1, n / 3 + 2}));
  values.resize(n);
  EXPECT_TRUE(all_zero(values, n / 3));
  fill();
  values.clear();
  values.resize(n);
  EXPECT_TRUE(all_zero(values));
  fill();
  values.assign(n / 2, Triple{});
  values.resize(n);
  EXPECT_TRUE(all_zero(values));
  fill();
  values.assign(n / 2, Triple{7, 8, 9});
  values.resize(n);
  EXPECT_EQ(values[n / 2 - 1], (Triple{7, 8, 9}));
  EXPECT_TRUE(all_zero(values, n / 2));
  for (std::size_t i = 0; i < 5; ++i) values.pop_back();
  values.resize(n);
  EXPECT_TRUE(all_zero(values, n / 2));
}

TEST_P(Sizes, GrowthKeepsValuesAcrossTheMoveToAMapping) {
  const std::size_t n = GetParam();
  LazyZeroVector<std::uint32_t> values;
  std::vector<std::uint32_t> expected;
  for (std::size_t i = 0; i < n; ++i) {
    values.push_back(static_cast<std::uint32_t>(i * 7 + 1));
    expected.push_back(static_cast<std::uint32_t>(i * 7 + 1));
  }
  EXPECT_TRUE(std::equal(values.begin(), values.end(), expected.begin(), expected.end()));
  // At n = 16384 the values fill only 64 KiB, so this reserve is what asks for more than the
  // limit; at 100003 the pushes alone have already passed it.
  values.reserve(8 * n + 3);
  EXPECT_TRUE(std::equal(values.begin(), values.end(), expected.begin(), expected.end()));
  values.resize(4 * n, 5);
  EXPECT_EQ(values[n - 1], expected.back());
  EXPECT_EQ(values[4 * n - 1], 5u);
  // Elements 2n to 4n held 5 before this shrink. Growing again must show them as zero, while index
  // 2n - 1 keeps its 5.
  values.resize(2 * n);
  values.resize(8 * n);
  EXPECT_EQ(values[2 * n - 1], 5u);
  EXPECT_TRUE(all_zero(values, 2 * n));
}

TEST_P(Sizes, CopiesAreEqualAndIndependent) {
  const std::size_t n = GetParam();
  LazyZeroVector<std::uint64_t> values(n);
  for (std::size_t i = 0; i < n; i += 1000) values[i] = i + 1;
  values[n - 1] = 42;
  LazyZeroVector<std::uint64_t> copy = values;
  EXPECT_TRUE(copy == values);
  copy[0] = 9;
  EXPECT_EQ(values[0], 1u);
  LazyZeroVector<std::uint64_t> moved = std::move(copy);
  EXPECT_EQ(moved[0], 9u);
  EXPECT_EQ(moved[n - 1], 42u);
  // Assigns to a vector that was just moved from, which must still be usable as a target.
  copy = moved;
  EXPECT_TRUE(copy == moved);
}

// Runs are ascending, apart, inside the array, and hold every element written; zero_in_place then
// leaves every element zero at the same size, and writing again still works.
TEST_P(Sizes, BackedRunsHoldEveryWrittenElementAndZeroInPlaceClearsThem) {
  LazyZeroVector<Triple> values(GetParam());
  std::mt19937_64 rng(GetParam());
  std::vector<std::size_t> written;
  for (int k = 0; k < 20; ++k) {
    const std::size_t i = rng() % values.size();
    values[i] = Triple{i + 1, 0, 1};
    written.push_back(i);
  }
  values[values.size() - 1] = Triple{0, 0, 7};
  written.push_back(values.size() - 1);
  std::vector<std::pair<std::size_t, std::size_t>> runs;
  values.for_each_backed_run([&](std::size_t first, std::size_t last) { runs.emplace_back(first, last); });
  for (std::size_t r = 0; r < runs.size(); ++r) {
    EXPECT_LT(runs[r].first, runs[r].second);
    EXPECT_LE(runs[r].second, values.size());
    if (r > 0) {
      EXPECT_LE(runs[r - 1].second, runs[r].first);
    }
  }
  for (const std::size_t i : written) {
    EXPECT_TRUE(std::any_of(runs.begin(), runs.end(), [i](const auto& run) { return run.first <= i && i < run.second; }))
        << i;
  }
  values.zero_in_place();
  EXPECT_EQ(values.size(), GetParam());
  EXPECT_TRUE(all_zero(values));
  values[written.front()].b = 5;
  EXPECT_EQ(values[written.front()], (Triple{0, 5, 0}));
}

INSTANTIATE_TEST_SUITE_P(HeapAndMapping, Sizes, ::testing::Values(std::size_t{300}, std::size_t{16384},
                                                                  std::size_t{100003}, std::size_t{1} << 20));

TEST(LazyZeroVector, InsertAndEraseShiftLikeAVector) {
  LazyZeroVector<int> values{1, 2, 3};
  values.insert(values.begin() + 1, 9);
  const std::vector<int> more{7, 8};
  values.insert(values.end(), more.begin(), more.end());
  // The source range lies in the vector being shifted: 1 9 2 3 7 8 gains a copy of its own 3 7 8
  // at the front, so the values must be taken as they were before the move.
  values.insert(values.begin(), values.begin() + 3, values.end());  // from itself
  EXPECT_EQ(std::vector<int>(values.begin(), values.end()), (std::vector<int>{3, 7, 8, 1, 9, 2, 3, 7, 8}));
  values.erase(values.begin() + 1, values.begin() + 3);
  values.erase(values.begin());
  EXPECT_EQ(std::vector<int>(values.begin(), values.end()), (std::vector<int>{1, 9, 2, 3, 7, 8}));
  // The erasures cut nine elements to six, so these three slots held values before and must read
  // zero again.
  values.resize(9);
  EXPECT_EQ(values[6] + values[7] + values[8], 0);
  values.emplace_back(4);
  EXPECT_EQ(values.back(), 4);
}

TEST(LazyZeroVector, OnlyWrittenPagesTakeMemory) {
  if (!resident_set_is_meaningful()) GTEST_SKIP() << "heap arrays under AddressSanitizer are written whole; valgrind adds its own";
  const std::size_t before = resident_bytes();
  LazyZeroVector<std::uint64_t> values(std::size_t{1} << 27);  // 1 GiB
  // One write every 8 MiB touches 128 pages, about 512 KiB with 4 KiB pages, far below the 16 MiB
  // allowed. Doubling the size must not write the untouched pages either.
  for (std::size_t i = 0; i < values.size(); i += std::size_t{1} << 20) values[i] = i;
  values.resize(values.size() * 2);
  values[values.size() - 1] = 1;
  EXPECT_LT(resident_bytes(), before + (std::size_t{16} << 20));
  values.clear();
  values.resize(std::size_t{1} << 28);
  // This element held 1048576 and the last one held 1 before the clear.
  EXPECT_EQ(values[std::size_t{1} << 20], 0u);
  EXPECT_EQ(values[(std::size_t{1} << 28) - 1], 0u);
}

// A sparse array's runs cover its written pages, not the whole range, and zeroing it in place
// neither takes memory for the pages never touched nor hands back the ones in use.
TEST(LazyZeroVector, ZeroInPlaceReadsAndWritesOnlyPagesInUse) {
  if (!resident_set_is_meaningful()) GTEST_SKIP() << "heap arrays under AddressSanitizer are written whole; valgrind adds its own";
  LazyZeroVector<std::uint64_t> values(std::size_t{1} << 27);  // 1 GiB
  constexpr std::size_t stride = std::size_t{1} << 16;     // 2,048 pages written, 8 MiB
  for (std::size_t i = 0; i < values.size(); i += stride) values[i] = i + 1;
  std::size_t visited = 0;
  values.for_each_backed_run([&](std::size_t first, std::size_t last) { visited += last - first; });
  EXPECT_GE(visited, values.size() / stride);
  EXPECT_LT(visited, values.size() / 100);
  const std::size_t before = resident_bytes();
  values.zero_in_place();
  EXPECT_LT(resident_bytes(), before + (std::size_t{4} << 20));
  EXPECT_GT(resident_bytes() + (std::size_t{4} << 20), before);  // the written pages stay
  for (std::size_t i = 0; i < values.size(); i += stride) EXPECT_EQ(values[i], 0u) << i;
}

TEST(MemoryHeadroom, FillsThatMemoryCannotBackFailBeforeWriting) {
  const std::uint64_t headroom = memory_headroom();
  EXPECT_GT(headroom, 0u);
  EXPECT_NO_THROW(ensure_memory_for(std::size_t{1} << 20));
  EXPECT_THROW(ensure_memory_for(std::numeric_limits<std::size_t>::max()), std::bad_alloc);
  LazyZeroVector<std::uint64_t> values{1, 2, 3};
  // Twice the headroom, so that a broken check could not be mistaken for a slow one.
  const std::size_t beyond = static_cast<std::size_t>(std::min<std::uint64_t>(headroom, std::uint64_t{1} << 50)) / 4;
  // The fill value is nonzero, so every new element would have to be written. A quarter of the
  // headroom as a count of 8-byte elements is twice the headroom in bytes: 8 GiB free gives a 16
  // GiB request.
  EXPECT_THROW(values.resize(beyond, 7), std::bad_alloc);
  EXPECT_THROW(values.assign(beyond, 7), std::bad_alloc);
  // Both calls must throw before touching anything, since an assign that had begun would have
  // overwritten 1, 2, 3 with 7.
  EXPECT_EQ(std::vector<std::uint64_t>(values.begin(), values.end()), (std::vector<std::uint64_t>{1, 2, 3}));
}

}  // namespace
}  // namespace kelvane
