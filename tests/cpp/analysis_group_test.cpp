// A group of analyses on one graph against each analysis alone on a graph of its own, on seeded
// random streams: every observable value after every batch, the change sets against a diff of the
// full results, and the state each member is left in when the graph fails part-way.
#include <gtest/gtest.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <new>
#include <random>
#include <span>
#include <stdexcept>
#include <utility>
#include <vector>

#include "failing_graph.hpp"
#include "kelvane/analytics/analysis_group.hpp"
#include "kelvane/analytics/incremental_bfs.hpp"
#include "kelvane/analytics/incremental_components.hpp"
#include "kelvane/analytics/incremental_kcore.hpp"
#include "kelvane/analytics/incremental_pagerank.hpp"
#include "kelvane/analytics/incremental_triangle_count.hpp"
#include "kelvane/analytics/incremental_weighted_sssp.hpp"
#include "kelvane/graph/dynamic_graph.hpp"
#include "kelvane/graph/update_batch.hpp"
#include "kelvane/graph/weighted_dynamic_graph.hpp"
#include "kelvane/graph/weighted_update_batch.hpp"

namespace kelvane {
namespace {

using testing::FailingGraph;

// The whole change set: the old range's changed ids, then every id the apply added.
template <class Analysis>
std::vector<VertexId> changes_of(const Analysis& analysis) {
  // Ids come out as the old range's changes followed by the half-open range of added ones: changed
  // {2, 5} with added (10, 12) gives {2, 5, 10, 11}. The tests compare this vector with diff
  // element by element, so changed_vertices has to be in ascending order as well.
  const std::span<const VertexId> ids = analysis.changed_vertices();
  std::vector<VertexId> all(ids.begin(), ids.end());
  const auto [first, end] = analysis.added_vertices();
  for (std::size_t v = first; v < end; ++v) all.push_back(static_cast<VertexId>(v));
  return all;
}

// The ids whose entry differs between two full results; ids past the shorter one all count.
template <class Value>
std::vector<VertexId> diff(const std::vector<Value>& before, const std::vector<Value>& after) {
  std::vector<VertexId> changed;
  for (std::size_t v = 0; v < after.size(); ++v) {
    // The size test comes first, so before[v] is not read past its end. Before {0, 1} and after
    // {0, 2, 5} give {1, 2}: entry 1 differs and entry 2 is new. Negated equality makes a NaN
    // count as changed, while 0.0 and -0.0 count as equal.
    if (v >= before.size() || !(before[v] == after[v])) changed.push_back(static_cast<VertexId>(v));
  }
  return changed;
}

template <class Graph>
std::vector<VertexId> component_values(BasicIncrementalComponents<Graph>& components) {
  // The length comes from the analysis, not the graph, so growth it has taken in shows up as extra
  // entries, which diff reports as changed.
  std::vector<VertexId> values(components.tracked_vertex_count());
  for (std::size_t v = 0; v < values.size(); ++v) values[v] = components.component(static_cast<VertexId>(v));
  return values;
}

// Comparing bit patterns is stricter than comparing doubles: 0.0 and -0.0 differ, and equal NaN
// patterns match. Grouped and lone PageRank must therefore agree to the last bit, not within a
// tolerance.
std::vector<std::uint64_t> bits(const std::vector<double>& values) {
  std::vector<std::uint64_t> out;
  for (const double x : values) out.push_back(std::bit_cast<std::uint64_t>(x));
  return out;
}

// A random stream over an unweighted graph: hubs, removals of held edges (which split components),
// ids past the range, batches long enough for the graph's net-change path, and now and then a batch
// that strips every edge of a vertex.
class Stream {
 public:
  // Needs at least one vertex, because vertex() draws from 0 to range_ - 1 and the unsigned
  // subtraction would wrap at zero.
  Stream(std::uint32_t seed, std::size_t vertices) : random_(seed), range_(vertices) {}

