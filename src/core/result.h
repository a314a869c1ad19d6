// Errors as values. Every operation that can fail returns a Result<T>: either
// the value or an Error carrying a plain English message and, optionally, the
// chain of underlying causes. full() prints "message: cause: cause...", the
// form the user interface shows.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace quorril {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  Error(std::string message, Error cause)
      : message_(std::move(message)), cause_(std::make_shared<Error>(std::move(cause))) {}

  // An optional machine-readable kind, for callers that branch on the failure
  // (for example "port_in_use"). Empty when the error has none.
  Error& with_kind(std::string kind) {
    kind_ = std::move(kind);
    return *this;
  }
  const std::string& kind() const { return kind_; }

  const std::string& message() const { return message_; }
  const Error* cause() const { return cause_.get(); }

  // The message followed, for each cause, by ": " and the cause's message.
  std::string full() const {
    std::string out = message_;
    for (const Error* c = cause_.get(); c != nullptr; c = c->cause_.get()) {
      out += ": ";
      out += c->message_;
    }
    return out;
  }

 private:
  std::string message_;
  std::string kind_;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

  template <typename U>
  T value_or(U&& fallback) const& {
    return ok() ? value() : static_cast<T>(std::forward<U>(fallback));
  }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)) {}  // NOLINT

  bool ok() const { return !error_.has_value(); }
  explicit operator bool() const { return ok(); }
  const Error& error() const& { return *error_; }
  Error&& error() && { return std::move(*error_); }

 private:
  std::optional<Error> error_;
};

inline Result<void> ok() { return {}; }

}  // namespace quorril
