// Base rows that a fold has rewritten, keyed by vertex id. The key space is the graph's own dense id
// range, so the map is a table indexed by id: a lookup is one array read on the hot read paths.
#pragma once

#include <algorithm>
#include <cstddef>
#include <span>
#include <vector>

#include "kelvane/graph/types.hpp"

namespace kelvane {

class RewrittenRows {
 public:
  // The rewritten row of x, or nullptr when no fold has stored one.
  const std::vector<VertexId>* find(VertexId x) const {
    return x < has_row_.size() && has_row_[x] ? &rows_[x] : nullptr;
  }

  // Stores row under x, replacing an earlier row. Strong guarantee: on failure nothing changes.
  void assign(VertexId x, std::vector<VertexId>&& row) {
    if (x >= rows_.size()) {
      // Grow from the capacity, not the size: ids arriving in ascending order must not reallocate
      // on every call.
      if (std::size_t{x} >= rows_.capacity()) {
        const std::size_t n = std::max<std::size_t>(std::size_t{x} + 1, rows_.capacity() + rows_.capacity() / 2);
        rows_.reserve(n);
        has_row_.reserve(n);
      }
      rows_.resize(std::size_t{x} + 1);
      has_row_.resize(std::size_t{x} + 1, 0);
    }
    if (!has_row_[x]) ++entries_;
    has_row_[x] = 1;
    rows_[x] = std::move(row);
  }

  std::size_t size() const { return entries_; }

 private:
  std::vector<std::vector<VertexId>> rows_;
  std::vector<unsigned char> has_row_;
  std::size_t entries_ = 0;
};

}  // namespace kelvane
