// Saves a graph with its BFS distances, core numbers and PageRank to a checkpoint, loads it back as new
// objects, and feeds both the same later batch: the loaded analyses carry on exactly where the saved
// ones stood, with nothing recomputed on load.
//
//   checkpoint [FOLDER]      (default: the system's temporary folder; the file is removed afterwards)
#include <kelvane/analytics/incremental_bfs.hpp>
#include <kelvane/analytics/incremental_kcore.hpp>
#include <kelvane/analytics/incremental_pagerank.hpp>
#include <kelvane/checkpoint/checkpoint.hpp>
#include <kelvane/graph/dynamic_graph.hpp>
#include <kelvane/graph/update_batch.hpp>

#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <memory>
#include <string>
#include <unistd.h>
#include <variant>

namespace ck = kelvane::checkpoint;
using Graph = kelvane::DynamicGraph;
using BFS = kelvane::BasicIncrementalBFS<Graph>;
using KCore = kelvane::BasicIncrementalKCore<Graph>;
using PageRank = kelvane::BasicIncrementalPageRank<Graph>;

namespace {

// A ring of 12 vertices with chords from every third one.
kelvane::UpdateBatch first_batch() {
  kelvane::UpdateBatch batch;
  for (kelvane::VertexId v = 0; v < 12; ++v) {
    batch.updates.push_back({v, (v + 1) % 12, kelvane::UpdateKind::add, 0});
    if (v % 3 == 0) batch.updates.push_back({v, (v + 6) % 12, kelvane::UpdateKind::add, 0});
  }
  return batch;
}

kelvane::UpdateBatch later_batch() {
  kelvane::UpdateBatch batch;
  batch.updates.push_back({0, 1, kelvane::UpdateKind::remove, 0});
  batch.updates.push_back({4, 8, kelvane::UpdateKind::add, 0});
  batch.updates.push_back({12, 5, kelvane::UpdateKind::add, 0});
  return batch;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::filesystem::path folder = argc > 1 ? argv[1] : std::filesystem::temp_directory_path();
    const std::filesystem::path path = folder / ("kelvane-example-" + std::to_string(::getpid()) + ".kvc");

    Graph graph(0, false);
    BFS bfs(graph, 0);
    KCore kcore(graph);
    bfs.apply(first_batch());
    kcore.apply(first_batch());
    PageRank pagerank(graph, 0.85);

    ck::save(path, graph, {&bfs, &kcore, &pagerank});  // atomic: a temporary file renamed over path
    auto loaded = std::get<ck::Loaded<Graph>>(ck::load(path));
    std::filesystem::remove(path);
    BFS& bfs2 = *std::get<std::unique_ptr<BFS>>(loaded.analyses[0]);
    KCore& kcore2 = *std::get<std::unique_ptr<KCore>>(loaded.analyses[1]);
    PageRank& pagerank2 = *std::get<std::unique_ptr<PageRank>>(loaded.analyses[2]);
    std::printf("loaded: %zu vertices, version %llu, %zu analyses\n", loaded.graph->vertex_count(),
                static_cast<unsigned long long>(loaded.graph->version()), loaded.analyses.size());

    const kelvane::UpdateBatch batch = later_batch();
    bfs.apply(batch);
    bfs2.apply(batch);
    kcore.apply(batch);
    kcore2.apply(batch);
    pagerank.apply(batch, 24, 1e-9, 0.6);
    pagerank2.apply(batch, 24, 1e-9, 0.6);

    std::printf("distances agree: %s, distance of 6: %u\n", bfs.distances() == bfs2.distances() ? "yes" : "no",
                bfs2.distances()[6]);
    std::printf("core numbers agree: %s, core of 4: %u\n", kcore.core() == kcore2.core() ? "yes" : "no",
                kcore2.core()[4]);
    std::printf("pagerank agrees bit for bit: %s, repaired %zu vertices in %zu sweeps\n",
                pagerank.values() == pagerank2.values() ? "yes" : "no", pagerank2.last_repaired_vertices(),
                pagerank2.last_repair_iterations());
    return 0;
  } catch (const std::exception& error) {
    std::fprintf(stderr, "checkpoint: %s\n", error.what());
    return 1;
  }
}
