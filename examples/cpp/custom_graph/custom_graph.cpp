// The analyses are class templates over the graph type: a graph of your own carries them as long as
// it offers the few read and batch operations they call. Here ordered sets of neighbours stand in
// for kelvane's DynamicGraph, and every analysis gives the same results on both.
//
//   custom_graph
#include <kelvane/analytics/incremental_bfs.hpp>
#include <kelvane/analytics/incremental_components.hpp>
#include <kelvane/analytics/incremental_kcore.hpp>
#include <kelvane/analytics/incremental_pagerank.hpp>
#include <kelvane/analytics/incremental_triangle_count.hpp>
#include <kelvane/graph/dynamic_graph.hpp>
#include <kelvane/graph/update_batch.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <iostream>
#include <set>
#include <utility>
#include <vector>

namespace {

using kelvane::EdgeUpdate;
using kelvane::UpdateBatch;
using kelvane::VertexId;

// Rows are visited in ascending order without repeats, as DynamicGraph visits them; ids beyond the
// range read as empty rows, and an update naming one grows the range.
class SetGraph {
 public:
  explicit SetGraph(bool directed = false) : directed_(directed) {}

  std::size_t vertex_count() const { return out_.size(); }
  bool directed() const { return directed_; }
  std::uint64_t version() const { return version_; }

  template <class Visitor>
  void for_each_out_neighbor(VertexId u, Visitor&& visit) const {
    if (u < out_.size()) for (const VertexId v : out_[u]) visit(v);
  }
  template <class Visitor>
  void for_each_in_neighbor(VertexId v, Visitor&& visit) const {
    const auto& rows = directed_ ? in_ : out_;
    if (v < rows.size()) for (const VertexId u : rows[v]) visit(u);
  }
  std::size_t out_degree(VertexId u) const { return u < out_.size() ? out_[u].size() : 0; }
  std::size_t in_degree(VertexId v) const {
    const auto& rows = directed_ ? in_ : out_;
    return v < rows.size() ? rows[v].size() : 0;
  }
  bool has_edge(VertexId u, VertexId v) const { return u < out_.size() && out_[u].contains(v); }

  // One record; the triangle count applies batches this way and counts the version itself.
  void apply_update(const EdgeUpdate& update) {
    const std::size_t needed = std::size_t{std::max(update.u, update.v)} + 1;
    if (out_.size() < needed) out_.resize(needed);
    if (directed_ && in_.size() < needed) in_.resize(needed);
    const bool add = update.kind == kelvane::UpdateKind::add;
    set(out_[update.u], update.v, add);
    if (directed_) {
      set(in_[update.v], update.u, add);
    } else {
      set(out_[update.v], update.u, add);
    }
  }
  void bump_version() { ++version_; }
  // The records in order, then one version; an empty batch changes nothing.
  void apply(const UpdateBatch& batch) {
    if (batch.updates.empty()) return;
    for (const EdgeUpdate& update : batch.updates) apply_update(update);
    bump_version();
  }

 private:
  static void set(std::set<VertexId>& row, VertexId v, bool add) {
    if (add) {
      row.insert(v);
    } else {
      row.erase(v);
    }
  }

  bool directed_;
  std::vector<std::set<VertexId>> out_;
  std::vector<std::set<VertexId>> in_;  // directed graphs only: the transpose of out_
  std::uint64_t version_ = 0;
};

// The five unweighted analyses over one graph type, each on its own undirected graph: an analysis
// changes the graph it is bound to.
template <class Graph>
struct Analyses {
  Analyses()
      : bfs(bfs_graph, 0), components(components_graph), kcore(kcore_graph), pagerank(pagerank_graph, 0.85),
        triangles(triangles_graph) {}

  void apply(const UpdateBatch& batch) {
    bfs.apply(batch);
    components.apply(batch);
    kcore.apply(batch);
    pagerank.apply(batch, 24, 1e-9, 0.6);
    triangles.apply(batch);
  }

  Graph bfs_graph, components_graph, kcore_graph, pagerank_graph, triangles_graph;
  kelvane::BasicIncrementalBFS<Graph> bfs;
  kelvane::BasicIncrementalComponents<Graph> components;
  kelvane::BasicIncrementalKCore<Graph> kcore;
  kelvane::BasicIncrementalPageRank<Graph> pagerank;
  kelvane::BasicIncrementalTriangleCount<Graph> triangles;
};

template <class Graph>
void report(Analyses<Graph>& analyses) {
  std::cout << "  distances from 0:";
  for (const std::uint32_t d : analyses.bfs.distances()) {
    if (d == analyses.bfs.unreachable) {
      std::cout << " -";
    } else {
      std::cout << " " << d;
    }
  }
  std::cout << "\n  component roots:";
  for (std::size_t v = 0; v < analyses.components_graph.vertex_count(); ++v) {
    std::cout << " " << analyses.components.component(static_cast<VertexId>(v));
  }
  std::cout << "\n  core numbers:";
  for (const std::uint32_t core : analyses.kcore.core()) std::cout << " " << core;
  std::cout << "\n  PageRank:";
  for (const double value : analyses.pagerank.values()) {
    char text[16];
    std::snprintf(text, sizeof text, " %.4f", value);
    std::cout << text;
  }
  std::cout << "\n  triangles: " << analyses.triangles.value() << "\n";
}

}  // namespace

int main() {
  try {
    //   0 --- 1         5
    //   | \   |         |
    //   |  \  |         6
    //   3 --- 2 --- 4
    UpdateBatch first;
    for (const auto& [u, v] : std::vector<std::pair<VertexId, VertexId>>{{0, 1}, {1, 2}, {2, 0}, {0, 3}, {3, 2},
                                                                         {2, 4}, {5, 6}}) {
      first.add(u, v);
    }
    UpdateBatch second;  // the diagonal goes, 4 and 5 meet
    second.remove(2, 0);
    second.add(4, 5);

    Analyses<SetGraph> mine;
    Analyses<kelvane::DynamicGraph> kelvanes;
    for (const UpdateBatch* batch : {&first, &second}) {
      mine.apply(*batch);
      kelvanes.apply(*batch);
      std::cout << "after " << (batch == &first ? "the first" : "the second") << " batch, on SetGraph:\n";
      report(mine);
      bool same = mine.components_graph.vertex_count() == kelvanes.components_graph.vertex_count();
      for (VertexId v = 0; same && v < mine.components_graph.vertex_count(); ++v) {
        same = mine.components.component(v) == kelvanes.components.component(v);
      }
      same = same && mine.bfs.distances() == kelvanes.bfs.distances() &&
                        mine.kcore.core() == kelvanes.kcore.core() &&
                        mine.pagerank.values() == kelvanes.pagerank.values() &&
                        mine.triangles.value() == kelvanes.triangles.value();
      std::cout << "  the same on DynamicGraph: " << (same ? "yes" : "no") << "\n";
    }
    return 0;
  } catch (const std::exception& error) {  // std::bad_alloc or std::length_error from the library
    std::cerr << "custom_graph: " << error.what() << "\n";
    return 1;
  }
}