  // Builds one batch and advances the generator, range_ and held_, so the batches depend on the
  // order of calls. The state moves on even if the caller's graph then fails to apply the batch.
  UpdateBatch next(std::size_t round) {
    UpdateBatch batch;
    std::size_t records = pick(1, 60);
    // Rounds 3, 10, 17 and so on get 260 to 400 records in place of 1 to 60.
    if (round % 7 == 3) records = pick(260, 400);
    if (round % 11 == 5) {
      const VertexId hub = static_cast<VertexId>(pick(0, 3));
      for (const auto& [u, v] : held_) {
        // These removals stand ahead of the random records, so an edge stripped here can be added
        // again later in the same batch. A pair held twice yields two removals, the second naming
        // an edge the first already took out.
        if (u == hub || v == hub) batch.remove(u, v);
      }
    }
    for (std::size_t i = 0; i < records; ++i) {
      // The emptiness test has to come first: held_.size() - 1 wraps on an empty list. Otherwise
      // four draws in ten become removals.
      if (!held_.empty() && pick(0, 9) < 4) {
        const auto& [u, v] = held_[pick(0, held_.size() - 1)];
        // The pair stays in held_ after its removal, so a later record may remove an edge that is
        // already gone, a case the analyses have to take without a change.
        batch.remove(u, v);
        continue;
      }
      // Two statements fix the order of the draws, u before v; as arguments of one call their
      // order would be unspecified. Nothing keeps u and v apart, so self-loops occur.
      VertexId u = vertex();
      VertexId v = vertex();
      // About one added record in thirty reaches past the range. With range_ at 300 the id is 300
      // to 304, and picking 303 skips over 300 to 302, so ids without edges can arise. range_
      // stays put until the loop ends, so all growth in a batch starts from the same base.
      if (pick(0, 29) == 0) v = static_cast<VertexId>(range_ + pick(0, 4));  // growth
      batch.add(u, v);
      held_.emplace_back(u, v);
    }
    // Moves range_ to one past the highest id named so far; it never shrinks, since removals do
    // not retire ids.
    for (const EdgeUpdate& update : batch.updates) range_ = std::max<std::size_t>(range_, std::max(update.u, update.v) + 1);
    // Bounds the list between batches by forgetting the oldest 2000 pairs. Forgetting a pair
    // removes nothing from the graph; the pair just stops being a candidate for removal.
    if (held_.size() > 4000) held_.erase(held_.begin(), held_.begin() + 2000);
    return batch;
  }

  // Both ends are inclusive and low must not exceed high. The standard library chooses how the
  // distribution maps generator output, so a seed repeats its stream with one library but may give
  // another stream with a different one.
  std::size_t pick(std::size_t low, std::size_t high) { return std::uniform_int_distribution<std::size_t>(low, high)(random_); }

 private:
  // One draw in five lands on ids 0 to 3, the same ids from which next picks the vertex to strip,
  // so those vertices gather many edges.
  VertexId vertex() {
    if (pick(0, 4) == 0) return static_cast<VertexId>(pick(0, 3));  // hubs
    return static_cast<VertexId>(pick(0, range_ - 1));
  }

