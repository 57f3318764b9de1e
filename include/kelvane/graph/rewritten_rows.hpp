// Base rows that a fold has rewritten, keyed by vertex id. The key space is the graph's own dense id
// range, so the map is a table indexed by id: a lookup is one array read on the hot read paths.
#pragma once

#include <algorithm>
#include <cstddef>
#include <vector>

#include "kelvane/graph/types.hpp"

namespace kelvane {

class RewrittenRows {
 public:
  // The rewritten row of x, or nullptr when no fold has stored one. A stored empty row reads as no
  // row: either way the vertex's base row is empty, since block rows are never written.
  const std::vector<VertexId>* find(VertexId x) const {
    return x < rows_.size() && !rows_[x].empty() ? &rows_[x] : nullptr;
  }

  // Stores row under x, replacing an earlier row. Strong guarantee: on failure nothing changes.
  void assign(VertexId x, std::vector<VertexId>&& row) {
    if (x >= rows_.size()) {
      if (x >= rows_.capacity()) rows_.reserve(std::max<std::size_t>(std::size_t{x} + 1, 2 * rows_.capacity()));
      rows_.resize(std::size_t{x} + 1);
    }
    rows_[x] = std::move(row);
  }

  // Room for ids below `vertices`, so that assigning them in any order moves no row.
  void reserve(std::size_t vertices) { rows_.reserve(vertices); }

  void prefetch(VertexId x) const {
    if (x < rows_.size()) __builtin_prefetch(&rows_[x]);
  }
  // The row's first and last ids: where a search of it starts.
  void prefetch_row(VertexId x) const {
    if (x < rows_.size() && !rows_[x].empty()) {
      __builtin_prefetch(rows_[x].data());
      __builtin_prefetch(rows_[x].data() + rows_[x].size() - 1);
    }
  }

 private:
  std::vector<std::vector<VertexId>> rows_;
};

}  // namespace kelvane
