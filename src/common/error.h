// Errors as values: a message text, an optional wrapped cause and an optional
// kind tag for identity checks. No exception crosses a module boundary.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace corvale {

class Error {
 public:
  explicit Error(std::string text, std::string_view kind = {})
      : text_(std::move(text)), kind_(kind) {}

  // "prefix: inner" — a wrapping message keeps its cause and appends its text.
  static Error Wrap(std::string_view prefix, const Error& inner) {
    Error e(std::string(prefix) + ": " + inner.text_);
    e.cause_ = std::make_shared<const Error>(inner);
    return e;
  }

  const std::string& text() const { return text_; }
  std::string_view kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error it wraps carries the kind.
  bool Is(std::string_view kind) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (!kind.empty() && e->kind_ == kind) return true;
    }
    return false;
  }

 private:
  std::string text_;
  std::string_view kind_;  // points at a string literal
  std::shared_ptr<const Error> cause_;
};

// A value or an error.
template <class T>
class Result {
 public:
  Result(T value) : v_(std::move(value)) {}
  Result(Error err) : v_(std::move(err)) {}

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }
  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  const Error& error() const { return std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

// Success, or an error.
template <>
class Result<void> {
 public:
  Result() = default;
  Result(Error err) : err_(std::make_shared<Error>(std::move(err))) {}

  bool ok() const { return err_ == nullptr; }
  explicit operator bool() const { return ok(); }
  const Error& error() const { return *err_; }

 private:
  std::shared_ptr<Error> err_;
};

using Status = Result<void>;

}  // namespace corvale
