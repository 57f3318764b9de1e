// Results as fresh NumPy arrays: every vertex's value, or the values at given ids in their order.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "ext/column_input.hpp"
#include "ext/ext_bindings.hpp"
#include "kelvane/analytics/incremental_bfs.hpp"
#include "kelvane/analytics/incremental_components.hpp"
#include "kelvane/analytics/incremental_kcore.hpp"
#include "kelvane/analytics/incremental_pagerank.hpp"
#include "kelvane/analytics/incremental_weighted_sssp.hpp"
#include "kelvane/analytics/result_span.hpp"
#include "kelvane/graph/dynamic_graph.hpp"
#include "kelvane/graph/weighted_dynamic_graph.hpp"

namespace py = pybind11;

namespace kelvane::ext {
namespace {

using BFS = BasicIncrementalBFS<DynamicGraph>;
using SSSP = BasicIncrementalWeightedSSSP<WeightedDynamicGraph>;
using KCore = BasicIncrementalKCore<DynamicGraph>;
using PageRank = BasicIncrementalPageRank<DynamicGraph>;
using Components = BasicIncrementalComponents<DynamicGraph>;

// A copy of `values`, whole or at the ids of `vertices`; the ids are checked before the array is made.
template <class T>
py::array_t<T> result_array(const std::vector<T>& values, const py::object& vertices) {
  // None selects the whole result, which is one block copy. An empty list of ids is not None: it
  // takes the path below and gives an empty array.
  if (vertices.is_none()) {
    py::array_t<T> out(static_cast<py::ssize_t>(values.size()));
    // An empty vector may have a null data pointer, which memcpy must not be given even for zero
    // bytes. Copying bytes is valid because the element types are plain numbers, and it keeps
    // floating-point values bit for bit.
    if (!values.empty()) std::memcpy(out.mutable_data(), values.data(), values.size() * sizeof(T));
    return out;
  }
  // ids must stay in scope to the end of the function, since its values are still read by
  // gather_values.
  const Column<VertexId> ids = column_of<VertexId>(vertices, "vertices", vertex_ids);
  // The limit is the length of the result, not the graph's vertex count. With five values, id 4
  // passes and id 5 raises.
  require_ids_below(ids.values, values.size());
  py::array_t<T> out(static_cast<py::ssize_t>(ids.values.size()));
  // Output position i receives the value of the i-th id, so repeated ids are allowed: vertices [2,
  // 0, 2] give the values of 2, 0 and 2 again.
  gather_values(std::span<const T>(values), ids.values, out.mutable_data());
  return out;
}

}  // namespace

// Distances, core numbers and PageRank values are stored vectors and go through result_array.
// Component roots are worked out on the call, so their binding repeats the same steps (size,
// check, allocate, fill) with component_roots doing the filling.
void register_result_arrays(py::module_& module) {
  // The return type is written out because the branches yield arrays of different element types,
  // uint32 and uint64, from which a lambda could not deduce one type.
  module.def(
      "distances",
      [](const py::object& analysis, const py::object& vertices) -> py::array {
        if (py::isinstance<BFS>(analysis)) return result_array(analysis.cast<const BFS&>().distances(), vertices);
        if (py::isinstance<SSSP>(analysis)) return result_array(analysis.cast<const SSSP&>().distances(), vertices);
        throw py::type_error("distances() takes a kelvane.IncrementalBFS or a kelvane.IncrementalWeightedSSSP, not " +
                             py::str(py::type::of(analysis).attr("__qualname__")).cast<std::string>());
      },
      py::arg("analysis"), py::arg("vertices") = py::none(),
      "The distances of an IncrementalBFS (uint32, 4294967295 where unreachable) or an "
      "IncrementalWeightedSSSP (uint64, 2**62 - 1 where unreachable) as a new NumPy array, equal to its "
      "distances list: of every vertex (vertices None), or of the given ids in their order. O(vertices), "
      "or O(len(vertices)); an id beyond the list raises ValueError.");
  // The parameter type does the checking here: pybind11 refuses an object of another class before
  // the body runs, so no message of its own is needed.
  module.def(
      "core_numbers",
      [](const KCore& kcore, const py::object& vertices) { return result_array(kcore.core(), vertices); },
      py::arg("kcore"), py::arg("vertices") = py::none(),
      "The core numbers of an IncrementalKCore as a new uint32 array equal to its core list, of every "
      "vertex or of the given ids. O(vertices), or O(len(vertices)).");
  // The float64 values are copied without conversion on both paths, which is what makes the
  // bit-for-bit promise in the text below hold.
  module.def(
      "pagerank_values",
      [](const PageRank& pagerank, const py::object& vertices) { return result_array(pagerank.values(), vertices); },
      py::arg("pagerank"), py::arg("vertices") = py::none(),
      "The values of an IncrementalPageRank as a new float64 array equal to its values list bit for bit, of "
      "every vertex or of the given ids. O(vertices), or O(len(vertices)).");
  module.def(
      "component_roots",
      [](Components& components, const py::object& vertices) {
        if (vertices.is_none()) {
          // This overload gets only a pointer, so the array must have exactly the tracked number
          // of elements; the graph's own vertex count would be the wrong size wherever the two
          // differ.
          py::array_t<VertexId> out(static_cast<py::ssize_t>(components.tracked_vertex_count()));
          component_roots(components, out.mutable_data());
          return out;
        }
        const Column<VertexId> ids = column_of<VertexId>(vertices, "vertices", vertex_ids);
        // The same tracked count bounds the ids, and the check comes before both the allocation
        // and the lookup. Roots such as [0, 0, 2] would mean that vertices 0 and 1 are together
        // and 2 is apart.
        require_ids_below(ids.values, components.tracked_vertex_count());
        py::array_t<VertexId> out(static_cast<py::ssize_t>(ids.values.size()));
        component_roots(components, ids.values, out.mutable_data());
        return out;
      },
      py::arg("components"), py::arg("vertices") = py::none(),
      "component(v) of an IncrementalComponents for every vertex it tracks, or for the given ids, as a new "
      "uint32 array: two vertices share a component exactly when their roots are equal. Counts and sizes: "
      "numpy.unique(roots, return_counts=True). Near O(vertices), or O(len(vertices)); an id beyond the "
      "tracked range raises ValueError.");
}

}  // namespace kelvane::ext
