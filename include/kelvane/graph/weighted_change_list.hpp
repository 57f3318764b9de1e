// The net effect of a weighted batch: for every directed pair it names (both directions of an undirected
// edge, a self-loop once), the last record naming it, grouped by source in ascending (source, target)
// order. Dense ids are bucketed by source in two cache-friendly passes, O(records + vertices); sparse
// ones are sorted, O(B log B).
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "kelvane/graph/lazy_zero_vector.hpp"
#include "kelvane/graph/memory_headroom.hpp"
#include "kelvane/graph/types.hpp"
#include "kelvane/graph/weighted_update_batch.hpp"

namespace kelvane::detail {

// The records of a batch in order: its vector, or any source whose for_each(visit) calls
// visit(u, v, weight) for add records.
template <class Visit>
void for_each_update(const std::vector<WeightedEdgeUpdate>& updates, Visit&& visit) {
  for (const WeightedEdgeUpdate& update : updates) visit(update);
}

template <class Records, class Visit>
  requires requires(const Records& records) { records.size(); }
void for_each_update(const Records& records, Visit&& visit) {
  records.for_each([&visit](VertexId u, VertexId v, std::uint64_t weight) {
    visit(WeightedEdgeUpdate{u, v, weight, UpdateKind::add, 0});
  });
}

class WeightedChangeList {
 public:
  // The last record naming one pair, its source given by the run it belongs to.
  struct Change {
    VertexId target;
    std::uint32_t tag;  // 1 for an add, 0 for a removal (while bucketing, also the source's block offset)
    std::uint64_t weight;

    bool is_add() const { return (tag & 1) != 0; }
  };
  struct SourceRun {
    VertexId source;
    std::size_t count;
  };

  LazyZeroVector<Change> changes;  // by source, then ascending target, one per pair
  std::vector<SourceRun> runs;  // ascending source, each owning the next `count` changes
  VertexId max_id = 0;
  std::size_t adds = 0;

  template <class Updates>
  void build(const Updates& updates, bool mirror) {
    std::size_t pairs = 0;
    max_id = 0;
    for_each_update(updates, [&](const WeightedEdgeUpdate& update) {
      pairs += (mirror && update.u != update.v) ? 2 : 1;
      max_id = std::max({max_id, update.u, update.v});
    });
    const std::size_t range = std::size_t{max_id} + 1;
    changes.clear();
    runs.clear();
    if (range <= 2 * pairs) {
      build_by_buckets(updates, mirror, pairs, range);
    } else {
      build_by_sorting(updates, mirror, pairs);
    }
    adds = 0;
    for (const Change& change : changes) adds += change.is_add() ? std::size_t{1} : std::size_t{0};
  }

 private:
  // Sources are grouped in at most 2^11 blocks of 2^block_bits, so that the first pass writes to few
  // enough places at once and each block is then sorted while it sits in cache.
  static constexpr unsigned block_count_bits = 8;
  static constexpr unsigned digit_bits = 11;
  static constexpr std::size_t digit_count = std::size_t{1} << digit_bits;

  template <class Updates, class Visit>
  static void for_each_pair(const Updates& updates, bool mirror, Visit&& visit) {
    for_each_update(updates, [&](const WeightedEdgeUpdate& update) {
      visit(update.u, update.v, update);
      if (mirror && update.u != update.v) visit(update.v, update.u, update);
    });
  }

  // The pairs go to their source's block in record order, tagged with the source's offset in the
  // block (at most 21 bits) above the add bit. Each block is then sorted stably by (offset, target),
  // so the last record of each pair comes last among its equals, and compacted forwards in place.
  template <class Updates>
  void build_by_buckets(const Updates& updates, bool mirror, std::size_t pairs, std::size_t range) {
    const auto id_bits = static_cast<unsigned>(std::bit_width(range - 1));
    const unsigned block_bits = id_bits > block_count_bits ? id_bits - block_count_bits : 0;
    const std::size_t blocks = ((range - 1) >> block_bits) + 1;
    std::vector<std::size_t> starts(blocks + 1, 0);
    for_each_pair(updates, mirror, [&](VertexId source, VertexId, const WeightedEdgeUpdate&) {
      ++starts[(source >> block_bits) + 1];
    });
    std::size_t largest_block = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
      largest_block = std::max(largest_block, starts[b + 1]);
      starts[b + 1] += starts[b];
    }
    // Every pair is written once; the array is not zeroed first.
    ensure_memory_for(pairs * sizeof(Change));
    changes.resize(pairs);
    std::vector<Change> scratch(largest_block);
    runs.reserve(std::min(range, pairs));
    {
      std::vector<std::size_t> next(starts.begin(), starts.end() - 1);
      const std::uint32_t offset_mask = (std::uint32_t{1} << block_bits) - 1;
      for_each_pair(updates, mirror, [&](VertexId source, VertexId target, const WeightedEdgeUpdate& update) {
        const std::uint32_t add = update.kind == UpdateKind::add ? 1 : 0;
        changes[next[source >> block_bits]++] = Change{target, ((source & offset_mask) << 1) | add, update.weight};
      });
    }
    std::size_t kept = 0;
    for (std::size_t b = 0; b < blocks; ++b) {
      const std::span<Change> block(changes.data() + starts[b], starts[b + 1] - starts[b]);
      if (block.empty()) continue;
      const std::span<Change> sorted = sort_block(block, std::span<Change>(scratch.data(), block.size()), id_bits, block_bits);
      const auto first_source = static_cast<VertexId>(b << block_bits);
      for (std::size_t i = 0; i < sorted.size(); ++i) {
        const Change& change = sorted[i];
        if (i + 1 < sorted.size() && same_pair(sorted[i + 1], change)) continue;
        const VertexId source = first_source + (change.tag >> 1);
        if (runs.empty() || runs.back().source != source) runs.push_back(SourceRun{source, 0});
        ++runs.back().count;
        changes[kept++] = Change{change.target, change.tag & 1, change.weight};
      }
    }
    changes.resize(kept);
  }

