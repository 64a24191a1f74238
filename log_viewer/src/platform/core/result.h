// Result of a fallible operation: a value, or an error with a readable message.
#pragma once

#include <string>
#include <utility>
#include <variant>

// Carries either a value (variant index 0) or an Error with a message (index 1); callers test ok()
// before value() or error(), since reading the wrong alternative throws std::bad_variant_access.
struct Error {
  std::string message;
  bool operator==(const Error&) const = default;
};

template <class T>
class Result {
 public:
  // The constructors are implicit, so a function can return a plain T or Error directly.
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Error e) : v_(std::in_place_index<1>, std::move(e)) {}
  // Shorthand for a failure from a bare message, as in Result<Regex>::err(...).
  static Result err(std::string message) { return Result(Error{std::move(message)}); }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() { return std::get<0>(v_); }
  const T& value() const { return std::get<0>(v_); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() { return value(); }
  const T& operator*() const { return value(); }
  const std::string& error() const { return std::get<1>(v_).message; }

 private:
  std::variant<T, Error> v_;
};
