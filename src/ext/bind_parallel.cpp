// The parallel entry points: construct(cls, graph, ...), recompute(analysis, ...) and
// set_threads(analysis, n), which build, solve or keep a thread count for kelvane's analyses. Conversion
// and dispatch by class only; the parallel kernels live in the headers. The calling thread keeps the
// interpreter lock and waits for the team, so no other Python call overlaps one of these.
#include <pybind11/pybind11.h>

#include <cstddef>
#include <memory>
#include <string>

#include "ext/ext_bindings.hpp"
#include "ext/parallel_arguments.hpp"
#include "kelvane/analytics/incremental_bfs.hpp"
#include "kelvane/analytics/incremental_components.hpp"
#include "kelvane/analytics/incremental_kcore.hpp"
#include "kelvane/analytics/incremental_pagerank.hpp"
#include "kelvane/analytics/incremental_triangle_count.hpp"
#include "kelvane/analytics/incremental_weighted_sssp.hpp"
#include "kelvane/graph/dynamic_graph.hpp"
#include "kelvane/graph/weighted_dynamic_graph.hpp"
#include "kelvane/parallel/worker_team.hpp"

namespace py = pybind11;

namespace kelvane::ext {
namespace {

using IncrementalPageRank = BasicIncrementalPageRank<DynamicGraph>;
using IncrementalBFS = BasicIncrementalBFS<DynamicGraph>;
using IncrementalComponents = BasicIncrementalComponents<DynamicGraph>;
using IncrementalWeightedSSSP = BasicIncrementalWeightedSSSP<WeightedDynamicGraph>;
using IncrementalKCore = BasicIncrementalKCore<DynamicGraph>;

// The new analysis keeps its graph alive, as the class's own constructor makes it.
template <class Analysis>
py::object owned_analysis(std::unique_ptr<Analysis> analysis, const py::handle& graph) {
  // The cast of the moved unique_ptr hands ownership to the new Python object, so from here on
  // Python's reference count decides when the analysis is destroyed.
  py::object result = py::cast(std::move(analysis));
  // The first argument is the object that must not outlive the second: the graph stays referenced
  // until result is collected. Without this, dropping the last Python name of the graph would
  // leave the analysis with a dangling reference.
  py::detail::keep_alive_impl(result, graph);
  return result;
}

// Returns a reference into the Python object, valid while that object lives. Testing the type
// first turns a wrong argument, None included, into a TypeError with this message instead of
// pybind11's cast error.
DynamicGraph& graph_argument(const py::handle& graph) {
  if (!py::isinstance<DynamicGraph>(graph)) throw py::type_error("graph must be a kelvane.Graph");
  return graph.cast<DynamicGraph&>();
}

// The weighted counterpart of graph_argument, used for the shortest-path analysis, the one class
// here whose alias is built over WeightedDynamicGraph.
WeightedDynamicGraph& weighted_graph_argument(const py::handle& graph) {
  if (!py::isinstance<WeightedDynamicGraph>(graph)) throw py::type_error("graph must be a kelvane.WeightedGraph");
  return graph.cast<WeightedDynamicGraph&>();
}

// construct passes the class it was given, while recompute and set_threads pass the type of their
// analysis, so the message shows a class in each case and does not run the repr of an analysis.
[[noreturn]] void no_parallel_form(const std::string& function, const py::handle& what) {
  throw py::type_error(function + "() has no parallel form for " + py::repr(what).cast<std::string>());
}

// Tests cls against the known classes one by one. Each branch binds the remaining arguments,
// converts them, checks the graph and only then builds, so a bad argument is reported before the
// costly construction begins.
py::object construct(const py::args& args, py::kwargs kwargs) {
  // The thread count is read before the class is looked at, and the parameter lists given to
  // bind_arguments below do not name threads.
  const std::size_t threads = take_threads(kwargs);
  // Class and graph are read by position. A call with graph=g as a keyword leaves one positional
  // argument and ends here with a TypeError.
  if (args.size() < 2) throw py::type_error("construct() needs the class and the graph");
  const py::handle cls = args[0];
  const py::handle graph = args[1];
  // This is an identity test, not a subclass test: a Python subclass of the analysis matches no
  // branch and is refused at the end, where recompute and set_threads would accept its instances.
  if (cls.is(py::type::of<IncrementalPageRank>())) {
    // The 2 counts the positional arguments already consumed, cls and graph. The values in bound
    // follow the order of the list, so bound[0] is damping, with 0.85 as its default.
    const auto bound = bind_arguments("construct", args, 2, kwargs, {{"damping", py::float_(0.85)}});
    const double damping = bound[0].cast<double>();
    DynamicGraph& target = graph_argument(graph);
    return owned_analysis(std::make_unique<IncrementalPageRank>(target, damping, threads), graph);
  }
  if (cls.is(py::type::of<IncrementalBFS>())) {
    // The empty py::object holds no Python value at all, not even None, so the list offers no
    // default for source.
    const auto bound = bind_arguments("construct", args, 2, kwargs, {{"source", py::object()}});
    const VertexId source = vertex_id_argument(bound[0], "source");
    // The graph is checked after source has been converted, so when both are wrong the error is
    // about source.
    DynamicGraph& target = graph_argument(graph);
    return owned_analysis(std::make_unique<IncrementalBFS>(target, source, threads), graph);
  }
  if (cls.is(py::type::of<IncrementalWeightedSSSP>())) {
    const auto bound = bind_arguments("construct", args, 2, kwargs, {{"source", py::object()}});
    const VertexId source = vertex_id_argument(bound[0], "source");
    // The weighted check applies here: a plain kelvane.Graph is refused with a TypeError even
    // though the other branches require one.
    WeightedDynamicGraph& target = weighted_graph_argument(graph);
    return owned_analysis(std::make_unique<IncrementalWeightedSSSP>(target, source, threads), graph);
  }
  if (cls.is(py::type::of<IncrementalComponents>())) {
    // There is no parameter to read back, so the result is dropped; the call puts args and kwargs
    // through the same binding as in the other branches.
    bind_arguments("construct", args, 2, kwargs, {});
    DynamicGraph& target = graph_argument(graph);
    return owned_analysis(std::make_unique<IncrementalComponents>(target, threads), graph);
  }
  // Triangle counts, like components, can be built here with a thread count, but recompute and
  // set_threads have no branch for either and answer them with a TypeError.
  if (cls.is(py::type::of<IncrementalTriangleCount>())) {
    bind_arguments("construct", args, 2, kwargs, {});
    DynamicGraph& target = graph_argument(graph);
    return owned_analysis(std::make_unique<IncrementalTriangleCount>(target, threads), graph);
  }
  if (cls.is(py::type::of<IncrementalKCore>())) {
    bind_arguments("construct", args, 2, kwargs, {});
    DynamicGraph& target = graph_argument(graph);
    return owned_analysis(std::make_unique<IncrementalKCore>(target, threads), graph);
  }
  no_parallel_form("construct", cls);
}

// Dispatches on the instance, so objects of Python subclasses are accepted. The analysis is solved
// in place and nothing is returned; the 1 passed to bind_arguments stands for the analysis itself.
void recompute(const py::args& args, py::kwargs kwargs) {
  const std::size_t threads = take_threads(kwargs);
  if (args.empty()) throw py::type_error("recompute() needs the analysis");
  const py::handle analysis = args[0];
  if (py::isinstance<IncrementalPageRank>(analysis)) {
    const auto bound = bind_arguments("recompute", args, 1, kwargs,
                                      {{"max_iterations", py::int_(200)}, {"tol", py::float_(1e-12)}});
    // The order of bound is that of the list above: the iteration limit, then the tolerance. Both
    // are converted before the solve, so a negative limit fails the cast while the analysis is
    // still untouched.
    const auto max_iterations = bound[0].cast<std::size_t>();
    const double tol = bound[1].cast<double>();
    analysis.cast<IncrementalPageRank&>().recompute_on(threads, max_iterations, tol);
    return;
  }
  if (py::isinstance<IncrementalBFS>(analysis)) {
    bind_arguments("recompute", args, 1, kwargs, {});
    analysis.cast<IncrementalBFS&>().recompute_on(threads);
    return;
  }
  if (py::isinstance<IncrementalWeightedSSSP>(analysis)) {
    bind_arguments("recompute", args, 1, kwargs, {});
    analysis.cast<IncrementalWeightedSSSP&>().recompute_on(threads);
    return;
  }
  if (py::isinstance<IncrementalKCore>(analysis)) {
    bind_arguments("recompute", args, 1, kwargs, {});
    analysis.cast<IncrementalKCore&>().recompute_on(threads);
    return;
  }
  // The class is passed instead of the instance, which keeps the message short whatever the
  // analysis holds.
  no_parallel_form("recompute", py::type::handle_of(analysis));
}

// The count is converted before the dispatch, so an invalid one raises before an analysis is
// changed. The argument is required, but it may be None, which thread_count turns into a number.
void set_threads(const py::handle& analysis, const py::handle& threads) {
  const std::size_t count = thread_count(threads);
  if (py::isinstance<IncrementalPageRank>(analysis)) {
    analysis.cast<IncrementalPageRank&>().set_threads(count);
    return;
  }
  if (py::isinstance<IncrementalBFS>(analysis)) {
    analysis.cast<IncrementalBFS&>().set_threads(count);
    return;
  }
  if (py::isinstance<IncrementalWeightedSSSP>(analysis)) {
    analysis.cast<IncrementalWeightedSSSP&>().set_threads(count);
    return;
  }
  if (py::isinstance<IncrementalKCore>(analysis)) {
    analysis.cast<IncrementalKCore&>().set_threads(count);
    return;
  }
  no_parallel_form("set_threads", py::type::handle_of(analysis));
}

// Serves the two snapshot functions, which exist for PageRank alone; name is the Python function
// to mention in the error. The reference points into the Python object and is used only within the
// call.
IncrementalPageRank& pagerank_of(const py::handle& analysis, const char* name) {
  if (!py::isinstance<IncrementalPageRank>(analysis)) {
    throw py::type_error(std::string(name) + "() takes a kelvane.IncrementalPageRank, not " +
                         py::str(py::type::handle_of(analysis).attr("__name__")).cast<std::string>());
  }
  return analysis.cast<IncrementalPageRank&>();
}

}  // namespace

void register_parallel(py::module_& module) {
  // With noconvert, keep must be a real boolean (NumPy's included). An integer such as 1 or some
  // other truthy object is refused instead of being silently converted.
  module.def(
      "set_keep_snapshot",
      [](const py::handle& analysis, bool keep) { pagerank_of(analysis, "set_keep_snapshot").set_keep_snapshot(keep); },
      py::arg("analysis"), py::arg("keep").noconvert(),
      "Whether the PageRank analysis keeps its in-row snapshot between calls (the default), so that its "
      "next full solve repairs the rows the batches changed instead of reading every row again; False "
      "frees it now. The values are the same either way. O(1), or the snapshot's release.");
  module.def(
      "kept_snapshot_bytes",
      [](const py::handle& analysis) { return pagerank_of(analysis, "kept_snapshot_bytes").kept_snapshot_bytes(); },
      py::arg("analysis"),
      "Bytes of the in-row snapshot the PageRank analysis keeps now (0 without one): 4 per in-edge and "
      "padding entry and about 18 per vertex. O(1).");
  // construct and recompute receive bare args and kwargs, so pybind11 checks neither names nor
  // types for them. Their signatures are therefore spelled out by hand in these texts and must be
  // kept in step with the lists given to bind_arguments.
  module.def("construct", &construct,
             "construct(cls, graph, *args, threads=None, **kwargs): a new analysis of kelvane class cls on "
             "graph, built on threads threads (None: the cores this process may use), with the values the "
             "class's own constructor gives. The analysis keeps the count for its later full passes. Cost: the "
             "class's construction over threads, e.g. O((V + E) / threads) per PageRank iteration.");
  module.def("recompute", &recompute,
             "recompute(analysis, *args, threads=None, **kwargs): the analysis's recompute on threads threads, "
             "with the values of the sequential recompute. O((V + E) / threads) per pass.");
  module.def("available_threads", &available_threads,
             "The cores this process may run on (its affinity mask): what threads=None means. O(1).");
  // Here the arguments are named, so both can be passed by keyword, but both are taken as plain
  // handles: the type tests and the reading of None happen inside set_threads.
  module.def("set_threads", &set_threads, py::arg("analysis"), py::arg("threads"),
             "Threads for the full passes the analysis makes from now on (fallbacks of apply, recompute); "
             "None: the cores this process may use. O(1).");
}

}  // namespace kelvane::ext
