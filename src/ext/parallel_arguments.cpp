// Conversion of the parallel entry points' arguments.
#include "ext/parallel_arguments.hpp"

#include <pybind11/pybind11.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "kelvane/parallel/worker_team.hpp"

namespace py = pybind11;

namespace kelvane::ext {

// Fills the parameters in table order, so the result has one object per parameter at the same
// position as in the table. The kwargs handle is passed by value but refers to the caller's dict,
// which loses each keyword matched here.
std::vector<py::object> bind_arguments(const std::string& function, const py::args& args, std::size_t first,
                                       py::kwargs kwargs, std::initializer_list<Parameter> parameters) {
  std::vector<py::object> bound;
  bound.reserve(parameters.size());
  std::size_t position = first;
  for (const Parameter& parameter : parameters) {
    const bool named = kwargs.contains(parameter.name);
    if (position < args.size()) {
      if (named) throw py::type_error(function + "() got multiple values for argument '" + parameter.name + "'");
      bound.push_back(py::reinterpret_borrow<py::object>(args[position++]));
    } else if (named) {
      bound.push_back(kwargs[parameter.name]);
      // Removing each matched keyword leaves only unknown ones for the final loop. The object was
      // pushed first, so bound already holds its own reference.
      PyDict_DelItemString(kwargs.ptr(), parameter.name);
    } else if (parameter.fallback) {
      bound.push_back(parameter.fallback);
    } else {
      throw py::type_error(function + "() missing required argument '" + parameter.name + "'");
    }
  }
  if (position < args.size()) {
    // The arguments before first are counted too: with first = 1 and two parameters, four
    // arguments read as "takes 3 positional arguments but 4 were given".
    throw py::type_error(function + "() takes " + std::to_string(first + parameters.size()) +
                         " positional arguments but " + std::to_string(args.size()) + " were given");
  }
  // The body throws at once, so the loop acts as a test for a non-empty dict that names its first
  // key.
  for (const auto item : kwargs) {
    throw py::type_error(function + "() got an unexpected keyword argument '" + py::str(item.first).cast<std::string>() +
                         "'");
  }
  return bound;
}

std::size_t thread_count(const py::handle& threads) {
  if (threads.is_none()) return available_threads();
  // bool is a subclass of int in Python, so True would otherwise count as 1 thread.
  if (PyBool_Check(threads.ptr()) || !PyLong_Check(threads.ptr())) {
    throw py::type_error("threads must be an int of at least 1 or None");
  }
  int overflow = 0;
  const long long count = PyLong_AsLongLongAndOverflow(threads.ptr(), &overflow);
  // On overflow count is -1, so it is compared only when overflow is 0; 10**30 therefore goes on
  // to the cap of 1024, and -10**30 is refused.
  if (overflow < 0 || (overflow == 0 && count < 1)) throw py::value_error("threads must be at least 1");
  // A count beyond any machine's cores gains nothing; it is capped where a thread start cannot fail for it.
  constexpr long long most = 1024;
  if (overflow > 0 || count > most) return static_cast<std::size_t>(most);
  return static_cast<std::size_t>(count);
}

std::uint32_t vertex_id_argument(const py::handle& value, const char* what) {
  if (PyBool_Check(value.ptr()) || !PyLong_Check(value.ptr())) {
    throw py::type_error(std::string(what) + " must be an int in 0 .. 4294967295");
  }
  int overflow = 0;
  const long long id = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
  if (overflow != 0 || id < 0 || id > 0xFFFFFFFFll) {
    throw py::type_error(std::string(what) + " must be an int in 0 .. 4294967295");
  }
  return static_cast<std::uint32_t>(id);
}

std::size_t take_threads(py::kwargs& kwargs) {
  if (!kwargs.contains("threads")) return available_threads();
  const py::object threads = kwargs["threads"];
  // The key must leave the dict before bind_arguments sees it, or it would be refused as
  // unexpected unless the table lists it.
  PyDict_DelItemString(kwargs.ptr(), "threads");
  return thread_count(threads);
}

}  // namespace kelvane::ext
