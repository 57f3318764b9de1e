// The mutable weighted graph: one ordered map from neighbour to weight per vertex, changed in place by
// batches. An update costs O(log degree) per direction; ids beyond the range grow it, amortised O(1) per
// vertex. Large batches are applied by their net change per directed pair in (source, target) order, with
// the same result as record-by-record application; their nodes then lie in key order, so rows read fast.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "kelvane/graph/types.hpp"
#include "kelvane/graph/weighted_update_batch.hpp"

namespace kelvane {

class WeightedDynamicGraph {
 public:
  using AdjacencyMap = std::map<VertexId, std::uint64_t>;

  // Ids are 32-bit, so no vertex beyond this count can ever be named.
  static constexpr std::size_t max_vertices = std::size_t{1} << 32;
  // Below this many records a batch is applied record by record.
  static constexpr std::size_t net_change_min_records = 256;

  explicit WeightedDynamicGraph(std::size_t vertices = 0, bool directed = false) : is_directed(directed) {
    if (vertices > max_vertices) {
      throw std::length_error("vertex count " + std::to_string(vertices) +
                              " exceeds 4294967296, the number of ids a 32-bit vertex id can name");
    }
    adjacency.resize(vertices);
  }

  std::size_t vertex_count() const { return adjacency.size(); }
  bool directed() const { return is_directed; }
  std::uint64_t version() const { return current_version; }

  // Applies the records in order and counts one version for a non-empty batch. If a record fails for
  // lack of memory, the records before it stay applied, the failing one changes nothing and the
  // version is not advanced. O(records × log degree), plus the growth of the vertex range.
  void apply(const WeightedUpdateBatch& batch) {
    if (batch.updates.empty()) return;
    if (!apply_net_changes(batch)) {
      for (const WeightedEdgeUpdate& update : batch.updates) apply_update(update);
    }
    ++current_version;
  }

  std::optional<std::uint64_t> weight(VertexId u, VertexId v) const {
    if (u >= adjacency.size()) return std::nullopt;
    const AdjacencyMap& row = adjacency[u];
    const auto found = row.find(v);
    if (found == row.end()) return std::nullopt;
    return found->second;
  }

  std::vector<std::pair<VertexId, std::uint64_t>> neighbors(VertexId u) const {
    std::vector<std::pair<VertexId, std::uint64_t>> result;
    if (u >= adjacency.size()) return result;
    const AdjacencyMap& row = adjacency[u];
    result.reserve(row.size());
    for (const auto& [v, w] : row) result.emplace_back(v, w);
    return result;
  }

  // Read access for the analyses; u must be below vertex_count().
  const AdjacencyMap& adjacency_map(VertexId u) const { return adjacency[u]; }

  bool is_directed;
  std::vector<AdjacencyMap> adjacency;
  std::uint64_t current_version = 0;

 private:
  // A record that fails for lack of memory changes nothing, not even the range.
  void apply_update(const WeightedEdgeUpdate& update) {
    const VertexId u = update.u;
    const VertexId v = update.v;
    const std::size_t old_count = adjacency.size();
    const VertexId m = std::max(u, v);
    if (m >= old_count) grow(std::size_t{m} + 1);
    const bool mirrored = !is_directed && u != v;
    if (update.kind == UpdateKind::remove) {
      adjacency[u].erase(v);
      if (mirrored) adjacency[v].erase(u);
      return;
    }
    try {
      set_weight(u, v, update.weight, mirrored);
    } catch (...) {
      if (adjacency.size() > old_count) adjacency.resize(old_count);
      throw;
    }
  }

  // A failed mirror insertion restores u -> v, so both directions keep one weight.
  void set_weight(VertexId u, VertexId v, std::uint64_t weight, bool mirrored) {
    const auto [entry, inserted] = adjacency[u].try_emplace(v, weight);
    const std::uint64_t previous = entry->second;
    entry->second = weight;
    if (!mirrored) return;
    try {
      adjacency[v].insert_or_assign(u, weight);
    } catch (...) {
      if (inserted) {
        adjacency[u].erase(entry);
      } else {
        entry->second = previous;
      }
      throw;
    }
  }

  // One directed pair named by a record: key = source * 2^32 + target; order = record position * 2,
  // plus 1 for an add; the record's weight.
  struct PairChange {
    std::uint64_t key;
    std::uint64_t order;
    std::uint64_t weight;

    VertexId source() const { return static_cast<VertexId>(key >> 32); }
    VertexId target() const { return static_cast<VertexId>(key); }
    bool is_add() const { return (order & 1) != 0; }
  };

