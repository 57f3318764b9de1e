// The memory check as an embedding program sees it: a source it sets (or none), the margin an ask must
// leave, small asks answered from a recent reading only while headroom is ample, and calls refused
// by it leaving their objects as they were.
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <vector>

#include "kelvane/graph/dynamic_graph.hpp"
#include "kelvane/graph/memory_headroom.hpp"
#include "kelvane/graph/update_batch.hpp"
#include "kelvane/graph/weighted_dynamic_graph.hpp"
#include "kelvane/graph/weighted_update_batch.hpp"

namespace kelvane {
namespace {

constexpr std::uint64_t MiB = std::uint64_t{1} << 20;

std::atomic<std::uint64_t> source_bytes{0};
std::atomic<int> source_reads{0};

std::uint64_t counted_source() {
  ++source_reads;
  return source_bytes.load();
}

// Installs counted_source with `bytes` for one test and restores the process's source after it.
class MemorySource : public ::testing::Test {
 protected:
  void SetUp() override { previous_ = set_memory_available_source(&counted_source); }
  void TearDown() override { set_memory_available_source(previous_); }
  static void give(std::uint64_t bytes) {
    source_bytes = bytes;
    source_reads = 0;
    set_memory_available_source(&counted_source);  // forgets the last reading
  }

 private:
  MemoryAvailableSource previous_ = nullptr;
};

TEST_F(MemorySource, AnAskMustLeaveTheMargins) {
  give(1024 * MiB);
  // A large ask leaves an eighth of the headroom and 16 MiB more unused.
  EXPECT_NO_THROW(ensure_memory_for(static_cast<std::size_t>(1024 * MiB - 128 * MiB - 16 * MiB)));
  EXPECT_THROW(ensure_memory_for(static_cast<std::size_t>(1024 * MiB - 128 * MiB - 16 * MiB + 1)), std::bad_alloc);
  // With little headroom the second margin shrinks to another eighth: three quarters fit.
  give(8 * MiB);
  EXPECT_NO_THROW(ensure_memory_for(4096));
  EXPECT_NO_THROW(ensure_memory_for(static_cast<std::size_t>(6 * MiB)));
  EXPECT_THROW(ensure_memory_for(static_cast<std::size_t>(6 * MiB + 1)), std::bad_alloc);
  give(0);
  EXPECT_THROW(ensure_memory_for(1), std::bad_alloc);
}

TEST_F(MemorySource, SmallAsksReadAgainOnceHeadroomIsSmall) {
  give(64 * 1024 * MiB);
  for (int i = 0; i < 100; ++i) ensure_memory_for(std::size_t{1} << 20);
  EXPECT_EQ(source_reads.load(), 1);  // the first reading answers the others while it is recent
  // The asks a reading answers add up to a sixteenth of the headroom it saw: 16 MiB of 256.
  give(256 * MiB);
  for (int i = 0; i < 40; ++i) ensure_memory_for(std::size_t{1} << 20);
  EXPECT_GE(source_reads.load(), 3);
  EXPECT_LE(source_reads.load(), 4);
  // With 8 MiB every such ask reads, and one too large for it fails.
  give(8 * MiB);
  for (int i = 0; i < 5; ++i) ensure_memory_for(std::size_t{1} << 20);
  EXPECT_EQ(source_reads.load(), 5);
  EXPECT_THROW(ensure_memory_for(std::size_t{7} << 20), std::bad_alloc);
  // An ask as large as the floor always reads.
  give(64 * 1024 * MiB);
  ensure_memory_for(std::size_t{1} << 20);
  ensure_memory_for(memory_small_ask_bytes);
  EXPECT_EQ(source_reads.load(), 2);
}

TEST_F(MemorySource, NoSourceTurnsTheCheckOff) {
  set_memory_available_source(nullptr);
  EXPECT_EQ(memory_headroom(), memory_unlimited);
  EXPECT_NO_THROW(ensure_memory_for(std::numeric_limits<std::size_t>::max()));
  DynamicGraph graph;
  EXPECT_NO_THROW(graph.add_edge(0, 1));
}

UpdateBatch chain(std::size_t records, VertexId first) {
  UpdateBatch batch;
  for (std::size_t i = 0; i < records; ++i) batch.add(static_cast<VertexId>(first + i), static_cast<VertexId>(first + i + 1));
  return batch;
}

TEST_F(MemorySource, ABatchPastTheSourceIsRefusedWhole) {
  for (const bool directed : {false, true}) {
    give(1024 * MiB);
    DynamicGraph graph(0, directed);
    graph.apply(chain(1000, 0));
    const UpdateBatch large = chain(200000, 5000);
    // Less than the batch's estimated peak, far more than the graph holds.
    give(graph.apply_peak_bytes(large) / 2);
    EXPECT_THROW(graph.apply(large), std::bad_alloc);
    EXPECT_EQ(graph.version(), 1u);
    EXPECT_EQ(graph.vertex_count(), 1001u);
    EXPECT_TRUE(graph.neighbors(5000).empty());
    // A new graph would take it in bulk: refused before anything is built too.
    give(MiB);
    DynamicGraph fresh(0, directed);
    EXPECT_THROW(fresh.apply(large), std::bad_alloc);
    EXPECT_EQ(fresh.version(), 0u);
    EXPECT_EQ(fresh.vertex_count(), 0u);
    give(1024 * MiB);
    graph.apply(large);
    EXPECT_EQ(graph.neighbors(5000), std::vector<VertexId>{5001});
    EXPECT_EQ(graph.vertex_count(), 205001u);
  }
}

TEST_F(MemorySource, BatchesStopGrowingWhereTheSourceEnds) {
  give(1024 * MiB);
  UpdateBatch batch;
  for (VertexId i = 0; i < 1000; ++i) batch.add(i, i + 1);
  give(0);
  std::size_t appended = 0;
  EXPECT_THROW(
      {
        for (;; ++appended) batch.add(7, 8);
      },
      std::bad_alloc);
  // The records before the refused growth stay.
  EXPECT_EQ(batch.updates.size(), 1000 + appended);
  EXPECT_EQ(batch.updates.size(), batch.updates.capacity());

  WeightedUpdateBatch weighted;
  EXPECT_THROW(
      {
        for (;;) weighted.add(1, 2, 3);
      },
      std::bad_alloc);
}

TEST_F(MemorySource, AWeightedBatchPastTheSourceChangesNothing) {
  give(1024 * MiB);
  WeightedDynamicGraph graph(4, false);
  WeightedUpdateBatch first;
  first.add(0, 1, 5);
  graph.apply(first);
  WeightedUpdateBatch large;
  for (VertexId i = 0; i < 100000; ++i) large.add(i, i + 1, 2);
  give(graph.apply_peak_bytes(large.updates.size()) / 2);
  EXPECT_THROW(graph.apply(large), std::bad_alloc);
  EXPECT_EQ(graph.version(), 1u);
  EXPECT_EQ(graph.vertex_count(), 4u);
  EXPECT_EQ(graph.weight(0, 1), std::optional<std::uint64_t>(5));
}

}  // namespace
}  // namespace kelvane
