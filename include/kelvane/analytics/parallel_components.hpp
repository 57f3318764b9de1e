// The unions of the components construction that change anything, found on a team. The construction
// unites the endpoints of every row entry in row-major order; a union changes a root or a rank only
// when its endpoints are not yet joined by the entries before it, so the unions that do are exactly
// the minimum spanning forest of the entries weighted by their scan position (Kruskal's order). A
// spanning forest built in scan order from any subset of the entries keeps every entry of that forest
// lying in the subset (nothing earlier joins its endpoints within the subset either), so:
//   1. the rows are cut into one contiguous block per member, and each member but the first builds
//      its block's spanning forest in scan order with a forest of its own over all ids;
//   2. meanwhile member 0 makes the defined unions of the first block on the analysis's forest,
//      leaving it exactly as the sequential scan leaves it after that block;
//   3. each later member drops from its forest the entries whose endpoints that state joins already,
//      or that its own earlier entries join across it (the roots of step 2, read, not changed);
//   4. what is left is united in scan order with the defined union.
// Steps 2 and 4 meet every spanning-forest entry in scan order, each when the forest is in the state
// the sequential scan has before it, and the entries they skip change nothing there: the partition,
// every root and every rank (of roots and non-roots alike, a rank being fixed once its vertex is
// linked below another) come out as the sequential construction's. Only path compression differs on
// the way, which the caller's final pass over every vertex (ring threading) undoes.
// Cost: O((V + E) / threads) for steps 1 to 3 (for rows of even length), plus the sequential unions of
// step 4, about one per vertex that the first block leaves apart from the rest. Memory: 4 bytes and
// one bit per id and member for the members' forests and bitmaps, 8 bytes per entry a member keeps (at
// most one per id).
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "kelvane/graph/graph_concepts.hpp"
#include "kelvane/graph/memory_headroom.hpp"
#include "kelvane/graph/types.hpp"
#include "kelvane/parallel/bulk_array_allocator.hpp"
#include "kelvane/parallel/worker_team.hpp"

namespace kelvane::detail {

// A row entry x -> w of the scan, x the row's vertex (the union's first argument).
struct ScanEntry {
  VertexId x;
  VertexId w;
};

// A member's own union-find forest over ids: up[v] is v's parent plus one, 0 for a root. Its array
// is zeroed by the member that uses it, on huge pages where the system gives them: its reads are
// random. Only joined-or-not matters here: the smaller root goes on top, paths are halved.
class ScratchForest {
 public:
  explicit ScratchForest(std::size_t n) : up_(n) { std::fill(up_.begin(), up_.end(), VertexId{0}); }

  VertexId find(VertexId x) {
    for (;;) {
      const VertexId p1 = up_[x];
      if (p1 == 0) return x;
      const VertexId g1 = up_[p1 - 1];
      if (g1 == 0) return p1 - 1;
      up_[x] = g1;
      x = g1 - 1;
    }
  }

  // Joins the sets of two roots a != b.
  void link(VertexId a, VertexId b) {
    if (a < b) {
      up_[b] = a + 1;
    } else {
      up_[a] = b + 1;
    }
  }

  void prefetch(VertexId v) const { __builtin_prefetch(&up_[v]); }

  // Makes v a singleton again.
  void reset(VertexId v) { up_[v] = 0; }

 private:
  BulkArray<VertexId> up_;
};

// Builds a spanning forest of the entries it is given, in their order, into `kept`: an entry whose
// endpoints are joined already is dropped. Like UnionPipeline, it tests each entry a fixed number of
// entries after it came in, having requested the forest entry of its far end then, so the memory
// reads of several entries overlap; consecutive entries of one row share the lookup of its root.
// Most entries of a large graph fall inside one big set: the first vertex with a long row is taken as
// its anchor, and a bitmap (one bit per id, small enough to stay in cache) marks the ids found joined
// to it. Sets only grow, so a mark stays true, and an entry with both ends marked is dropped without
// reading the forest at all.
class ScanForestBuilder {
 public:
  ScanForestBuilder(ScratchForest& forest, std::vector<ScanEntry>& kept, std::size_t n)
      : forest_(forest), kept_(kept), joined_((n + 63) / 64, 0) {}

