// The module entry: multi-phase initialisation, sub-interpreters refused, and the registration order
// of every class and function.
#include <pybind11/pybind11.h>

#include "module/bindings.hpp"

namespace py = pybind11;

PYBIND11_MODULE(kelvane, module, py::multiple_interpreters::not_supported()) {
  using namespace kelvane::bindings;
  module.doc() = "Kelvane CPU-native dynamic graph analytics bindings";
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
}
