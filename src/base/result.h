#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace quenlith::base {

// The failure side of a Result: one message for the user, in plain words.
struct Err {
  std::string message;
};

inline Err err(std::string message) { return Err{std::move(message)}; }

// A value, or one message for the user. No exception crosses a module
// boundary: operations that can fail return this.
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}
  Result(Err e) : v_(std::in_place_index<1>, std::move(e)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  const std::string& error() const { return std::get<1>(v_).message; }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

  bool operator==(const Result& o) const {
    if (ok() != o.ok()) return false;
    return ok() ? value() == o.value() : error() == o.error();
  }

 private:
  std::variant<T, Err> v_;
};

// Success without a value.
template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Err e) : error_(std::move(e.message)) {}

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const std::string& error() const { return *error_; }
  bool operator==(const Result& o) const { return error_ == o.error_; }

 private:
  std::optional<std::string> error_;
};

}  // namespace quenlith::base

namespace quenlith {
using base::Err;
using base::err;
using base::Result;
}  // namespace quenlith
