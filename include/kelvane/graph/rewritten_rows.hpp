// Base rows that a fold has rewritten, keyed by vertex id. The key space is the graph's own dense id
// range, so the map is a table indexed by id: a lookup is one array read on the hot read paths. The
// table is lazily zeroed, so a range grown far beyond the folded rows costs address space, not
// memory; each row is one exact-size block of its own, listed so that it is freed without a walk of
// the table.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "kelvane/graph/lazy_zero_vector.hpp"
#include "kelvane/graph/types.hpp"

namespace kelvane::detail {

// A stored row: its ids and their count. A vertex that never had a row is all zero; one whose row
// was rewritten empty keeps a block of no ids, so a non-null data means the block is owned.
struct RewrittenRow {
  VertexId* ids = nullptr;
  std::uint64_t length = 0;

  std::size_t size() const { return length; }
  bool empty() const { return length == 0; }
  const VertexId* data() const { return ids; }
  const VertexId* begin() const { return ids; }
  const VertexId* end() const { return ids + length; }
  const VertexId& operator[](std::size_t i) const { return ids[i]; }
  operator std::span<const VertexId>() const { return {ids, length}; }
};

class RewrittenRows {
 public:
  RewrittenRows() = default;
  RewrittenRows(const RewrittenRows& other) : table_(other.table_), owners_(other.owners_) {
    std::size_t copied = 0;
    try {
      for (; copied < owners_.size(); ++copied) {
        RewrittenRow& row = table_[owners_[copied]];
        VertexId* ids = new VertexId[row.length];
        std::copy(row.ids, row.ids + row.length, ids);
        row.ids = ids;
      }
    } catch (...) {
      for (std::size_t i = 0; i < copied; ++i) delete[] table_[owners_[i]].ids;
      throw;
    }
  }
  RewrittenRows(RewrittenRows&& other) noexcept { swap(other); }
  RewrittenRows& operator=(const RewrittenRows& other) {
    if (this != &other) RewrittenRows(other).swap(*this);
    return *this;
  }
  RewrittenRows& operator=(RewrittenRows&& other) noexcept {
    RewrittenRows(std::move(other)).swap(*this);
    return *this;
  }
  ~RewrittenRows() {
    for (const VertexId x : owners_) delete[] table_[x].ids;
  }
  void swap(RewrittenRows& other) noexcept {
    table_.swap(other.table_);
    owners_.swap(other.owners_);
  }

  // Every vertex whose row owns a block, once each, in no order.
  const std::vector<VertexId>& owners() const { return owners_; }

  // The rewritten row of x, or nullptr when no fold has stored one. A stored empty row reads as no
  // row: either way the vertex's base row is empty, since block rows are never written.
  const RewrittenRow* find(VertexId x) const {
    return x < table_.size() && table_[x].length != 0 ? &table_[x] : nullptr;
  }
  // The same row as ids; empty when none is stored.
  std::span<const VertexId> row(VertexId x) const {
    if (x >= table_.size()) return {};
    return table_[x];
  }

  // Stores under x a row of `length` ids that write(ids) puts in place, replacing an earlier row,
  // which write may still read. Strong guarantee: on failure nothing changes that a read can see.
  template <class Write>
  void assign(VertexId x, std::size_t length, Write&& write) {
    if (x >= table_.size()) table_.resize(std::size_t{x} + 1);
    const bool owned = table_[x].ids != nullptr;
    if (!owned && owners_.size() == owners_.capacity()) owners_.reserve(std::max<std::size_t>(16, 2 * owners_.size()));
    std::unique_ptr<VertexId[]> ids(new VertexId[length]);
    write(ids.get());
    delete[] table_[x].ids;
    table_[x] = RewrittenRow{ids.release(), length};
    if (!owned) owners_.push_back(x);
  }
  void assign(VertexId x, std::span<const VertexId> row) {
    assign(x, row.size(), [row](VertexId* ids) { std::copy(row.begin(), row.end(), ids); });
  }

  // Stores under x, which has no row yet, a block the caller filled (new VertexId[length]); with the
  // room reserved beforehand it allocates nothing. Rows built apart, by several threads, end here.
  void adopt(VertexId x, std::unique_ptr<VertexId[]> ids, std::size_t length) {
    if (x >= table_.size()) table_.resize(std::size_t{x} + 1);
    if (owners_.size() == owners_.capacity()) owners_.reserve(std::max<std::size_t>(16, 2 * owners_.size()));
    table_[x] = RewrittenRow{ids.release(), length};
    owners_.push_back(x);
  }

  // Room for ids below `vertices` and for `rows` new rows, so that assigning them moves nothing.
  void reserve(std::size_t vertices, std::size_t rows) {
    table_.reserve(vertices);
    owners_.reserve(owners_.size() + rows);
  }

  void prefetch(VertexId x) const {
    if (x < table_.size()) __builtin_prefetch(&table_[x]);
  }
  // The row's first and last ids: where a search of it starts.
  void prefetch_row(VertexId x) const {
    if (x < table_.size() && table_[x].length != 0) {
      __builtin_prefetch(table_[x].ids);
      __builtin_prefetch(table_[x].ids + table_[x].length - 1);
    }
  }

 private:
  LazyZeroVector<RewrittenRow> table_;
  std::vector<VertexId> owners_;  // every x whose row owns a block, once each
};

}  // namespace kelvane::detail
