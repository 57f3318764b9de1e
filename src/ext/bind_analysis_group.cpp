// Python surface of AnalysisGroup over a Graph or a WeightedGraph, and of every analysis's change set
// and seen version: the functions changed_vertices and is_current.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "ext/ext_bindings.hpp"
#include "kelvane/analytics/analysis_group.hpp"
#include "kelvane/analytics/incremental_bfs.hpp"
#include "kelvane/analytics/incremental_components.hpp"
#include "kelvane/analytics/incremental_kcore.hpp"
#include "kelvane/analytics/incremental_pagerank.hpp"
#include "kelvane/analytics/incremental_triangle_count.hpp"
#include "kelvane/analytics/incremental_weighted_sssp.hpp"
#include "kelvane/graph/dynamic_graph.hpp"
#include "kelvane/graph/update_batch.hpp"
#include "kelvane/graph/weighted_dynamic_graph.hpp"
#include "kelvane/graph/weighted_update_batch.hpp"

namespace py = pybind11;

namespace kelvane::ext {
namespace {

using BFS = BasicIncrementalBFS<DynamicGraph>;
using SSSP = BasicIncrementalWeightedSSSP<WeightedDynamicGraph>;
using KCore = BasicIncrementalKCore<DynamicGraph>;
using PageRank = BasicIncrementalPageRank<DynamicGraph>;
using Components = BasicIncrementalComponents<DynamicGraph>;
using Triangles = IncrementalTriangleCount;
using Group = AnalysisGroup<DynamicGraph, UpdateBatch>;
using WeightedGroup = AnalysisGroup<WeightedDynamicGraph, WeightedUpdateBatch>;

// Names an object's class for the TypeError messages below. It reads __qualname__ from the Python
// type, so a list gives "list" without a module in front, and None gives "NoneType".
std::string type_name(const py::handle& object) {
  return py::str(py::type::of(object).attr("__qualname__")).cast<std::string>();
}

// Calls visit with the analysis behind a kelvane analysis object; false for any other object.
template <class Visit>
bool visit_analysis(const py::handle& object, Visit&& visit) {
  // The comma expression runs visit, drops its result and returns true, so a visitor may return
  // void. Whatever a visitor finds has to leave through variables it captures by reference, as
  // kind_fits, result and current do further down. An exception thrown by visit passes straight
  // through to the caller.
  if (py::isinstance<BFS>(object)) return visit(object.cast<BFS&>()), true;
  if (py::isinstance<Components>(object)) return visit(object.cast<Components&>()), true;
  if (py::isinstance<KCore>(object)) return visit(object.cast<KCore&>()), true;
  if (py::isinstance<PageRank>(object)) return visit(object.cast<PageRank&>()), true;
  if (py::isinstance<Triangles>(object)) return visit(object.cast<Triangles&>()), true;
  if (py::isinstance<SSSP>(object)) return visit(object.cast<SSSP&>()), true;
  // No class matched and visit has not run, so the caller's captured variables still hold their
  // starting values.
  return false;
}

// The common refusal for the callers of visit_analysis; what is the caller's public name and opens
// the message.
[[noreturn]] void refuse_non_analysis(const py::handle& object, const std::string& what) {
  throw py::type_error(what + " takes a kelvane analysis (IncrementalBFS, IncrementalComponents, IncrementalKCore, "
                              "IncrementalPageRank, IncrementalTriangleCount or IncrementalWeightedSSSP), not " +
                       type_name(object));
}

// The members of a group over Graph: each object must be an analysis of that graph kind.
template <class GraphType, class GroupType>
std::vector<typename GroupType::Member> members_of(const py::list& analyses) {
  std::vector<typename GroupType::Member> members;
  for (std::size_t i = 0; i < analyses.size(); ++i) {
    const py::handle object = analyses[i];
    bool kind_fits = false;
    // Two answers come out of the visit: the return value says whether the object is a known
    // analysis, kind_fits whether its graph type is this group's. For a group over a Graph, the
    // list [IncrementalBFS, IncrementalWeightedSSSP] passes at index 0; at index 1 the visit
    // returns true but kind_fits stays false, so the error names analysis 1.
    const bool is_analysis = visit_analysis(object, [&](auto& analysis) {
      using Graph = std::remove_cvref_t<decltype(analysis.bound_graph())>;
      // The lambda is instantiated for each analysis class, so this has to be if constexpr: with a
      // plain if, GroupType::member would also have to compile for analyses of the other graph
      // kind.
      if constexpr (std::is_same_v<Graph, GraphType>) {
        kind_fits = true;
        members.push_back(GroupType::member(analysis));
      }
    });
    // This test comes before the kind test because kind_fits is also false for an object that is
    // no analysis at all, which needs the other message.
    if (!is_analysis) refuse_non_analysis(object, "AnalysisGroup");
    if (!kind_fits) {
      const char* kind = std::is_same_v<GraphType, DynamicGraph> ? "a Graph" : "a WeightedGraph";
      throw py::type_error("AnalysisGroup: analysis " + std::to_string(i) + " (" + type_name(object) +
                           ") cannot be a member of a group over " + kind);
    }
  }
  return members;
}

// The graph and member objects are held here, which keeps them alive as long as the group.
class PyAnalysisGroup {
 public:
  // Takes an owning reference to the graph and to each listed object before the C++ group is built
  // from them. The list itself is not kept, so later edits to it do not change the members.
  PyAnalysisGroup(const py::object& graph, const py::list& analyses) : graph_(graph) {
    for (const py::handle object : analyses) members_.push_back(py::reinterpret_borrow<py::object>(object));
    try {
      if (py::isinstance<DynamicGraph>(graph)) {
        // members_of finishes before emplace starts, so a TypeError from it leaves the optional
        // empty and the whole construction fails.
        group_.emplace(graph.cast<DynamicGraph&>(), members_of<DynamicGraph, Group>(analyses));
      } else if (py::isinstance<WeightedDynamicGraph>(graph)) {
        weighted_.emplace(graph.cast<WeightedDynamicGraph&>(), members_of<WeightedDynamicGraph, WeightedGroup>(analyses));
      } else {
        throw py::type_error("AnalysisGroup takes a kelvane.Graph or a kelvane.WeightedGraph, not " + type_name(graph));
      }
    } catch (const std::invalid_argument& error) {
      // Turns a refusal by the C++ group into ValueError. The type errors thrown above are not
      // std::invalid_argument, so they pass this handler and reach Python as TypeError.
      throw py::value_error(error.what());
    }
  }

