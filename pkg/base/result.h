#pragma once

#include <cassert>
#include <optional>
#include <utility>

#include "pkg/base/error.h"

namespace base {

// Result<T> holds either a value or an Error.
template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {  // NOLINT
    // A Result built from an empty Error must still read as a failure.
    if (!error_) error_ = Error::New("empty error");
  }

  bool ok() const { return !error_; }
  explicit operator bool() const { return ok(); }

  const Error& error() const { return error_; }

  T& value() & {
    assert(ok());
    return *value_;
  }
  const T& value() const& {
    assert(ok());
    return *value_;
  }
  T&& value() && {
    assert(ok());
    return std::move(*value_);
  }

  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }
  T&& operator*() && { return std::move(*this).value(); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }

 private:
  std::optional<T> value_;
  Error error_;
};

}  // namespace base
