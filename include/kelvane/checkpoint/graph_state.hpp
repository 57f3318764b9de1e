// The sections of a checkpoint that hold a graph: one of its kind, direction, vertex count and
// version, then its rows, folded (each vertex's merged row, pending corrections included), in blocks
// of 65536 vertices with only the blocks that hold an edge written: so a graph grown to far ids
// costs no more than its resident rows. A load builds the rows straight into the base storage with
// nothing pending, which reads the same rows, degrees and version as the graph saved; ids, order and
// lengths are checked on the way. Saving is O(vertices + edges) with a 1 MiB buffer; loading is the
// same plus one copy of the section.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "kelvane/checkpoint/section_reader.hpp"
#include "kelvane/checkpoint/section_writer.hpp"
#include "kelvane/checkpoint/staged_array.hpp"
#include "kelvane/detail/access.hpp"
#include "kelvane/graph/dynamic_graph.hpp"
#include "kelvane/graph/types.hpp"
#include "kelvane/graph/weighted_dynamic_graph.hpp"

namespace kelvane::checkpoint {

inline constexpr Tag graph_tag{"graph"};
inline constexpr Tag out_rows_tag{"outrows"};
inline constexpr Tag in_rows_tag{"inrows"};
inline constexpr Tag weighted_rows_tag{"wrows"};

enum class GraphKind : std::uint64_t { unweighted = 0, weighted = 1 };

template <class Graph>
inline constexpr GraphKind graph_kind = std::is_same_v<Graph, WeightedDynamicGraph> ? GraphKind::weighted : GraphKind::unweighted;

// What the first section says.
struct GraphSummary {
  GraphKind kind = GraphKind::unweighted;
  bool directed = false;
  std::uint64_t vertex_count = 0;
  std::uint64_t version = 0;
  std::uint64_t analysis_count = 0;
  bool group = false;  // the analyses were saved as one group, kept current together
};

inline void write_graph_summary(SectionWriter& writer, const GraphSummary& summary) {
  writer.begin(graph_tag, FieldBytes{}.scalar(6).total);
  writer.scalar(static_cast<std::uint64_t>(summary.kind));
  writer.scalar(summary.directed);
  writer.scalar(summary.vertex_count);
  writer.scalar(summary.version);
  writer.scalar(summary.analysis_count);
  writer.scalar(summary.group);
  writer.end();
}

inline GraphSummary read_graph_summary(Section& section) {
  GraphSummary summary;
  summary.kind = static_cast<GraphKind>(section.bounded("kind", 1));
  summary.directed = section.flag("directed");
  summary.vertex_count = section.bounded("vertex_count", DynamicGraph::max_vertices);
  summary.version = section.u64("version");
  summary.analysis_count = section.bounded("analysis_count", 1u << 20);
  summary.group = section.flag("group");
  section.expect_end();
  return summary;
}

namespace rows_detail {

inline constexpr std::uint64_t block_vertices = BlockedRows::block_vertices;

inline std::uint64_t block_size(std::uint64_t n, std::uint64_t first) { return std::min(n - first, block_vertices); }

// Edges per block of a side, by its degrees.
template <class Degree>
std::vector<std::uint64_t> block_edges(std::uint64_t n, Degree&& degree) {
  std::vector<std::uint64_t> edges((n + block_vertices - 1) / block_vertices, 0);
  for (std::uint64_t x = 0; x < n; ++x) edges[x / block_vertices] += degree(static_cast<VertexId>(x));
  return edges;
}

// A row block as read: its checked offsets and targets (and weights), views into the section.
struct BlockView {
  std::uint64_t first = 0;
  std::span<const std::uint64_t> offsets;
  std::span<const VertexId> targets;
  std::span<const std::uint64_t> weights;
};

// Reads the next block and checks it: in range and after the one before, offsets from 0 rising to the
// target count, targets below n and strictly ascending within each row.
inline BlockView read_block(Section& section, std::uint64_t n, std::int64_t& last_first, bool weighted) {
  BlockView block;
  block.first = section.u64("block first vertex");
  if (block.first % block_vertices != 0 || block.first >= n || static_cast<std::int64_t>(block.first) <= last_first) {
    section.refuse("a row block starts at " + std::to_string(block.first) + ", which disagrees with " +
                   std::to_string(n) + " vertices");
  }
  last_first = static_cast<std::int64_t>(block.first);
  const std::uint64_t size = block_size(n, block.first);
  block.offsets = section.array<std::uint64_t>("row offsets", size + 1);
  block.targets = section.array<VertexId>("row targets");
  if (weighted) block.weights = section.array<std::uint64_t>("row weights", block.targets.size());
  if (block.offsets[0] != 0 || block.offsets[size] != block.targets.size()) {
    section.refuse("row offsets disagree with the row targets of block " + std::to_string(block.first));
  }
  for (std::uint64_t i = 0; i < size; ++i) {
    const std::uint64_t begin = block.offsets[i];
    const std::uint64_t end = block.offsets[i + 1];
    if (end < begin || end > block.targets.size()) section.refuse("row offsets fall in block " + std::to_string(block.first));
    for (std::uint64_t k = begin; k < end; ++k) {
      if (block.targets[k] >= n || (k > begin && block.targets[k] <= block.targets[k - 1])) {
        section.refuse("row " + std::to_string(block.first + i) + " holds an id out of range or out of order");
      }
    }
  }
  return block;
}

}  // namespace rows_detail

// One side of an unweighted graph: vertex count, block count, then per block its first vertex, the
// offsets of its merged rows and their targets. The degrees are read once, kept for the blocks that
// hold an edge (8 bytes per vertex there), and the rows walked once.
template <class Reads>
void write_rows(SectionWriter& writer, Tag tag, std::uint64_t n, const Reads& reads, const DeltaOverlay& delta) {
  using namespace rows_detail;
  struct Block {
    std::uint64_t first = 0;
    std::uint64_t edges = 0;
    std::vector<std::uint64_t> degrees;
  };
  std::vector<Block> blocks;
  std::vector<std::uint64_t> degrees(block_vertices);
  for (std::uint64_t first = 0; first < n; first += block_vertices) {
    const std::uint64_t size = block_size(n, first);
    std::uint64_t edges = 0;
    for (std::uint64_t i = 0; i < size; ++i) edges += degrees[i] = reads.degree(static_cast<VertexId>(first + i));
    if (edges == 0) continue;
    blocks.push_back(Block{first, edges, std::vector<std::uint64_t>(degrees.begin(), degrees.begin() + static_cast<std::ptrdiff_t>(size))});
  }
  FieldBytes bytes;
  bytes.scalar(2);
  for (const Block& block : blocks) {
    const std::uint64_t size = block.degrees.size();
    const std::uint64_t edges = block.edges;
    bytes.scalar().array<std::uint64_t>(size + 1).array<VertexId>(edges);
  }
  writer.begin(tag, bytes.total);
  writer.scalar(n);
  writer.scalar(static_cast<std::uint64_t>(blocks.size()));
  for (const Block& block : blocks) {
    const std::uint64_t size = block.degrees.size();
    writer.scalar(block.first);
    {
      StagedArray<std::uint64_t> offsets(writer, size + 1);
      std::uint64_t at = 0;
      offsets.push(at);
      for (const std::uint64_t degree : block.degrees) offsets.push(at += degree);
      offsets.finish();
    }
    StagedArray<VertexId> targets(writer, block.edges);
    const std::uint64_t end = block.first + size;
    for (std::uint64_t x = block.first; x < end; ++x) {
      if (block.degrees[x - block.first] == 0) continue;
      const auto v = static_cast<VertexId>(x);
      if (delta.entries(v).empty()) {
        const std::span<const VertexId> row = reads.base_row(v);  // nothing pending: copied whole
        targets.push(row.data(), row.size());
      } else {
        reads.for_each(v, [&targets](VertexId t) { targets.push(t); });
      }
    }
    targets.finish();
  }
  writer.end();
}

// Fills the base rows of an empty graph of n vertices from a rows section; returns the edge count.
inline std::uint64_t read_rows(Section& section, std::uint64_t n, BlockedRows& base) {
  using namespace rows_detail;
  if (section.u64("vertex_count") != n) section.refuse("its vertex count disagrees with the graph's");
  const std::uint64_t blocks = section.bounded("block count", (n + block_vertices - 1) / block_vertices);
  std::int64_t last_first = -1;
  std::uint64_t edges = 0;
  for (std::uint64_t k = 0; k < blocks; ++k) {
    const BlockView block = read_block(section, n, last_first, false);
    RowBlock& row_block = base.blocks[block.first / block_vertices];
    row_block.offsets.assign(block.offsets.begin(), block.offsets.end());
    row_block.targets.assign(block.targets.begin(), block.targets.end());
    edges += block.targets.size();
  }
  section.expect_end();
  return edges;
}

// The rows of a weighted graph: as write_rows, with each block's weights after its targets.
inline void write_weighted_rows(SectionWriter& writer, const WeightedDynamicGraph& graph) {
  using namespace rows_detail;
  const std::uint64_t n = graph.vertex_count();
  const auto& adjacency = detail::Access::adjacency(graph);
  const std::vector<std::uint64_t> edges = block_edges(n, [&](VertexId x) { return adjacency.degree(x); });
  FieldBytes bytes;
  bytes.scalar(2);
  std::uint64_t blocks = 0;
  for (std::size_t b = 0; b < edges.size(); ++b) {
    if (edges[b] == 0) continue;
    ++blocks;
    bytes.scalar().array<std::uint64_t>(block_size(n, b * block_vertices) + 1).array<VertexId>(edges[b]);
    bytes.array<std::uint64_t>(edges[b]);
  }
  writer.begin(weighted_rows_tag, bytes.total);
  writer.scalar(n);
  writer.scalar(blocks);
  for (std::size_t b = 0; b < edges.size(); ++b) {
    if (edges[b] == 0) continue;
    const std::uint64_t first = b * block_vertices;
    const std::uint64_t size = block_size(n, first);
    writer.scalar(first);
    {
      StagedArray<std::uint64_t> offsets(writer, size + 1);
      std::uint64_t at = 0;
      offsets.push(at);
      for (std::uint64_t x = first; x < first + size; ++x) {
        at += adjacency.degree(static_cast<VertexId>(x));
        offsets.push(at);
      }
      offsets.finish();
    }
    {
      StagedArray<VertexId> targets(writer, edges[b]);
      for (std::uint64_t x = first; x < first + size; ++x) {
        adjacency.map(static_cast<VertexId>(x)).for_each([&targets](VertexId t, std::uint64_t) { targets.push(t); });
      }
      targets.finish();
    }
    StagedArray<std::uint64_t> weights(writer, edges[b]);
    for (std::uint64_t x = first; x < first + size; ++x) {
      adjacency.map(static_cast<VertexId>(x)).for_each([&weights](VertexId, std::uint64_t w) { weights.push(w); });
    }
    weights.finish();
  }
  writer.end();
}

// Fills the maps of an empty weighted graph of n vertices, each as one packed block in key order.
inline void read_weighted_rows(Section& section, WeightedDynamicGraph& graph) {
  using namespace rows_detail;
  const std::uint64_t n = graph.vertex_count();
  if (section.u64("vertex_count") != n) section.refuse("its vertex count disagrees with the graph's");
  const std::uint64_t blocks = section.bounded("block count", (n + block_vertices - 1) / block_vertices);
  std::vector<BlockView> views;
  views.reserve(blocks);
  std::int64_t last_first = -1;
  std::uint64_t edges = 0;
  for (std::uint64_t k = 0; k < blocks; ++k) {
    views.push_back(read_block(section, n, last_first, true));
    edges += views.back().targets.size();
  }
  section.expect_end();
  auto& adjacency = detail::Access::adjacency(graph);
  adjacency.reserve_entries(edges);
  for (const BlockView& block : views) {
    const std::uint64_t size = block_size(n, block.first);
    for (std::uint64_t i = 0; i < size; ++i) {
      const std::uint64_t begin = block.offsets[i];
      const std::uint64_t count = block.offsets[i + 1] - begin;
      if (count == 0) continue;
      adjacency.fill_empty_row(static_cast<VertexId>(block.first + i), count,
                               [&](std::size_t j, VertexId& target, std::uint64_t& weight) {
                                 target = block.targets[begin + j];
                                 weight = block.weights[begin + j];
                               });
    }
  }
}

template <class Graph>
GraphSummary summarize(const Graph& graph, std::size_t analyses, bool group) {
  return GraphSummary{graph_kind<Graph>, graph.directed(), graph.vertex_count(), graph.version(), analyses, group};
}

// The graph's sections after the summary: out rows (and in rows when directed), or weighted rows.
inline void write_graph_rows(SectionWriter& writer, const DynamicGraph& graph) {
  using detail::Access;
  write_rows(writer, out_rows_tag, graph.vertex_count(), Access::out_reads(graph), Access::out_delta(graph));
  if (graph.directed()) {
    write_rows(writer, in_rows_tag, graph.vertex_count(), Access::in_reads(graph), Access::in_delta(graph));
  }
}
inline void write_graph_rows(SectionWriter& writer, const WeightedDynamicGraph& graph) {
  write_weighted_rows(writer, graph);
}
inline std::uint32_t graph_row_sections(const DynamicGraph& graph) { return graph.directed() ? 2 : 1; }
inline std::uint32_t graph_row_sections(const WeightedDynamicGraph&) { return 1; }

template <class Graph>
std::unique_ptr<Graph> read_graph(SectionReader& reader, const GraphSummary& summary);

// The rows section's vertex count must be the summary's, checked before a graph of that size is made.
inline void expect_vertex_count(const Section& rows, const GraphSummary& summary) {
  if (rows.peek_u64("vertex_count") != summary.vertex_count) {
    rows.refuse("its vertex count disagrees with the graph section's " + std::to_string(summary.vertex_count));
  }
}

template <>
inline std::unique_ptr<DynamicGraph> read_graph<DynamicGraph>(SectionReader& reader, const GraphSummary& summary) {
  using detail::Access;
  Section out = reader.next(out_rows_tag, "out rows");
  expect_vertex_count(out, summary);
  auto graph = std::make_unique<DynamicGraph>(summary.vertex_count, summary.directed);
  const std::uint64_t edges = read_rows(out, summary.vertex_count, Access::out_base(*graph));
  Access::out_base_edges(*graph) = edges;
  if (summary.directed) {
    Section in = reader.next(in_rows_tag, "in rows");
    if (read_rows(in, summary.vertex_count, Access::in_base(*graph)) != edges) {
      in.refuse("holds another number of edges than the out rows");
    }
  } else {
    Access::in_base(*graph) = Access::out_base(*graph);
  }
  Access::in_base_edges(*graph) = edges;
  Access::current_version(*graph) = summary.version;
  return graph;
}

template <>
inline std::unique_ptr<WeightedDynamicGraph> read_graph<WeightedDynamicGraph>(SectionReader& reader,
                                                                             const GraphSummary& summary) {
  Section rows = reader.next(weighted_rows_tag, "weighted rows");
  expect_vertex_count(rows, summary);
  auto graph = std::make_unique<WeightedDynamicGraph>(summary.vertex_count, summary.directed);
  read_weighted_rows(rows, *graph);
  detail::Access::current_version(*graph) = summary.version;
  return graph;
}

}  // namespace kelvane::checkpoint