  void add(VertexId x, VertexId w) {
    if (marked(x) && marked(w)) return;
    forest_.prefetch(w);
    ScanEntry& slot = pending_[added_ % depth];
    if (added_ >= depth) run(slot);
    slot = ScanEntry{x, w};
    ++added_;
  }

  void finish() {
    for (std::size_t k = added_ > depth ? added_ - depth : 0; k < added_; ++k) run(pending_[k % depth]);
    added_ = 0;
  }

 private:
  static constexpr std::size_t depth = 8;
  // A row this long makes its vertex the anchor (if none is yet): it is likely in the big set.
  static constexpr std::size_t anchor_row = 16;

  bool marked(VertexId v) const { return (joined_[v >> 6] >> (v & 63) & 1) != 0; }
  void mark(VertexId v) { joined_[v >> 6] |= std::uint64_t{1} << (v & 63); }

  void run(const ScanEntry& entry) {
    if (!has_row_ || entry.x != row_) {
      row_ = entry.x;
      root_ = forest_.find(row_);
      has_row_ = true;
      row_entries_ = 0;
    }
    if (++row_entries_ == anchor_row && !anchored_) {
      anchored_ = true;
      anchor_ = row_;
      anchor_root_ = root_;
    }
    const VertexId other = forest_.find(entry.w);
    if (other != root_) {
      forest_.link(root_, other);
      root_ = std::min(root_, other);
      kept_.push_back(entry);
      if (anchored_) anchor_root_ = forest_.find(anchor_);
    }
    if (anchored_ && root_ == anchor_root_) {
      mark(entry.x);
      mark(entry.w);
    }
  }

