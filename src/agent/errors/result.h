// SPDX-License-Identifier: Apache-2.0
// Result<T>: a value or an Error.
//
// A small project-local type (instead of std::expected) so that the same
// code compiles with g++ 12's standard library and with clang.
#pragma once

#include <cassert>
#include <optional>
#include <utility>

#include "errors/error.h"

namespace tavrik::base {

template <typename T>
class [[nodiscard]] Result {
 public:
  Result(T value) : value_(std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : error_(std::move(error)) {  // NOLINT: implicit by design
    assert(!error_.ok() && "a Result built from an Error must hold an error");
  }

  bool ok() const { return error_.ok(); }
  const Error& error() const { return error_; }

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

}  // namespace tavrik::base

#define TAVRIK_CONCAT_INNER_(a, b) a##b
#define TAVRIK_CONCAT_(a, b) TAVRIK_CONCAT_INNER_(a, b)

// TAVRIK_ASSIGN_OR_RETURN(auto value, Compute()); returns the error, if any.
#define TAVRIK_ASSIGN_OR_RETURN(lhs, expr) \
  TAVRIK_ASSIGN_OR_RETURN_IMPL_(TAVRIK_CONCAT_(tavrik_result_, __LINE__), lhs, expr)
#define TAVRIK_ASSIGN_OR_RETURN_IMPL_(result, lhs, expr) \
  auto result = (expr);                                  \
  if (!result.ok()) return result.error();               \
  lhs = std::move(result).value()
