// Python surface of the incremental PageRank (IncrementalPageRank) and of its validation record
// (PageRankValidation), which Python only receives and never constructs.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstddef>
#include <memory>
#include <vector>

#include "kelvane/analytics/incremental_pagerank.hpp"
#include "kelvane/analytics/pagerank_validation.hpp"
#include "kelvane/graph/dynamic_graph.hpp"
#include "kelvane/graph/update_batch.hpp"
#include "module/analysis_bindings.hpp"
#include "module/bindings.hpp"

namespace py = pybind11;

// Compiles PageRank for DynamicGraph and exposes two Python classes: the solver bound to a graph,
// and the record its checks return. Construction solves in full, apply repairs after a batch,
// validate_against_full measures the error against a fresh solve, and apply_validated joins the
// two. The last_* properties describe the latest operation, so they are read before the next one.
template class kelvane::BasicIncrementalPageRank<kelvane::DynamicGraph>;

namespace kelvane::bindings {

using IncrementalPageRank = BasicIncrementalPageRank<DynamicGraph>;

// Register this record before a validating method is called: pybind11 cannot convert a returned
// PageRankValidation whose type it does not know. Registering it ahead of the solver class also
// lets the generated signatures show its Python name.
void register_pagerank_validation(py::module_& module) {
  // There is no init, so calling the class from Python raises TypeError, and the fields have no
  // setters. Vectors of different lengths give infinite errors, which exceed every finite
  // tolerance, so such a record is not within_tolerance even though the common indices may agree.
  // reference_iterations goes through a lambda that returns a copy, and is just as read-only as
  // the others.
  py::class_<PageRankValidation>(module, "PageRankValidation")
      .def_readonly("l1_error", &PageRankValidation::l1_error,
                    "Sum of |value - reference| over the common indices; inf when the lengths differ.")
      .def_readonly("linf_error", &PageRankValidation::linf_error,
                    "Largest |value - reference| over the common indices; inf when the lengths differ.")
      .def_readonly("local_residual_l1", &PageRankValidation::local_residual_l1,
                    "The analysis's last_residual_l1 when the record was taken.")
      .def_readonly("local_residual_linf", &PageRankValidation::local_residual_linf,
                    "The analysis's last_residual_linf when the record was taken.")
      .def_readonly("reference_residual_l1", &PageRankValidation::reference_residual_l1,
                    "L1 change of the reference solve's last iteration.")
      .def_readonly("reference_residual_linf", &PageRankValidation::reference_residual_linf,
                    "Largest single change of the reference solve's last iteration.")
      .def_property_readonly(
          "reference_iterations", [](const PageRankValidation& record) { return record.reference_iterations; },
          "Iterations the reference solve ran.")
      .def_readonly("reference_converged", &PageRankValidation::reference_converged,
                    "Whether the reference solve met its tolerance.")
      .def_readonly("within_tolerance", &PageRankValidation::within_tolerance,
                    "Both errors within their tolerances (inclusive) and the reference converged.")
      .def_readonly("fallback_applied", &PageRankValidation::fallback_applied,
                    "Whether apply_validated installed the reference solve.");
}

void register_incremental_pagerank(py::module_& module) {
  // double is the one constructor argument after the graph. The default 0.85 belongs to the Python
  // signature: the binding always passes damping explicitly, so a default in the C++ constructor
  // would have no effect here.
  auto pagerank_class = analysis_class<IncrementalPageRank, DynamicGraph, double>(
      module, "IncrementalPageRank",
      "Bind to graph (kept alive) and solve PageRank in full: power iteration from the uniform vector, at most "
      "200 iterations at tolerance 1e-12. damping defaults to 0.85. O(vertices + edges) per iteration.",
      py::arg("graph"), py::arg("damping") = 0.85);
  // The list is a copy: changing it in Python does not touch the solver, and each read costs a
  // pass over the vertices, so a loop should fetch it once.
  def_result_list<&IncrementalPageRank::values>(pagerank_class, "values",
                                                "PageRank value per vertex as a new list. O(vertices).");
  // apply is written out because the shared def_apply passes only a batch and names no argument.
  // pybind11 matches the py::arg entries to the lambda's parameters by position, so both orders
  // must change together.
  pagerank_class
      .def(
          "apply",
          [](IncrementalPageRank& pagerank, BoundRef<const UpdateBatch> batch, std::size_t local_iterations,
             double tol, double full_fallback_fraction) {
            // Nothing is returned, so Python gets None and learns from the last_* properties what
            // the repair did. tol and full_fallback_fraction are both doubles: swapping them would
            // compile and quietly change when the repair stops. With 1000 vertices, the default
            // 0.6 means a full solve once the repair reaches 600 of them.
            pagerank.apply(*batch, local_iterations, tol, full_fallback_fraction);
          },
          py::arg("batch"), py::arg("local_iterations") = 24, py::arg("tol") = 1e-9,
          py::arg("full_fallback_fraction") = 0.6,
          "Apply the batch to the graph and repair the values with at most local_iterations (24) Jacobi "
          "sweeps, spreading from vertices that move by more than tol (1e-9). Falls back to a full solve "
          "(200 iterations, 1e-12) when a batch endpoint gains its first or loses its last out-edge, a moving "
          "vertex is dangling, or the repair reaches full_fallback_fraction (0.6) of the vertices. Cost: the "
          "edges around the repaired vertices per sweep; a fallback costs a full solve.")
      .def("recompute", &IncrementalPageRank::recompute, py::arg("max_iterations") = 200, py::arg("tol") = 1e-12,
           "Solve in full from the uniform vector, at most max_iterations (200) iterations until no value "
           "changes by more than tol (1e-12). O(vertices + edges) per iteration.")
      .def(
          "validate_against_full",
          [](const IncrementalPageRank& pagerank, std::size_t reference_max_iterations, double reference_tol,
             double l1_tolerance, double linf_tolerance) {
            // The const reference lets the compiler hold this call to const members, and the
            // record comes back by value, so later batches do not alter it. The two limits catch
            // different errors: 100 values each off by 5e-8 pass the largest-error limit of 1e-7,
            // but their sum of 5e-6 fails the limit of 1e-6; a single value off by 2e-7 does the
            // reverse.
            return pagerank.validate_against_full(reference_max_iterations, reference_tol, l1_tolerance,
                                                  linf_tolerance);
          },
          py::arg("reference_max_iterations") = 500, py::arg("reference_tol") = 1e-12,
          py::arg("l1_tolerance") = 1e-6, py::arg("linf_tolerance") = 1e-7,
          "Compare the values with a full reference solve (defaults 500 iterations, 1e-12) and return a "
          "PageRankValidation; within_tolerance needs l1_error <= l1_tolerance (1e-6), linf_error <= "
          "linf_tolerance (1e-7) and a converged reference. Changes nothing. Costs a full solve.")
      .def(
          "apply_validated",
          [](IncrementalPageRank& pagerank, BoundRef<const UpdateBatch> batch, std::size_t local_iterations,
             double local_tol, double full_fallback_fraction, std::size_t reference_max_iterations,
             double reference_tol, double l1_tolerance, double linf_tolerance) {
            // The defaults ask more of the repair than plain apply does: 64 sweeps instead of 24,
            // tolerance 1e-10 instead of 1e-9, and a full solve only from 950 of 1000 vertices
            // instead of 600. The record describes the check itself, so fallback_applied comes
            // with within_tolerance false although the values now are the reference's. All seven
            // settings are numbers that convert to one another, so a wrong order here would still
            // compile.
            return pagerank.apply_validated(*batch, local_iterations, local_tol, full_fallback_fraction,
                                            reference_max_iterations, reference_tol, l1_tolerance, linf_tolerance);
          },
          py::arg("batch"), py::arg("local_iterations") = 64, py::arg("local_tol") = 1e-10,
          py::arg("full_fallback_fraction") = 0.95, py::arg("reference_max_iterations") = 500,
          py::arg("reference_tol") = 1e-12, py::arg("l1_tolerance") = 1e-6, py::arg("linf_tolerance") = 1e-7,
          "apply(batch, local_iterations=64, tol=local_tol=1e-10, full_fallback_fraction=0.95), then "
          "validate_against_full with the reference arguments (500, 1e-12, 1e-6, 1e-7); when the check fails, "
          "install the reference solve and set fallback_applied. Returns the record of the check. Costs a "
          "repair plus a full solve.")
      .def_property_readonly("last_repaired_vertices", &IncrementalPageRank::last_repaired_vertices,
                             "Vertices the last operation re-evaluated (the vertex count after a full solve).")
      .def_property_readonly("last_repair_iterations", &IncrementalPageRank::last_repair_iterations,
                             "Sweeps of the last repair, or iterations of the last full solve.")
      .def_property_readonly("last_residual_l1", &IncrementalPageRank::last_residual_l1,
                             "L1 change of the last sweep or full-solve iteration (0 if none ran).")
      .def_property_readonly("last_residual_linf", &IncrementalPageRank::last_residual_linf,
                             "Largest single change of the last sweep or full-solve iteration (0 if none ran).")
      .def_property_readonly("last_full_recompute_converged", &IncrementalPageRank::last_full_recompute_converged,
                             "Whether the last operation was a full solve that converged.");
}

}  // namespace kelvane::bindings
