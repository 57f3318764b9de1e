// Everything through the one header: a graph and a weighted graph, every analysis, the option structs,
// the span views and the version macros. With EXPECTED_* defined (by CMake from the package version or
// by the pkg-config test from the .pc file), the macros must match them.
#include <kelvane/kelvane.hpp>

#include <cstdint>
#include <cstdio>
#include <string_view>
#include <vector>

static_assert(KELVANE_VERSION == KELVANE_VERSION_MAJOR * 10000 + KELVANE_VERSION_MINOR * 100 + KELVANE_VERSION_PATCH);
#ifdef EXPECTED_MAJOR
static_assert(KELVANE_VERSION_MAJOR == EXPECTED_MAJOR && KELVANE_VERSION_MINOR == EXPECTED_MINOR &&
              KELVANE_VERSION_PATCH == EXPECTED_PATCH);
#endif
#ifdef EXPECTED_STRING
// Going through string_view compares characters; two bare literals would compare as pointers.
static_assert(std::string_view(KELVANE_VERSION_STRING) == EXPECTED_STRING);
#endif
static_assert(kelvane::KCoreGraph<kelvane::DynamicGraph> && kelvane::TriangleCountGraph<kelvane::DynamicGraph> &&
              kelvane::WeightedSSSPGraph<kelvane::WeightedDynamicGraph>);

int main() {
  //   0 - 1 - 2      a triangle 0-1-2 with a tail 2-3
  //    \ /
  //     (0-2)  - 3
  kelvane::UpdateBatch batch;
  batch.add(0, 1);
  batch.add(1, 2);
  // Closes the triangle. Vertex 2 is expected at distance 1 from 0, so this edge must also be
  // walked from 0 to 2.
  batch.add(2, 0);
  batch.add(2, 3);
  kelvane::DynamicGraph bfs_graph(4), components_graph(4), kcore_graph(4), pagerank_graph(4), triangle_graph(4);
  kelvane::BasicIncrementalBFS<kelvane::DynamicGraph> bfs(bfs_graph, 0);
  kelvane::BasicIncrementalComponents<kelvane::DynamicGraph> components(components_graph);
  kelvane::BasicIncrementalKCore<kelvane::DynamicGraph> kcore(kcore_graph);
  kelvane::BasicIncrementalPageRank<kelvane::DynamicGraph> pagerank(pagerank_graph, 0.85);
  kelvane::IncrementalTriangleCount triangles(triangle_graph);
  bfs.apply(batch);
  components.apply(batch);
  kcore.apply(batch);
  pagerank.apply(batch, {.local_iterations = 24, .tol = 1e-9});
  triangles.apply(batch);
  const kelvane::PageRankValidation check = pagerank.validate_against_full({});

  kelvane::WeightedDynamicGraph roads(3);
  kelvane::BasicIncrementalWeightedSSSP<kelvane::WeightedDynamicGraph> paths(roads, 0);
  kelvane::WeightedUpdateBatch weighted;
  weighted.add(0, 1, 5);
  weighted.add(1, 2, 2);
  paths.apply(weighted);

  // Vertex 3 is reached through 2, hence 1 + 1 = 2.
  const std::vector<std::uint32_t> distances{0, 1, 1, 2};
  // Vertex 3 has one neighbour and peels off first; the triangle left keeps degree 2 throughout.
  const std::vector<std::uint32_t> cores{2, 2, 2, 1};
  // The only route to vertex 2 passes through 1: 5 + 2 = 7.
  const std::vector<std::uint64_t> weighted_distances{0, 5, 7};
  // Spans have no operator==, so the views are copied into vectors first. PageRank is judged by
  // tolerance and size, not by exact values.
  const bool right = std::vector<std::uint32_t>(bfs.distances_view().begin(), bfs.distances_view().end()) == distances &&
                     components.component(3) == components.component(0) && kcore.core() == cores &&
                     std::vector<std::uint32_t>(kcore.core_view().begin(), kcore.core_view().end()) == cores &&
                     pagerank.values_view().size() == 4 && check.within_tolerance && triangles.value() == 1 &&
                     paths.distances() == weighted_distances;
  std::printf("kelvane %s: %s\n", KELVANE_VERSION_STRING, right ? "right" : "wrong");
  return right ? 0 : 1;
}