  std::mt19937 random_;
  std::size_t range_;
  // Pairs added by this stream, with repeats. Edges that fill put into the graph beforehand are
  // not in it, so they are removed only if the stream adds the same pair.
  std::vector<std::pair<VertexId, VertexId>> held_;
};

// One seed and one vertex count give the same batch on each call, which is how the shared graph
// and the separate ones start with equal edges. It is applied as a single batch, so their versions
// start level too. The vertex count must not be zero, as it is the divisor.
template <class Graph>
void fill(Graph& graph, std::uint32_t seed, std::size_t vertices, std::size_t edges) {
  std::mt19937 random(seed);
  UpdateBatch batch;
  for (std::size_t i = 0; i < edges; ++i) {
    batch.add(static_cast<VertexId>(random() % vertices), static_cast<VertexId>(random() % vertices));
  }
  graph.apply(batch);
}

// The five unweighted analyses over one graph type.
template <class Graph>
struct Analyses {
  // Each analysis computes its first result from the graph here, so the graph has to be filled
  // beforehand. Source 0 and 0.85 must match what the tests pass to the analyses that run alone,
  // or the comparisons fail for no fault of the group.
  explicit Analyses(Graph& graph)
      : bfs(graph, 0), components(graph), kcore(graph), pagerank(graph, 0.85), triangles(graph) {}
  BasicIncrementalBFS<Graph> bfs;
  BasicIncrementalComponents<Graph> components;
  BasicIncrementalKCore<Graph> kcore;
  BasicIncrementalPageRank<Graph> pagerank;
  BasicIncrementalTriangleCount<Graph> triangles;
};

// The change set each analysis reports against the diff of its full results.
template <class Graph>
struct FullResults {
  // Copies the results into vectors of its own, so a record taken before an apply keeps the old
  // values. The triangle count is left out because it is one number, which the tests compare
  // directly.
  explicit FullResults(Analyses<Graph>& a)
      : bfs(a.bfs.distances()), components(component_values(a.components)), kcore(a.kcore.core()),
        pagerank(a.pagerank.values()) {}
  std::vector<std::uint32_t> bfs;
  std::vector<VertexId> components;
  std::vector<std::uint32_t> kcore;
  std::vector<double> pagerank;
};

// Call it after an apply and before the next one: the change sets describe the last apply, and
// before must have been taken just ahead of it.
template <class Graph>
void expect_changes(const FullResults<Graph>& before, Analyses<Graph>& a, std::size_t round) {
  SCOPED_TRACE(round);
  const FullResults<Graph> after(a);
  // A failed ASSERT leaves only this function, so callers look at HasFailure themselves. Change
  // sets are read only once the analysis says it has them.
  ASSERT_TRUE(a.bfs.changes_reported());
  EXPECT_EQ(changes_of(a.bfs), diff(before.bfs, after.bfs));
  EXPECT_EQ(changes_of(a.components), diff(before.components, after.components));
  EXPECT_EQ(changes_of(a.kcore), diff(before.kcore, after.kcore));
  EXPECT_EQ(changes_of(a.pagerank), diff(before.pagerank, after.pagerank));
}

// The analyses must have been built on this same graph, since the group's constructor throws for a
// member bound to another one.
template <class Graph>
AnalysisGroup<Graph, UpdateBatch> group_of(Graph& graph, Analyses<Graph>& a) {
  using Group = AnalysisGroup<Graph, UpdateBatch>;
  std::vector<typename Group::Member> members;
  members.push_back(Group::member(a.bfs));
  members.push_back(Group::member(a.components));
  members.push_back(Group::member(a.kcore));
  members.push_back(Group::member(a.pagerank));
  members.push_back(Group::member(a.triangles));
  return Group(graph, std::move(members));
}

class GroupStreams : public ::testing::TestWithParam<std::tuple<bool, std::uint32_t>> {};

// One graph drives five grouped analyses while five equal graphs each drive one analysis, and all
// receive the same batches. Work counters are compared along with results, so a member that
// reaches the right answer by another route than its own apply also fails.
TEST_P(GroupStreams, MembersMatchAnalysesAloneAndChangesMatchDiffs) {
  const auto [directed, seed] = GetParam();
  constexpr std::size_t vertices = 300;
  DynamicGraph shared(vertices, directed);
  fill(shared, seed, vertices, 600);
  Analyses<DynamicGraph> grouped(shared);
  // Each analysis alone: five graphs with the same edges, each driven by one analysis's own apply.
  std::vector<DynamicGraph> graphs;
  for (int i = 0; i < 5; ++i) {
    graphs.emplace_back(vertices, directed);
    fill(graphs.back(), seed, vertices, 600);
  }
  // The analyses bind to elements of the vector, so they are created only after its last
  // emplace_back; a later reallocation would move the graphs away from under them.
  BasicIncrementalBFS<DynamicGraph> bfs(graphs[0], 0);
  BasicIncrementalComponents<DynamicGraph> components(graphs[1]);
  BasicIncrementalKCore<DynamicGraph> kcore(graphs[2]);
  BasicIncrementalPageRank<DynamicGraph> pagerank(graphs[3], 0.85);
  BasicIncrementalTriangleCount<DynamicGraph> triangles(graphs[4]);
  // No apply has run yet, so there is no change set to report.
  EXPECT_FALSE(grouped.bfs.changes_reported());
  auto group = group_of(shared, grouped);

  Stream stream(seed, vertices);
  // The paths the stream must take for the comparison to cover them: full solves and searches
  // instead of repairs, and re-peels where the edge-by-edge repair gives way.
  std::size_t pagerank_full_solves = 0;
  std::size_t bfs_full_searches = 0;
  std::size_t kcore_repeels = 0;
  for (std::size_t round = 0; round < 60; ++round) {
    // Rounds 12, 25, 38 and 51 apply an empty batch, for which diff is empty and each change set
    // must be too. The stream is not called then and does not advance.
    const UpdateBatch batch = round % 13 == 12 ? UpdateBatch{} : stream.next(round);
    const FullResults<DynamicGraph> before(grouped);
    group.apply(batch);
    bfs.apply(batch);
    components.apply(batch);
    kcore.apply(batch);
    pagerank.apply(batch);
    triangles.apply(batch);
    // On rounds 4, 13, 22 and so on all six graphs are compacted alike. The checks below then read
    // the results with the graph's storage rebuilt, and the last_seen_version checks require that
    // compaction leaves the version as it was.
    if (round % 9 == 4) {
      shared.compact();
      for (DynamicGraph& graph : graphs) graph.compact();
    }
    // The analyses alone, gathered in one record to compare with the grouped ones.
    EXPECT_EQ(grouped.bfs.distances(), bfs.distances());
    EXPECT_EQ(grouped.bfs.affected_count(), bfs.affected_count());
    EXPECT_EQ(changes_of(grouped.bfs), changes_of(bfs));
    EXPECT_EQ(component_values(grouped.components), component_values(components));
    EXPECT_EQ(grouped.components.last_repaired_vertices(), components.last_repaired_vertices());
    EXPECT_EQ(changes_of(grouped.components), changes_of(components));
    EXPECT_EQ(grouped.kcore.core(), kcore.core());
    EXPECT_EQ(grouped.kcore.last_repaired_vertices(), kcore.last_repaired_vertices());
    EXPECT_EQ(detail::Access::last_apply_repeeled(grouped.kcore), detail::Access::last_apply_repeeled(kcore));
    EXPECT_EQ(detail::Access::last_local_work(grouped.kcore), detail::Access::last_local_work(kcore));
    EXPECT_EQ(changes_of(grouped.kcore), changes_of(kcore));
    EXPECT_EQ(bits(grouped.pagerank.values()), bits(pagerank.values()));
    EXPECT_EQ(grouped.pagerank.last_repaired_vertices(), pagerank.last_repaired_vertices());
    EXPECT_EQ(grouped.pagerank.last_repair_iterations(), pagerank.last_repair_iterations());
    EXPECT_EQ(std::bit_cast<std::uint64_t>(grouped.pagerank.last_residual_l1()),
              std::bit_cast<std::uint64_t>(pagerank.last_residual_l1()));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(grouped.pagerank.last_residual_linf()),
              std::bit_cast<std::uint64_t>(pagerank.last_residual_linf()));
    EXPECT_EQ(changes_of(grouped.pagerank), changes_of(pagerank));
    EXPECT_EQ(grouped.triangles.value(), triangles.value());
    EXPECT_EQ(shared.version(), graphs[0].version());
    EXPECT_EQ(grouped.kcore.last_seen_version(), shared.version());
    EXPECT_EQ(grouped.triangles.last_seen_version(), shared.version());
    expect_changes(before, grouped, round);
    // Stops at the first bad round, since results carry over and later rounds would mostly repeat
    // the same difference.
    if (::testing::Test::HasFailure()) {
      ADD_FAILURE() << "first difference after batch " << round;
      return;
    }
    pagerank_full_solves += grouped.pagerank.last_full_recompute_converged() ? 1 : 0;
    // Integer form of "more than 35 % of the vertices": with 300 vertices the right side is 10500,
    // so 105 affected vertices do not count and 106 do.
    bfs_full_searches += grouped.bfs.affected_count() * 100 > 35 * shared.vertex_count() ? 1 : 0;
    // Rounds without records are left out, so only a batch with something to repair can count as a
    // re-peel.
    kcore_repeels += !batch.updates.empty() && detail::Access::last_apply_repeeled(grouped.kcore) ? 1 : 0;
  }
  // These guard the test's coverage, not the results: a change to the stream's odds or sizes can
  // break them while every comparison still passes.
  EXPECT_GT(pagerank_full_solves, 0u);
  EXPECT_GT(bfs_full_searches, 0u);
  if (!directed) {
    EXPECT_GT(kcore_repeels, 0u);
  }
}

// Two graph kinds times four seeds make eight cases; the order of the generators must follow the
// tuple, direction first and seed second.
INSTANTIATE_TEST_SUITE_P(Seeds, GroupStreams,
                         ::testing::Combine(::testing::Bool(), ::testing::Values(1u, 2u, 3u, 4u)));

TEST(AnalysisGroup, RefusesMembersOfAnotherGraphAndRepeats) {
  using Group = AnalysisGroup<DynamicGraph, UpdateBatch>;
  // Both graphs are empty, undirected and of equal size, so only their identity can tell them
  // apart.
  DynamicGraph graph(10, false);
  DynamicGraph other(10, false);
  BasicIncrementalBFS<DynamicGraph> here(graph, 0);
  BasicIncrementalBFS<DynamicGraph> there(other, 0);
  {
    std::vector<Group::Member> members;
    members.push_back(Group::member(here));
    members.push_back(Group::member(there));
    // The vector is moved into the constructor even though it throws, so each block builds a list
    // of its own.
    EXPECT_THROW(Group(graph, std::move(members)), std::invalid_argument);
  }
  {
    std::vector<Group::Member> members;
    members.push_back(Group::member(here));
    // Both entries name the right graph here; the repeated analysis alone must cause the refusal.
    members.push_back(Group::member(here));
    EXPECT_THROW(Group(graph, std::move(members)), std::invalid_argument);
  }
}

// The graph fails part-way through a batch: each member ends as its own apply on a failing graph of
// its own, failing after as many records, leaves it; both then go on alike.
TEST(AnalysisGroup, FailingGraphLeavesEachMemberAsItsOwnApply) {
  for (const bool directed : {false, true}) {
    for (const std::size_t fail_after : {std::size_t{0}, std::size_t{7}, std::size_t{40}}) {
      SCOPED_TRACE(::testing::Message() << directed << " " << fail_after);
      constexpr std::size_t vertices = 120;
      FailingGraph shared(vertices, directed);
      // Fills the inner graph directly, so the failure setting of the wrapper plays no part in the
      // setup.
      fill(shared.inner, 9, vertices, 300);
      Analyses<FailingGraph> grouped(shared);
      std::vector<FailingGraph> graphs;
      // Room for all five up front keeps emplace_back from moving graphs already built.
      graphs.reserve(5);
      for (int i = 0; i < 5; ++i) {
        graphs.emplace_back(vertices, directed);
        fill(graphs.back().inner, 9, vertices, 300);
      }
      BasicIncrementalBFS<FailingGraph> bfs(graphs[0], 0);
      BasicIncrementalComponents<FailingGraph> components(graphs[1]);
      BasicIncrementalKCore<FailingGraph> kcore(graphs[2]);
      BasicIncrementalPageRank<FailingGraph> pagerank(graphs[3], 0.85);
      BasicIncrementalTriangleCount<FailingGraph> triangles(graphs[4]);
      auto group = group_of(shared, grouped);
      Stream stream(5, vertices);
      for (std::size_t round = 0; round < 12; ++round) {
        const UpdateBatch batch = stream.next(round);
        // Rounds 1, 4, 7 and 10 may fail; the two ordinary rounds after each show whether the
        // members carry on correctly from the state the failure left.
        const bool fails = round % 3 == 1;
        // The cast of -1 gives the largest std::size_t, a count no batch here reaches, so the
        // graph does not fail in the other rounds.
        shared.fail_after = fails ? fail_after : static_cast<std::size_t>(-1);
        for (FailingGraph& graph : graphs) graph.fail_after = shared.fail_after;
        // Swallows std::bad_alloc only and does not demand it, so a batch that ends before the
        // failure point passes through as well. Each apply gets its own call; one throw must not
        // keep the others from running.
        const auto run = [&](auto&& apply) {
          try {
            apply();
          } catch (const std::bad_alloc&) {
          }
        };
        const FullResults<FailingGraph> before(grouped);
        run([&] { group.apply(batch); });
        run([&] { bfs.apply(batch); });
        run([&] { components.apply(batch); });
        run([&] { kcore.apply(batch); });
        run([&] { pagerank.apply(batch); });
        run([&] { triangles.apply(batch); });
        SCOPED_TRACE(round);
        EXPECT_EQ(grouped.bfs.distances(), bfs.distances());
        EXPECT_EQ(component_values(grouped.components), component_values(components));
        EXPECT_EQ(grouped.kcore.core(), kcore.core());
        EXPECT_EQ(grouped.kcore.last_repaired_vertices(), kcore.last_repaired_vertices());
        EXPECT_EQ(bits(grouped.pagerank.values()), bits(pagerank.values()));
        EXPECT_EQ(grouped.triangles.value(), triangles.value());
        EXPECT_EQ(changes_of(grouped.bfs), changes_of(bfs));
        EXPECT_EQ(changes_of(grouped.components), changes_of(components));
        EXPECT_EQ(changes_of(grouped.kcore), changes_of(kcore));
        EXPECT_EQ(changes_of(grouped.pagerank), changes_of(pagerank));
        // The change sets of a failed apply are those of what it did, fallbacks included.
        expect_changes(before, grouped, round);
        if (::testing::Test::HasFailure()) return;
      }
    }
  }
}

// Weighted distances: a group of SSSP members with different sources on one weighted graph, against
// each alone, with weight increases, decreases, removals and growth; changes against the diff.
TEST(AnalysisGroup, WeightedMembersMatchAloneAndChangesMatchDiffs) {
  using Group = AnalysisGroup<WeightedDynamicGraph, WeightedUpdateBatch>;
  for (const bool directed : {false, true}) {
    SCOPED_TRACE(directed);
    constexpr std::size_t vertices = 200;
    std::mt19937 random(17);
    // Draws from 0 to high inclusive, so pick(3) == 0 holds one time in four and 1 + pick(19) is a
    // weight from 1 to 20.
    const auto pick = [&](std::size_t high) { return std::uniform_int_distribution<std::size_t>(0, high)(random); };
    WeightedUpdateBatch initial;
    for (int i = 0; i < 500; ++i) {
      initial.add(static_cast<VertexId>(pick(vertices - 1)), static_cast<VertexId>(pick(vertices - 1)), 1 + pick(19));
    }
    WeightedDynamicGraph shared(vertices, directed);
    WeightedDynamicGraph first(vertices, directed);
    WeightedDynamicGraph second(vertices, directed);
    shared.apply(initial);
    first.apply(initial);
    second.apply(initial);
    // Sources 0 and 7 pair with the lone analyses below. Two members on one graph show that a
    // single application of the batch serves both.
    BasicIncrementalWeightedSSSP<WeightedDynamicGraph> grouped_a(shared, 0);
    BasicIncrementalWeightedSSSP<WeightedDynamicGraph> grouped_b(shared, 7);
    BasicIncrementalWeightedSSSP<WeightedDynamicGraph> alone_a(first, 0);
    BasicIncrementalWeightedSSSP<WeightedDynamicGraph> alone_b(second, 7);
    std::vector<Group::Member> members;
    members.push_back(Group::member(grouped_a));
    members.push_back(Group::member(grouped_b));
    Group group(shared, std::move(members));
    std::size_t range = vertices;
    for (std::size_t round = 0; round < 50; ++round) {
      SCOPED_TRACE(round);
      WeightedUpdateBatch batch;
      // Even rounds only add, with weights 1 to 6, low against the initial 1 to 20. Odd rounds go
      // up to 41, above any initial weight, and turn one record in four into a removal.
      const bool insert_only = round % 2 == 0;
      // The record count, 1 to 31, is drawn once in the loop header's initialiser; in the
      // condition it would be redrawn on each pass.
      for (std::size_t i = 0, records = 1 + pick(30); i < records; ++i) {
        const VertexId u = static_cast<VertexId>(pick(3) == 0 ? pick(2) : pick(range - 1));
        // One id in 26 lies past the range, by at most three beyond its first free id. It is drawn
        // before the kind of record is chosen, so a removal can name such an id too.
        const VertexId v = static_cast<VertexId>(pick(25) == 0 ? range + pick(3) : pick(range - 1));
        if (!insert_only && pick(3) == 0) {
          batch.remove(u, v);
        } else {
          batch.add(u, v, 1 + pick(insert_only ? 5 : 40));
        }
      }
      for (const auto& update : batch.updates) range = std::max<std::size_t>(range, std::max(update.u, update.v) + 1);
      const std::vector<std::uint64_t> before_a = grouped_a.distances();
      const std::vector<std::uint64_t> before_b = grouped_b.distances();
      group.apply(batch);
      alone_a.apply(batch);
      alone_b.apply(batch);
      EXPECT_EQ(grouped_a.distances(), alone_a.distances());
      EXPECT_EQ(grouped_b.distances(), alone_b.distances());
      EXPECT_EQ(changes_of(grouped_a), diff(before_a, grouped_a.distances()));
      EXPECT_EQ(changes_of(grouped_b), diff(before_b, grouped_b.distances()));
      EXPECT_EQ(changes_of(grouped_a), changes_of(alone_a));
      if (::testing::Test::HasFailure()) return;
    }
  }
}

}  // namespace
}  // namespace kelvane
