// A CSR-like object (indptr, indices, shape) read and checked for import: the arrays as int64 buffers,
// in place when they already are, every offset and index validated row by row and the edges an import
// takes counted. O(rows + entries).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>

namespace kelvane {

struct CheckedCsr {
  pybind11::array_t<std::int64_t, pybind11::array::c_style | pybind11::array::forcecast> indptr;
  pybind11::array_t<std::int64_t, pybind11::array::c_style | pybind11::array::forcecast> indices;
  std::uint64_t rows = 0;
  // The entries an import takes: all of them when directed, else those on or above the diagonal.
  std::size_t edges = 0;
};

// Throws std::invalid_argument with the CSR importer's messages (std::domain_error for an array that
// is not one-dimensional); Python errors propagate.
CheckedCsr checked_csr(pybind11::handle csr, bool directed);

}  // namespace kelvane
