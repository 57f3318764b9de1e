// Python surface of the update batches: construction and appending, nothing else. Appends of plain ints
// skip pybind11's argument matching (plain_int_calls.hpp): filling a batch from Python is their hot loop.
#include <pybind11/pybind11.h>

#include "kelvane/graph/update_batch.hpp"
#include "kelvane/graph/weighted_update_batch.hpp"
#include "module/bindings.hpp"
#include "module/plain_int_calls.hpp"

namespace py = pybind11;

namespace kelvane::bindings {

// Registers the two batch classes in the same two steps: def binds each method with its keywords,
// defaults and docstring, then PlainIntCalls installs its handling for the same method under the
// same name. The member pointer and the string must therefore name the same operation in both
// steps. Python code can fill a batch but gets no access to its records.
void register_update_batch(py::module_& module) {
  const auto batch = py::class_<UpdateBatch>(module, "UpdateBatch")
      .def(py::init<>(), "Create an empty batch of edge updates.")
      .def("add", &UpdateBatch::add, py::arg("u"), py::arg("v"), py::arg("timestamp") = 0,
           "Append the insertion of edge u -> v. The timestamp is stored but never read. O(1) amortised.")
      .def("remove", &UpdateBatch::remove, py::arg("u"), py::arg("v"), py::arg("timestamp") = 0,
           "Append the removal of edge u -> v. The timestamp is stored but never read. O(1) amortised.");
  PlainIntCalls<&UpdateBatch::add>::install(batch, "add");
  PlainIntCalls<&UpdateBatch::remove>::install(batch, "remove");
}

void register_weighted_update_batch(py::module_& module) {
  // C++ default arguments are not part of a member pointer, so each timestamp default is repeated
  // here and must stay equal to the one in the class. The third positional argument differs by
  // method: add(1, 2, 7) stores weight 7 and timestamp 0, while remove(1, 2, 7) stores weight 0
  // and timestamp 7.
  const auto batch = py::class_<WeightedUpdateBatch>(module, "WeightedUpdateBatch")
      .def(py::init<>(), "Create an empty batch of weighted edge updates.")
      .def("add", &WeightedUpdateBatch::add, py::arg("u"), py::arg("v"), py::arg("weight"), py::arg("timestamp") = 0,
           "Append: edge u -> v present with this weight afterwards. O(1) amortised.")
      .def("remove", &WeightedUpdateBatch::remove, py::arg("u"), py::arg("v"), py::arg("timestamp") = 0,
           "Append the removal of edge u -> v. O(1) amortised.")
      .def("update", &WeightedUpdateBatch::update, py::arg("u"), py::arg("v"), py::arg("weight"),
           py::arg("timestamp") = 0, "Append a weight change of u -> v; the same record as add(). O(1) amortised.");
  PlainIntCalls<&WeightedUpdateBatch::add>::install(batch, "add");
  PlainIntCalls<&WeightedUpdateBatch::remove>::install(batch, "remove");
  PlainIntCalls<&WeightedUpdateBatch::update>::install(batch, "update");
}

}  // namespace kelvane::bindings
