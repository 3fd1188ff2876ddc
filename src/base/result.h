// Errors as values. A function that can fail returns Result<T>: either a T or an Error.
// An Error carries the text a person reads, an optional lower_snake code that callers
// branch on, an optional HTTP status, and the error it wraps. Wrapping prefixes context
// the way messages read ("building linux-amd64: exit status 1") and keeps the inner
// code and status, so a caller can still ask what went wrong underneath.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tarvel::base {

class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}

  // An error with a machine-readable code ("too_large") and a sentence.
  static Error Code(std::string code, std::string message) {
    Error e(std::move(message));
    e.code_ = std::move(code);
    return e;
  }
  // An error for an HTTP reply: status, code and message.
  static Error Http(int status, std::string code, std::string message) {
    Error e = Code(std::move(code), std::move(message));
    e.status_ = status;
    return e;
  }

  // The whole text, context first: "ctx: inner".
  const std::string& message() const { return message_; }
  // The code of this error or, when it has none, of the nearest wrapped error that has one.
  const std::string& code() const { return code_; }
  int status() const { return status_; }
  // The wrapped error, or nullptr.
  const Error* cause() const { return cause_.get(); }

  // Returns a new error whose text is "context: <this text>", keeping code and status.
  Error Wrap(std::string_view context) const {
    Error e(std::string(context) + ": " + message_);
    e.code_ = code_;
    e.status_ = status_;
    e.cause_ = std::make_shared<Error>(*this);
    return e;
  }
  // Returns a copy with the given code (and status when non-zero), text unchanged.
  Error WithCode(std::string code, int status = 0) const {
    Error e = *this;
    e.code_ = std::move(code);
    if (status != 0) e.status_ = status;
    return e;
  }

  // True when this error or any error it wraps has the given code.
  bool Is(std::string_view code) const {
    for (const Error* e = this; e != nullptr; e = e->cause_.get())
      if (e->code_ == code) return true;
    return false;
  }

 private:
  std::string message_;
  std::string code_;
  int status_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {}  // NOLINT
  template <typename U>
    requires(std::is_constructible_v<T, U &&> && !std::is_same_v<std::decay_t<U>, T> &&
             !std::is_same_v<std::decay_t<U>, Error> && !std::is_same_v<std::decay_t<U>, Result>)
  Result(U&& value) : v_(std::in_place_index<0>, T(std::forward<U>(value))) {}  // NOLINT

  bool ok() const { return v_.index() == 0; }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  // By value, so that `for (auto& x : F().value())` over a temporary stays valid.
  T value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  T operator*() && { return std::move(*this).value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

  const Error& error() const& { return std::get<1>(v_); }
  Error&& error() && { return std::get<1>(std::move(v_)); }

  T value_or(T fallback) const& { return ok() ? value() : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

template <>
class [[nodiscard]] Result<void> {
 public:
  Result() = default;
  Result(Error error) : error_(std::move(error)), failed_(true) {}  // NOLINT

  bool ok() const { return !failed_; }
  const Error& error() const& { return error_; }
  Error&& error() && { return std::move(error_); }

 private:
  Error error_;
  bool failed_ = false;
};

// Result<void> reads better as Status in signatures that return nothing else.
using Status = Result<void>;
inline Status Ok() { return Status(); }

}  // namespace tarvel::base

#define TARVEL_CONCAT_INNER_(a, b) a##b
#define TARVEL_CONCAT_(a, b) TARVEL_CONCAT_INNER_(a, b)

// TRY(auto x, expr): evaluates expr (a Result); on error returns the error from the
// enclosing function, otherwise declares x with the value.
#define TRY(decl, expr) TRY_IMPL_(TARVEL_CONCAT_(try_result_, __LINE__), decl, expr)
#define TRY_IMPL_(tmp, decl, expr)                 \
  auto tmp = (expr);                               \
  if (!tmp.ok()) return std::move(tmp).error();    \
  decl = std::move(tmp).value()

// RETURN_IF_ERROR(expr): evaluates a Status or Result and returns its error, if any.
#define RETURN_IF_ERROR(expr)                                        \
  do {                                                               \
    auto tarvel_status_ = (expr);                                    \
    if (!tarvel_status_.ok()) return std::move(tarvel_status_).error(); \
  } while (0)
