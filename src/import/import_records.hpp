// The importers' inputs as record sources for the bulk build (see BulkRows): add records read in
// place from the buffers, in input order, O(1) each; and the one batch they make applied to a graph.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "kelvane/graph/dynamic_graph.hpp"
#include "kelvane/graph/memory_headroom.hpp"
#include "kelvane/graph/types.hpp"
#include "kelvane/graph/update_batch.hpp"
#include "kelvane/parallel/worker_team.hpp"

namespace kelvane {

// Rows of an (N, 2) C-contiguous id array: row i is the edge ids[2i] -> ids[2i + 1].
class PairRecords {
 public:
  PairRecords(const VertexId* ids, std::size_t rows) : ids_(ids), rows_(rows) {}
  std::size_t size() const { return rows_; }
  template <class Visit>
  void for_each(Visit&& visit) const {
    const VertexId* row = ids_;
    for (std::size_t i = 0; i < rows_; ++i, row += 2) visit(row[0], row[1], true);
  }
  template <class Visit>
  void for_each_part(std::size_t parts, std::size_t part, Visit&& visit) const {
    const auto [begin, end] = even_share(rows_, parts, part);
    for (std::size_t i = begin; i < end; ++i) visit(ids_[2 * i], ids_[2 * i + 1], true);
  }

 private:
  const VertexId* ids_;
  std::size_t rows_;
};

// Two equal-length id columns: edge i runs from sources[i] to destinations[i].
class ColumnRecords {
 public:
  ColumnRecords(const VertexId* sources, const VertexId* destinations, std::size_t rows)
      : sources_(sources), destinations_(destinations), rows_(rows) {}
  std::size_t size() const { return rows_; }
  template <class Visit>
  void for_each(Visit&& visit) const {
    for (std::size_t i = 0; i < rows_; ++i) visit(sources_[i], destinations_[i], true);
  }
  template <class Visit>
  void for_each_part(std::size_t parts, std::size_t part, Visit&& visit) const {
    const auto [begin, end] = even_share(rows_, parts, part);
    for (std::size_t i = begin; i < end; ++i) visit(sources_[i], destinations_[i], true);
  }

 private:
  const VertexId* sources_;
  const VertexId* destinations_;
  std::size_t rows_;
};

// The entries of a validated CSR matrix, row by row: entry (t, w) is the edge t -> w, and an
// undirected graph takes only the entries with w >= t. `edges` is how many entries that leaves.
class CsrRecords {
 public:
  CsrRecords(const std::int64_t* offsets, const std::int64_t* indices, std::uint64_t rows, bool directed,
             std::size_t edges)
      : offsets_(offsets), indices_(indices), rows_(rows), directed_(directed), edges_(edges) {}
  std::size_t size() const { return edges_; }
  template <class Visit>
  void for_each(Visit&& visit) const {
    visit_rows(0, rows_, visit);
  }
  // Pieces of about equal numbers of entries, whole rows each.
  template <class Visit>
  void for_each_part(std::size_t parts, std::size_t part, Visit&& visit) const {
    const std::uint64_t entries = static_cast<std::uint64_t>(offsets_[rows_] - offsets_[0]);
    const auto row_at = [&](std::size_t piece) -> std::uint64_t {
      if (piece >= parts) return rows_;
      const std::int64_t entry = offsets_[0] + static_cast<std::int64_t>(even_share(entries, parts, piece).first);
      return static_cast<std::uint64_t>(std::lower_bound(offsets_, offsets_ + rows_, entry) - offsets_);
    };
    visit_rows(row_at(part), row_at(part + 1), visit);
  }

 private:
  template <class Visit>
  void visit_rows(std::uint64_t first, std::uint64_t last, Visit& visit) const {
    for (std::uint64_t t = first; t < last; ++t) {
      for (std::int64_t k = offsets_[t]; k < offsets_[t + 1]; ++k) {
        const auto w = static_cast<std::uint64_t>(indices_[k]);
        if (directed_ || w >= t) visit(static_cast<VertexId>(t), static_cast<VertexId>(w), true);
      }
    }
  }

  const std::int64_t* offsets_;
  const std::int64_t* indices_;
  std::uint64_t rows_;
  bool directed_;
  std::size_t edges_;
};

// Applies the records to `graph` as one batch: built in bulk where the graph can, otherwise through
// a batch that holds them all.
// The rows are built on `threads` threads where the bulk build takes the records.
template <class Records>
void apply_records(DynamicGraph& graph, const Records& records, std::size_t threads = 1) {
  if (records.size() == 0 || graph.apply_bulk(records, threads)) return;
  // The batch of every record, beside what the graph writes taking it: one check of both.
  ensure_memory_for(memory_add(memory_times(records.size(), sizeof(EdgeUpdate)),
                                     DynamicGraph::record_peak_bytes(records.size(), graph.directed())));
  UpdateBatch batch;
  batch.updates.reserve(records.size());
  records.for_each([&batch](VertexId u, VertexId v, bool add) {
    if (add) {
      batch.add(u, v);
    } else {
      batch.remove(u, v);
    }
  });
  graph.apply(batch);
}

}  // namespace kelvane
