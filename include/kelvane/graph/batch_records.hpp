// An UpdateBatch seen as a record source for the bulk build (BulkRows): its records in order, each
// read in place. O(1) per record.
#pragma once

#include <cstddef>

#include "kelvane/graph/types.hpp"
#include "kelvane/graph/update_batch.hpp"

namespace kelvane::detail {

class BatchRecords {
 public:
  explicit BatchRecords(const UpdateBatch& batch) : batch_(&batch) {}

  std::size_t size() const { return batch_->updates.size(); }

  template <class Visit>
  void for_each(Visit&& visit) const {
    for (const EdgeUpdate& update : batch_->updates) visit(update.u, update.v, update.kind == UpdateKind::add);
  }

 private:
  const UpdateBatch* batch_;
};

}  // namespace kelvane::detail
