// Membership of many keys in sorted rows, answered together. A lone bisection of a long row waits on
// one cache miss per level; here a number of bisections advance side by side, one step of each in
// turn, and every probe is prefetched a full turn before it is read, so the misses of different
// searches overlap. Each answer is exactly whether std::binary_search finds the key.
#pragma once

#include <array>
#include <cstddef>
#include <span>

#include "kelvane/graph/types.hpp"

namespace kelvane::detail {

// For q = 0, 1, ... count - 1, sets found[q] to whether query(q).first holds query(q).second, where
// query(q) returns a (row, key) pair with the row sorted ascending. query is called once per q, in
// ascending order, so it may walk a cursor.
template <class Query>
void rows_contain(std::size_t count, Query&& query, unsigned char* found) noexcept {
  constexpr std::size_t lanes = 32;
  struct Lane {
    const VertexId* first = nullptr;  // the key, if there, lies in [first, first + n]
    const VertexId* last = nullptr;
    std::size_t n = 0;
    VertexId key = 0;
    std::size_t q = 0;
    bool busy = false;
  };
  std::array<Lane, lanes> lane{};
  std::size_t next = 0;
  // Starts query `next` in lane l, answering at once the queries of empty rows.
  const auto start = [&](Lane& l) {
    while (next < count) {
      const auto [row, key] = query(next);
      if (row.empty()) {
        found[next++] = 0;
        continue;
      }
      l = Lane{row.data(), row.data() + row.size(), row.size(), key, next++, true};
      __builtin_prefetch(l.first + l.n / 2);
      return;
    }
    l.busy = false;
  };
  std::size_t busy = 0;
  for (Lane& l : lane) {
    start(l);
    if (l.busy) ++busy;
  }
  while (busy > 0) {
    for (Lane& l : lane) {
      if (!l.busy) continue;
      const std::size_t half = l.n / 2;
      if (l.first[half] < l.key) {
        l.first += half + 1;
        l.n -= half + 1;
      } else {
        l.n = half;
      }
      if (l.n > 0) {
        __builtin_prefetch(l.first + l.n / 2);
        continue;
      }
      found[l.q] = l.first != l.last && *l.first == l.key;
      start(l);
      if (!l.busy) --busy;
    }
  }
}

}  // namespace kelvane::detail
