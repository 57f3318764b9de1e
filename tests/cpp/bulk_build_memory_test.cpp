// The bulk build on a team under a memory source that stands for a limit: the source gives a budget
// less what the process's resident set has grown by since the build began, as a memory cgroup would.
// Across budgets around the build's peak, every build the check lets through must peak (the resident
// high-water mark) within its budget, and every refused one must leave the graph untouched.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "kelvane/graph/dynamic_graph.hpp"
#include "kelvane/graph/memory_headroom.hpp"
#include "kelvane/parallel/worker_team.hpp"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define KELVANE_RESIDENT_SET_IS_THE_PROGRAMS 0
#else
#define KELVANE_RESIDENT_SET_IS_THE_PROGRAMS 1
#endif

namespace kelvane {
namespace {

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

#if defined(__linux__)
// VmRSS or VmHWM of this process, in bytes.
std::uint64_t status_bytes(const char* key) {
  const std::optional<std::string> status = detail::read_file("/proc/self/status");
  return status ? detail::field(*status, key).value_or(0) * 1024 : 0;
}

// Sets VmHWM to the current resident set; false where the kernel does not allow it.
[[maybe_unused]] bool reset_peak() {
  std::FILE* file = std::fopen("/proc/self/clear_refs", "w");
  if (file == nullptr) return false;
  const bool written = std::fputs("5", file) >= 0;
  return std::fclose(file) == 0 && written;
}
#endif

std::atomic<std::uint64_t> budget{0};
std::atomic<std::uint64_t> resident_at_start{0};

[[maybe_unused]] std::uint64_t budget_source() {
#if defined(__linux__)
  const std::uint64_t resident = status_bytes("VmRSS:");
  const std::uint64_t grown = resident > resident_at_start ? resident - resident_at_start : 0;
  return grown >= budget ? 0 : budget - grown;
#else
  return memory_unlimited;
#endif
}

// Random add records held as id pairs, 8 bytes each, split as the importers split their arrays.
class PairSource {
 public:
  PairSource(std::size_t records, VertexId vertices, std::uint64_t seed) : ids_(2 * records) {
    std::mt19937_64 random(seed);
    for (VertexId& id : ids_) id = static_cast<VertexId>(random() % vertices);
  }
  std::size_t size() const { return ids_.size() / 2; }
  template <class Visit>
  void for_each(Visit&& visit) const {
    for_each_part(1, 0, visit);
  }
  template <class Visit>
  void for_each_part(std::size_t parts, std::size_t part, Visit&& visit) const {
    const auto [begin, end] = even_share(size(), parts, part);
    for (std::size_t i = begin; i < end; ++i) visit(ids_[2 * i], ids_[2 * i + 1], true);
  }

 private:
  std::vector<VertexId> ids_;
};

TEST(BulkBuildMemory, ATeamBuildTheCheckLetsThroughPeaksWithinItsBudget) {
#if !defined(__linux__) || !KELVANE_RESIDENT_SET_IS_THE_PROGRAMS
  GTEST_SKIP() << "needs the resident set of an uninstrumented Linux process";
#else
  // Under valgrind the resident set is the tool's, and the builds would take minutes.
  const char* preload = std::getenv("LD_PRELOAD");
  if (preload != nullptr && std::string(preload).find("vgpreload") != std::string::npos) {
    GTEST_SKIP() << "the resident set under valgrind is not the program's";
  }
  if (!reset_peak() || status_bytes("VmHWM:") == 0) GTEST_SKIP() << "no resettable VmHWM here";
  // 16 edges per vertex, so that the rows' build rather than the per-vertex storage sets the peak;
  // large enough that the check's 16 MiB margin is a small part of the budgets.
  const PairSource records(std::size_t{1} << 22, VertexId{1} << 18, 7);
  const MemoryAvailableSource previous = set_memory_available_source(&budget_source);
  for (const bool directed : {false, true}) {
    int built = 0;
    int refused = 0;
    for (std::uint64_t limit = 48 * MiB; limit <= 240 * MiB; limit = limit * 41 / 40) {
      DynamicGraph graph(0, directed);
      budget = limit;
      set_memory_available_source(&budget_source);  // forgets the last reading
      ASSERT_TRUE(reset_peak());
      resident_at_start = status_bytes("VmRSS:");
      bool taken = false;
      try {
        taken = graph.apply_bulk(records, 4);
        ASSERT_TRUE(taken);
        ++built;
      } catch (const std::bad_alloc&) {
        EXPECT_EQ(graph.version(), 0u);
        EXPECT_EQ(graph.vertex_count(), 0u);
        ++refused;
      }
      // Refused part-way or not, the build never held more than it was given.
      const std::uint64_t peak = status_bytes("VmHWM:") - resident_at_start;
      EXPECT_LE(peak, limit) << (directed ? "directed, " : "undirected, ") << (taken ? "built" : "refused")
                             << ", peak " << peak / MiB << " MiB of " << limit / MiB;
    }
    // The budgets cross the window: the smallest refuse the build, the largest take it.
    EXPECT_GT(built, 0);
    EXPECT_GT(refused, 0);
  }
  set_memory_available_source(previous);
#endif
}

}  // namespace
}  // namespace kelvane
