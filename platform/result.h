// A value-or-error return type shared by every component: the core's
// ZolvaResult, the engines' own results and the platform layer's IoResult are
// all Result<T, E> with their own error type. Not thread-safe by itself; a
// Result is a plain value.
#pragma once

#include <cassert>
#include <cstddef>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace zv {

// Wraps an error so that it converts into any Result whose error type can be
// built from it.
template <class E>
struct Unexpected {
  E error;
};

template <class E>
Unexpected<std::decay_t<E>> make_unexpected(E&& e) {
  return Unexpected<std::decay_t<E>>{std::forward<E>(e)};
}

namespace result_detail {

// A value read from a Result holding an error, or the reverse: a broken
// invariant of the caller, which panics.
[[noreturn, gnu::cold]] void wrong_side(bool wanted_value);

// With assertions on, a value read from a Result holding an error panics
// with that error's own text: a test whose setup failed (a disk that filled,
// say) then reports why instead of dying on a bare assertion.
[[noreturn, gnu::cold]] void value_of_error(const std::string& error);

template <class E>
std::string describe(const E& e) {
  if constexpr (requires { e.to_string(); }) {
    return std::string(e.to_string());
  } else if constexpr (requires { e.message(); }) {
    return std::string(e.message());
  } else {
    return "an error";
  }
}

// The value or the error of a Result whose both sides are plain bytes: a
// union beside a flag. A std::variant of such types is built on the stack
// and read back as one word after the index byte is written on its own,
// a store the processor cannot forward to the load, in every decode loop
// that returns small results; this form stays in registers.
template <class T, class E>
class PlainEither {
 public:
  template <class... A>
  explicit PlainEither(std::in_place_index_t<0>, A&&... a) : is_value_(true) {
    ::new (static_cast<void*>(&u_.value)) T(std::forward<A>(a)...);
  }
  template <class... A>
  explicit PlainEither(std::in_place_index_t<1>, A&&... a) : is_value_(false) {
    ::new (static_cast<void*>(&u_.error)) E(std::forward<A>(a)...);
  }

  size_t index() const { return is_value_ ? 0 : 1; }
  T& value() {
    if (!is_value_) [[unlikely]] wrong_side(true);
    return u_.value;
  }
  const T& value() const {
    if (!is_value_) [[unlikely]] wrong_side(true);
    return u_.value;
  }
  E& error() {
    if (is_value_) [[unlikely]] wrong_side(false);
    return u_.error;
  }
  const E& error() const {
    if (is_value_) [[unlikely]] wrong_side(false);
    return u_.error;
  }

 private:
  union Either {
    Either() {}
    T value;
    E error;
  } u_;
  bool is_value_;
};

// The same interface over a std::variant, for sides that own resources.
template <class T, class E>
class VariantEither {
 public:
  template <size_t I, class... A>
  explicit VariantEither(std::in_place_index_t<I> at, A&&... a) : v_(at, std::forward<A>(a)...) {}

  size_t index() const { return v_.index(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  E& error() { return std::get<1>(v_); }
  const E& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, E> v_;
};

template <class X>
inline constexpr bool kPlain = std::is_trivially_copyable_v<X> && std::is_trivially_destructible_v<X>;

template <class T, class E>
using Either = std::conditional_t<kPlain<T> && kPlain<E>, PlainEither<T, E>, VariantEither<T, E>>;

}  // namespace result_detail

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  Result(const T& v) : v_(std::in_place_index<0>, v) {}  // NOLINT
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}  // NOLINT
  template <class U,
            std::enable_if_t<std::is_constructible_v<T, U&&> &&
                                 !std::is_same_v<std::decay_t<U>, Result> &&
                                 !std::is_same_v<std::decay_t<U>, T>,
                             int> = 0>
  Result(U&& v) : v_(std::in_place_index<0>, std::forward<U>(v)) {}  // NOLINT
  template <class G>
  Result(Unexpected<G>&& u) : v_(std::in_place_index<1>, std::move(u.error)) {}  // NOLINT
  template <class G>
  Result(const Unexpected<G>& u) : v_(std::in_place_index<1>, u.error) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { check_value(); return v_.value(); }
  const T& value() const& { check_value(); return v_.value(); }
  T&& value() && { check_value(); return std::move(v_.value()); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  E& error() & { assert(!ok()); return v_.error(); }
  const E& error() const& { assert(!ok()); return v_.error(); }
  E&& error() && { assert(!ok()); return std::move(v_.error()); }

 private:
  void check_value() const {
#ifndef NDEBUG
    if (!ok()) [[unlikely]] result_detail::value_of_error(result_detail::describe(v_.error()));
#endif
  }

  result_detail::Either<T, E> v_;
};

// Result of an operation with no value: success or one error.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  Result() = default;
  template <class G>
  Result(Unexpected<G>&& u) : err_(std::move(u.error)) {}  // NOLINT
  template <class G>
  Result(const Unexpected<G>& u) : err_(u.error) {}  // NOLINT

  bool ok() const { return !err_.has_value(); }
  explicit operator bool() const { return ok(); }
  void value() const {
#ifndef NDEBUG
    if (!ok()) [[unlikely]] result_detail::value_of_error(result_detail::describe(*err_));
#endif
  }

  E& error() & { assert(!ok()); return *err_; }
  const E& error() const& { assert(!ok()); return *err_; }
  E&& error() && { assert(!ok()); return std::move(*err_); }

 private:
  std::optional<E> err_;
};

}  // namespace zv

#define ZV_CONCAT_INNER(a, b) a##b
#define ZV_CONCAT(a, b) ZV_CONCAT_INNER(a, b)

// Returns the error of a failed Result from the enclosing function.
#define ZV_TRY(expr)                                                  \
  do {                                                                \
    auto&& zv_try_result_ = (expr);                                   \
    if (!zv_try_result_.ok())                                         \
      return ::zv::make_unexpected(std::move(zv_try_result_).error()); \
  } while (0)

// Declares `lhs` from the value of a Result, or returns its error.
#define ZV_ASSIGN_OR_RETURN(lhs, expr) \
  ZV_ASSIGN_OR_RETURN_IMPL(ZV_CONCAT(zv_result_, __LINE__), lhs, expr)
#define ZV_ASSIGN_OR_RETURN_IMPL(tmp, lhs, expr)               \
  auto tmp = (expr);                                           \
  if (!tmp.ok()) return ::zv::make_unexpected(std::move(tmp).error()); \
  lhs = std::move(tmp).value()
