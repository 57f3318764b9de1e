// The rows one side of a graph without edges ends with after a batch of records, in CSR form: for
// each vertex the targets whose last record is an add, ascending. Built in place in one array: count
// the rows, scatter the records into them in batch order (RowScatter), sort each row and keep each
// pair's last record. O(records + vertices) plus the row sorts; 4 bytes per directed record and 8
// per vertex of scratch beyond the rows themselves.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "kelvane/graph/row_scatter.hpp"
#include "kelvane/graph/row_sort.hpp"
#include "kelvane/graph/types.hpp"
#include "kelvane/parallel/bulk_array_allocator.hpp"

namespace kelvane::detail {

// A record source is read several times, each time in batch order: `size()` records, and
// `for_each(visit)` calling visit(VertexId u, VertexId v, bool add) for each.
class BulkRows {
 public:
  // Ids must lie below 2^31: the rows keep each record's kind in the top bit until the last pass.
  static constexpr VertexId id_limit = VertexId{1} << 31;

  std::vector<std::uint64_t> offsets;  // vertex_count + 1 entries
  BulkArray<VertexId> targets;  // written whole before any read

  std::size_t vertex_count() const { return offsets.size() - 1; }
  std::uint64_t row_length(std::size_t x) const { return offsets[x + 1] - offsets[x]; }
  const VertexId* row(std::size_t x) const { return targets.data() + offsets[x]; }

  // The out rows of `records` over `vertices` vertices; undirected graphs hold every record u, v with
  // u != v both ways. Every id is below `vertices` and below id_limit.
  template <class Records>
  static BulkRows out_rows(const Records& records, std::size_t vertices, bool directed) {
    BulkRows rows;
    rows.offsets.assign(vertices + 1, 0);
    records.for_each([&](VertexId u, VertexId v, bool) {
      ++rows.offsets[std::size_t{u} + 1];
      if (!directed && u != v) ++rows.offsets[std::size_t{v} + 1];
    });
    rows.scatter([&](RowScatter& scatter) {
      records.for_each([&](VertexId u, VertexId v, bool add) {
        const VertexId kind = add ? 0 : removed_bit;
        scatter.push(u, v | kind);
        if (!directed && u != v) scatter.push(v, u | kind);
      });
    });
    rows.sort_rows(vertices);
    rows.keep_last_adds();
    return rows;
  }

  // The in rows of a graph whose out rows these are: row b lists every a with b in row a, ascending
  // because the out rows are read in ascending a.
  BulkRows transposed() const {
    const std::size_t n = vertex_count();
    BulkRows in;
    in.offsets.assign(n + 1, 0);
    for (const VertexId t : targets) ++in.offsets[std::size_t{t} + 1];
    in.scatter([&](RowScatter& scatter) {
      for (std::size_t a = 0; a < n; ++a) {
        for (std::uint64_t k = offsets[a]; k < offsets[a + 1]; ++k) scatter.push(targets[k], static_cast<VertexId>(a));
      }
    });
    return in;
  }

 private:
  static constexpr VertexId removed_bit = id_limit;
  static constexpr VertexId id_mask = id_limit - 1;

  // `offsets[x + 1]` holds row x's length; fills the rows through `push_all(scatter)` and leaves
  // `offsets` as the row offsets.
  template <class PushAll>
  void scatter(PushAll&& push_all) {
    for (std::size_t i = 1; i < offsets.size(); ++i) offsets[i] += offsets[i - 1];
    targets.resize(offsets.back());
    // Each row's start serves as its cursor; afterwards offsets[x] is row x's end, row x + 1's start.
    {
      RowScatter scatter(offsets, targets.data(), offsets.size() - 1, targets.size());
      push_all(scatter);
      scatter.flush_all();
    }
    for (std::size_t x = offsets.size() - 1; x > 0; --x) offsets[x] = offsets[x - 1];
    offsets[0] = 0;
  }

  // Sorts each row by target, stably, so a pair's records keep their batch order.
  void sort_rows(std::size_t vertices) {
    RowSort sort(static_cast<unsigned>(std::bit_width(vertices - 1)));
    for (std::size_t x = 0; x + 1 < offsets.size(); ++x) {
      if (offsets[x + 1] - offsets[x] >= 2) sort.sort(targets.data() + offsets[x], targets.data() + offsets[x + 1]);
    }
  }

  // Compacts the sorted rows in place to the targets whose last record is an add.
  void keep_last_adds() {
    std::uint64_t write = 0;
    std::uint64_t begin = 0;
    for (std::size_t x = 0; x + 1 < offsets.size(); ++x) {
      const std::uint64_t end = offsets[x + 1];
      offsets[x] = write;
      for (std::uint64_t k = begin; k < end; ++k) {
        const VertexId record = targets[k];
        if (k + 1 < end && ((targets[k + 1] ^ record) & id_mask) == 0) continue;
        if ((record & removed_bit) == 0) targets[write++] = record;
      }
      begin = end;
    }
    offsets.back() = write;
    targets.resize(write);
  }
};

}  // namespace kelvane::detail
