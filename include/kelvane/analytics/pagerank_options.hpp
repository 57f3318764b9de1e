// The arguments of BasicIncrementalPageRank's apply, validate_against_full and apply_validated as
// structs, with the Python module's defaults, for the overloads that take them:
//   pagerank.apply(batch, {.tol = 1e-10});
#pragma once

#include "kelvane/detail/requires_cxx20.hpp"

#include <cstddef>

namespace kelvane {

struct PageRankApplyOptions {
  std::size_t local_iterations = 24;
  double tol = 1e-9;
  double full_fallback_fraction = 0.6;
};

struct PageRankReferenceOptions {
  std::size_t reference_max_iterations = 500;
  double reference_tol = 1e-12;
  double l1_tolerance = 1e-6;
  double linf_tolerance = 1e-7;
};

// apply_validated repairs more closely than apply by default: 64 sweeps to 1e-10, falling back at 0.95.
struct PageRankValidatedApplyOptions {
  std::size_t local_iterations = 64;
  double local_tol = 1e-10;
  double full_fallback_fraction = 0.95;
  std::size_t reference_max_iterations = 500;
  double reference_tol = 1e-12;
  double l1_tolerance = 1e-6;
  double linf_tolerance = 1e-7;
};

}  // namespace kelvane
