// Arguments that name a graph or batch object. The standard conversion rejects None with a TypeError;
// these calls instead accept None during argument matching and fail with an empty RuntimeError once
// the call begins, while any other object of the wrong type still fails matching with a TypeError.
#pragma once

#include <pybind11/pybind11.h>

#include <stdexcept>

namespace kelvane::bindings {

template <class T>
class BoundRef {
 public:
  T& get() const {
    // Not pybind11::reference_cast_error: the dispatcher turns that into "try the next overload".
    if (object_ == nullptr) throw std::runtime_error("");
    return *object_;
  }
  T* operator->() const { return &get(); }
  T& operator*() const { return get(); }

  T* object_ = nullptr;
};

}  // namespace kelvane::bindings

namespace pybind11::detail {

template <class T>
struct type_caster<kelvane::bindings::BoundRef<T>> {
  PYBIND11_TYPE_CASTER(kelvane::bindings::BoundRef<T>, make_caster<T>::name);

  bool load(handle source, bool convert) {
    if (source.is_none()) {
      value.object_ = nullptr;
      return true;
    }
    make_caster<T> inner;
    if (!inner.load(source, convert)) return false;
    value.object_ = &cast_op<T&>(inner);
    return true;
  }

  static handle cast(const kelvane::bindings::BoundRef<T>&, return_value_policy, handle) = delete;
};

}  // namespace pybind11::detail