  // Applies a large batch by the last record of each directed pair, in (source, target) order. Only
  // insertions of new entries allocate, so they run first; if one fails they are erased again, the
  // range is shrunk back, and false sends the caller to record-by-record application, which keeps the
  // records before a failing one applied. Returns false with the graph untouched in every failure.
  bool apply_net_changes(const WeightedUpdateBatch& batch) {
    if (batch.updates.size() < net_change_min_records) return false;
    const std::size_t old_count = adjacency.size();
    std::vector<PairChange> changes;
    std::vector<bool> inserted;
    std::size_t applied = 0;
    try {
      const VertexId max_id = collect_last_changes(batch.updates, changes);
      inserted.assign(changes.size(), false);
      grow(std::max(old_count, std::size_t{max_id} + 1));
      for (; applied < changes.size(); ++applied) {
        const PairChange& change = changes[applied];
        if (!change.is_add()) continue;
        AdjacencyMap& row = adjacency[change.source()];
        const VertexId target = change.target();
        const std::size_t before = row.size();
        // Targets arrive ascending, so on a new row every insertion lands at the end.
        const auto hint = row.empty() || row.rbegin()->first < target ? row.end() : row.lower_bound(target);
        row.try_emplace(hint, target, change.weight);
        inserted[applied] = row.size() != before;
      }
    } catch (const std::bad_alloc&) {
      for (std::size_t i = 0; i < applied; ++i) {
        if (inserted[i]) adjacency[changes[i].source()].erase(changes[i].target());
      }
      if (adjacency.size() > old_count) adjacency.resize(old_count);
      return false;
    }
    for (std::size_t i = 0; i < changes.size(); ++i) {
      if (inserted[i]) continue;
      const PairChange& change = changes[i];
      AdjacencyMap& row = adjacency[change.source()];
      if (change.is_add()) {
        row.find(change.target())->second = change.weight;
      } else {
        row.erase(change.target());
      }
    }
    return true;
  }

  // Every directed pair the records name (both directions of an undirected edge, a self-loop once),
  // sorted by key, each with the last record naming it; returns the largest id named. Bucketing by
  // source costs O(records + vertices) and is used when the range is small next to the batch;
  // otherwise a comparison sort, O(B log B).
  VertexId collect_last_changes(const std::vector<WeightedEdgeUpdate>& updates,
                                std::vector<PairChange>& changes) const {
    std::size_t pairs = 0;
    VertexId max_id = 0;
    for (const WeightedEdgeUpdate& update : updates) {
      pairs += (!is_directed && update.u != update.v) ? 2 : 1;
      max_id = std::max({max_id, update.u, update.v});
    }
    const auto forward = [](const WeightedEdgeUpdate& update, std::size_t i) {
      return PairChange{(std::uint64_t{update.u} << 32) | update.v,
                        2 * std::uint64_t{i} + (update.kind == UpdateKind::add ? 1 : 0), update.weight};
    };
    const auto backward = [](const WeightedEdgeUpdate& update, std::size_t i) {
      return PairChange{(std::uint64_t{update.v} << 32) | update.u,
                        2 * std::uint64_t{i} + (update.kind == UpdateKind::add ? 1 : 0), update.weight};
    };
    const auto by_key_then_order = [](const PairChange& a, const PairChange& b) {
      return a.key != b.key ? a.key < b.key : a.order < b.order;
    };
    changes.resize(pairs);
    const std::size_t range = std::size_t{max_id} + 1;
    if (range <= 2 * pairs) {
      std::vector<std::uint64_t> starts(range + 1, 0);
      for (const WeightedEdgeUpdate& update : updates) {
        ++starts[std::size_t{update.u} + 1];
        if (!is_directed && update.u != update.v) ++starts[std::size_t{update.v} + 1];
      }
      for (std::size_t x = 0; x < range; ++x) starts[x + 1] += starts[x];
      std::vector<std::uint64_t> next(starts.begin(), starts.end() - 1);
      for (std::size_t i = 0; i < updates.size(); ++i) {
        const WeightedEdgeUpdate& update = updates[i];
        changes[next[update.u]++] = forward(update, i);
        if (!is_directed && update.u != update.v) changes[next[update.v]++] = backward(update, i);
      }
      // Each bucket is already in record order; sorting it by key alone would do, the order breaks ties.
      for (std::size_t x = 0; x < range; ++x) {
        if (starts[x + 1] - starts[x] > 1) {
          const auto bucket = changes.begin() + static_cast<std::ptrdiff_t>(starts[x]);
          std::sort(bucket, bucket + static_cast<std::ptrdiff_t>(starts[x + 1] - starts[x]), by_key_then_order);
        }
      }
    } else {
      std::size_t j = 0;
      for (std::size_t i = 0; i < updates.size(); ++i) {
        const WeightedEdgeUpdate& update = updates[i];
        changes[j++] = forward(update, i);
        if (!is_directed && update.u != update.v) changes[j++] = backward(update, i);
      }
      std::sort(changes.begin(), changes.end(), by_key_then_order);
    }
    std::size_t kept = 0;
    for (std::size_t i = 0; i < changes.size(); ++i) {
      if (i + 1 < changes.size() && changes[i + 1].key == changes[i].key) continue;
      changes[kept++] = changes[i];
    }
    changes.resize(kept);
    return max_id;
  }

  // Extends the range with empty maps, all or nothing. Geometric reservation keeps ids arriving one
  // above the range at a time amortised O(1); when that much cannot be had, exactly n is tried.
  void grow(std::size_t n) {
    if (n > adjacency.capacity()) {
      const std::size_t capacity = adjacency.capacity();
      const std::size_t geometric = std::min(max_vertices, capacity + capacity / 2);
      if (geometric > n) {
        try {
          adjacency.reserve(geometric);
        } catch (const std::bad_alloc&) {
          adjacency.reserve(n);
        }
      } else {
        adjacency.reserve(n);
      }
    }
    adjacency.resize(n);
  }
};

}  // namespace kelvane
