// The classes of kelvane seen through the binding layer's shared type registry.
#include <pybind11/pybind11.h>

#include "ext/ext_bindings.hpp"
#include "kelvane/analytics/incremental_bfs.hpp"
#include "kelvane/graph/dynamic_graph.hpp"

namespace py = pybind11;

namespace kelvane::ext {

void require_kelvane_classes() {
  // A lookup fails here, at import, when the two modules do not share one registry (pybind11 builds of
  // different internals), instead of as a TypeError at the first call that passes a kelvane object.
  if (py::detail::get_type_info(typeid(DynamicGraph)) == nullptr ||
      py::detail::get_type_info(typeid(BasicIncrementalBFS<DynamicGraph>)) == nullptr)
    throw py::import_error("kelvane_ext: the classes of kelvane are not visible; both modules must come from one build");
}

}  // namespace kelvane::ext
