#pragma once
// A command either yields its value or exactly one message meant for the user.

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

namespace meridane {

// A class rather than an alias so that the compiler refuses a dropped result: a failure nobody
// reads is a failure reported as success. A deliberate drop is written `(void)call();` with the
// reason beside it.
template <class T>
class Result;

namespace detail {
template <class U>
struct is_outcome : std::false_type {};
template <class A, class B>
struct is_outcome<std::expected<A, B>> : std::true_type {};
template <class E>
struct is_outcome<std::unexpected<E>> : std::true_type {};
template <class A>
struct is_outcome<Result<A>> : std::true_type {};
}  // namespace detail

template <class T>
class [[nodiscard]] Result : public std::expected<T, std::string> {
  using Base = std::expected<T, std::string>;

 public:
  using Base::Base;
  Result() = default;
  Result(const Base& other) : Base(other) {}
  Result(Base&& other) : Base(std::move(other)) {}

  // std::expected's own comparisons become ambiguous for a derived type; these forward to them.
  friend bool operator==(const Result& a, const Result& b) {
    return static_cast<const Base&>(a) == static_cast<const Base&>(b);
  }
  template <class E>
  friend bool operator==(const Result& a, const std::unexpected<E>& e) {
    return static_cast<const Base&>(a) == e;
  }
  template <class U>
  requires(!std::is_void_v<T> && !detail::is_outcome<U>::value) friend bool operator==(
      const Result& a, const U& value) {
    return a.has_value() && *a == value;
  }
};

inline std::unexpected<std::string> fail(std::string message) {
  return std::unexpected<std::string>(std::move(message));
}

}  // namespace meridane
