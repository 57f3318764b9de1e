// The record that compares an incremental PageRank vector with a full reference solve of the same
// graph. A plain value with no operations; producing one costs a full solve (see incremental_pagerank.hpp).
#pragma once

#include "kelvane/detail/requires_cxx20.hpp"

#include <cstdint>

namespace kelvane {

struct PageRankValidation {
  double l1_error = 0.0;
  double linf_error = 0.0;
  double local_residual_l1 = 0.0;
  double local_residual_linf = 0.0;
  double reference_residual_l1 = 0.0;
  double reference_residual_linf = 0.0;
  std::uint64_t reference_iterations = 0;
  bool reference_converged = false;
  bool within_tolerance = false;
  bool fallback_applied = false;
};

}  // namespace kelvane
