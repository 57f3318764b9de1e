// Every analysis against a plain reference (plain_reference.hpp) over an independent edge-set model,
// after every batch of seeded random streams: undirected and directed, growing the vertex range, with
// removals, repeated records and self-loops. KELVANE_DIFFERENTIAL_BATCHES sets the batches per stream
// (default 25); the streams start from the bridge fixture below or from nothing.
//
//   The bridge fixture: two 4-cliques joined by one edge 3-4, which the streams remove and add back
//   often, so that components split and join, BFS parents vanish, cores drop and triangles open.
//
//     0 --- 1         5 --- 6
//     | \ / |         | \ / |
//     | / \ |         | / \ |
//     2 --- 3 ------- 4 --- 7
#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "kelvane/analytics/incremental_bfs.hpp"
#include "kelvane/analytics/incremental_components.hpp"
#include "kelvane/analytics/incremental_kcore.hpp"
#include "kelvane/analytics/incremental_pagerank.hpp"
#include "kelvane/analytics/incremental_triangle_count.hpp"
#include "kelvane/analytics/incremental_weighted_sssp.hpp"
#include "kelvane/graph/dynamic_graph.hpp"
#include "kelvane/graph/weighted_dynamic_graph.hpp"
#include "plain_reference.hpp"

namespace kelvane {
namespace {

using testing::EdgeModel;
using testing::WeightedModel;

std::size_t batches_per_stream() {
  const char* text = std::getenv("KELVANE_DIFFERENTIAL_BATCHES");
  return text != nullptr ? std::stoul(text) : 25;
}

// One stream: its direction, the ids its records name, the records per batch, the share of removals,
// whether it starts from the bridge fixture, and its seed.
struct Stream {
  const char* name;
  bool directed;
  VertexId ids;
  int records;
  double removals;
  bool bridge;
  std::uint32_t seed;
};

const Stream streams[] = {
    {"undirected_bridge", false, 12, 6, 0.4, true, 1},
    {"directed_bridge", true, 12, 6, 0.4, true, 2},
    {"undirected_sparse", false, 200, 40, 0.3, false, 3},
    {"directed_sparse", true, 200, 40, 0.3, false, 4},
    {"undirected_dense", false, 40, 60, 0.45, false, 5},
    {"directed_dense", true, 40, 60, 0.45, false, 6},
    {"undirected_large_batches", false, 600, 400, 0.35, false, 7},
};

// Failures name the stream.
void PrintTo(const Stream& stream, std::ostream* out) { *out << stream.name; }

class Differential : public ::testing::TestWithParam<Stream> {
 protected:
  // The fixture's edges as one batch, or an empty batch.
  static UpdateBatch start(const Stream& stream) {
    UpdateBatch batch;
    if (!stream.bridge) return batch;
    for (const auto& [u, v] : std::vector<std::pair<VertexId, VertexId>>{
             {0, 1}, {0, 2}, {0, 3}, {1, 2}, {1, 3}, {2, 3}, {3, 4}, {4, 5}, {4, 6}, {4, 7}, {5, 6}, {5, 7}, {6, 7}}) {
      batch.add(u, v);
    }
    return batch;
  }

  // Records over the stream's ids; on the bridge fixture every other batch toggles the bridge too.
  UpdateBatch next_batch(const Stream& stream, std::size_t round) {
    std::uniform_int_distribution<VertexId> id(0, stream.ids - 1);
    std::bernoulli_distribution removal(stream.removals);
    UpdateBatch batch;
    if (stream.bridge && round % 2 == 0) {
      if (round % 4 == 0) {
        batch.remove(3, 4);
      } else {
        batch.add(3, 4);
      }
    }
    for (int i = 0; i < stream.records; ++i) {
      const VertexId u = id(random_);
      const VertexId v = random_() % 16 == 0 ? u : id(random_);  // now and then a self-loop
      if (removal(random_)) {
        batch.remove(u, v);
      } else {
        batch.add(u, v);
      }
    }
    return batch;
  }

  // Runs the analysis made by make() over a fresh graph of the stream, checking check(analysis, model)
  // after construction and after every batch.
  template <class Make, class Check>
  void run(Make make, Check check) {
    const Stream& stream = GetParam();
    random_.seed(stream.seed);
    DynamicGraph graph(stream.bridge ? 8 : 0, stream.directed);
    EdgeModel model{stream.directed, graph.vertex_count(), {}};
    const UpdateBatch fixture = start(stream);
    graph.apply(fixture);
    model.apply(fixture);
    auto analysis = make(graph);
    check(*analysis, model, 0);
    for (std::size_t round = 1; round <= batches_per_stream() && !HasFatalFailure(); ++round) {
      const UpdateBatch batch = next_batch(stream, round);
      analysis->apply(batch);
      model.apply(batch);
      ASSERT_EQ(graph.vertex_count(), model.vertices) << "round " << round;
      check(*analysis, model, round);
    }
  }

