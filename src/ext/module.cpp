// The companion module's entry: it imports kelvane first, so that every class it takes and returns is
// already in the binding layer's shared type registry, then registers its functions in one visible list.
#include <pybind11/pybind11.h>

#include "ext/ext_bindings.hpp"

namespace py = pybind11;

PYBIND11_MODULE(kelvane_ext, module, py::multiple_interpreters::not_supported()) {
  using namespace kelvane::ext;
  module.doc() = "Kelvane companion module: arrays in and out, analysis groups, parallel constructions";
  py::module_::import("kelvane");
  require_kelvane_classes();
  register_batch_arrays(module);
  register_result_arrays(module);
  register_edge_export(module);
  register_weighted_import(module);
  register_analysis_group(module);
  register_checkpoint(module);
  register_parallel(module);
  register_parallel_import(module);
}
