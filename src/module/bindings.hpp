// Registration functions of the module's subsystems, called in order by the module body.
#pragma once

#include <pybind11/pybind11.h>

namespace kelvane::bindings {

void register_update_batch(pybind11::module_& module);
void register_graph(pybind11::module_& module);
void register_pagerank_validation(pybind11::module_& module);
void register_incremental_pagerank(pybind11::module_& module);
void register_weighted_update_batch(pybind11::module_& module);

}  // namespace kelvane::bindings
