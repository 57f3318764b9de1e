// BasicIncrementalBFS from C++: the affected sets and the fallback, the edge-key set, scratch reuse
// without allocation, and the state left behind when the graph fails in the middle of a batch.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "kelvane/analytics/edge_key_set.hpp"
#include "kelvane/analytics/incremental_bfs.hpp"
#include "kelvane/graph/dynamic_graph.hpp"
#include "kelvane/graph/update_batch.hpp"

namespace {

// Counts requests made through the replaced operator new forms below while counting_allocations is
// set. Both are plain globals without locking, so a counted stretch has to run on one thread, and
// a test zeroes the count before it switches counting on.
std::size_t allocations = 0;
bool counting_allocations = false;

}  // namespace

// Replacement allocation functions that count; every form pairs malloc with free.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
// Counts the request before malloc runs, so a failed one counts too. Size 0 becomes 1 because
// malloc(0) may return null, which counted_new would take for exhausted memory.
void* counted_malloc(std::size_t size) noexcept {
  if (counting_allocations) ++allocations;
  return std::malloc(size == 0 ? 1 : size);
}
// Turns null into std::bad_alloc, as the throwing forms of operator new must. The nothrow forms
// call counted_malloc directly and hand the null to their caller.
void* counted_new(std::size_t size) {
  if (void* memory = counted_malloc(size)) return memory;
  throw std::bad_alloc();
}
}  // namespace
void* operator new(std::size_t size) { return counted_new(size); }
void* operator new[](std::size_t size) { return counted_new(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return counted_malloc(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return counted_malloc(size); }
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
// The size is not needed, since free finds the block from its address alone. The sized forms are
// replaced too, so that no block from malloc reaches another deallocator.
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
// The language calls the nothrow forms of delete when a constructor throws inside a new
// (std::nothrow) expression.
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
#pragma GCC diagnostic pop

namespace kelvane {
namespace {

using namespace kelvane::detail;

// Marks a vertex the search has not reached. Code below compares with U before it adds 1 to a
// distance, so the marker is not mistaken for a level.
constexpr std::uint32_t U = BasicIncrementalBFS<DynamicGraph>::unreachable;
using Edges = std::vector<std::pair<VertexId, VertexId>>;

// A DynamicGraph whose apply can fail before a chosen record, and whose own allocations are not
// counted against the analysis.
class ProbeGraph {
 public:
  // The largest std::size_t, an index no batch can reach, so it can stand for "do not fail".
  static constexpr std::size_t never = std::numeric_limits<std::size_t>::max();

  ProbeGraph(std::size_t vertices, bool directed) : graph(vertices, directed) {}

  // From here to for_each_in_neighbor the calls pass straight through to graph, so
  // BasicIncrementalBFS<ProbeGraph> reads the real rows and only apply behaves differently.
  std::size_t vertex_count() const { return graph.vertex_count(); }
  bool directed() const { return graph.directed(); }
  bool has_edge(VertexId u, VertexId v) const { return graph.has_edge(u, v); }
  std::size_t out_degree(VertexId u) const { return graph.out_degree(u); }
  std::size_t in_degree(VertexId v) const { return graph.in_degree(v); }
  template <class Visitor>
  void for_each_out_neighbor(VertexId u, Visitor&& visit) const {
    graph.for_each_out_neighbor(u, visit);
  }
  template <class Visitor>
  void for_each_in_neighbor(VertexId v, Visitor&& visit) const {
    graph.for_each_in_neighbor(v, visit);
  }

  // Applies the batch with counting switched off. With fail_before at k it applies records 0 to
  // k-1 and then throws, leaving those in the graph; if k is at or past the batch's end, the whole
  // batch goes in and nothing is thrown.
  void apply(const UpdateBatch& batch) {
    const bool was_counting = counting_allocations;
    counting_allocations = false;
    // The destructor puts the switch back on the normal return and on the throw alike. It restores
    // the saved value rather than true, because add_edges also comes through here before a test
    // has begun counting.
    struct Restore {
      bool value;
      ~Restore() { counting_allocations = value; }
    } restore{was_counting};
    if (fail_before == never) {
      graph.apply(batch);
      return;
    }
    for (std::size_t i = 0; i < batch.updates.size(); ++i) {
      // Checked before the record is applied, so record fail_before itself never reaches the
      // graph.
      if (i == fail_before) throw std::bad_alloc();
      graph.apply_update(batch.updates[i]);
    }
  }

  DynamicGraph graph;
  // Public so that a test can build the graph normally, arm the failure for one batch and disarm
  // it afterwards.
  std::size_t fail_before = never;
};

// Takes either graph type and adds all edges as one batch. For a ProbeGraph this runs its own
// apply, so fail_before must still be never here.
template <class Graph>
void add_edges(Graph& graph, const Edges& edges) {
  UpdateBatch batch;
  for (const auto& [u, v] : edges) batch.add(u, v);
  graph.apply(batch);
}

// Keeps the records in the order written, repeats included; the order decides the outcome when one
// batch removes and adds the same edge.
UpdateBatch make_batch(std::initializer_list<EdgeUpdate> records) {
  UpdateBatch batch;
  batch.updates = records;
  return batch;
}

EdgeUpdate add(VertexId u, VertexId v) { return {u, v, UpdateKind::add, 0}; }
EdgeUpdate remove(VertexId u, VertexId v) { return {u, v, UpdateKind::remove, 0}; }

// Copies the range into a vector so that EXPECT_EQ can compare it. The order is kept, so an
// expected list has to name the vertices in the order the analysis reports them.
std::vector<VertexId> affected_of(const BasicIncrementalBFS<DynamicGraph>& bfs) {
  return {bfs.affected_vertices().begin(), bfs.affected_vertices().end()};
}

//   0 - 1 - 2 - 3
//   |           |
//   4 - 5 - 6 - 7
const Edges ladder = {{0, 1}, {1, 2}, {2, 3}, {0, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 3}};

TEST(EdgeKeySet, HashIsOneSplitMix64Step) {
  // The first two outputs of SplitMix64 seeded with 0.
  EXPECT_EQ(EdgeKeySet::hash(0), 0xE220A8397B1DCDAFULL);
  // SplitMix64 adds this increment to its state before mixing. Hashing the increment itself
  // therefore mixes twice the increment, which is the state behind the second output.
  EXPECT_EQ(EdgeKeySet::hash(0x9E3779B97F4A7C15ULL), 0x6E789E6AA1B965F4ULL);
}

TEST(EdgeKeySet, KeysShareOrientationOnlyWhenUndirected) {
  // With the last argument true (directed) the first id fills the high 32 bits and the second the
  // low 32, so 1-2 and 2-1 get different keys.
  EXPECT_EQ(edge_key(1, 2, true), (std::uint64_t{1} << 32) | 2);
  EXPECT_EQ(edge_key(2, 1, true), (std::uint64_t{2} << 32) | 1);
  EXPECT_EQ(edge_key(2, 1, false), edge_key(1, 2, false));
  // Undirected keys put the smaller id in the high half: 0 goes high and 0xFFFFFFFF low. The
  // largest id must fit the low half without spilling into the other.
  EXPECT_EQ(edge_key(0xFFFFFFFF, 0, false), 0xFFFFFFFFULL);
}

TEST(EdgeKeySet, SizedBelowHalfLoadAndEmptiedByPrepare) {
  EdgeKeySet set;
  // The table sizes are powers of two, at least 8, with m below half the slots: 3 is below 4 and
  // fits 8 slots, 4 is not and needs 16, 9 needs 32. Each size gets a fresh set because a used one
  // keeps its larger table.
  for (const auto& [m, slots] : std::vector<std::pair<std::size_t, std::size_t>>{{0, 8}, {3, 8}, {4, 16}, {9, 32}}) {
    EdgeKeySet fresh;
    fresh.prepare(m);
    EXPECT_EQ(fresh.keys.size(), slots) << m;
    EXPECT_EQ(fresh.mask, slots - 1) << m;
  }
  set.prepare(7);
  ASSERT_EQ(set.keys.size(), 16u);
  // Keys chosen to collide in a 16-slot table exercise the linear probing.
  std::vector<std::uint64_t> members;
  // Collects seven keys whose hash lands on slot 3, the most that prepare(7) promises room for.
  // About one key in 16 qualifies, so the search ends soon. The keys come out in ascending order,
  // so members.back() + 1 below is not a member.
  for (std::uint64_t key = 0; members.size() < 7; ++key) {
    if ((EdgeKeySet::hash(key) & set.mask) == 3) members.push_back(key);
  }
  for (const std::uint64_t key : members) set.insert(key);
  // Inserting a key that already sits inside the run of collisions must not cost any member its
  // place.
  set.insert(members[2]);
  for (const std::uint64_t key : members) EXPECT_TRUE(set.contains(key));
  EXPECT_FALSE(set.contains(members.back() + 1));
  const std::uint32_t stamp = set.stamp;
  // Two keys would fit 8 slots, but the table stays at 16. Emptying works by moving to the next
  // stamp: entries written under the old one no longer count as present.
  set.prepare(2);
  EXPECT_EQ(set.keys.size(), 16u);
  EXPECT_EQ(set.stamp, stamp + 1);
  for (const std::uint64_t key : members) EXPECT_FALSE(set.contains(key));
}

TEST(EdgeKeySet, StampWrapForgetsEveryOldGeneration) {
  EdgeKeySet set;
  set.prepare(3);
  set.insert(11);  // written with stamp 1, which the wrap makes current again
  // Jumps to the last stamp instead of calling prepare billions of times. The next prepare has to
  // start again at 1, the stamp that 11 was written with, so it must also forget the old slot
  // stamps or 11 would reappear.
  set.stamp = std::numeric_limits<std::uint32_t>::max();
  set.insert(22);
  EXPECT_TRUE(set.contains(22));
  set.prepare(3);
  EXPECT_EQ(set.stamp, 1u);
  EXPECT_FALSE(set.contains(11));
  EXPECT_FALSE(set.contains(22));
  set.insert(33);
  EXPECT_TRUE(set.contains(33));
}

struct AffectedCase {
  // Becomes part of the test's name, so it must be unique within the suite and hold only letters,
  // digits and underscores.
  const char* name;
  bool directed;
  std::size_t vertices;
  Edges edges;
  UpdateBatch batch;
  // On a fallback this holds only the vertices that had joined when the repair stopped:
  // path_fallback cuts off 5 to 9 but lists 5 to 8.
  std::vector<VertexId> affected;
  // One entry per vertex from source 0 after the batch, with U for those cut off.
  std::vector<std::uint32_t> distances;
};

class AffectedSets : public testing::TestWithParam<AffectedCase> {};

// Searches the starting graph from vertex 0, then lets the analysis apply the batch to the graph
// and update its distances. The limit on affected vertices is 0.35 of the vertex count, rounded
// down: 2 for 8 vertices, 3 for 10, 1 for 4 and 0 for 2, so two_vertices falls back with a single
// affected vertex.
TEST_P(AffectedSets, MatchTheParentStructure) {
  const AffectedCase& c = GetParam();
  DynamicGraph graph(c.vertices, c.directed);
  add_edges(graph, c.edges);
  BasicIncrementalBFS<DynamicGraph> bfs(graph, 0);
  bfs.apply(c.batch);
  EXPECT_EQ(affected_of(bfs), c.affected);
  EXPECT_EQ(bfs.affected_count(), c.affected.size());
  EXPECT_EQ(bfs.distances(), c.distances);
  // Checked after repairs and fallbacks alike, since marks left behind would leak into the next
  // batch.
  EXPECT_TRUE(Access::scratch_is_clear(bfs));
}

const Edges path_10 = {{0, 1}, {1, 2}, {2, 3}, {3, 4}, {4, 5}, {5, 6}, {6, 7}, {7, 8}, {8, 9}};
//   0 - 1
//   |   |
//   3 - 2
const Edges square = {{0, 1}, {1, 2}, {0, 3}, {3, 2}};

INSTANTIATE_TEST_SUITE_P(
    Bfs, AffectedSets,
    testing::Values(
        // 7 keeps its second parent 6; the limit is 2, so 2 affected vertices are repaired locally.
        AffectedCase{"ladder", false, 8, ladder, make_batch({remove(1, 2)}), {2, 3}, {0, 1, 6, 5, 1, 2, 3, 4}},
        AffectedCase{"ladder_shortcut", false, 8, ladder, make_batch({remove(1, 2), add(0, 3)}), {2, 3},
                     {0, 1, 2, 1, 1, 2, 3, 2}},
        // The fourth vertex to join passes the limit of 3: the repair stops there.
        AffectedCase{"path_fallback", false, 10, path_10, make_batch({remove(4, 5)}), {5, 6, 7, 8},
                     {0, 1, 2, 3, 4, U, U, U, U, U}},
        AffectedCase{"two_vertices", false, 2, {{0, 1}}, make_batch({remove(0, 1)}), {1}, {0, U}},
        AffectedCase{"second_parent", false, 4, square, make_batch({remove(1, 2)}), {}, {0, 1, 2, 1}},
        // The removed edge 1-2 is counted once, not again when 1 joins: 2 keeps parent 3.
        AffectedCase{"removed_child_edge", false, 4, square, make_batch({remove(0, 1), remove(2, 1)}), {1},
                     {0, U, 2, 1}},
        AffectedCase{"both_parents", false, 4, square, make_batch({remove(2, 1), remove(3, 2)}), {2}, {0, 1, U, 1}},
        AffectedCase{"re_added", false, 8, ladder, make_batch({remove(1, 2), add(2, 1)}), {}, {0, 1, 2, 3, 1, 2, 3, 4}},
        AffectedCase{"absent", false, 8, ladder, make_batch({remove(1, 3), remove(0, 0)}), {}, {0, 1, 2, 3, 1, 2, 3, 4}},
        AffectedCase{"directed_reverse", true, 8, ladder, make_batch({remove(2, 1)}), {}, {0, 1, 2, 3, 1, 2, 3, 4}},
        // 3 loses its only parent 2; its in-neighbour 7 is two levels further away.
        AffectedCase{"directed", true, 8, ladder, make_batch({remove(1, 2)}), {2, 3}, {0, 1, U, 5, 1, 2, 3, 4}}),
    [](const testing::TestParamInfo<AffectedCase>& test) { return std::string(test.param.name); });

struct RandomGraph {
  std::size_t vertices;
  // The number of random draws, not of distinct edges: repeats and self-loops can occur among
  // them.
  std::size_t edges;
  bool directed;
};

Edges random_edges(std::mt19937& rng, std::size_t vertices, std::size_t count) {
  // Both bounds are inclusive, hence vertices - 1; vertices must be at least 1, or the subtraction
  // wraps.
  std::uniform_int_distribution<VertexId> pick(0, static_cast<VertexId>(vertices - 1));
  Edges edges;
  for (std::size_t i = 0; i < count; ++i) edges.emplace_back(pick(rng), pick(rng));
  return edges;
}

// Mostly removals of parent edges and of present edges, some insertions, repeats of records.
template <class Graph>
UpdateBatch random_batch(std::mt19937& rng, const Graph& graph, const std::vector<std::uint32_t>& distance) {
  // Also serves as the "no neighbour found" value of target below, since valid ids are smaller
  // than n.
  const auto n = static_cast<VertexId>(graph.vertex_count());
  std::uniform_int_distribution<VertexId> pick(0, n - 1);
  std::uniform_int_distribution<int> roll(0, 9);
  UpdateBatch batch;
  const int size = 1 + roll(rng);
  for (int i = 0; i < size; ++i) {
    // Rolls 0 to 4 remove an edge, 5 to 7 add one, 8 and 9 repeat an earlier record as an add or a
    // remove. A vertex without out-neighbours, or a repeat while the batch is empty, yields no
    // record, so a batch may be shorter than size or even empty.
    const int r = roll(rng);
    const VertexId u = pick(rng);
    if (r < 5) {
      // A parent edge out of u when it has one, else any edge out of u.
      VertexId target = n;
      graph.for_each_out_neighbor(u, [&](VertexId y) {
        // The size checks matter when the graph has grown without the analysis: distance then has
        // fewer entries than the graph has vertices.
        const bool parent = u < distance.size() && y < distance.size() && distance[u] != U && distance[y] == distance[u] + 1;
        // The first neighbour is taken as a default and any parent edge replaces it. With
        // neighbours a, b, c where only b is one level further out, target goes a, b and stays b.
        if (target == n || parent) target = y;
      });
      if (target != n) batch.remove(u, target);
    } else if (r < 8) {
      batch.add(u, pick(rng));
    } else if (!batch.updates.empty()) {
      // A copy, because push_back below may move the vector's storage. Repeating a pair with the
      // other kind lets one batch undo its own change.
      EdgeUpdate again = batch.updates[pick(rng) % batch.updates.size()];
      again.kind = r == 8 ? UpdateKind::add : UpdateKind::remove;
      batch.updates.push_back(again);
    }
  }
  return batch;
}

class RandomBatches : public testing::TestWithParam<RandomGraph> {};

TEST_P(RandomBatches, MatchRecomputeAndLeaveScratchClear) {
  const RandomGraph shape = GetParam();
  // The seed depends on the shape alone, so a failing round comes up again on the next run; 60
  // vertices with 90 undirected draws give 60 * 31 + 90 = 1950.
  std::mt19937 rng(static_cast<unsigned>(shape.vertices * 31 + shape.edges + shape.directed));
  DynamicGraph graph(shape.vertices, shape.directed);
  add_edges(graph, random_edges(rng, shape.vertices, shape.edges));
  BasicIncrementalBFS<DynamicGraph> bfs(graph, 0);
  // Repeats the analysis's own limit so that the loop can tell a repair from a fallback; it has to
  // change along with the fraction used there.
  const auto limit = static_cast<std::uint64_t>(static_cast<double>(shape.vertices) * 0.35);
  int repairs = 0;
  int fallbacks = 0;
  for (int round = 0; round < 300; ++round) {
    // The batch is drawn from the current rows and distances before apply changes either. One
    // analysis lives through all rounds, so an error in one would carry into the next.
    bfs.apply(random_batch(rng, graph, bfs.distances()));
    if (bfs.affected_count() > limit) {
      ++fallbacks;
    } else if (bfs.affected_count() > 0) {
      ++repairs;
    }
    ASSERT_TRUE(Access::scratch_is_clear(bfs)) << round;
    // A new analysis searches the updated graph from scratch and serves as the expected result.
    const BasicIncrementalBFS<DynamicGraph> fresh(graph, 0);
    ASSERT_EQ(bfs.distances(), fresh.distances()) << round;
  }
  // Both paths must have run for the comparison to mean anything.
  EXPECT_GT(repairs, 20);
  EXPECT_GT(fallbacks, 0);
}

INSTANTIATE_TEST_SUITE_P(Bfs, RandomBatches,
                         testing::Values(RandomGraph{60, 90, false}, RandomGraph{60, 150, true},
                                         RandomGraph{300, 360, false}, RandomGraph{300, 900, true}));

// Plain breadth-first search over DynamicGraph's rows, for comparison.
std::vector<std::uint32_t> plain_bfs(const DynamicGraph& graph, VertexId source) {
  std::vector<std::uint32_t> distance(graph.vertex_count(), U);
  // A source outside the graph reaches nothing, so all distances stay U.
  if (source >= distance.size()) return distance;
  std::vector<VertexId> queue{source};
  distance[source] = 0;
  // Indexes instead of iterators, because push_back inside the loop may reallocate the queue.
  for (std::size_t i = 0; i < queue.size(); ++i) {
    graph.for_each_out_neighbor(queue[i], [&](VertexId y) {
      // The distance is set when a vertex is first seen, so it enters the queue once and at its
      // smallest level.
      if (distance[y] == U) {
        distance[y] = distance[queue[i]] + 1;
        queue.push_back(y);
      }
    });
  }
  return distance;
}

struct SearchShape {
  const char* name;
  bool directed;
  std::size_t vertices;
  Edges edges;
};

class RecomputeShapes : public testing::TestWithParam<SearchShape> {};

TEST_P(RecomputeShapes, MatchPlainSearch) {
  const SearchShape& shape = GetParam();
  DynamicGraph graph(shape.vertices, shape.directed);
  add_edges(graph, shape.edges);
  // The three sources start in different places: in the star shapes they are the hub, a leaf and a
  // vertex of the dense part. In the directed grid the last vertex has no outgoing edge, so only
  // its own distance is set.
  for (const VertexId source : {VertexId{0}, VertexId{1}, static_cast<VertexId>(shape.vertices - 1)}) {
    const BasicIncrementalBFS<DynamicGraph> bfs(graph, source);
    EXPECT_EQ(bfs.distances(), plain_bfs(graph, source)) << source;
  }
}

// Joins hub 0 to leaves 1 to leaves, and scatters dense_edges draws over the remaining ids. With
// 599 leaves and 1000 vertices the dense part is 600 to 999. At least one id must remain beyond
// the leaves.
Edges star_and_dense_part(std::size_t leaves, std::size_t vertices, std::size_t dense_edges) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<VertexId> dense(static_cast<VertexId>(leaves + 1), static_cast<VertexId>(vertices - 1));
  Edges edges;
  for (VertexId leaf = 1; leaf <= leaves; ++leaf) edges.emplace_back(0, leaf);
  for (std::size_t i = 0; i < dense_edges; ++i) edges.emplace_back(dense(rng), dense(rng));
  // The only link between the parts. From source 0 the first level holds all 599 leaves, yet just
  // leaf 599 leads on, to vertex 999.
  edges.emplace_back(static_cast<VertexId>(leaves), static_cast<VertexId>(vertices - 1));
  return edges;
}

Edges random_shape(unsigned seed, std::size_t vertices, std::size_t count) {
  std::mt19937 rng(seed);
  return random_edges(rng, vertices, count);
}

// Numbers the cells row by row and links each to its right and lower neighbour, so no edge is
// listed twice. From vertex 0 the distance is row plus column, up to 138 for side 70, which makes
// for many narrow levels.
Edges grid(std::size_t side) {
  Edges edges;
  for (std::size_t r = 0; r < side; ++r) {
    for (std::size_t c = 0; c < side; ++c) {
      const auto v = static_cast<VertexId>(r * side + c);
      // Without the check the last cell of a row would link to the first of the next: 69 to 70 for
      // side 70.
      if (c + 1 < side) edges.emplace_back(v, v + 1);
      if (r + 1 < side) edges.emplace_back(v, static_cast<VertexId>(v + side));
    }
  }
  return edges;
}

// Wide frontiers are expanded bottom-up; a wide frontier in front of a dense unreached part gives
// up bottom-up half-way and finishes top-down.
INSTANTIATE_TEST_SUITE_P(
    Bfs, RecomputeShapes,
    testing::Values(SearchShape{"random_sparse", false, 5000, random_shape(1, 5000, 6000)},
                    SearchShape{"random_dense", false, 3000, random_shape(2, 3000, 40000)},
                    SearchShape{"random_directed", true, 3000, random_shape(3, 3000, 20000)},
                    SearchShape{"star_dense", false, 1000, star_and_dense_part(599, 1000, 20000)},
                    SearchShape{"star_dense_directed", true, 1000, star_and_dense_part(599, 1000, 20000)},
                    SearchShape{"grid", false, 4900, grid(70)}, SearchShape{"grid_directed", true, 4900, grid(70)}),
    [](const testing::TestParamInfo<SearchShape>& test) { return std::string(test.param.name); });

TEST(IncrementalBFS, SteadyStreamOfBatchesAllocatesNothing) {
  std::mt19937 rng(7);
  ProbeGraph graph(400, false);
  add_edges(graph, random_edges(rng, 400, 1200));
  BasicIncrementalBFS<ProbeGraph> bfs(graph, 0);
  // A reference, so it follows the analysis; the loop below reads it before any batch is applied
  // and sees the starting distances.
  const std::vector<std::uint32_t>& d = bfs.distances();
  // Forward removes a parent edge into every seventh vertex and adds shortcuts from the source;
  // backward undoes it. The pair repeats, so after warm-up every buffer has its final size.
  UpdateBatch forward;
  UpdateBatch backward;
  for (VertexId v = 1; v < 400; v += 7) {
    // v itself means that no parent was found; an unreached vertex keeps it and contributes no
    // removal.
    VertexId parent = v;
    graph.for_each_in_neighbor(v, [&](VertexId w) {
      if (d[w] != U && d[v] != U && d[w] + 1 == d[v]) parent = w;
    });
    if (parent != v) {
      forward.remove(parent, v);
      backward.add(parent, v);
    }
    // At distance 3 or more the edge 0-v cannot exist yet, so removing it in backward restores the
    // original graph. The parent is not 0 either, so the shortcut never coincides with the edge
    // just removed.
    if (d[v] != U && d[v] >= 3 && v % 3 == 0) {
      forward.add(0, v);
      backward.remove(0, v);
    }
  }
  for (int warm_up = 0; warm_up < 3; ++warm_up) {
    bfs.apply(forward);
    bfs.apply(backward);
  }
  // Copied before counting starts, as the copy itself allocates.
  const std::vector<std::uint32_t> before = bfs.distances();
  const auto limit = static_cast<std::uint64_t>(400 * 0.35);
  allocations = 0;
  counting_allocations = true;
  for (int cycle = 0; cycle < 5; ++cycle) {
    bfs.apply(forward);
    // Together with the next check this proves that forward takes the local repair, with between 1
    // and 140 affected vertices, rather than passing with no work or through a fallback.
    ASSERT_GT(bfs.affected_count(), 0u);
    ASSERT_LE(bfs.affected_count(), limit);
    bfs.apply(backward);
  }
  counting_allocations = false;
  EXPECT_EQ(allocations, 0u);
  EXPECT_EQ(bfs.distances(), before);
}

TEST(IncrementalBFS, GraphFailingMidBatchLeavesDistancesOfTheGraphAsItStands) {
  ProbeGraph graph(8, false);
  add_edges(graph, ladder);
  BasicIncrementalBFS<ProbeGraph> bfs(graph, 0);
  // Lets remove(1, 2) through and throws before add(0, 3).
  graph.fail_before = 1;
  EXPECT_THROW(bfs.apply(make_batch({remove(1, 2), add(0, 3)})), std::bad_alloc);
  EXPECT_FALSE(graph.has_edge(1, 2));
  EXPECT_FALSE(graph.has_edge(0, 3));
  EXPECT_TRUE(Access::scratch_is_clear(bfs));
  // The distances match the graph with only the removal applied: 2 is now reached by
  // 0-4-5-6-7-3-2, six steps, and 3 in five.
  EXPECT_EQ(bfs.distances(), (std::vector<std::uint32_t>{0, 1, 6, 5, 1, 2, 3, 4}));
  graph.fail_before = ProbeGraph::never;
  // The same analysis must go on working after the failure. The new edge puts 3 at 1, and 2 and 7
  // at 2 through it.
  bfs.apply(make_batch({add(0, 3)}));
  EXPECT_EQ(bfs.distances(), (std::vector<std::uint32_t>{0, 1, 2, 1, 1, 2, 3, 2}));
}

TEST(IncrementalBFS, StaleAnalysisStaysSafeAndRecomputeRestoresIt) {
  // The graph is also changed behind the analysis's back: repairs may be inexact, never unsafe.
  std::mt19937 rng(3);
  DynamicGraph graph(50, true);
  add_edges(graph, random_edges(rng, 50, 120));
  BasicIncrementalBFS<DynamicGraph> bfs(graph, 0);
  // Reaches past the 50 starting vertices on purpose, so that an added edge can enlarge the graph
  // before the analysis hears of it.
  std::uniform_int_distribution<VertexId> pick(0, 70);
  for (int round = 0; round < 200; ++round) {
    if (round % 3 == 0) {
      graph.add_edge(pick(rng), pick(rng));
      graph.remove_edge(pick(rng) % 50, pick(rng) % 50);
    }
    bfs.apply(random_batch(rng, graph, bfs.distances()));
    ASSERT_TRUE(Access::scratch_is_clear(bfs));
    // Only the size and the scratch state are checked in the loop, since exact distances are not
    // promised here; apply must still catch up with vertices added meanwhile.
    ASSERT_EQ(bfs.distances().size(), graph.vertex_count());
  }
  bfs.recompute();
  EXPECT_EQ(bfs.distances(), (BasicIncrementalBFS<DynamicGraph>(graph, 0).distances()));
}

}  // namespace
}  // namespace kelvane
