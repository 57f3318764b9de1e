// Argument conversion of the parallel entry points: the thread count (None: the process's affinity
// mask) and the arguments after the graph, matched by position and then by name against one table.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace kelvane::ext {

struct Parameter {
  const char* name;
  pybind11::object fallback;  // its default; an empty object: required
};

// Positional args from `first`, then kwargs, one object per parameter; TypeError for anything left
// over, given twice or missing, naming `function`.
std::vector<pybind11::object> bind_arguments(const std::string& function, const pybind11::args& args,
                                             std::size_t first, pybind11::kwargs kwargs,
                                             std::initializer_list<Parameter> parameters);

// None: the cores this process may use; otherwise an int of at least 1 (bool and float are TypeError,
// zero and negative ValueError).
std::size_t thread_count(const pybind11::handle& threads);

// An int in 0 .. 2^32 - 1, or TypeError naming `what`, as the module's own conversions reject the rest.
std::uint32_t vertex_id_argument(const pybind11::handle& value, const char* what);

// Pops `threads` from kwargs and converts it.
std::size_t take_threads(pybind11::kwargs& kwargs);

}  // namespace kelvane::ext
