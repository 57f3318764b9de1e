// Update batches filled from columns: record i is (u[i], v[i], kind[i], timestamp[i]), in column order.
// An empty kind column means every record adds, an empty timestamp column means 0. The columns are read
// in place; the batch's storage is reserved once before the first record is written, so an allocation
// failure leaves nothing. O(rows).
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>

#include "kelvane/graph/memory_headroom.hpp"
#include "kelvane/graph/types.hpp"
#include "kelvane/graph/update_batch.hpp"
#include "kelvane/graph/weighted_update_batch.hpp"

namespace kelvane {

struct BatchColumns {
  std::span<const VertexId> u;
  std::span<const VertexId> v;
  std::span<const std::uint8_t> kind;  // 0 remove, 1 add; empty: all add
  std::span<const std::uint64_t> timestamp;  // empty: all 0
};

struct WeightedBatchColumns {
  std::span<const VertexId> u;
  std::span<const VertexId> v;
  std::span<const std::uint64_t> weight;  // empty: every add weighs 1; a removal carries 0 whatever it says
  std::span<const std::uint8_t> kind;
  std::span<const std::uint64_t> timestamp;
};

namespace detail {

[[noreturn]] inline void throw_column_length(const char* name, std::size_t size, std::size_t rows) {
  throw std::invalid_argument(std::string(name) + " has " + std::to_string(size) + " elements and u has " +
                              std::to_string(rows) + "; the columns must have equal length");
}

// Throws std::invalid_argument unless v has as many rows as u and every optional column none or as many.
template <class Columns>
std::size_t batch_column_rows(const Columns& columns) {
  const std::size_t rows = columns.u.size();
  if (columns.v.size() != rows) throw_column_length("v", columns.v.size(), rows);
  const auto optional = [rows](std::size_t size, const char* name) {
    if (size != 0 && size != rows) throw_column_length(name, size, rows);
  };
  if constexpr (requires { columns.weight; }) optional(columns.weight.size(), "weight");
  optional(columns.kind.size(), "kind");
  optional(columns.timestamp.size(), "timestamp");
  return rows;
}

// Throws std::invalid_argument naming the first kind that is neither 0 nor 1.
inline void require_record_kinds(std::span<const std::uint8_t> kind) {
  std::uint8_t any_high = 0;
  for (const std::uint8_t k : kind) any_high |= static_cast<std::uint8_t>(k & 0xFEu);
  if (any_high == 0) return;
  for (std::size_t i = 0; i < kind.size(); ++i) {
    if (kind[i] > 1) {
      throw std::invalid_argument("kind element " + std::to_string(i) + " is " + std::to_string(kind[i]) +
                                  ", which is not a record kind (0 remove, 1 add)");
    }
  }
}

}  // namespace detail

// The batch of the columns, every column checked before anything is allocated. Throws
// std::invalid_argument for columns of different lengths or a kind other than 0 and 1.
inline UpdateBatch batch_from_columns(const BatchColumns& columns) {
  const std::size_t rows = detail::batch_column_rows(columns);
  detail::require_record_kinds(columns.kind);
  UpdateBatch batch;
  ensure_memory_for(memory_times(rows, sizeof(EdgeUpdate)));  // written whole below
  batch.updates.reserve(rows);
  const bool kinds = !columns.kind.empty();
  const bool times = !columns.timestamp.empty();
  for (std::size_t i = 0; i < rows; ++i) {
    batch.updates.push_back(EdgeUpdate{columns.u[i], columns.v[i],
                                       kinds ? static_cast<UpdateKind>(columns.kind[i]) : UpdateKind::add,
                                       times ? columns.timestamp[i] : 0});
  }
  return batch;
}

// The weighted batch of the columns, checked as batch_from_columns. A removal's weight is 0, as
// WeightedUpdateBatch::remove writes it; without a weight column an add weighs 1.
inline WeightedUpdateBatch weighted_batch_from_columns(const WeightedBatchColumns& columns) {
  const std::size_t rows = detail::batch_column_rows(columns);
  detail::require_record_kinds(columns.kind);
  WeightedUpdateBatch batch;
  ensure_memory_for(memory_times(rows, sizeof(WeightedEdgeUpdate)));  // written whole below
  batch.updates.reserve(rows);
  const bool weights = !columns.weight.empty();
  const bool kinds = !columns.kind.empty();
  const bool times = !columns.timestamp.empty();
  for (std::size_t i = 0; i < rows; ++i) {
    const UpdateKind kind = kinds ? static_cast<UpdateKind>(columns.kind[i]) : UpdateKind::add;
    const std::uint64_t weight = kind == UpdateKind::remove ? 0 : (weights ? columns.weight[i] : 1);
    batch.updates.push_back(
        WeightedEdgeUpdate{columns.u[i], columns.v[i], weight, kind, times ? columns.timestamp[i] : 0});
  }
  return batch;
}

}  // namespace kelvane
