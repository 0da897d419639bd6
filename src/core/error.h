// Errors as values.
//
// An Error is either empty ("no error") or a message with an optional cause.
// Errors made with Fixed() have an identity: Is(err, fixed) is true when err
// is that error or wraps it at any depth, whatever text the wrapping added.
// Errors are cheap to copy (one shared, immutable node chain) and safe to
// hand between threads.
#pragma once

#include <fmt/format.h>

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace quendo {

class Error {
 public:
  Error() noexcept = default;

  // A new error with its own identity; compare with Is().
  static Error Fixed(std::string message);
  // A plain error; its identity is of no interest to anybody.
  static Error New(std::string message) { return Fixed(std::move(message)); }
  // An error whose message is `message` and which keeps `cause`
  // recognisable. The message normally contains the cause's text.
  static Error Wrap(const Error& cause, std::string message);
  // An operating-system error: "<op>: <strerror(code)>", code retrievable.
  static Error System(std::string_view op, int code);
  // The same with the system's own text for `code` (a Windows error code
  // whose message the caller looked up), so the text reads
  // "<op>: <text>" and the code stays retrievable.
  static Error System(std::string_view op, int code, std::string text);

  explicit operator bool() const noexcept { return node_ != nullptr; }
  bool ok() const noexcept { return node_ == nullptr; }

  // The message; "<nil>" for no error.
  const std::string& message() const noexcept;
  // The wrapped error (empty when there is none).
  Error cause() const;
  // The errno value of the innermost system error, or 0.
  int system_code() const noexcept;

  friend bool Is(const Error& err, const Error& target) noexcept;
  friend bool operator==(const Error& a, const Error& b) noexcept { return a.node_ == b.node_; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

// True when err is target or wraps it (by identity, not by text).
bool Is(const Error& err, const Error& target) noexcept;

// Streams the message (so test assertions can print errors).
std::ostream& operator<<(std::ostream& out, const Error& err);

// True when err is, or wraps, a "file does not exist" system error (on
// Windows also "path not found").
bool IsNotFound(const Error& err) noexcept;

// Formats like fmt::format and makes a plain error of the result.
template <typename... Args>
Error Errorf(fmt::format_string<Args...> format, Args&&... args) {
  return Error::New(fmt::format(format, std::forward<Args>(args)...));
}

// Formats the message and keeps `cause` recognisable through it.
template <typename... Args>
Error Wrapf(const Error& cause, fmt::format_string<Args...> format, Args&&... args) {
  return Error::Wrap(cause, fmt::format(format, std::forward<Args>(args)...));
}

// "<what>: <cause's message>", the usual way to put the failing step in front.
Error Annotate(std::string_view what, const Error& cause);

// A value or an error: the (value, error) pair of a fallible call.
template <typename T>
class Result {
 public:
  Result(T value) : value_(std::move(value)) {}      // NOLINT(google-explicit-constructor)
  Result(Error error) : error_(std::move(error)) {}  // NOLINT(google-explicit-constructor)

  bool ok() const noexcept { return error_.ok(); }
  explicit operator bool() const noexcept { return ok(); }
  const Error& error() const noexcept { return error_; }
  T& value() & { return *value_; }
  const T& value() const& { return *value_; }
  T&& value() && { return std::move(*value_); }
  T* operator->() { return &*value_; }
  const T* operator->() const { return &*value_; }
  T& operator*() & { return *value_; }
  const T& operator*() const& { return *value_; }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace quendo

// An Error formats as its message ("<nil>" for no error), like %v and %w.
template <>
struct fmt::formatter<quendo::Error> : fmt::formatter<std::string_view> {
  template <typename Context>
  auto format(const quendo::Error& err, Context& ctx) const {
    return fmt::formatter<std::string_view>::format(err.message(), ctx);
  }
};
