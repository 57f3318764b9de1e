// Builds a DynamicGraph from two Arrow-like columns (anything with to_numpy()) or two named columns of
// an Arrow-like table (anything with column(name)), as one batch applied once. O(rows) to read and
// check the columns, plus the graph's linear-time application of a large batch.
#pragma once

#include <cstddef>

#include <pybind11/pybind11.h>

#include <string>

#include "kelvane/graph/dynamic_graph.hpp"

namespace kelvane {

// Edge i runs from src[i] to dst[i]. Throws std::invalid_argument or std::domain_error for malformed
// columns and for values that are not vertex ids; Python errors propagate.
DynamicGraph from_arrow_columns(pybind11::handle src, pybind11::handle dst, bool directed, std::size_t threads = 1);

// Reads the columns named `src` and `dst` and imports them as from_arrow_columns does.
DynamicGraph from_arrow_table(pybind11::handle table, const std::string& src, const std::string& dst,
                              bool directed, std::size_t threads = 1);

}  // namespace kelvane
