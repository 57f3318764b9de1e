// The mutable weighted graph: one ordered map from neighbour to weight per vertex (WeightedAdjacency),
// changed in place by batches. An update costs O(log degree) per direction; ids beyond the range grow
// it, amortised O(1) per vertex. Large batches are applied by their net change per directed pair
// (WeightedChangeList), with the same result as record-by-record application; a map empty before the
// batch is then built from its sorted run in O(run), its nodes one block in key order.
#pragma once

#include "kelvane/detail/requires_cxx20.hpp"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kelvane/detail/access.hpp"
#include "kelvane/graph/memory_headroom.hpp"
#include "kelvane/graph/types.hpp"
#include "kelvane/graph/weighted_adjacency.hpp"
#include "kelvane/graph/weighted_adjacency_map.hpp"
#include "kelvane/graph/weighted_change_list.hpp"
#include "kelvane/graph/weighted_update_batch.hpp"

namespace kelvane {

class WeightedDynamicGraph {
  friend struct detail::Access;

 public:
  using AdjacencyMap = detail::WeightedAdjacencyMap;

  // Ids are 32-bit, so no vertex beyond this count can ever be named.
  static constexpr std::size_t max_vertices = std::size_t{1} << 32;
  // Below this many records a batch is applied record by record.
  static constexpr std::size_t net_change_min_records = 256;

  explicit WeightedDynamicGraph(std::size_t vertices = 0, bool directed = false)
      : is_directed(directed), adjacency(checked_count(vertices)) {}

  std::size_t vertex_count() const { return adjacency.size(); }
  bool directed() const { return is_directed; }
  std::uint64_t version() const { return current_version; }

  // Applies the records in order and counts one version for a non-empty batch. If a record fails for
  // lack of memory, the records before it stay applied, the failing one changes nothing and the
  // version is not advanced. O(records × log degree), plus the growth of the vertex range.
  // The most memory apply(batch) may write beyond the pool's own geometric growth (checked when it
  // grows): per directed pair its net change and the sort's scratch, a source run and a tree node.
  std::size_t apply_peak_bytes(std::size_t records) const {
    const std::size_t pairs = memory_times(records, is_directed ? 1 : 2);
    return memory_times(pairs, 2 * sizeof(detail::WeightedChangeList::Change) +
                                   sizeof(detail::WeightedChangeList::SourceRun) + sizeof(detail::WeightTreeNode));
  }

  void apply(const WeightedUpdateBatch& batch) { apply_records(batch.updates, batch.updates.size()); }

  // apply() of a batch of `count` add records that `records` visits in order (for_each(visit) calling
  // visit(u, v, weight)), read where they are instead of copied into a batch first.
  template <class Records>
  void apply_add_records(const Records& records) {
    apply_records(records, records.size());
  }

  std::optional<std::uint64_t> weight(VertexId u, VertexId v) const {
    if (u >= adjacency.size()) return std::nullopt;
    const std::uint64_t* found = adjacency.find(u, v);
    if (found == nullptr) return std::nullopt;
    return *found;
  }

  std::vector<std::pair<VertexId, std::uint64_t>> neighbors(VertexId u) const {
    std::vector<std::pair<VertexId, std::uint64_t>> result;
    if (u >= adjacency.size()) return result;
    result.reserve(adjacency.degree(u));
    adjacency.map(u).for_each([&](VertexId v, std::uint64_t w) { result.emplace_back(v, w); });
    return result;
  }

  // Read access for the analyses; u must be below vertex_count(). The view is valid until the graph
  // next changes.
  AdjacencyMap adjacency_map(VertexId u) const { return adjacency.map(u); }
  // A hint that adjacency_map(u) comes soon: its header is asked of the cache, nothing is read.
  void prefetch_row_header(VertexId u) const { adjacency.prefetch_header(u); }

 private:
  bool is_directed;
  detail::WeightedAdjacency adjacency;
  std::uint64_t current_version = 0;

  static std::size_t checked_count(std::size_t vertices) {
    if (vertices > max_vertices) {
      throw std::length_error("vertex count " + std::to_string(vertices) +
                              " exceeds 4294967296, the number of ids a 32-bit vertex id can name");
    }
    return vertices;
  }

