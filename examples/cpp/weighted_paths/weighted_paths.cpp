// Travel times between towns kept current while roads open, speed up and close: a weighted graph with
// single-source shortest paths repaired batch by batch.
//
//   weighted_paths
//
//        7         4                        Town 7 is an island until a ferry from town 6 starts.
//    0 ----- 1 ------- 2
//    |        \        |
//   9|       2 \       | 3
//    |          \      |
//    3 --------- 4 --- 5 --- 6       7
//         14        6     5
#include <kelvane/analytics/incremental_weighted_sssp.hpp>
#include <kelvane/graph/weighted_dynamic_graph.hpp>
#include <kelvane/graph/weighted_update_batch.hpp>

#include <cstddef>
#include <cstdint>
#include <exception>
#include <iostream>
#include <string>
#include <tuple>
#include <vector>

namespace {

using kelvane::VertexId;
using Paths = kelvane::BasicIncrementalWeightedSSSP<kelvane::WeightedDynamicGraph>;

// The towns from the target back to the source, each step along an edge whose weight makes up the
// difference of the two distances; the smallest such neighbour breaks ties.
std::vector<VertexId> route(const kelvane::WeightedDynamicGraph& roads, const Paths& paths, VertexId target) {
  const auto& distance = paths.distances();
  if (target >= distance.size() || distance[target] == Paths::unreachable) return {};
  std::vector<VertexId> towns{target};
  while (distance[towns.back()] != 0) {
    const VertexId here = towns.back();
    for (const auto& [town, minutes] : roads.neighbors(here)) {
      if (distance[town] != Paths::unreachable && distance[town] + minutes == distance[here]) {
        towns.push_back(town);
        break;
      }
    }
  }
  return {towns.rbegin(), towns.rend()};
}

void report(const std::string& when, const kelvane::WeightedDynamicGraph& roads, const Paths& paths) {
  const auto& distance = paths.distances();
  std::cout << when << "\n  minutes from town 0 to towns 0.." << distance.size() - 1 << ":";
  for (const std::uint64_t minutes : distance) {
    if (minutes == Paths::unreachable) {
      std::cout << " -";
    } else {
      std::cout << " " << minutes;
    }
  }
  std::cout << "\n";
  for (const VertexId target : {4u, 6u, 7u}) {
    const std::vector<VertexId> towns = route(roads, paths, target);
    std::cout << "  route to town " << target << ":" << (towns.empty() ? " none" : "");
    for (const VertexId town : towns) std::cout << " " << town;
    std::cout << "\n";
  }
}

}  // namespace

int main() {
  try {
    kelvane::WeightedDynamicGraph roads(8);  // undirected: each road is held both ways
    kelvane::WeightedUpdateBatch opening;
    for (const auto& [a, b, minutes] : std::vector<std::tuple<VertexId, VertexId, std::uint64_t>>{
             {0, 1, 7}, {1, 2, 4}, {0, 3, 9}, {1, 4, 2}, {2, 5, 3}, {3, 4, 14}, {4, 5, 6}, {5, 6, 5}}) {
      opening.add(a, b, minutes);
    }
    roads.apply(opening);
    Paths paths(roads, 0);  // Dijkstra from town 0 over the whole graph
    report("opening", roads, paths);

    // A new road and a faster one only shorten paths: repaired from the changed roads outwards.
    kelvane::WeightedUpdateBatch faster;
    faster.add(3, 6, 4);
    faster.update(0, 1, 5);
    paths.apply(faster);
    report("road 3-6 opens, road 0-1 takes 5 minutes", roads, paths);

    // A closure can lengthen paths, so the distances are computed again in full.
    kelvane::WeightedUpdateBatch closure;
    closure.remove(1, 4);
    paths.apply(closure);
    report("road 1-4 closes", roads, paths);

    kelvane::WeightedUpdateBatch ferry;
    ferry.add(6, 7, 25);
    paths.apply(ferry);
    report("a ferry links towns 6 and 7", roads, paths);
    return 0;
  } catch (const std::exception& error) {  // std::bad_alloc or std::length_error from the library
    std::cerr << "weighted_paths: " << error.what() << "\n";
    return 1;
  }
}
