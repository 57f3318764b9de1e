// Instances must come from calling the class: Cls.__new__(Cls) alone, directly or through a Python
// subclass, would give an object without a system object, whose methods pybind11 would run on
// uninitialised memory. So the classes are final and refuse __new__. Costs nothing per call.
#include <pybind11/pybind11.h>

#include <Python.h>

#include "module/bindings.hpp"

namespace py = pybind11;

namespace kelvane::bindings {

namespace {

// The tp_new that pybind11 gave every class.
newfunc pybind11_new = nullptr;

// Calling the class (type.__call__) reaches the instance through this slot, as before. Being a
// function of its own, it also makes pybind11_object.__new__(Cls) fail as "not safe".
PyObject* guarded_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  return pybind11_new(type, args, kwargs);
}

// pybind11's shared base class aborts the process when it is instantiated without a registered
// class below it (kelvane.Graph.__base__()); refuse that with TypeError instead.
PyObject* base_new(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  if (py::detail::all_type_info(type).empty()) {
    PyErr_Format(PyExc_TypeError, "%s cannot be instantiated", type->tp_name);
    return nullptr;
  }
  return pybind11_new(type, args, kwargs);
}

}  // namespace

void refuse_bare_instances(py::module_& module) {
  const py::cpp_function refuse(
      [](const py::args& args, const py::kwargs&) {
        const std::string name = args.empty() ? "the class" : py::str(args[0].attr("__qualname__")).cast<std::string>();
        throw py::type_error("instances of " + name + " are created by calling the class, not " + name +
                             ".__new__()");
      },
      py::name("__new__"));
  for (const auto& item : module.attr("__dict__").cast<py::dict>()) {
    PyObject* value = item.second.ptr();
    if (!PyType_Check(value)) continue;
    auto* type = reinterpret_cast<PyTypeObject*>(value);
    if (type->tp_new == guarded_new) continue;
    if (pybind11_new == nullptr) pybind11_new = type->tp_new;
    if (type->tp_new != pybind11_new) continue;
    type->tp_new = guarded_new;
    type->tp_flags &= ~Py_TPFLAGS_BASETYPE;
    PyTypeObject* base = type->tp_base;
    if (base != nullptr && base->tp_new == pybind11_new) {
      base->tp_new = base_new;
      PyType_Modified(base);
    }
    // Written into the type's dict directly: setting the attribute would also replace tp_new.
    if (PyDict_SetItemString(type->tp_dict, "__new__", refuse.ptr()) != 0) throw py::error_already_set();
    PyType_Modified(type);
  }
}

}  // namespace kelvane::bindings
