// Registration functions of the companion module's subsystems, called in order by the module body.
#pragma once

#include <pybind11/pybind11.h>

namespace kelvane::ext {

// Fails the import unless kelvane's classes are registered where this module looks them up.
void require_kelvane_classes();
void register_checkpoint(pybind11::module_& module);

void register_batch_arrays(pybind11::module_& module);
void register_result_arrays(pybind11::module_& module);
void register_edge_export(pybind11::module_& module);
void register_weighted_import(pybind11::module_& module);
void register_analysis_group(pybind11::module_& module);
void register_parallel(pybind11::module_& module);
void register_parallel_import(pybind11::module_& module);

}  // namespace kelvane::ext
