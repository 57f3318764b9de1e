// Lower-bound search in a sorted row of vertex ids. Ids in a row are spread over the id range, so an
// interpolated first guess followed by a gallop lands in a few cache lines where plain bisection
// of a hub's row touches one line per level. The result is exactly std::lower_bound's.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>

#include "kelvane/graph/types.hpp"

namespace kelvane::detail {

inline const VertexId* row_lower_bound(const VertexId* first, const VertexId* last, VertexId key) {
  const std::size_t n = static_cast<std::size_t>(last - first);
  if (n <= 32) return std::lower_bound(first, last, key);
  const VertexId low = first[0];
  const VertexId high = last[-1];
  if (key <= low) return first;
  if (key > high) return last;
  // low < key <= high, so high > low and the guess lies in [0, n - 1).
  std::size_t guess = static_cast<std::size_t>((std::uint64_t{key} - low) * (n - 1) / (std::uint64_t{high} - low));
  if (first[guess] < key) {
    std::size_t below = guess;  // first[below] < key <= first[n - 1]
    for (std::size_t step = 1;; step *= 2) {
      const std::size_t probe = std::min(below + step, n - 1);
      if (probe == n - 1 || first[probe] >= key) return std::lower_bound(first + below + 1, first + probe + 1, key);
      below = probe;
    }
  }
  std::size_t at_least = guess;  // first[0] < key <= first[at_least]
  for (std::size_t step = 1;; step *= 2) {
    const std::size_t probe = at_least > step ? at_least - step : 0;
    if (probe == 0 || first[probe] < key) return std::lower_bound(first + probe + 1, first + at_least + 1, key);
    at_least = probe;
  }
}

// The same search from a guessed position, galloping away from it: a good guess costs a line or two.
inline const VertexId* row_lower_bound_from(const VertexId* first, const VertexId* last, VertexId key,
                                            std::size_t guess) {
  const std::size_t n = static_cast<std::size_t>(last - first);
  if (n == 0) return first;
  guess = std::min(guess, n - 1);
  if (first[guess] < key) {
    std::size_t below = guess;  // first[below] < key
    for (std::size_t step = 1;; step *= 2) {
      const std::size_t probe = below + step;
      if (probe >= n) return std::lower_bound(first + below + 1, last, key);
      if (first[probe] >= key) return std::lower_bound(first + below + 1, first + probe, key);
      below = probe;
    }
  }
  std::size_t at_least = guess;  // first[at_least] >= key
  for (std::size_t step = 1;; step *= 2) {
    if (at_least < step) return std::lower_bound(first, first + at_least, key);
    const std::size_t probe = at_least - step;
    if (first[probe] < key) return std::lower_bound(first + probe + 1, first + at_least, key);
    at_least = probe;
  }
}

// Where a key would sit in a row of n ids spread evenly over 0 .. id_range - 1: a guess that needs no
// read of the row, for searches whose reads are prefetched ahead. A multiplication, not a division.
class SpreadGuess {
 public:
  explicit SpreadGuess(std::size_t id_range) : per_id_(id_range == 0 ? 0.0 : 1.0 / static_cast<double>(id_range)) {}
  std::size_t operator()(VertexId key, std::size_t n) const {
    return static_cast<std::size_t>(static_cast<double>(key) * per_id_ * static_cast<double>(n));
  }

 private:
  double per_id_;
};

inline bool row_contains(const VertexId* first, const VertexId* last, VertexId key) {
  const VertexId* it = row_lower_bound(first, last, key);
  return it != last && *it == key;
}

}  // namespace kelvane::detail
