// The module entry: multi-phase initialisation, sub-interpreters refused, and the registration order
// of every class and function.
#include <pybind11/pybind11.h>

#include <new>

#include "module/bindings.hpp"

namespace py = pybind11;

PYBIND11_MODULE(kelvane, module, py::multiple_interpreters::not_supported()) {
  using namespace kelvane::bindings;
  module.doc() = "Kelvane CPU-native dynamic graph analytics bindings";
  // The C++ runtime allocates its exception state (thread-local storage of a library loaded after
  // start-up, the unwinder's tables) the first time an exception is thrown. Thrown once now, the first
  // std::bad_alloc thrown when memory is gone needs no memory for it, which would abort the process
  // instead of raising MemoryError.
  try {
    throw std::bad_alloc();
  } catch (const std::bad_alloc&) {
  }
  register_update_batch(module);
  register_graph(module);
  register_pagerank_validation(module);
  register_incremental_triangle_count(module);
  register_incremental_bfs(module);
  register_incremental_components(module);
  register_incremental_kcore(module);
  register_incremental_pagerank(module);
  register_weighted_update_batch(module);
  register_weighted_graph(module);
  register_incremental_weighted_sssp(module);
  register_numpy_import(module);
  register_csr_import(module);
  register_arrow_import(module);
  refuse_bare_instances(module);
}
