// Checkpoints in C++: CRC32C against its published check value and the table method, round trips of
// every analysis on seeded random streams compared batch by batch with the originals (graph rows,
// degrees, version, and each analysis's observable values), and refusal of every truncation and of a
// flipped byte at every offset of a small checkpoint.
#include <gtest/gtest.h>

#include <cstdint>
#include <algorithm>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "kelvane/checkpoint/checkpoint.hpp"
#include "kelvane/checkpoint/crc32c.hpp"
#include "graph_invariants.hpp"

namespace kelvane {
namespace {

namespace ck = kelvane::checkpoint;

// The published value anchors both functions first, since comparing them only with each other
// would not show an error they share. After that the portable one is the reference for every size
// and offset.
TEST(Crc32c, MatchesTheCheckValueAndTheTableMethod) {
  const char* check = "123456789";
  EXPECT_EQ(ck::crc32c(check, 9), 0xE3069283u);
  EXPECT_EQ(ck::crc32c_portable(check, 9), 0xE3069283u);
  std::mt19937_64 random(7);
  std::vector<unsigned char> bytes(400000);
  // The cast keeps the low 8 bits of each 64-bit draw, and the fixed seed makes a failure
  // repeatable.
  for (auto& b : bytes) b = static_cast<unsigned char>(random());
  // Past 96 KiB the hardware method runs three stripes at once and joins them.
  for (const std::size_t size : {0, 1, 7, 8, 9, 63, 64, 65, 4999, 5000, 98303, 98304, 98317, 196608, 399000}) {
    // The same lengths start at shifted addresses, so at least two of the three starts are not
    // 8-byte aligned.
    for (const std::size_t offset : {0, 1, 3}) {
      // The largest case ends at 3 + 399000 = 399003, within the 400000 bytes; the check keeps a
      // larger size added to the list from reading past the buffer.
      if (offset + size > bytes.size()) continue;
      EXPECT_EQ(ck::crc32c(bytes.data() + offset, size), ck::crc32c_portable(bytes.data() + offset, size));
    }
  }
  // Continuation: two pieces give the value of the whole.
  EXPECT_EQ(ck::crc32c(bytes.data() + 100, 900, ck::crc32c(bytes.data(), 100)), ck::crc32c(bytes.data(), 1000));
}

// Draws both endpoints from 0 to range - 1, so range must be at least 1. A batch may repeat a
// pair, join a vertex to itself or remove an edge that was never added. removals is the
// probability that a record is a removal, and hub_every 0 turns the hub off.
UpdateBatch random_batch(std::mt19937_64& random, std::uint32_t range, std::size_t records, double removals,
                         std::uint32_t hub_every = 0) {
  UpdateBatch batch;
  std::uniform_int_distribution<std::uint32_t> id(0, range - 1);
  std::bernoulli_distribution remove(removals);
  for (std::size_t i = 0; i < records; ++i) {
    std::uint32_t u = id(random);
    // With hub_every 5, records 0, 5, 10 and so on start at vertex 0. The draw for u has already
    // been made, so turning the hub on does not shift the random numbers that follow.
    if (hub_every != 0 && i % hub_every == 0) u = 0;  // a hub
    // Braces evaluate their items left to right, so v is drawn before the kind. As function
    // arguments the two draws could come in either order and the stream would depend on the
    // compiler.
    batch.updates.push_back(EdgeUpdate{u, id(random), remove(random) ? UpdateKind::remove : UpdateKind::add, 0});
  }
  return batch;
}

// An ASSERT here leaves only this helper, and the caller carries on. The vertex counts must be
// compared first because the loop uses the ids of a to read rows of b. Rows are compared with
// their order, not as sets.
void expect_same_graph(const DynamicGraph& a, const DynamicGraph& b) {
  ASSERT_EQ(a.vertex_count(), b.vertex_count());
  EXPECT_EQ(a.version(), b.version());
  EXPECT_EQ(a.directed(), b.directed());
  for (VertexId x = 0; x < a.vertex_count(); ++x) {
    ASSERT_EQ(a.neighbors(x), b.neighbors(x)) << x;
    ASSERT_EQ(a.in_neighbors(x), b.in_neighbors(x)) << x;
    ASSERT_EQ(a.out_degree(x), b.out_degree(x));
  }
}

// Every analysis passed must belong to this graph, or save throws std::invalid_argument. The
// buffer is moved out because the sink ends with this call.
std::vector<unsigned char> to_bytes(const DynamicGraph& graph, std::initializer_list<ck::AnalysisRef<DynamicGraph>> analyses) {
  ck::MemorySink sink;
  ck::save(sink, graph, analyses);
  return std::move(sink.bytes());
}

// A CheckpointError from load passes through to the caller, which the refusal tests rely on.
// std::get throws std::bad_variant_access if the checkpoint holds the other graph type.
ck::Loaded<DynamicGraph> from_bytes(const std::vector<unsigned char>& bytes) {
  ck::MemorySource source(bytes.data(), bytes.size());
  return std::get<ck::Loaded<DynamicGraph>>(ck::load(source));
}

// One shape of graph to save: ids are drawn below range, records is the size of each batch before
// the save, and hub_every 0 means no hub. The label becomes the test's name, so it must be unique.
struct Stream {
  bool directed;
  std::uint32_t range;
  std::size_t records;
  std::uint32_t hub_every;
  bool compact;
  const char* label;
};

class RoundTrip : public ::testing::TestWithParam<Stream> {};

// Builds state through five analyses on one graph, saves and loads it, then feeds the same batches
// to both sides. Comparing after every batch shows state that was lost in the file but only
// matters to a later repair.
TEST_P(RoundTrip, EveryAnalysisAgreesWithItsOriginalAfterEveryLaterBatch) {
  const Stream stream = GetParam();
  // Streams with the same range get the same seed, so the undirected and directed cases of range
  // 300 draw the same numbers and differ only in direction.
  std::mt19937_64 random(1234 + stream.range);
  DynamicGraph graph(0, stream.directed);
  BasicIncrementalBFS<DynamicGraph> bfs(graph, 1);
  BasicIncrementalComponents<DynamicGraph> components(graph);
  BasicIncrementalKCore<DynamicGraph> kcore(graph);
  BasicIncrementalPageRank<DynamicGraph> pagerank(graph, 0.85);
  IncrementalTriangleCount triangles(graph);
  // Mid-stream: the first batches build the graph through every analysis, with folds on the way.
  for (int i = 0; i < 6; ++i) {
    // The first two batches only add, which gives the removals in the next four some edges to
    // find.
    const UpdateBatch batch = random_batch(random, stream.range, stream.records, i < 2 ? 0.0 : 0.3, stream.hub_every);
    bfs.apply(batch);
    components.apply(batch);
    kcore.apply(batch);
    pagerank.apply(batch, 24, 1e-9, 0.6);
    triangles.apply(batch);
  }
  // Runs before the far batch, so the saved graph is a compacted one that has taken one more edge
  // since.
  if (stream.compact) graph.compact();
  // Far ids: the last batch before the save names an id far beyond the range.
  UpdateBatch far;
  // For range 300 the id is 2 103, and no batch so far has named an id from 300 to 2 102. The save
  // therefore has to carry a long run of vertices without edges.
  far.updates.push_back(EdgeUpdate{2, stream.range * 7 + 3, UpdateKind::add, 0});
  bfs.apply(far);
  components.apply(far);
  kcore.apply(far);
  pagerank.apply(far, 24, 1e-9, 0.6);
  triangles.apply(far);

  // The order in the braces fixes the index of each analysis in the loaded list; the std::get
  // calls below throw if a type comes back in another place.
  auto loaded = from_bytes(to_bytes(graph, {&bfs, &components, &kcore, &pagerank, &triangles}));
  // The graph and the analyses stay owned by loaded, which must outlive all these references.
  DynamicGraph& graph2 = *loaded.graph;
  ASSERT_EQ(loaded.analyses.size(), 5u);
  auto& bfs2 = *std::get<std::unique_ptr<BasicIncrementalBFS<DynamicGraph>>>(loaded.analyses[0]);
  auto& components2 = *std::get<std::unique_ptr<BasicIncrementalComponents<DynamicGraph>>>(loaded.analyses[1]);
  auto& kcore2 = *std::get<std::unique_ptr<BasicIncrementalKCore<DynamicGraph>>>(loaded.analyses[2]);
  auto& pagerank2 = *std::get<std::unique_ptr<BasicIncrementalPageRank<DynamicGraph>>>(loaded.analyses[3]);
  auto& triangles2 = *std::get<std::unique_ptr<IncrementalTriangleCount>>(loaded.analyses[4]);

  // Compares everything observable on both sides. The ASSERTs inside leave only this lambda, so
  // the loop below has to check for failure itself.
  const auto expect_same = [&](int step) {
    SCOPED_TRACE(step);
    kelvane::testing::expect_invariants(graph2);  // the storage a load builds is one the graph's own code keeps
    expect_same_graph(graph, graph2);
    EXPECT_EQ(bfs.distances(), bfs2.distances());
    EXPECT_EQ(bfs.affected_count(), bfs2.affected_count());
    for (VertexId x = 0; x < graph.vertex_count(); ++x) ASSERT_EQ(components.component(x), components2.component(x));
    EXPECT_EQ(components.last_repaired_vertices(), components2.last_repaired_vertices());
    EXPECT_EQ(kcore.core(), kcore2.core());
    EXPECT_EQ(kcore.last_repaired_vertices(), kcore2.last_repaired_vertices());
    // Equal core numbers could also come from two different ways of repairing, so the internal
    // records of the last apply are compared as well.
    EXPECT_EQ(detail::Access::last_apply_repeeled(kcore), detail::Access::last_apply_repeeled(kcore2));
    EXPECT_EQ(detail::Access::last_local_work(kcore), detail::Access::last_local_work(kcore2));
    // Exact equality of floating-point sums needs the same operations in the same order on both
    // sides, so a row restored in another order could already break it.
    EXPECT_EQ(pagerank.values(), pagerank2.values());  // bit for bit
    EXPECT_EQ(pagerank.last_repaired_vertices(), pagerank2.last_repaired_vertices());
    EXPECT_EQ(pagerank.last_repair_iterations(), pagerank2.last_repair_iterations());
    EXPECT_EQ(pagerank.last_residual_l1(), pagerank2.last_residual_l1());
    EXPECT_EQ(pagerank.last_residual_linf(), pagerank2.last_residual_linf());
    EXPECT_EQ(pagerank.last_full_recompute_converged(), pagerank2.last_full_recompute_converged());
    EXPECT_EQ(triangles.value(), triangles2.value());
    // Generic because the four analyses have different types. The triangle count is left out and
    // has only its last seen version compared.
    const auto expect_same_changes = [](const auto& a, const auto& b) {
      EXPECT_EQ(a.changes_reported(), b.changes_reported());
      EXPECT_TRUE(std::ranges::equal(a.changed_vertices(), b.changed_vertices()));
      EXPECT_EQ(a.added_vertices(), b.added_vertices());
      EXPECT_EQ(a.last_seen_version(), b.last_seen_version());
    };
    expect_same_changes(bfs, bfs2);
    expect_same_changes(components, components2);
    expect_same_changes(kcore, kcore2);
    expect_same_changes(pagerank, pagerank2);
    EXPECT_EQ(triangles.last_seen_version(), triangles2.last_seen_version());
  };
  // Compared before any new batch, so a difference here comes from the save or the load and not
  // from a later repair.
  expect_same(0);
  for (int step = 1; step <= 8; ++step) {
    // Ids now reach 40 past the old range, so vertices that were saved without edges gain their
    // first ones. Steps 3 and 6 take 600 records and the others 25, to cover large and small
    // repairs.
    const UpdateBatch batch = random_batch(random, stream.range + 40, step % 3 == 0 ? 600 : 25, 0.4, stream.hub_every);
    bfs.apply(batch);
    bfs2.apply(batch);
    components.apply(batch);
    components2.apply(batch);
    kcore.apply(batch);
    kcore2.apply(batch);
    pagerank.apply(batch, 24, 1e-9, 0.6);
    pagerank2.apply(batch, 24, 1e-9, 0.6);
    triangles.apply(batch);
    triangles2.apply(batch);
    expect_same(step);
    // Stops at the first step that differs; later steps would only repeat the damage.
    if (::testing::Test::HasFailure()) return;
  }
}

// The cases run from sparse, 400 records over 300 ids, to dense, 30000 over 2000. The hub case
// starts 600 of its 3000 records at vertex 0.
INSTANTIATE_TEST_SUITE_P(Streams, RoundTrip,
                         ::testing::Values(Stream{false, 300, 400, 0, false, "undirected"},
                                         Stream{true, 300, 400, 0, false, "directed"},
                                         Stream{false, 2000, 30000, 0, false, "undirected folded"},
                                         Stream{true, 2000, 30000, 0, true, "directed compacted"},
                                         Stream{false, 500, 3000, 5, true, "undirected hub compacted"}),
                         [](const ::testing::TestParamInfo<Stream>& param) {
                           // Test names may not contain spaces, so "directed compacted" becomes
                           // directed_compacted.
                           std::string name = param.param.label;
                           for (char& c : name) c = c == ' ' ? '_' : c;
                           return name;
                         });

// The weighted counterpart of the round trip, with one analysis and ids fixed at 0 to 399. Each
// batch is drawn once and given to both sides, as a second call would draw different records.
TEST(WeightedRoundTrip, DistancesAndRowsAgreeAfterEveryLaterBatch) {
  for (const bool directed : {false, true}) {
    std::mt19937_64 random(99);
    WeightedDynamicGraph graph(0, directed);
    BasicIncrementalWeightedSSSP<WeightedDynamicGraph> sssp(graph, 0);
    const auto batch_of = [&](std::size_t records, double removals) {
      WeightedUpdateBatch batch;
      std::uniform_int_distribution<std::uint32_t> id(0, 399);
      std::uniform_int_distribution<std::uint64_t> weight(1, 50);
      std::bernoulli_distribution remove(removals);
      for (std::size_t i = 0; i < records; ++i) {
        const VertexId u = id(random);
        const VertexId v = id(random);
        const std::uint64_t w = weight(random);
        WeightedEdgeUpdate update{u, v, w, remove(random) ? UpdateKind::remove : UpdateKind::add, 0};
        batch.updates.push_back(update);
      }
      return batch;
    };
    for (int i = 0; i < 4; ++i) sssp.apply(batch_of(800, i == 0 ? 0.0 : 0.2));
    ck::MemorySink sink;
    ck::save(sink, graph, {&sssp});
    ck::MemorySource source(sink.bytes().data(), sink.bytes().size());
    auto loaded = std::get<ck::Loaded<WeightedDynamicGraph>>(ck::load(source));
    // Picks the alternative by position, so the shortest-path analysis must stay first in the
    // weighted variant.
    auto& sssp2 = *std::get<0>(loaded.analyses[0]);
    EXPECT_TRUE(std::ranges::equal(sssp.changed_vertices(), sssp2.changed_vertices()));
    EXPECT_EQ(sssp.last_seen_version(), sssp2.last_seen_version());
    // Even steps apply 20 records and odd ones 400, and last_full_run must agree each time, so
    // both sides have to choose the same method as well as reach the same distances.
    for (int step = 0; step < 6; ++step) {
      const WeightedUpdateBatch batch = batch_of(step % 2 == 0 ? 20 : 400, 0.3);
      sssp.apply(batch);
      sssp2.apply(batch);
      ASSERT_EQ(graph.vertex_count(), loaded.graph->vertex_count());
      EXPECT_EQ(graph.version(), loaded.graph->version());
      for (VertexId x = 0; x < graph.vertex_count(); ++x) ASSERT_EQ(graph.neighbors(x), loaded.graph->neighbors(x));
      ASSERT_EQ(sssp.distances(), sssp2.distances());
      EXPECT_EQ(sssp.last_affected(), sssp2.last_affected());
      EXPECT_EQ(sssp.last_full_run(), sssp2.last_full_run());
      EXPECT_TRUE(std::ranges::equal(sssp.changed_vertices(), sssp2.changed_vertices()));
      EXPECT_EQ(sssp.added_vertices(), sssp2.added_vertices());
    }
  }
}

TEST(Refusal, EveryTruncationAndEveryFlippedByteIsRefused) {
  std::mt19937_64 random(5);
  DynamicGraph graph(0, true);
  BasicIncrementalBFS<DynamicGraph> bfs(graph, 0);
  BasicIncrementalKCore<DynamicGraph> kcore(graph);
  bfs.apply(random_batch(random, 40, 120, 0.0));
  // This batch goes through kcore alone, so bfs is saved without having taken it, and the load
  // must still accept the file.
  kcore.apply(random_batch(random, 40, 60, 0.3));
  const std::vector<unsigned char> bytes = to_bytes(graph, {&bfs, &kcore});
  // The control: if the intact bytes did not load, the refusals below would prove nothing.
  EXPECT_NO_THROW(from_bytes(bytes));
  for (std::size_t length = 0; length < bytes.size(); ++length) {
    const std::vector<unsigned char> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(length));
    EXPECT_THROW(from_bytes(cut), ck::CheckpointError) << length;
  }
  // A single extra byte at the end must be refused too, even though everything before it is
  // intact.
  std::vector<unsigned char> longer = bytes;
  longer.push_back(0);
  EXPECT_THROW(from_bytes(longer), ck::CheckpointError);
  for (std::size_t at = 0; at < bytes.size(); ++at) {
    std::vector<unsigned char> flipped = bytes;
    // XOR with a nonzero value changes the byte whatever it held, so every trial is real damage.
    flipped[at] ^= 0x10;
    EXPECT_THROW(from_bytes(flipped), ck::CheckpointError) << at;
  }
}

// Many checkpoints in one buffer: each loads as it does alone, in place where aligned and by copy where
// not; a damaged one in the middle is named by its index after the ones before it were taken.
TEST(LoadEach, LoadsEveryCheckpointAndNamesTheDamagedOne) {
  std::mt19937_64 random(8);
  std::vector<std::unique_ptr<DynamicGraph>> graphs;
  std::vector<std::unique_ptr<BasicIncrementalKCore<DynamicGraph>>> cores;
  std::vector<unsigned char> blob;
  // Checkpoint i occupies the bytes from offsets[i] up to offsets[i + 1], so six checkpoints need
  // seven offsets.
  std::vector<std::uint64_t> offsets{0};
  for (int i = 0; i < 6; ++i) {
    // Each analysis is bound to its graph's address, which unique_ptr keeps fixed while the vector
    // grows. Odd indices are directed, so both kinds lie in one buffer.
    graphs.push_back(std::make_unique<DynamicGraph>(0, i % 2 == 1));
    cores.push_back(std::make_unique<BasicIncrementalKCore<DynamicGraph>>(*graphs.back()));
    cores.back()->apply(random_batch(random, 30 + 10 * static_cast<std::uint32_t>(i), 80, 0.0));
    const std::vector<unsigned char> bytes = to_bytes(*graphs.back(), {cores.back().get()});
    blob.insert(blob.end(), bytes.begin(), bytes.end());
    offsets.push_back(blob.size());
  }
  for (const std::size_t shift : {std::size_t{0}, std::size_t{1}}) {  // 1: no section is 8-byte aligned
    std::vector<unsigned char> shifted(shift, 0);
    shifted.insert(shifted.end(), blob.begin(), blob.end());
    std::size_t taken = 0;
    ck::load_each(shifted.data() + shift, blob.size(), offsets, [&](std::size_t i, ck::LoadedCheckpoint&& loaded) {
      // Checks the order and counts in one step: the callback must come for 0, 1, 2 and so on
      // without gaps.
      ASSERT_EQ(i, taken++);
      auto& part = std::get<ck::Loaded<DynamicGraph>>(loaded);
      expect_same_graph(*part.graph, *graphs[i]);
      const auto& core = *std::get<std::unique_ptr<BasicIncrementalKCore<DynamicGraph>>>(part.analyses.at(0));
      EXPECT_EQ(core.core(), cores[i]->core());
    });
    EXPECT_EQ(taken, graphs.size());
  }
  std::vector<unsigned char> damaged = blob;
  // Flips one bit halfway through checkpoint 3, so 0, 1 and 2 are handed over before the error and
  // taken ends at 3.
  damaged[offsets[3] + (offsets[4] - offsets[3]) / 2] ^= 0x01;
  std::size_t taken = 0;
  try {
    ck::load_each(damaged.data(), damaged.size(), offsets, [&](std::size_t, ck::LoadedCheckpoint&&) { ++taken; });
    ADD_FAILURE() << "the damaged checkpoint loaded";
  } catch (const ck::IndexedCheckpointError& error) {
    EXPECT_EQ(error.index(), 3u);
    // rfind with position 0 can match only at the start, so this tests that the message begins
    // with the given text.
    EXPECT_EQ(std::string(error.what()).rfind("checkpoint 3 of 6, section ", 0), 0u) << error.what();
  }
  EXPECT_EQ(taken, 3u);
  // Offsets must not decrease: the second range here would end before it starts.
  const std::vector<std::uint64_t> backwards{0, offsets[2], offsets[1]};
  EXPECT_THROW(ck::load_each(blob.data(), blob.size(), backwards, [](std::size_t, ck::LoadedCheckpoint&&) {}),
               ck::IndexedCheckpointError);
}

// The two graphs are equal in content, so the refusal rests on which object the analysis is bound
// to. The empty sink shows that the check comes before the first byte is written.
TEST(Refusal, AnAnalysisOfAnotherGraphIsNotSaved) {
  DynamicGraph graph(4);
  DynamicGraph other(4);
  BasicIncrementalBFS<DynamicGraph> bfs(other, 0);
  ck::MemorySink sink;
  EXPECT_THROW(ck::save(sink, graph, {&bfs}), std::invalid_argument);
  EXPECT_TRUE(sink.bytes().empty());
}

TEST(AtomicFile, ReplacesTheTargetAndLeavesNoTemporaryFile) {
  // The process id keeps test runs at the same time out of each other's folder.
  const std::filesystem::path folder = std::filesystem::temp_directory_path() / ("kelvane-ck-" + std::to_string(::getpid()));
  std::filesystem::create_directories(folder);
  const std::filesystem::path target = folder / "graph.kvc";
  DynamicGraph graph(10);
  graph.add_edge(1, 2);
  ck::save(target, graph);
  graph.add_edge(3, 4);
  // Saves over an existing file; the load below must show the edge 3 - 4, which only the second
  // save has.
  ck::save(target, graph);
  auto loaded = std::get<ck::Loaded<DynamicGraph>>(ck::load(target));
  expect_same_graph(graph, *loaded.graph);
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) files += entry.is_regular_file() ? 1 : 0;
  EXPECT_EQ(files, 1u);
  // save does not create missing folders; it reports them as a std::system_error.
  EXPECT_THROW(ck::save(folder / "missing" / "graph.kvc", graph), std::system_error);
  std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace kelvane

namespace kelvane {
namespace {

// Rewrites the payload CRC of every section, so that damage reaches the field checks behind it.
void reseal(std::vector<unsigned char>& bytes) {
  std::size_t at = ck::file_header_bytes;
  while (at + ck::section_header_bytes <= bytes.size()) {
    std::uint64_t size;
    // Copied with memcpy because a section may start at any byte, where reading a 64-bit value
    // through a pointer could be misaligned.
    std::memcpy(&size, bytes.data() + at + 8, 8);
    const std::size_t payload = at + ck::section_header_bytes;
    if (payload + size + ck::section_trailer_bytes > bytes.size()) return;
    const std::uint32_t crc = ck::crc32c(bytes.data() + payload, size);
    std::memcpy(bytes.data() + payload + size, &crc, 4);
    at = payload + size + ck::section_trailer_bytes;
  }
}

// Without resealing, the checksums would stop the damage before the field checks saw it. A trial
// may end in a refusal or in a load, since a changed field can still hold a valid value.
TEST(Refusal, DamagedFieldsBehindValidChecksumsAreRefusedOrLoadSafely) {
  std::mt19937_64 random(21);
  DynamicGraph graph(0, false);
  BasicIncrementalBFS<DynamicGraph> bfs(graph, 0);
  BasicIncrementalComponents<DynamicGraph> components(graph);
  BasicIncrementalKCore<DynamicGraph> kcore(graph);
  const UpdateBatch batch = random_batch(random, 60, 200, 0.0);
  bfs.apply(batch);
  components.apply(batch);
  kcore.apply(batch);
  const std::vector<unsigned char> bytes = to_bytes(graph, {&bfs, &components, &kcore});
  std::size_t refused = 0;
  for (int trial = 0; trial < 3000; ++trial) {
    std::vector<unsigned char> damaged = bytes;
    const int flips = 1 + static_cast<int>(random() % 3);
    for (int f = 0; f < flips; ++f) {
      // The file header is left alone, as reseal starts behind it. A new byte may equal the old
      // one, so a few trials can change nothing.
      const std::size_t at = ck::file_header_bytes + random() % (damaged.size() - ck::file_header_bytes);
      damaged[at] = static_cast<unsigned char>(random());
    }
    reseal(damaged);
    // A damaged count can ask for more memory than can be had, so std::bad_alloc and
    // std::length_error are accepted but not counted. Any other exception fails the test.
    try {
      (void)from_bytes(damaged);  // a load that passes its checks indexes nothing out of range
    } catch (const ck::CheckpointError&) {
      ++refused;
    } catch (const std::bad_alloc&) {
    } catch (const std::length_error&) {
    }
  }
  // More than a third of the 3000 trials must end in a CheckpointError, which shows that the field
  // checks do act once the checksums match.
  EXPECT_GT(refused, 1000u);
}

}  // namespace
}  // namespace kelvane
