// Registration functions of the module's subsystems, called in order by the module body.
#pragma once

#include <pybind11/pybind11.h>

namespace kelvane::bindings {

// Each function adds its part of the Python interface to the module it is given, and the module
// body calls each once at import. The order here isn't the call order: there, PageRank follows
// k-core.
void register_update_batch(pybind11::module_& module);
void register_graph(pybind11::module_& module);
// Called before register_incremental_pagerank, whose methods return the class registered here.
void register_pagerank_validation(pybind11::module_& module);
void register_incremental_pagerank(pybind11::module_& module);
void register_incremental_triangle_count(pybind11::module_& module);
void register_incremental_bfs(pybind11::module_& module);
void register_incremental_components(pybind11::module_& module);
void register_incremental_kcore(pybind11::module_& module);
void register_weighted_update_batch(pybind11::module_& module);
void register_weighted_graph(pybind11::module_& module);
void register_incremental_weighted_sssp(pybind11::module_& module);
void register_numpy_import(pybind11::module_& module);
void register_csr_import(pybind11::module_& module);
void register_arrow_import(pybind11::module_& module);

}  // namespace kelvane::bindings
