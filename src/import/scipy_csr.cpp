// CSR import: the checked matrix (csr_input.hpp) read in place, its entries the records of one batch.
#include "import/scipy_csr.hpp"

#include "import/csr_input.hpp"
#include "import/import_records.hpp"

namespace py = pybind11;

namespace kelvane {

DynamicGraph from_scipy_csr(py::handle csr, bool directed, std::size_t threads) {
  const CheckedCsr checked = checked_csr(csr, directed);
  DynamicGraph graph(checked.rows, directed);
  if (checked.rows == 0) return graph;
  apply_records(graph,
                CsrRecords(checked.indptr.data(), checked.indices.data(), checked.rows, directed, checked.edges),
                threads);
  return graph;
}

}  // namespace kelvane