  ScratchForest& forest_;
  std::vector<ScanEntry>& kept_;
  std::vector<std::uint64_t> joined_;
  std::array<ScanEntry, depth> pending_{};
  std::size_t added_ = 0;
  bool has_row_ = false;
  VertexId row_ = 0;
  VertexId root_ = 0;
  std::size_t row_entries_ = 0;
  bool anchored_ = false;
  VertexId anchor_ = 0;
  VertexId anchor_root_ = 0;
};

// Block boundaries over [0, n): one contiguous block per member, balanced by the entries scanned where
// the graph tells degrees (estimated on 64 pieces per member in parallel), else by vertex count.
struct ScanBlocks {
  std::vector<std::size_t> bounds;   // member k scans the rows [bounds[k], bounds[k + 1])
  std::vector<std::size_t> entries;  // an upper bound on each block's row entries
};

template <class Graph>
ScanBlocks scan_blocks(WorkerTeam& team, const Graph& graph, std::size_t n) {
  const std::size_t members = team.size();
  ScanBlocks blocks{std::vector<std::size_t>(members + 1, n), std::vector<std::size_t>(members, n)};
  std::vector<std::size_t>& bounds = blocks.bounds;
  bounds[0] = 0;
  if constexpr (OutDegreeGraph<Graph>) {
    const std::size_t pieces = std::min(n, 64 * members);
    std::vector<std::size_t> weight(pieces, 0);  // the estimated cost of the piece's rows
    std::vector<std::size_t> degrees(pieces, 0);  // their entries, at most the scanned ones
    const bool directed = graph.directed();
    ChunkDispenser chunks(pieces, 1);
    team.run([&](std::size_t) {
      chunks.drain([&](std::size_t piece, std::size_t) {
        const auto [begin, end] = even_share(n, pieces, piece);
        double cost = 0;
        std::size_t entries = 0;
        for (std::size_t v = begin; v < end; ++v) {
          const std::size_t degree = graph.out_degree(static_cast<VertexId>(v));
          entries += degree;
          // Every entry is read; an undirected row is scanned only past its own id, which of ids
          // spread evenly leaves the share (n - v) / n of its entries. Reading an entry measured
          // about half the cost of testing it.
          const double scanned = directed ? 1.0 : static_cast<double>(n - v) / static_cast<double>(n);
          cost += 1.0 + static_cast<double>(degree) * (0.5 + scanned);
        }
        weight[piece] = static_cast<std::size_t>(cost);
        degrees[piece] = entries;
      });
    });
    double total = 0;
    for (const std::size_t w : weight) total += static_cast<double>(w);
    // Member 0 makes the defined unions, which measured about 1.6 times the cost of the others'
    // scans per entry: its block is that much smaller.
    constexpr double first_share = 0.6;
    const auto target = [&](std::size_t member) {
      return total * (first_share + static_cast<double>(member - 1)) / (first_share + static_cast<double>(members - 1));
    };
    std::size_t member = 1;
    double sum = 0;
    std::size_t block_entries = 0;
    for (std::size_t piece = 0; piece < pieces; ++piece) {
      sum += static_cast<double>(weight[piece]);
      block_entries += degrees[piece];
      while (member < members && sum >= target(member)) {
        bounds[member] = even_share(n, pieces, piece).second;
        blocks.entries[member - 1] = block_entries;
        block_entries = 0;
        ++member;
      }
    }
    blocks.entries[member - 1] = block_entries;
    for (std::size_t k = member; k < members; ++k) blocks.entries[k] = 0;
  } else {
    for (std::size_t member = 1; member < members; ++member) bounds[member] = even_share(n, members, member).first;
  }
  return blocks;
}

// Runs steps 1 to 4 above. `rows(x, visit)` calls visit(w) for the entries of x's row that the scan
// unites, in scan order; `unite` is the defined union (a pipeline: add(x, w), then finish()), and
// `parent` is the analysis's parent array, read (not changed) by step 3. Throws std::bad_alloc
// before anything is written when the members' forests and lists would not fit (the lists are reserved
// whole up front); an allocation that fails all the same, a member's forest in step 1, is thrown
// after the team finishes, with the analysis's forest part-built: the caller builds it again.
template <class Graph, class Rows, class Unite>
void spanning_forest_unions_on(WorkerTeam& team, const Graph& graph, std::size_t n, Rows&& rows, Unite& unite,
                               const VertexId* parent) {
  const std::size_t members = team.size();
  const ScanBlocks blocks = scan_blocks(team, graph, n);
  // A member's forest holds every id at worst, its list one entry per id it joins at most; its
  // bitmap one bit per id.
  std::size_t peak = memory_times(memory_times(n, sizeof(VertexId) + 1), members);
  std::vector<std::size_t> room(members);
  for (std::size_t member = 1; member < members; ++member) {
    room[member] = std::min(n, blocks.entries[member]);
    peak = memory_add(peak, memory_times(room[member], sizeof(ScanEntry)));
  }
  ensure_memory_for(peak);
  struct alignas(64) Member {
    std::vector<ScanEntry> kept;
    std::unique_ptr<ScratchForest> forest;
  };
  std::vector<Member> own(members);
  for (std::size_t member = 1; member < members; ++member) own[member].kept.reserve(room[member]);
  // Steps 1 and 2 at once: member 0 makes the defined unions of the first block itself, on the
  // analysis's forest, which no other member reads yet. The other members' forests are made, so first
  // touched, on the member that uses them.
  team.run([&](std::size_t member) {
    if (member == 0) {
      for (std::size_t i = blocks.bounds[0]; i < blocks.bounds[1]; ++i) {
        const VertexId x = static_cast<VertexId>(i);
        rows(x, [&](VertexId w) { unite.add(x, w); });
      }
      unite.finish();
      return;
    }
    own[member].forest = std::make_unique<ScratchForest>(n);
    ScanForestBuilder builder(*own[member].forest, own[member].kept, n);
    for (std::size_t i = blocks.bounds[member]; i < blocks.bounds[member + 1]; ++i) {
      const VertexId x = static_cast<VertexId>(i);
      rows(x, [&](VertexId w) { builder.add(x, w); });
    }
    builder.finish();
  });
  // Step 3. Only the endpoints of a member's kept entries are off singleton in its forest (a set is a
  // singleton or a tree of kept entries), so clearing them gives a forest of singletons again, now
  // over the roots of step 2.
  team.run([&](std::size_t member) {
    if (member == 0) return;
    ScratchForest& forest = *own[member].forest;
    std::vector<ScanEntry>& kept = own[member].kept;
    for (const ScanEntry& entry : kept) {
      forest.reset(entry.x);
      forest.reset(entry.w);
    }
    const auto root_of = [parent](VertexId v) {
      while (parent[v] != v) v = parent[v];
      return v;
    };
    // The parents of entries a little ahead are requested early: they are spread over all ids.
    constexpr std::size_t lookahead = 16;
    std::size_t left = 0;
    for (std::size_t k = 0; k < kept.size(); ++k) {
      if (k + lookahead < kept.size()) {
        __builtin_prefetch(&parent[kept[k + lookahead].x]);
        __builtin_prefetch(&parent[kept[k + lookahead].w]);
      }
      const ScanEntry entry = kept[k];
      const VertexId a = forest.find(root_of(entry.x));
      const VertexId b = forest.find(root_of(entry.w));
      if (a == b) continue;
      forest.link(a, b);
      kept[left++] = entry;
    }
    kept.resize(left);
    own[member].forest.reset();
  });
  // Step 4.
  for (std::size_t member = 1; member < members; ++member) {
    for (const ScanEntry& entry : own[member].kept) unite.add(entry.x, entry.w);
  }
  unite.finish();
}

}  // namespace kelvane::detail

