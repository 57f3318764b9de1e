// Runs an analysis over a minimal graph type and over kelvane's own graph on the same seeded random
// stream (undirected and directed, growing the range, with removals) and compares the results after
// every batch: the operations of the table are not only enough to compile, they are enough to be right.
// Each run returns 0, or prints the first difference and returns 1.
#pragma once

#include <kelvane/kelvane.hpp>

#include <cstddef>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <random>
#include <type_traits>
#include <vector>

namespace contract {

inline constexpr std::size_t start_vertices = 30;
inline constexpr std::size_t batches = 40;

// 20 records a batch over 48 ids, a third of them removals of edges that may be present.
inline kelvane::UpdateBatch random_batch(std::mt19937& random) {
  std::uniform_int_distribution<VertexId> id(0, 47);
  kelvane::UpdateBatch batch;
  for (int i = 0; i < 20; ++i) {
    const VertexId u = id(random);
    const VertexId v = id(random);
    if (random() % 3 == 0) {
      batch.remove(u, v);
    } else {
      batch.add(u, v);
    }
  }
  return batch;
}

inline bool report(bool same, const char* what, bool directed, std::size_t round) {
  if (!same) {
    std::cerr << what << " differs on the " << (directed ? "directed" : "undirected") << " graph after batch "
              << round << "\n";
  }
  return same;
}

// Components compared as partitions: the roots may differ, the sets may not.
template <class A, class B>
bool same_partition(A& mine, B& theirs, std::size_t n) {
  std::map<VertexId, VertexId> to_theirs;
  std::map<VertexId, VertexId> to_mine;
  for (VertexId v = 0; v < n; ++v) {
    const VertexId a = mine.component(v);
    const VertexId b = theirs.component(v);
    if (to_theirs.emplace(a, b).first->second != b || to_mine.emplace(b, a).first->second != a) return false;
  }
  return true;
}

// The analysis A over graph type G beside the same analysis over kelvane's graph K; read(x) gives what
// is compared.
template <template <class> class A, class G, class K, class Make, class Read>
int compare_streams(Make make, Read same) {
  for (const bool directed : {false, true}) {
    std::mt19937 random(20270103u + (directed ? 1u : 0u));
    G graph(start_vertices, directed);
    K reference_graph(start_vertices, directed);
    auto mine = make(graph);
    auto theirs = make(reference_graph);
    if (!report(same(*mine, *theirs, reference_graph), "construction", directed, 0)) return 1;
    for (std::size_t round = 1; round <= batches; ++round) {
      const kelvane::UpdateBatch batch = random_batch(random);
      mine->apply(batch);
      theirs->apply(batch);
      if (!report(same(*mine, *theirs, reference_graph), "the result", directed, round)) return 1;
    }
  }
  return 0;
}

template <class G>
int run(std::type_identity<kelvane::BasicIncrementalBFS<G>>) {
  return compare_streams<kelvane::BasicIncrementalBFS, G, kelvane::DynamicGraph>(
      [](auto& graph) { return std::make_unique<kelvane::BasicIncrementalBFS<std::remove_reference_t<decltype(graph)>>>(graph, 3); },
      [](const auto& a, const auto& b, const auto&) { return a.distances() == b.distances(); });
}

template <class G>
int run(std::type_identity<kelvane::BasicIncrementalComponents<G>>) {
  return compare_streams<kelvane::BasicIncrementalComponents, G, kelvane::DynamicGraph>(
      [](auto& graph) { return std::make_unique<kelvane::BasicIncrementalComponents<std::remove_reference_t<decltype(graph)>>>(graph); },
      [](auto& a, auto& b, const auto& reference) { return same_partition(a, b, reference.vertex_count()); });
}

template <class G>
int run(std::type_identity<kelvane::BasicIncrementalKCore<G>>) {
  return compare_streams<kelvane::BasicIncrementalKCore, G, kelvane::DynamicGraph>(
      [](auto& graph) { return std::make_unique<kelvane::BasicIncrementalKCore<std::remove_reference_t<decltype(graph)>>>(graph); },
      [](const auto& a, const auto& b, const auto&) { return a.core() == b.core(); });
}

// Rows visited in ascending order give the same sums in the same order: equal to the bit.
template <class G>
int run(std::type_identity<kelvane::BasicIncrementalPageRank<G>>) {
  return compare_streams<kelvane::BasicIncrementalPageRank, G, kelvane::DynamicGraph>(
      [](auto& graph) { return std::make_unique<kelvane::BasicIncrementalPageRank<std::remove_reference_t<decltype(graph)>>>(graph, 0.85); },
      [](const auto& a, const auto& b, const auto&) { return a.values() == b.values(); });
}

template <class G>
int run(std::type_identity<kelvane::BasicIncrementalTriangleCount<G>>) {
  return compare_streams<kelvane::BasicIncrementalTriangleCount, G, kelvane::DynamicGraph>(
      [](auto& graph) { return std::make_unique<kelvane::BasicIncrementalTriangleCount<std::remove_reference_t<decltype(graph)>>>(graph); },
      [](const auto& a, const auto& b, const auto&) { return a.value() == b.value(); });
}

// The weighted stream: adds with weights 1 to 9 (raising and lowering held weights) and removals.
template <class G>
int run(std::type_identity<kelvane::BasicIncrementalWeightedSSSP<G>>) {
  for (const bool directed : {false, true}) {
    std::mt19937 random(20270104u + (directed ? 1u : 0u));
    std::uniform_int_distribution<VertexId> id(0, 47);
    std::uniform_int_distribution<std::uint64_t> weight(1, 9);
    G graph(start_vertices, directed);
    kelvane::WeightedDynamicGraph reference_graph(start_vertices, directed);
    kelvane::BasicIncrementalWeightedSSSP<G> mine(graph, 3);
    kelvane::BasicIncrementalWeightedSSSP<kelvane::WeightedDynamicGraph> theirs(reference_graph, 3);
    if (!report(mine.distances() == theirs.distances(), "construction", directed, 0)) return 1;
    for (std::size_t round = 1; round <= batches; ++round) {
      kelvane::WeightedUpdateBatch batch;
      // Every fourth batch adds only, which the analysis repairs instead of recomputing.
      for (int i = 0; i < 20; ++i) {
        const VertexId u = id(random);
        const VertexId v = id(random);
        if (round % 4 != 0 && random() % 3 == 0) {
          batch.remove(u, v);
        } else {
          batch.add(u, v, weight(random));
        }
      }
      mine.apply(batch);
      theirs.apply(batch);
      if (!report(mine.distances() == theirs.distances(), "the distances", directed, round)) return 1;
    }
  }
  return 0;
}

}  // namespace contract