  void apply(const py::object& batch) {
    // The constructor either fills exactly one of the two optionals or throws, so an empty group_
    // means weighted_ is set and can be used below without a test.
    if (group_) {
      // The type is tested before anything is applied, so a batch of the wrong kind leaves the
      // graph and the members as they were.
      if (!py::isinstance<UpdateBatch>(batch)) {
        throw py::type_error("AnalysisGroup.apply over a Graph takes a kelvane.UpdateBatch, not " + type_name(batch));
      }
      group_->apply(batch.cast<const UpdateBatch&>());
      return;
    }
    if (!py::isinstance<WeightedUpdateBatch>(batch)) {
      throw py::type_error("AnalysisGroup.apply over a WeightedGraph takes a kelvane.WeightedUpdateBatch, not " +
                           type_name(batch));
    }
    weighted_->apply(batch.cast<const WeightedUpdateBatch&>());
  }

  const py::object& graph() const { return graph_; }
  py::list analyses() const {
    // A new list on each call, so the caller can edit it without touching members_.
    py::list out;
    for (const py::object& member : members_) out.append(member);
    return out;
  }
  bool holds(const py::handle& analysis) const {
    for (const py::object& member : members_) {
      // Compares object identity, not Python equality: a different analysis object with the same
      // results is not a member.
      if (member.is(analysis)) return true;
    }
    return false;
  }

