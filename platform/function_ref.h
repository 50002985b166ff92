// A non-owning reference to a callable, for visitors handed down a walk
// that calls them once per item: one indirect call per use, with no
// allocation, no copy of the callable and no emptiness check. The callable
// must outlive the reference, as an argument of the call it is passed to
// does. Pure; safe anywhere.
#pragma once

#include <memory>
#include <type_traits>
#include <utility>

namespace zv {

template <class Signature>
class FunctionRef;

template <class R, class... Args>
class FunctionRef<R(Args...)> {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, FunctionRef> &&
             std::is_invocable_r_v<R, F&, Args...>)
  FunctionRef(F&& f) noexcept  // NOLINT(google-explicit-constructor): stands in for a callable
      : callable_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_(&call_as<std::remove_reference_t<F>>) {}

  R operator()(Args... args) const { return call_(callable_, std::forward<Args>(args)...); }

 private:
  template <class F>
  static R call_as(void* callable, Args... args) {
    return (*static_cast<F*>(callable))(std::forward<Args>(args)...);
  }

  void* callable_;
  R (*call_)(void*, Args...);
};

}  // namespace zv