namespace kelvane::detail {

// The rings that UnionFindArrays::link_rings threads over all ids in ascending order, threaded on a
// team, with every parent made its root as link_rings's lookups leave it. That order puts each set's
// ring as: the root, then its other members in descending order, then back to the root. So each
// non-root member links to the next smaller member of its set, or to the root, and the root to its
// largest member. Each member of the team takes one range of ids, links within it the members of each
// set (a table of the last one seen per root, 4 bytes per id), and lists the first and last member of
// each set it met; the ranges are then joined in ascending order, as the sequential pass would.
// `next` must hold every id itself. O(V / threads) plus the joins, one per set and range. Throws
// std::bad_alloc when the tables would not fit, the parents made roots and the rings partly threaded.
inline void thread_rings_on(WorkerTeam& team, VertexId* parent, VertexId* next, std::size_t n) {
  const std::size_t members = team.size();
  team.run([&](std::size_t member) {
    const auto [begin, end] = even_share(n, members, member);
    for (std::size_t i = begin; i < end; ++i) {
      // Other members make parents roots meanwhile: a parent read is the old one or the root.
      VertexId root = static_cast<VertexId>(i);
      for (VertexId up; (up = std::atomic_ref(parent[root]).load(std::memory_order_relaxed)) != root;) root = up;
      std::atomic_ref(parent[i]).store(root, std::memory_order_relaxed);
    }
  });
  ensure_memory_for(memory_times(memory_times(n, sizeof(VertexId)), members));
  struct Span {
    VertexId root;
    VertexId first;
    VertexId last;
  };
  struct alignas(64) Member {
    std::vector<Span> spans;
  };
  std::vector<Member> own(members);
  team.run([&](std::size_t member) {
    const auto [begin, end] = even_share(n, members, member);
    BulkArray<VertexId> last(n);  // last[r]: the last member of r met so far, plus one; 0 for none
    std::fill(last.begin(), last.end(), VertexId{0});
    std::vector<Span>& spans = own[member].spans;
    for (std::size_t i = begin; i < end; ++i) {
      const VertexId x = static_cast<VertexId>(i);
      const VertexId root = parent[i];
      if (root == x) continue;
      const VertexId before = last[root];
      if (before == 0) {
        spans.push_back(Span{root, x, x});
      } else {
        next[x] = before - 1;
      }
      last[root] = x + 1;
    }
    for (Span& span : spans) span.last = last[span.root] - 1;
  });
  for (const Member& member : own) {
    for (const Span& span : member.spans) {
      next[span.first] = next[span.root];
      next[span.root] = span.last;
    }
  }
}

}  // namespace kelvane::detail