 private:
  py::object graph_;
  std::vector<py::object> members_;
  // The optionals are declared after graph_ and members_ and so are destroyed before them. The
  // group, built from references into those objects, is gone before the references that keep them
  // alive are released.
  std::optional<Group> group_;
  std::optional<WeightedGroup> weighted_;
};

// Copies an analysis's change set into a new array. The result starts as None and is replaced only
// if the analysis has changes to report.
py::object changed_vertices(const py::object& object) {
  py::object result = py::none();
  const bool is_analysis = visit_analysis(object, [&](auto& analysis) {
    if constexpr (std::is_same_v<std::remove_cvref_t<decltype(analysis)>, Triangles>) {
      throw py::type_error("changed_vertices: IncrementalTriangleCount has no per-vertex results");
    } else {
      // Leaves only the visitor; visit_analysis still returns true, so the function returns None
      // instead of raising TypeError.
      if (!analysis.changes_reported()) return;
      const std::span<const VertexId> ids = analysis.changed_vertices();
      // The added ids arrive as a half-open range, end not included. With changed ids {1, 4} and
      // the range 6 to 8, the array has 2 + 2 entries and holds 1, 4, 6, 7. Nothing is sorted
      // here: the ascending order rests on the changed ids being ascending and below first.
      const auto [first, end] = analysis.added_vertices();
      py::array_t<std::uint32_t> out(static_cast<py::ssize_t>(ids.size() + (end - first)));
      std::uint32_t* const data = out.mutable_data();
      // The copy relies on VertexId being as wide as the array's 32-bit elements. It is skipped
      // for an empty span, whose data pointer may be null, which memcpy does not allow even for
      // zero bytes.
      if (!ids.empty()) std::memcpy(data, ids.data(), ids.size() * sizeof(VertexId));
      for (std::size_t v = first; v < end; ++v) data[ids.size() + (v - first)] = static_cast<std::uint32_t>(v);
      result = std::move(out);
    }
  });
  if (!is_analysis) refuse_non_analysis(object, "changed_vertices");
  return result;
}

bool is_current(const py::object& object) {
  bool current = false;
  const bool is_analysis = visit_analysis(object, [&](auto& analysis) {
    // Compares two version numbers and looks at no results, so the cost does not grow with the
    // graph.
    current = analysis.bound_graph().version() == analysis.last_seen_version();
  });
  if (!is_analysis) refuse_non_analysis(object, "is_current");
  return current;
}

}  // namespace

void register_analysis_group(py::module_& module) {
  // The checkpoint code finds this class as kelvane_ext.AnalysisGroup, reads its graph and
  // analyses properties, and calls it with (graph, analyses). Renaming any of these or swapping
  // the constructor's arguments breaks saving and loading groups.
  py::class_<PyAnalysisGroup>(module, "AnalysisGroup")
      .def(py::init<const py::object&, const py::list&>(), py::arg("graph"), py::arg("analyses"),
           "Keep the analyses (kelvane analysis objects bound to graph, a Graph or a WeightedGraph) current "
           "together: apply(batch) applies each batch to graph once and repairs every member, each ending "
           "exactly as its own apply on a graph of its own would leave it. Refuses (ValueError) an analysis "
           "bound to another graph or listed twice, and (TypeError) one of the wrong graph kind. Keeps the "
           "graph and the analyses alive; they stay usable on their own. PageRank members repair with "
           "apply's defaults (24 sweeps, tol 1e-9, fallback fraction 0.6).")
      .def("apply", &PyAnalysisGroup::apply, py::arg("batch"),
           "Apply the batch (an UpdateBatch, or a WeightedUpdateBatch over a WeightedGraph) to the graph once "
           "and repair every member. Cost: one graph application plus the members' repairs. If the graph "
           "fails part-way, each member follows the records it kept, as its own apply does, and the error "
           "propagates.")
      .def_property_readonly("graph", &PyAnalysisGroup::graph, "The graph the members are bound to.")
      .def_property_readonly("analyses", &PyAnalysisGroup::analyses, "The members, in the order given, as a new list.")
      .def(
          "changed_vertices",
          [](const PyAnalysisGroup& group, const py::object& analysis) {
            // Membership is tested first, so an object that is not a kelvane analysis gets this
            // ValueError here, not the TypeError of the module function.
            if (!group.holds(analysis)) throw py::value_error("changed_vertices: the analysis is not a member of this group");
            return changed_vertices(analysis);
          },
          py::arg("analysis"), "kelvane_ext.changed_vertices(analysis) for a member of this group.")
      .def(
          "is_current",
          [](const PyAnalysisGroup& group, const py::object& analysis) {
            if (!group.holds(analysis)) throw py::value_error("is_current: the analysis is not a member of this group");
            return is_current(analysis);
          },
          py::arg("analysis"), "kelvane_ext.is_current(analysis) for a member of this group.");
  // The module functions take any kelvane analysis, in a group or not; the methods above add the
  // membership test and then call the same C++ functions.
  module.def("changed_vertices", &changed_vertices, py::arg("analysis"),
             "The ids whose result the analysis's last apply (its own or its group's) changed, ascending, as a "
             "new uint32 NumPy array: distances, core numbers, component(v) values, PageRank values that "
             "differ at all; every id the apply added to the range counts. None before the first apply and "
             "after recompute(). O(changed ids). TypeError for a triangle count (no per-vertex results).");
  module.def("is_current", &is_current, py::arg("analysis"),
             "True when the analysis's graph is at the version the analysis last saw (its construction, "
             "recompute, its own apply or its group's); False once the graph changed without it, e.g. "
             "through another analysis's own apply. O(1).");
}

}  // namespace kelvane::ext
