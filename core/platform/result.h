// Result<T, E>: a value or an error, returned instead of thrown.
//
//   Result<int, Error> parse(...);
//   if (auto r = parse(...); !r) return fail(r.error());
//
// An error is made with fail(e), so T and E may be the same type.
#pragma once

#include <cassert>
#include <type_traits>
#include <utility>
#include <variant>

namespace platform {

// Marks a value as an error by its type, so a Result can tell it from a success even when both
// hold a string.
template <class E>
struct Failure {
  E error;
};

// The error is stored by decayed value: an lvalue is copied, an rvalue is moved, and a string
// literal is kept as a const char pointer.
template <class E>
Failure<std::decay_t<E>> fail(E&& e) {
  return Failure<std::decay_t<E>>{std::forward<E>(e)};
}

template <class T, class E>
class [[nodiscard]] Result {
 public:
  using value_type = T;
  using error_type = E;

  // The alternative is chosen by index because choosing by type would be ambiguous when T and E
  // are the same.
  Result(const T& v) : v_(std::in_place_index<0>, v) {}
  Result(T&& v) : v_(std::in_place_index<0>, std::move(v)) {}
  // G need only be able to construct E, so a failure holding a const char pointer can fill a
  // std::string error.
  template <class G, class = std::enable_if_t<std::is_constructible_v<E, G&&>>>
  Result(Failure<G>&& f) : v_(std::in_place_index<1>, std::move(f.error)) {}
  template <class G, class = std::enable_if_t<std::is_constructible_v<E, const G&>>>
  Result(const Failure<G>& f) : v_(std::in_place_index<1>, f.error) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  // Check ok() first. With assertions disabled, std::get still throws std::bad_variant_access on
  // the wrong alternative.
  T& value() & { assert(ok()); return std::get<0>(v_); }
  const T& value() const& { assert(ok()); return std::get<0>(v_); }
  T&& value() && { assert(ok()); return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  E& error() & { assert(!ok()); return std::get<1>(v_); }
  const E& error() const& { assert(!ok()); return std::get<1>(v_); }
  E&& error() && { assert(!ok()); return std::get<1>(std::move(v_)); }

 private:
  std::variant<T, E> v_;
};

// Result<void, E>: success carries nothing.
template <class E>
class [[nodiscard]] Result<void, E> {
 public:
  using value_type = void;
  using error_type = E;

  // Default construction means success, which is what return {} gives.
  Result() = default;
  template <class G, class = std::enable_if_t<std::is_constructible_v<E, G&&>>>
  Result(Failure<G>&& f) : failed_(true), error_(std::move(f.error)) {}
  template <class G, class = std::enable_if_t<std::is_constructible_v<E, const G&>>>
  Result(const Failure<G>& f) : failed_(true), error_(f.error) {}

  bool ok() const { return !failed_; }
  explicit operator bool() const { return ok(); }
  // With assertions disabled, calling this on a success yields the default-constructed error.
  E& error() & { assert(failed_); return error_; }
  const E& error() const& { assert(failed_); return error_; }
  E&& error() && { assert(failed_); return std::move(error_); }

 private:
  bool failed_ = false;
  // Held even on success, so E must be default-constructible here, unlike in the general template.
  E error_{};
};

}  // namespace platform