  static bool same_pair(const Change& a, const Change& b) { return a.target == b.target && (a.tag >> 1) == (b.tag >> 1); }

  // Stable LSD radix sort of a block by (offset, target), offsets `block_bits` and targets `id_bits`
  // wide, between the block and `scratch`; returns whichever of the two holds the result.
  static std::span<Change> sort_block(std::span<Change> block, std::span<Change> scratch, unsigned id_bits,
                                      unsigned block_bits) {
    const auto key = [id_bits](const Change& c) { return (std::uint64_t{c.tag >> 1} << id_bits) | c.target; };
    if (block.size() <= 32) {
      for (std::size_t i = 1; i < block.size(); ++i) {
        const Change moving = block[i];
        const std::uint64_t moving_key = key(moving);
        std::size_t j = i;
        for (; j > 0 && moving_key < key(block[j - 1]); --j) block[j] = block[j - 1];
        block[j] = moving;
      }
      return block;
    }
    const unsigned key_bits = id_bits + block_bits;
    std::span<Change> from = block;
    std::span<Change> to = scratch;
    for (unsigned shift = 0; shift < key_bits; shift += digit_bits) {
      std::array<std::size_t, digit_count + 1> counts{};
      const std::uint64_t mask = digit_count - 1;
      for (const Change& c : from) ++counts[((key(c) >> shift) & mask) + 1];
      if (std::any_of(counts.begin(), counts.end(), [&](std::size_t n) { return n == from.size(); })) continue;
      for (std::size_t d = 1; d < counts.size(); ++d) counts[d] += counts[d - 1];
      for (const Change& c : from) to[counts[(key(c) >> shift) & mask]++] = c;
      std::swap(from, to);
    }
    return from;
  }

  // One directed pair named by a record: key = source * 2^32 + target; order = record position * 2,
  // plus 1 for an add; the record's weight.
  struct PairChange {
    std::uint64_t key;
    std::uint64_t order;
    std::uint64_t weight;
  };

  template <class Updates>
  void build_by_sorting(const Updates& updates, bool mirror, std::size_t pairs) {
    std::vector<PairChange> sorted;
    sorted.reserve(pairs);
    std::uint64_t position = 0;
    for_each_update(updates, [&](const WeightedEdgeUpdate& update) {
      const std::uint64_t order = 2 * position++ + (update.kind == UpdateKind::add ? 1 : 0);
      sorted.push_back(PairChange{(std::uint64_t{update.u} << 32) | update.v, order, update.weight});
      if (mirror && update.u != update.v) {
        sorted.push_back(PairChange{(std::uint64_t{update.v} << 32) | update.u, order, update.weight});
      }
    });
    std::sort(sorted.begin(), sorted.end(), [](const PairChange& a, const PairChange& b) {
      return a.key != b.key ? a.key < b.key : a.order < b.order;
    });
    std::size_t kept = 0;
    for (std::size_t i = 0; i < sorted.size(); ++i) {
      if (i + 1 < sorted.size() && sorted[i + 1].key == sorted[i].key) continue;
      sorted[kept++] = sorted[i];
    }
    sorted.resize(kept);
    changes.reserve(kept);
    for (const PairChange& change : sorted) {
      const auto source = static_cast<VertexId>(change.key >> 32);
      if (runs.empty() || runs.back().source != source) runs.push_back(SourceRun{source, 0});
      ++runs.back().count;
      changes.push_back(Change{static_cast<VertexId>(change.key), static_cast<std::uint32_t>(change.order & 1),
                               change.weight});
    }
  }

};

}  // namespace kelvane::detail
