// A weighted graph of your own carrying the weighted shortest paths: one std::map of neighbour to
// weight per vertex is all that BasicIncrementalWeightedSSSP reads (kelvane::WeightedSSSPGraph), and
// the distances are those it keeps on kelvane's WeightedDynamicGraph.
//
//   weighted_custom_graph
#include <kelvane/kelvane.hpp>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <iostream>
#include <map>
#include <vector>

namespace {

using kelvane::VertexId;
using kelvane::WeightedEdgeUpdate;
using kelvane::WeightedUpdateBatch;

class MapGraph {
 public:
  explicit MapGraph(std::size_t vertices = 0, bool directed = false) : directed_(directed), rows_(vertices) {}

  std::size_t vertex_count() const { return rows_.size(); }
  bool directed() const { return directed_; }
  // Moved by every batch: the analysis repairs locally only while it has seen every change.
  std::uint64_t version() const { return version_; }
  // u is below vertex_count(): the analysis asks for no other row.
  const std::map<VertexId, std::uint64_t>& adjacency_map(VertexId u) const { return rows_[u]; }

  // The records in order: an add sets the weight, a remove erases the edge, both ways when undirected;
  // a record naming an id beyond the range grows it. A non-empty batch counts one version.
  void apply(const WeightedUpdateBatch& batch) {
    if (batch.updates.empty()) return;
    for (const WeightedEdgeUpdate& update : batch.updates) {
      const std::size_t needed = std::size_t{std::max(update.u, update.v)} + 1;
      if (rows_.size() < needed) rows_.resize(needed);
      set(update.u, update.v, update);
      if (!directed_) set(update.v, update.u, update);
    }
    ++version_;
  }

 private:
  void set(VertexId u, VertexId v, const WeightedEdgeUpdate& update) {
    if (update.kind == kelvane::UpdateKind::add) {
      rows_[u][v] = update.weight;
    } else {
      rows_[u].erase(v);
    }
  }

  bool directed_;
  std::vector<std::map<VertexId, std::uint64_t>> rows_;
  std::uint64_t version_ = 0;
};

static_assert(kelvane::WeightedSSSPGraph<MapGraph>);

template <class Paths>
void print(const char* what, const Paths& paths) {
  std::cout << what << ":";
  for (const std::uint64_t d : paths.distances_view()) {
    if (d == Paths::unreachable) {
      std::cout << " -";
    } else {
      std::cout << " " << d;
    }
  }
  std::cout << "\n";
}

}  // namespace

int main() {
  try {
    //        4         1
    //   0 ------- 1 ------- 2
    //    \                  |
    //     `------ 3 ------- '      0-3: 2, 3-2: 2
    WeightedUpdateBatch roads;
    roads.add(0, 1, 4);
    roads.add(1, 2, 1);
    roads.add(0, 3, 2);
    roads.add(3, 2, 2);
    WeightedUpdateBatch faster;  // 0-1 gets faster and 2-4 opens: the improvements spread from their heads
    faster.update(0, 1, 1);
    faster.add(2, 4, 3);
    WeightedUpdateBatch closed;  // 1-2 closes: 2 and 4 lose their shortest paths and are settled again
    closed.remove(1, 2);

    MapGraph mine(4);
    kelvane::WeightedDynamicGraph kelvanes(4);
    kelvane::BasicIncrementalWeightedSSSP<MapGraph> paths(mine, 0);
    kelvane::BasicIncrementalWeightedSSSP<kelvane::WeightedDynamicGraph> reference(kelvanes, 0);
    for (const WeightedUpdateBatch* batch : {&roads, &faster, &closed}) {
      paths.apply(*batch);
      reference.apply(*batch);
      print("distances from 0 on MapGraph", paths);
      std::cout << "  the same on WeightedDynamicGraph: " << (paths.distances() == reference.distances() ? "yes" : "no")
                << "\n";
    }
    return 0;
  } catch (const std::exception& error) {  // std::bad_alloc or std::length_error from the library
    std::cerr << "weighted_custom_graph: " << error.what() << "\n";
    return 1;
  }
}