  // A record that fails for lack of memory changes nothing, not even the range: room for both of its
  // entries is made before either is written.
  void apply_update(const WeightedEdgeUpdate& update) {
    const VertexId u = update.u;
    const VertexId v = update.v;
    const std::size_t old_count = adjacency.size();
    const VertexId m = std::max(u, v);
    if (m >= old_count) grow(std::size_t{m} + 1);
    const bool mirrored = !is_directed && u != v;
    if (update.kind == UpdateKind::remove) {
      adjacency.erase(u, v);
      if (mirrored) adjacency.erase(v, u);
      return;
    }
    try {
      adjacency.reserve_entries(mirrored ? 2 : 1);
    } catch (...) {
      if (adjacency.size() > old_count) adjacency.resize(old_count);
      throw;
    }
    adjacency.insert_or_assign(u, v, update.weight);
    if (mirrored) adjacency.insert_or_assign(v, u, update.weight);
  }

  // Applies a large batch by the last record of each directed pair, in (source, target) order. Every
  // allocation (the changes, the range, room for each add's node) happens before the first entry is
  // written; if one fails the range is shrunk back and false sends the caller to record-by-record
  // application, which keeps the records before a failing one applied.
  template <class Updates>
  void apply_records(const Updates& updates, std::size_t count) {
    if (count == 0) return;
    ensure_memory_for(apply_peak_bytes(count));
    if (!apply_net_changes(updates, count)) {
      detail::for_each_update(updates, [this](const WeightedEdgeUpdate& update) { apply_update(update); });
    }
    ++current_version;
  }

  template <class Updates>
  bool apply_net_changes(const Updates& updates, std::size_t count) {
    if (count < net_change_min_records) return false;
    const std::size_t old_count = adjacency.size();
    detail::WeightedChangeList net;
    try {
      net.build(updates, !is_directed);
      grow(std::max(old_count, std::size_t{net.max_id} + 1));
      adjacency.reserve_entries(net.adds);
    } catch (const std::bad_alloc&) {
      if (adjacency.size() > old_count) adjacency.resize(old_count);
      return false;
    }
    // The rows written are charged page by page as they are first touched, which over a wide range
    // of ids can be far more than the batch: checked before anything is written, and refused whole,
    // since the record-by-record path would touch the same pages.
    try {
      ensure_memory_for(adjacency.fresh_row_bytes(net.runs.size(), [&net](std::size_t k) { return net.runs[k].source; }));
    } catch (...) {
      if (adjacency.size() > old_count) adjacency.resize(old_count);
      throw;
    }
    const detail::WeightedChangeList::Change* next = net.changes.data();
    for (const detail::WeightedChangeList::SourceRun& run : net.runs) {
      const detail::WeightedChangeList::Change* const end = next + run.count;
      if (adjacency.degree(run.source) == 0) {
        fill_empty_row(run.source, next, end);
      } else {
        for (const detail::WeightedChangeList::Change* change = next; change != end; ++change) {
          if (change->is_add()) {
            adjacency.insert_or_assign(run.source, change->target, change->weight);
          } else {
            adjacency.erase(run.source, change->target);
          }
        }
      }
      next = end;
    }
    return true;
  }

  // An empty map takes the adds of its run as one sorted block; removals there have nothing to erase.
  void fill_empty_row(VertexId source, const detail::WeightedChangeList::Change* first,
                      const detail::WeightedChangeList::Change* end) noexcept {
    std::size_t adds = 0;
    for (const detail::WeightedChangeList::Change* change = first; change != end; ++change) {
      adds += change->is_add() ? std::size_t{1} : std::size_t{0};
    }
    if (adds == 0) return;
    const detail::WeightedChangeList::Change* change = first;
    adjacency.fill_empty_row(source, adds, [&](std::size_t, VertexId& target, std::uint64_t& weight) {
      while (!change->is_add()) ++change;
      target = change->target;
      weight = change->weight;
      ++change;
    });
  }

  // Extends the range with empty maps, all or nothing. Geometric reservation keeps ids arriving one
  // above the range at a time amortised O(1); when that much cannot be had, exactly n is tried.
  void grow(std::size_t n) {
    if (n > adjacency.capacity()) {
      const std::size_t capacity = adjacency.capacity();
      const std::size_t geometric = std::min(max_vertices, capacity + capacity / 2);
      if (geometric > n) {
        try {
          adjacency.reserve_vertices(geometric);
        } catch (const std::bad_alloc&) {
          adjacency.reserve_vertices(n);
        }
      } else {
        adjacency.reserve_vertices(n);
      }
    }
    adjacency.resize(n);
  }
};

}  // namespace kelvane