  std::mt19937 random_;
};

TEST_P(Differential, BFSDistances) {
  run([](DynamicGraph& graph) { return std::make_unique<BasicIncrementalBFS<DynamicGraph>>(graph, 3); },
      [](const auto& bfs, const EdgeModel& model, std::size_t round) {
        ASSERT_EQ(bfs.distances(), testing::plain_bfs(model, 3)) << "round " << round;
      });
}

TEST_P(Differential, ComponentsPartition) {
  run([](DynamicGraph& graph) { return std::make_unique<BasicIncrementalComponents<DynamicGraph>>(graph); },
      [](auto& components, const EdgeModel& model, std::size_t round) {
        const std::vector<VertexId> labels = testing::plain_component_labels(model);
        // Same component in one exactly when in the other: the roots map one to one onto the labels.
        std::map<VertexId, VertexId> label_of_root;
        std::map<VertexId, VertexId> root_of_label;
        for (VertexId v = 0; v < labels.size(); ++v) {
          const VertexId root = components.component(v);
          ASSERT_EQ(label_of_root.emplace(root, labels[v]).first->second, labels[v]) << "vertex " << v << " round " << round;
          ASSERT_EQ(root_of_label.emplace(labels[v], root).first->second, root) << "vertex " << v << " round " << round;
        }
      });
}

TEST_P(Differential, CoreNumbers) {
  run([](DynamicGraph& graph) { return std::make_unique<BasicIncrementalKCore<DynamicGraph>>(graph); },
      [](const auto& kcore, const EdgeModel& model, std::size_t round) {
        ASSERT_EQ(kcore.core(), testing::plain_core_numbers(model)) << "round " << round;
      });
}

TEST_P(Differential, TriangleCount) {
  run([](DynamicGraph& graph) { return std::make_unique<BasicIncrementalTriangleCount<DynamicGraph>>(graph); },
      [](const auto& triangles, const EdgeModel& model, std::size_t round) {
        ASSERT_EQ(triangles.value(), testing::plain_triangles(model)) << "round " << round;
      });
}

// The repair stops where no value moves by more than its tol (1e-9), so it is held to a bound well
// above that and far below any value (at least 0.15 / n); a fallback solves to 1e-12.
TEST_P(Differential, PageRankValues) {
  run([](DynamicGraph& graph) { return std::make_unique<BasicIncrementalPageRank<DynamicGraph>>(graph, 0.85); },
      [](const auto& pagerank, const EdgeModel& model, std::size_t round) {
        const std::vector<double> reference = testing::plain_pagerank(model, 0.85);
        ASSERT_EQ(pagerank.values().size(), reference.size()) << "round " << round;
        for (std::size_t v = 0; v < reference.size(); ++v) {
          ASSERT_NEAR(pagerank.values()[v], reference[v], 1e-7) << "vertex " << v << " round " << round;
        }
      });
}

// The same streams with weights 1 to 20 on the adds, so that adds raise and lower held weights.
TEST_P(Differential, WeightedDistances) {
  const Stream& stream = GetParam();
  std::mt19937 random(stream.seed + 100);
  std::uniform_int_distribution<VertexId> id(0, stream.ids - 1);
  std::uniform_int_distribution<std::uint64_t> weight(1, 20);
  std::bernoulli_distribution removal(stream.removals);
  WeightedDynamicGraph graph(0, stream.directed);
  WeightedModel model{stream.directed, 0, {}};
  BasicIncrementalWeightedSSSP<WeightedDynamicGraph> sssp(graph, 3);
  for (std::size_t round = 1; round <= batches_per_stream(); ++round) {
    WeightedUpdateBatch batch;
    // Every third batch only adds, which the analysis relaxes without a removal to handle.
    for (int i = 0; i < stream.records; ++i) {
      const VertexId u = id(random);
      const VertexId v = id(random);
      if (round % 3 != 0 && removal(random)) {
        batch.remove(u, v);
      } else {
        batch.add(u, v, weight(random));
      }
    }
    sssp.apply(batch);
    model.apply(batch);
    ASSERT_EQ(sssp.distances(), testing::plain_dijkstra(model, 3)) << "round " << round;
  }
}

INSTANTIATE_TEST_SUITE_P(Streams, Differential, ::testing::ValuesIn(streams),
                         [](const ::testing::TestParamInfo<Stream>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace kelvane
