// Base rows of one side in CSR form, cut into blocks of 65536 vertices so that growth appends
// blocks instead of moving one huge offset array. Rows are created empty; folded rows live elsewhere.
// A block without targets has no offsets either, so growing the range costs one small header per
// 65536 vertices and writes nothing per vertex.
#pragma once

#include "kelvane/detail/requires_cxx20.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kelvane/graph/types.hpp"

namespace kelvane {

struct RowBlock {
  std::uint64_t first_vertex = 0;
  std::uint64_t size = 0;
  std::vector<std::uint64_t> offsets;  // size + 1 entries once targets holds any, none before
  std::vector<VertexId> targets;
};

struct BlockedRows {
  static constexpr std::uint64_t block_vertices = 65536;

  std::vector<RowBlock> blocks;
  std::size_t vertex_count = 0;

  // A block without targets holds only empty rows: its offsets need not be read.
  std::span<const VertexId> row(std::uint64_t x) const {
    if (x >= vertex_count) return {};
    const RowBlock& block = blocks[x / block_vertices];
    if (block.targets.empty()) return {};
    const std::uint64_t i = x - block.first_vertex;
    return {block.targets.data() + block.offsets[i], block.targets.data() + block.offsets[i + 1]};
  }

  void prefetch(std::uint64_t x) const {
    if (x >= vertex_count) return;
    const RowBlock& block = blocks[x / block_vertices];
    if (!block.targets.empty()) __builtin_prefetch(&block.offsets[x % block_vertices]);
  }

  // Growth to n vertices with empty rows, in two steps so that a graph can grow both sides all or
  // nothing: prepare_growth allocates (and changes no row), commit_growth cannot fail.
  std::vector<RowBlock> prepare_growth(std::size_t n) {
    std::vector<RowBlock> fresh;
    if (n <= vertex_count) return fresh;
    const std::size_t last_block = (n - 1) / block_vertices;
    if (vertex_count % block_vertices != 0 && !blocks.back().targets.empty()) {
      std::vector<std::uint64_t>& offsets = blocks.back().offsets;
      const std::size_t needed = std::min<std::uint64_t>(n - blocks.back().first_vertex, block_vertices) + 1;
      if (needed > offsets.capacity()) {
        offsets.reserve(std::min<std::size_t>(std::max(needed, 2 * offsets.capacity()), block_vertices + 1));
      }
    }
    fresh.reserve(last_block + 1 - blocks.size());
    for (std::size_t k = blocks.size(); k <= last_block; ++k) {
      RowBlock block;
      block.first_vertex = k * block_vertices;
      block.size = std::min<std::uint64_t>(n - block.first_vertex, block_vertices);
      fresh.push_back(std::move(block));
    }
    if (last_block + 1 > blocks.capacity()) blocks.reserve(std::max(last_block + 1, 2 * blocks.capacity()));
    return fresh;
  }

  void commit_growth(std::size_t n, std::vector<RowBlock>&& fresh) noexcept {
    if (n <= vertex_count) return;
    if (vertex_count % block_vertices != 0) {
      RowBlock& tail = blocks.back();
      tail.size = std::min<std::uint64_t>(n - tail.first_vertex, block_vertices);
      if (!tail.targets.empty()) tail.offsets.resize(tail.size + 1, tail.targets.size());
    }
    for (RowBlock& block : fresh) blocks.push_back(std::move(block));
    vertex_count = n;
  }

  void grow(std::size_t n) { commit_growth(n, prepare_growth(n)); }
};

}  // namespace kelvane
