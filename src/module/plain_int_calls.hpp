// A shorter way into a bound method whose arguments are all unsigned integers: a call that passes only
// plain ints (exactly int, not bool or a subclass), by position and within range, goes straight to the
// C++ method; any other call goes on to pybind11's own dispatcher, untouched, which converts or refuses
// it as it always did. The Python function object, its docstring and every error stay pybind11's; only
// the C function behind the object changes. Saves pybind11's argument matching, about 200 ns a call.
#pragma once

#include <pybind11/pybind11.h>

#include <Python.h>

#include <cstdint>
#include <limits>
#include <stdexcept>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>

namespace kelvane::bindings {

namespace plain_int_detail {

template <class T>
bool load_plain_int(PyObject* object, T& value) {
  static_assert(std::is_same_v<T, std::uint32_t> || std::is_same_v<T, std::uint64_t>);
  if (!PyLong_CheckExact(object)) return false;
  auto* number = reinterpret_cast<PyLongObject*>(object);
  if (PyUnstable_Long_IsCompact(number)) {  // one digit: below 2**30 in magnitude
    const Py_ssize_t small = PyUnstable_Long_CompactValue(number);
    if (small < 0) return false;
    value = static_cast<T>(small);
    return true;
  }
  int failed = 0;
  if constexpr (std::is_same_v<T, std::uint32_t>) {
    failed = PyLong_AsUInt32(object, &value);
  } else {
    failed = PyLong_AsUInt64(object, &value);
  }
  if (failed != 0) PyErr_Clear();  // negative or out of range: pybind11 raises its own TypeError
  return failed == 0;
}

using FastCall = PyObject* (*)(PyObject*, PyObject* const*, Py_ssize_t, PyObject*);

inline FastCall as_fast_call(PyCFunction function) {
  return reinterpret_cast<FastCall>(reinterpret_cast<void (*)()>(function));
}

inline PyCFunction as_method(FastCall function) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(function));
}

}  // namespace plain_int_detail

template <auto Method>
class PlainIntCalls;

template <class Class, class... Params, void (Class::*Method)(Params...)>
class PlainIntCalls<Method> {
 public:
  // Puts the short way in front of the method `name` of `cls`, which pybind11 has bound to Method.
  // Refuses, at import, a binding of another shape than the one the short way reproduces.
  static void install(const pybind11::handle cls, const char* name) {
    using pybind11::detail::function_record;
    const auto fail = [name](const char* why) {
      throw std::logic_error(std::string("plain int calls of ") + name + ": " + why);
    };
    const pybind11::object entry = cls.attr("__dict__")[name];
    if (!PyInstanceMethod_Check(entry.ptr())) fail("not a pybind11 method");
    PyObject* function = PyInstanceMethod_GET_FUNCTION(entry.ptr());
    if (!PyCFunction_Check(function)) fail("not a built-in function");
    PyMethodDef* definition = reinterpret_cast<PyCFunctionObject*>(function)->m_ml;
    if (definition->ml_flags != (METH_FASTCALL | METH_KEYWORDS)) fail("not a fast call");
    const function_record* record = pybind11::detail::function_record_ptr_from_PyObject(PyCFunction_GET_SELF(function));
    if (record == nullptr || record->next != nullptr || !record->is_method || record->has_args ||
        record->has_kwargs || record->nargs != 1 + arity || record->nargs_pos != record->nargs ||
        record->args.size() != 1 + arity) {
      fail("not one overload taking self and its arguments by position or keyword");
    }
    std::tuple<Params...> defaults{};
    Py_ssize_t required = arity;
    std::size_t index = 0;
    const auto read_default = [&](auto& value) {
      const pybind11::handle given = record->args[1 + index].value;
      if (given) {
        value = given.cast<std::remove_reference_t<decltype(value)>>();
        if (required == arity) required = static_cast<Py_ssize_t>(index);
      } else if (required != arity) {
        fail("a required argument after a default");
      }
      ++index;
    };
    std::apply([&](auto&... values) { (read_default(values), ...); }, defaults);

    const auto short_way = plain_int_detail::as_method(&call);
    if (definition->ml_meth == short_way) return;
    type_ = reinterpret_cast<PyTypeObject*>(cls.ptr());
    defaults_ = defaults;
    required_ = required;
    dispatcher_ = plain_int_detail::as_fast_call(definition->ml_meth);
    definition->ml_meth = short_way;
  }

 private:
  static constexpr Py_ssize_t arity = sizeof...(Params);

  // args[0] is self; the interpreter calls this wherever it called pybind11's dispatcher.
  static PyObject* call(PyObject* record, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames) {
    if ((kwnames == nullptr || PyTuple_GET_SIZE(kwnames) == 0) && nargs > required_ && nargs <= 1 + arity &&
        Py_TYPE(args[0]) == type_) {
      auto* instance = reinterpret_cast<pybind11::detail::instance*>(args[0]);
      std::tuple<Params...> values = defaults_;
      if (instance->simple_layout && instance->simple_holder_constructed &&
          load(args + 1, nargs - 1, values, std::index_sequence_for<Params...>{})) {
        Class& object = *static_cast<Class*>(instance->simple_value_holder[0]);
        try {
          std::apply([&object](Params... arguments) { (object.*Method)(arguments...); }, values);
        } catch (...) {
          pybind11::detail::try_translate_exceptions();
          return nullptr;
        }
        Py_RETURN_NONE;
      }
    }
    return dispatcher_(record, args, nargs, kwnames);
  }

  template <std::size_t... I>
  static bool load(PyObject* const* args, Py_ssize_t count, std::tuple<Params...>& values,
                   std::index_sequence<I...>) {
    return ((static_cast<Py_ssize_t>(I) >= count || plain_int_detail::load_plain_int(args[I], std::get<I>(values))) &&
            ...);
  }

  static inline PyTypeObject* type_ = nullptr;
  static inline std::tuple<Params...> defaults_{};
  static inline Py_ssize_t required_ = arity;
  static inline plain_int_detail::FastCall dispatcher_ = nullptr;
};

}  // namespace kelvane::bindings
