// The k-core repair by re-peeling, step by step as the analysis defines it, for an undirected graph:
// mark the components of every endpoint before and after the batch, then peel the marked vertices
// with degree buckets and a queue. The tests hold the edge-by-edge repair to it after every batch.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <vector>

#include "kelvane/graph/dynamic_graph.hpp"
#include "kelvane/graph/update_batch.hpp"

namespace kelvane::testing {

using namespace kelvane::detail;

// Holds the graph by reference and applies batches to it itself, so a test must give it a separate
// copy; sharing the tested analysis's graph would apply each batch twice.
class RepeelReference {
 public:
  explicit RepeelReference(DynamicGraph& graph) : graph_(graph) { recompute(); }

  // Makes every vertex a candidate, so no earlier core number survives and last_repaired_vertices
  // becomes the vertex count.
  void recompute() {
    const std::size_t n = graph_.vertex_count();
    core.assign(n, 0);
    std::vector<std::uint8_t> candidates(n, 1);
    repair_cores(candidates);
  }

  void apply(const UpdateBatch& batch) {
    if (batch.updates.empty()) {
      last_repaired_vertices = 0;
      return;
    }
    // Sized to the range before the batch; mark_component skips endpoints that lie beyond it.
    std::vector<std::uint8_t> candidates(graph_.vertex_count(), 0);
    for (const EdgeUpdate& update : batch.updates) {
      mark_component(update.u, candidates);
      mark_component(update.v, candidates);
    }
    graph_.apply(batch);
    // Vertices the batch created start at core 0, which stays right for those that no record
    // names, since the repair writes candidates only.
    if (core.size() < graph_.vertex_count()) core.resize(graph_.vertex_count(), 0);
    candidates.resize(graph_.vertex_count(), 0);
    // The first pass marked the old components of all endpoints then in range, and walks stop at
    // marked vertices, so this pass adds endpoints that only now exist.
    for (const EdgeUpdate& update : batch.updates) {
      mark_component(update.u, candidates);
      mark_component(update.v, candidates);
    }
    repair_cores(candidates);
  }

  std::vector<std::uint32_t> core;
  // Counts the candidates of the last repair, whether or not their core numbers changed.
  std::size_t last_repaired_vertices = 0;

 private:
  void mark_component(VertexId v, std::vector<std::uint8_t>& candidates) const {
    if (v >= graph_.vertex_count() || v >= candidates.size() || candidates[v]) return;
    std::deque<VertexId> queue{v};
    // Marking on entry to the queue, not on removal, keeps a vertex from being queued twice.
    candidates[v] = 1;
    while (!queue.empty()) {
      const VertexId x = queue.front();
      queue.pop_front();
      graph_.for_each_out_neighbor(x, [&](VertexId w) {
        if (w < candidates.size() && !candidates[w]) {
          candidates[w] = 1;
          queue.push_back(w);
        }
      });
    }
  }

  void repair_cores(const std::vector<std::uint8_t>& candidates) {
    const std::size_t n = graph_.vertex_count();
    if (core.size() < n) core.resize(n, 0);
    last_repaired_vertices = 0;
    if (n == 0) return;
    const auto candidate = [&](VertexId w) { return w < candidates.size() && candidates[w] != 0; };
    std::vector<std::uint32_t> degree(n, 0);
    std::uint32_t max_degree = 0;
    bool any = false;
    for (std::size_t j = 0; j < n; ++j) {
      if (!candidate(static_cast<VertexId>(j))) continue;
      any = true;
      ++last_repaired_vertices;
      // A self-loop adds one, so a vertex whose only edge is a self-loop has degree 1 and ends
      // with core 1.
      graph_.for_each_out_neighbor(static_cast<VertexId>(j), [&](VertexId w) { degree[j] += candidate(w) ? 1 : 0; });
      core[j] = 0;
      max_degree = std::max(max_degree, degree[j]);
    }
    if (!any) return;
    std::vector<std::vector<VertexId>> buckets(std::size_t{max_degree} + 1);
    for (std::size_t j = 0; j < n; ++j) {
      if (candidate(static_cast<VertexId>(j))) buckets[degree[j]].push_back(static_cast<VertexId>(j));
    }
    std::vector<std::uint8_t> peeled(n, 0);
    std::deque<VertexId> queue;
    for (std::uint32_t level = 0; level <= max_degree; ++level) {
      // Entries are not taken out of a bucket when a degree falls, so a vertex may sit in several
      // buckets; the peeled test drops the leftovers.
      for (std::size_t i = 0; i < buckets[level].size(); ++i) {
        const VertexId v = buckets[level][i];
        if (!peeled[v] && degree[v] <= level) queue.push_back(v);
      }
      while (!queue.empty()) {
        const VertexId v = queue.front();
        queue.pop_front();
        if (peeled[v]) continue;
        peeled[v] = 1;
        core[v] = level;
        graph_.for_each_out_neighbor(v, [&](VertexId w) {
          // A neighbour already down to this level gets this core anyway and must not sink
          // further. For a triangle 0 - 1 - 2 with 3 hanging on 0, level 1 peels 3, vertex 0 drops
          // from 3 to 2 and moves to bucket 2, and level 2 peels the triangle.
          if (!candidate(w) || peeled[w] || degree[w] <= level) return;
          if (--degree[w] == level) {
            queue.push_back(w);
          } else {
            buckets[degree[w]].push_back(w);
          }
        });
      }
    }
  }

  DynamicGraph& graph_;
};

}  // namespace kelvane::testing
