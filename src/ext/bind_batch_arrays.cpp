// Batches from columns: update_batch and weighted_update_batch return kelvane's own batch objects.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>

#include "ext/column_input.hpp"
#include "ext/ext_bindings.hpp"
#include "kelvane/graph/batch_columns.hpp"
#include "kelvane/graph/update_batch.hpp"
#include "kelvane/graph/weighted_update_batch.hpp"

namespace py = pybind11;

namespace kelvane::ext {

// Both functions work the same way: each Python argument is converted to a typed column, the
// columns' values are gathered in one struct, and a builder makes the C++ batch from it. The two
// id columns are required; the others default to None and go through optional_column_of.
void register_batch_arrays(py::module_& module) {
  module.def(
      "update_batch",
      [](const py::object& u, const py::object& v, const py::object& kind, const py::object& timestamp) {
        // The columns stay in locals until the batch has been built, so the values handed to
        // batch_from_columns are still valid while it reads them.
        const Column<VertexId> us = column_of<VertexId>(u, "u", vertex_ids);
        const Column<VertexId> vs = column_of<VertexId>(v, "v", vertex_ids);
        const Column<std::uint8_t> kinds = optional_column_of<std::uint8_t>(kind, "kind", record_kinds);
        const Column<std::uint64_t> times = optional_column_of<std::uint64_t>(timestamp, "timestamp", timestamps);
        // The batch is a temporary, so py::cast moves it into the new Python object. The cast
        // needs the batch class to be registered with pybind11 by the time of the call.
        return py::cast(batch_from_columns(BatchColumns{us.values, vs.values, kinds.values, times.values}));
      },
      py::arg("u"), py::arg("v"), py::arg("kind") = py::none(), py::arg("timestamp") = py::none(),
      "A new kelvane.UpdateBatch whose record i is (u[i], v[i], kind[i], timestamp[i]), in array order. "
      "kind holds record kinds (0 remove, 1 add), None for all add; timestamp None means 0. Columns are "
      "1-D array-likes of integers (NumPy arrays, pyarrow arrays, pandas Series); C-contiguous uint32 ids, "
      "uint8 kinds and uint64 timestamps are read in place. O(rows).");
  // The third positional argument is weight here but kind in update_batch, so a call moved from
  // one to the other should pass the optional columns by keyword.
  module.def(
      "weighted_update_batch",
      [](const py::object& u, const py::object& v, const py::object& weight, const py::object& kind,
         const py::object& timestamp) {
        const Column<VertexId> us = column_of<VertexId>(u, "u", vertex_ids);
        const Column<VertexId> vs = column_of<VertexId>(v, "v", vertex_ids);
        // None is passed on as a column of its own kind, so the default weights are filled in by
        // the batch builder and not here.
        const Column<std::uint64_t> ws = optional_column_of<std::uint64_t>(weight, "weight", weights);
        const Column<std::uint8_t> kinds = optional_column_of<std::uint8_t>(kind, "kind", record_kinds);
        const Column<std::uint64_t> times = optional_column_of<std::uint64_t>(timestamp, "timestamp", timestamps);
        return py::cast(weighted_batch_from_columns(
            WeightedBatchColumns{us.values, vs.values, ws.values, kinds.values, times.values}));
      },
      py::arg("u"), py::arg("v"), py::arg("weight") = py::none(), py::arg("kind") = py::none(),
      py::arg("timestamp") = py::none(),
      "A new kelvane.WeightedUpdateBatch whose record i is (u[i], v[i], weight[i], kind[i], timestamp[i]), "
      "in array order. weight None gives every add weight 1; a removal carries weight 0 as "
      "WeightedUpdateBatch.remove writes it. Weights are integers in 0 .. 2**64 - 1 (a float column whose "
      "values are all such integers is accepted). O(rows).");
}

}  // namespace kelvane::ext
