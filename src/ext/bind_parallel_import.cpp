// The bulk importers with a thread count: the same graphs as kelvane's importers, with the rows built
// by a team (threads=None: the cores this process may use). Conversion only.
#include <pybind11/pybind11.h>

#include <string>

#include "ext/ext_bindings.hpp"
#include "ext/parallel_arguments.hpp"
#include "import/arrow_columns.hpp"
#include "import/numpy_edges.hpp"
#include "import/scipy_csr.hpp"
#include "module/vertex_id_array_caster.hpp"

namespace py = pybind11;

namespace kelvane::ext {

// Each binding turns threads into a count and passes it as the last argument to the importer of
// the same name. threads is taken as a plain object so that None reaches thread_count, and it is
// keyword-only: from_numpy_edges(e, True, 4) raises a TypeError instead of taking 4 as a thread
// count.
void register_parallel_import(py::module_& module) {
  // edges is converted to VertexIdArray while pybind11 loads the arguments, before the body runs,
  // so unusable edges are reported ahead of a bad thread count.
  module.def(
      "from_numpy_edges",
      [](const VertexIdArray& edges, bool directed, const py::object& threads) {
        return from_numpy_edges(edges, directed, thread_count(threads));
      },
      py::arg("edges"), py::arg("directed") = false, py::kw_only(), py::arg("threads") = py::none(),
      "kelvane.from_numpy_edges with the rows built on threads threads (None: the cores this process may "
      "use); the same Graph. O(N / threads) plus the row sorts.");
  // The matrix arrives as an unconverted object, so thread_count has already succeeded before
  // from_scipy_csr begins to look at its attributes.
  module.def(
      "from_scipy_csr",
      [](const py::object& csr, bool directed, const py::object& threads) {
        return from_scipy_csr(csr, directed, thread_count(threads));
      },
      py::arg("csr"), py::arg("directed") = false, py::kw_only(), py::arg("threads") = py::none(),
      "kelvane.from_scipy_csr with the rows built on threads threads; the same Graph. O(rows + entries), the build "
      "over threads.");
  // src and dst are the columns themselves here, not their names.
  module.def(
      "from_arrow_columns",
      [](const py::object& src, const py::object& dst, bool directed, const py::object& threads) {
        return from_arrow_columns(src, dst, directed, thread_count(threads));
      },
      py::arg("src"), py::arg("dst"), py::arg("directed") = false, py::kw_only(), py::arg("threads") = py::none(),
      "kelvane.from_arrow_columns with the rows built on threads threads; the same Graph. O(rows / threads) plus "
      "the row sorts.");
  // Here src and dst are column names to look up in table. The defaults match the names that
  // to_arrow_table gives its columns, so such a table can be passed without naming them.
  module.def(
      "from_arrow_table",
      [](const py::object& table, const std::string& src, const std::string& dst, bool directed,
         const py::object& threads) { return from_arrow_table(table, src, dst, directed, thread_count(threads)); },
      py::arg("table"), py::arg("src") = "src", py::arg("dst") = "dst", py::arg("directed") = false, py::kw_only(),
      py::arg("threads") = py::none(),
      "kelvane.from_arrow_table with the rows built on threads threads; the same Graph. O(rows / threads) plus the "
      "row sorts.");
}

}  // namespace kelvane::ext
