// Registration shapes shared by the analysis classes of kelvane and the companion module's bindings: a
// class whose constructor binds it to a graph kept alive meanwhile, an apply that reads a batch during
// the call, a result read as a new list, and the class-level unreachable distance. Each is a thin
// pybind11 definition with the same signature a hand-written one has.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <memory>
#include <utility>
#include <vector>

#include "module/bound_ref.hpp"

namespace kelvane::bindings {

// py::class_<Analysis> named `name` whose constructor takes the graph and Args (named by `arguments`, which
// name the graph first, or name nothing) and keeps the graph alive as long as the analysis.
template <class Analysis, class Graph, class... Args, class... Arguments>
pybind11::class_<Analysis> analysis_class(pybind11::handle scope, const char* name, const char* constructor_doc,
                                          const Arguments&... arguments) {
  pybind11::class_<Analysis> cls(scope, name);
  cls.def(pybind11::init([](BoundRef<Graph> graph, Args... args) {
            return std::make_unique<Analysis>(graph.get(), std::move(args)...);
          }),
          arguments..., pybind11::keep_alive<1, 2>(), constructor_doc);
  return cls;
}

// apply(batch): Class::apply(const Batch&), the batch read through a reference during the call.
template <class Batch, class Class>
void def_apply(pybind11::class_<Class>& cls, const char* doc) {
  cls.def("apply", [](Class& object, BoundRef<const Batch> batch) { object.apply(*batch); }, doc);
}

// A read-only property that returns a new list of the vector `Result` returns.
template <auto Result, class Class>
void def_result_list(pybind11::class_<Class>& cls, const char* name, const char* doc) {
  cls.def_property_readonly(name, [](const Class& object) -> const auto& { return (object.*Result)(); }, doc);
}

// The class-level read-only property `unreachable`: Class::unreachable.
template <class Class>
void def_unreachable(pybind11::class_<Class>& cls, const char* doc) {
  cls.def_property_readonly_static("unreachable", [](const pybind11::object&) { return Class::unreachable; }, doc);
}

}  // namespace kelvane::bindings
