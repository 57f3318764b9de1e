// An UpdateBatch seen as a record source for the bulk build (BulkRows): its records in order, each
// read in place. O(1) per record.
#pragma once

#include <cstddef>

#include "kelvane/graph/types.hpp"
#include "kelvane/graph/update_batch.hpp"
#include "kelvane/parallel/worker_team.hpp"

namespace kelvane::detail {

class BatchRecords {
 public:
  explicit BatchRecords(const UpdateBatch& batch) : batch_(&batch) {}

  std::size_t size() const { return batch_->updates.size(); }

  template <class Visit>
  void for_each(Visit&& visit) const {
    for (const EdgeUpdate& update : batch_->updates) visit(update.u, update.v, update.kind == UpdateKind::add);
  }

  // The records of piece `part` of `parts` equal pieces, in order.
  template <class Visit>
  void for_each_part(std::size_t parts, std::size_t part, Visit&& visit) const {
    const auto [begin, end] = even_share(batch_->updates.size(), parts, part);
    for (std::size_t i = begin; i < end; ++i) {
      const EdgeUpdate& update = batch_->updates[i];
      visit(update.u, update.v, update.kind == UpdateKind::add);
    }
  }

 private:
  const UpdateBatch* batch_;
};

}  // namespace kelvane::detail
