// The change log's report against a sorted reference: ids written in random order, some rewritten with
// their old value (unchanged, left out), over ranges whose largest id takes one, two or three counting
// passes of the sort, and below the size where it sorts by comparison.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <random>
#include <unordered_map>
#include <vector>

#include "kelvane/analytics/change_log.hpp"

namespace kelvane {
namespace {

struct Range {
  std::size_t known;   // ids below this; the largest of them is always written
  std::size_t writes;  // distinct ids written
};

class ChangeLogReports : public ::testing::TestWithParam<Range> {};

TEST_P(ChangeLogReports, TheChangedIdsComeAscendingWithoutTheUnchanged) {
  const Range range = GetParam();
  std::mt19937_64 rng(range.known ^ range.writes);
  detail::ChangeLog<std::uint64_t> log;
  for (int round = 0; round < 3; ++round) {  // later rounds start from the marks of the one before
    log.begin(range.known);
    std::unordered_map<VertexId, std::uint64_t> now;
    std::vector<VertexId> expected;
    const auto write = [&](VertexId v) {
      if (now.contains(v)) return;
      const std::uint64_t old = rng() % 1000;
      log.note(v, old);
      log.note(v, old + 7);  // a second write keeps the first old value
      const bool changes = rng() % 5 != 0;
      now[v] = changes ? old + 1 + rng() % 9 : old;
      if (changes) expected.push_back(v);
    };
    write(static_cast<VertexId>(range.known - 1));
    while (now.size() < range.writes) write(static_cast<VertexId>(rng() % range.known));
    log.finish(range.known, [&](VertexId v) { return now.at(v); });
    std::sort(expected.begin(), expected.end());
    const auto changed = log.changed();
    ASSERT_EQ(std::vector<VertexId>(changed.begin(), changed.end()), expected);
    EXPECT_EQ(log.added_end(), range.known);
  }
}

INSTANTIATE_TEST_SUITE_P(Sizes, ChangeLogReports,
                         ::testing::Values(Range{5000, 1000}, Range{8000, 6000}, Range{1 << 16, 20000},
                                           Range{1 << 22, 30000}, Range{(1 << 23) + 5, 30000}),
                         [](const ::testing::TestParamInfo<Range>& param_info) {
                           return "Ids" + std::to_string(param_info.param.known) + "Writes" +
                                  std::to_string(param_info.param.writes);
                         });

}  // namespace
}  // namespace kelvane
