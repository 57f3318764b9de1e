// Checks of a k-core analysis's whole state on an undirected graph: core numbers against a fresh
// construction, component labels, counts and rings against a breadth-first labelling, and the
// order-based invariants of the k-order and its counts, read through detail::Access.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <set>
#include <vector>

#include "kelvane/analytics/incremental_kcore.hpp"
#include "kelvane/detail/access.hpp"
#include "kelvane/graph/update_batch.hpp"

namespace kelvane::testing {

using detail::Access;
using detail::CoreOrder;
using detail::OrderBasedCores;

// Builds a second analysis on the same graph and returns its numbers by value, since that analysis
// is gone when the call ends.
template <class Graph>
std::vector<std::uint32_t> fresh_core(Graph& graph) {
  return BasicIncrementalKCore<Graph>(graph).core();
}

// Numbers components from 0 in the order of their smallest vertex; 0xFFFFFFFF means not reached
// yet. Four vertices with the single edge 1 - 3 give {0, 1, 2, 1}. It follows out rows only, so
// the result is the components only if the graph is undirected.
template <class Graph>
std::vector<std::uint32_t> component_of(const Graph& graph) {
  const std::size_t n = graph.vertex_count();
  std::vector<std::uint32_t> label(n, 0xFFFFFFFFu);
  std::uint32_t next = 0;
  for (std::size_t s = 0; s < n; ++s) {
    if (label[s] != 0xFFFFFFFFu) continue;
    std::deque<VertexId> queue{static_cast<VertexId>(s)};
    label[s] = next;
    while (!queue.empty()) {
      const VertexId x = queue.front();
      queue.pop_front();
      graph.for_each_out_neighbor(x, [&](VertexId w) {
        if (label[w] == 0xFFFFFFFFu) {
          label[w] = next;
          queue.push_back(w);
        }
      });
    }
    ++next;
  }
  return label;
}

// The vertices of the components that the batch's endpoints have in the graph as it stands.
template <class Graph>
std::size_t endpoint_component_vertices(const Graph& graph, const UpdateBatch& batch) {
  const std::vector<std::uint32_t> label = component_of(graph);
  std::set<std::uint32_t> touched;
  for (const EdgeUpdate& update : batch.updates) {
    for (const VertexId x : {update.u, update.v}) {
      // Endpoints beyond the range have no label and are skipped; the set makes a component
      // touched by several records count once.
      if (x < graph.vertex_count()) touched.insert(label[x]);
    }
  }
  return static_cast<std::size_t>(std::count_if(label.begin(), label.end(), [&](std::uint32_t l) { return touched.count(l) > 0; }));
}

// The labels partition the vertices exactly as the graph's components do, with exact counts; the
// k-order lists every vertex of core K >= 1 once, in list K, by rising label; each vertex's forward
// and max-core degrees are what its row gives and bound its core as the method needs.
template <class Graph>
void expect_local_state(const BasicIncrementalKCore<Graph>& kcore, const Graph& graph) {
  ASSERT_TRUE(Access::follows_graph(kcore));
  const std::size_t n = graph.vertex_count();
  const std::vector<std::uint32_t>& core = kcore.core();
  // The loops below index core by vertex, so a wrong size has to stop the check here.
  ASSERT_EQ(core.size(), n);
  ASSERT_EQ(core, fresh_core(const_cast<Graph&>(graph)));
  const auto& components = Access::components(kcore);
  const std::vector<std::uint32_t> truth = component_of(graph);
  std::map<std::uint32_t, std::uint32_t> truth_of_label;
  std::map<std::uint32_t, std::uint64_t> vertices_of_label;
  std::map<std::uint32_t, std::uint64_t> entries_of_label;
  for (std::size_t x = 0; x < n; ++x) {
    const std::uint32_t label = components.label(static_cast<VertexId>(x));
    ASSERT_LT(label, components.label_capacity());
    // Label values need not equal the truth's, only pair one to one with them. The first vertex of
    // a label fixes the pairing: against truth {0, 0, 1}, labels {4, 4, 9} pass, {4, 4, 4} fail
    // here and {4, 7, 9} fail in the next loop.
    const auto [it, fresh] = truth_of_label.emplace(label, truth[x]);
    ASSERT_EQ(it->second, truth[x]) << "one label over two components, at " << x;
    ++vertices_of_label[label];
    // Sums row lengths, so an edge between two vertices counts twice and a self-loop once.
    entries_of_label[label] += graph.out_degree(static_cast<VertexId>(x));
  }
  std::set<std::uint32_t> labels_of_truth;
  for (const auto& [label, component] : truth_of_label) {
    ASSERT_TRUE(labels_of_truth.insert(component).second) << "two labels over one component";
    EXPECT_EQ(components.vertex_count(label), vertices_of_label[label]);
    EXPECT_EQ(components.entry_count(label), entries_of_label[label]);
  }
  // Each component's ring runs through exactly its members, both ways.
  std::vector<std::uint8_t> ringed(n, 0);
  for (std::size_t s = 0; s < n; ++s) {
    if (ringed[s]) continue;
    std::uint64_t count = 0;
    VertexId x = static_cast<VertexId>(s);
    do {
      ASSERT_LT(x, n);
      // Also ends the walk when a broken ring loops without coming back to s, since every step
      // must reach a new vertex.
      ASSERT_FALSE(ringed[x]);
      ASSERT_EQ(components.label(x), components.label(static_cast<VertexId>(s)));
      ASSERT_EQ(components.member_of[components.next_member(x)].prev, x);
      ringed[x] = 1;
      ++count;
      x = components.next_member(x);
    } while (x != s);
    // The walk is back at s here. A count below the component's would mean that some members sit
    // outside this ring.
    EXPECT_EQ(count, components.vertex_count(components.label(x)));
  }
  const std::set<std::uint32_t> free(components.free_labels.begin(), components.free_labels.end());
  // The set drops repeats, so equal sizes show that no label is on the free list twice.
  EXPECT_EQ(free.size(), components.free_labels.size());
  for (std::uint32_t label = 0; label < components.label_capacity(); ++label) {
    // Each label below the capacity must be either in use or free, never both and never neither.
    EXPECT_EQ(free.count(label) == 1, truth_of_label.count(label) == 0) << "label " << label;
    if (free.count(label)) { EXPECT_EQ(components.vertex_count(label), 0u); }
  }

  const auto& cores = Access::cores(kcore);
  const CoreOrder& order = Access::order(cores);
  std::vector<std::uint8_t> listed(n, 0);
  for (std::uint32_t level = 0; level < order.level_count(); ++level) {
    VertexId previous = CoreOrder::none;
    for (VertexId x = order.head(level); x != CoreOrder::none; x = order.next(x)) {
      ASSERT_LT(x, n);
      // Catches a vertex in two lists, and also ends the walk if a list runs in a circle.
      ASSERT_FALSE(listed[x]) << "listed twice: " << x;
      listed[x] = 1;
      EXPECT_EQ(order.level(x), level);
      EXPECT_EQ(core[x], level) << "vertex " << x;
      if (previous != CoreOrder::none) { EXPECT_LT(order.label(previous), order.label(x)); }
      EXPECT_GT(order.label(x), 0u);
      EXPECT_LT(order.label(x), CoreOrder::label_end);
      previous = x;
    }
  }
  for (std::size_t i = 0; i < n; ++i) {
    const VertexId x = static_cast<VertexId>(i);
    EXPECT_EQ(listed[x] == 1, core[x] > 0) << "vertex " << x;
    // Any edge, even a self-loop, gives a core of at least 1, so core 0 requires an empty row; the
    // counts of such vertices are not checked.
    if (core[x] == 0) {
      EXPECT_EQ(graph.out_degree(x), 0u);
      continue;
    }
    std::uint32_t forward = 0;
    std::uint32_t at_least = 0;
    graph.for_each_out_neighbor(x, [&](VertexId y) {
      if (core[y] >= core[x]) ++at_least;
      // Counts the neighbours still there when x is peeled in k-order: higher cores, later ones of
      // the same core, and x itself for a self-loop. A triangle ordered a, b, c has forward
      // degrees 2, 1 and 0, while each max-core degree is 2.
      if (y == x || core[y] > core[x] || (core[y] == core[x] && order.before(x, y))) ++forward;
    });
    EXPECT_EQ(cores.counts[x].forward_degree, forward) << "vertex " << x;
    EXPECT_EQ(cores.counts[x].max_core_degree, at_least) << "vertex " << x;
    // At most core[x] neighbours may remain when x is peeled, or its core would be higher; at
    // least core[x] must have a core as high, or it would be lower.
    EXPECT_LE(forward, core[x]);
    EXPECT_GE(at_least, core[x]);
    // The scan marks must be back at rest between batches, as must the candidate marks and list
    // below.
    EXPECT_EQ(cores.scan[x].state, OrderBasedCores<Graph>::untouched);
    EXPECT_EQ(cores.scan[x].count, 0u);
  }
  for (const std::uint32_t mark : Access::local_index(kcore)) EXPECT_EQ(mark, BasicIncrementalKCore<Graph>::not_candidate);
  EXPECT_TRUE(Access::candidate_list(kcore).empty());
}

}  // namespace kelvane::testing
