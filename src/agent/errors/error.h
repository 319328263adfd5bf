// SPDX-License-Identifier: Apache-2.0
// Errors as values.
//
// An Error is either "no error" (ok(), a null pointer: success is cheap) or a
// shared, immutable record holding the full message text and, optionally, the
// error it wraps. Sentinels are Error values created once and recognised by
// identity anywhere in a chain (Is); error classes are subclasses of ErrorRep
// that carry data and are found with As<T>. Callers classify failures by
// identity or class, never by comparing texts.
//
// Thread-safety: an Error is an immutable value and may be shared freely.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace tavrik::base {

class Error;

// The representation of one link of an error chain. Subclass it to make an
// error class that carries data (see As<T>).
class ErrorRep {
 public:
  ErrorRep(std::string message, std::shared_ptr<const ErrorRep> cause)
      : message_(std::move(message)), cause_(std::move(cause)) {}
  virtual ~ErrorRep() = default;
  ErrorRep(const ErrorRep&) = delete;
  ErrorRep& operator=(const ErrorRep&) = delete;

  const std::string& message() const { return message_; }
  const std::shared_ptr<const ErrorRep>& cause() const { return cause_; }

 private:
  std::string message_;
  std::shared_ptr<const ErrorRep> cause_;
};

class [[nodiscard]] Error {
 public:
  // No error.
  Error() = default;

  // A plain error with the given message and no cause.
  static Error New(std::string message);
  // An error whose full text is `message` and which wraps `cause`. The
  // caller composes the text (typically with Format), so that the cause's
  // message may stand anywhere in it ("... <cause> ..."). A cause that is ok() is not kept.
  static Error Wrap(std::string message, const Error& cause);
  // "prefix: <cause message>", wrapping cause. The common way to add context.
  static Error Prefix(std::string_view prefix, const Error& cause);
  // An error of a class: `rep` is a freshly made ErrorRep subclass.
  static Error FromRep(std::shared_ptr<const ErrorRep> rep);

  bool ok() const { return rep_ == nullptr; }
  explicit operator bool() const { return rep_ != nullptr; }  // true on error

  // The full message; empty for no error.
  const std::string& message() const;
  // The wrapped error, or no error.
  Error cause() const { return Error(rep_ ? rep_->cause() : nullptr); }

  // True when this error or any error it wraps is `target` itself
  // (identity, not text). No error is never in a chain.
  bool Is(const Error& target) const;

  // The first link of the chain that is of class T, or nullptr.
  template <typename T>
  const T* As() const {
    for (const ErrorRep* link = rep_.get(); link != nullptr; link = link->cause().get()) {
      if (const T* found = dynamic_cast<const T*>(link)) return found;
    }
    return nullptr;
  }

  const ErrorRep* rep() const { return rep_.get(); }
  // The shared representation, for building an error class that carries
  // this error as its cause.
  const std::shared_ptr<const ErrorRep>& shared_rep() const { return rep_; }
  // Discards the error deliberately (the call site says so).
  void IgnoreError() const {}

 private:
  explicit Error(std::shared_ptr<const ErrorRep> rep) : rep_(std::move(rep)) {}
  std::shared_ptr<const ErrorRep> rep_;
};

// A system call failure: "<op> <path>: <strerror text, lower case first>",
// for example "open /x/y: no such file or directory". Carries the errno.
class SystemError : public ErrorRep {
 public:
  SystemError(std::string message, int code) : ErrorRep(std::move(message), nullptr), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// "<op> <path>: <reason>" for errno `code`; path may be empty ("<op>: ...").
Error PathError(std::string_view op, std::string_view path, int code);
// The lower-cased strerror text of `code`.
std::string ErrnoText(int code);
// The errno that the first SystemError in `error`'s chain carries; 0 for no
// error, EIO for an error that carries none.
int ErrnoOf(const Error& error);

}  // namespace tavrik::base

// Returns from the enclosing function when `expr` yields an error.
#define TAVRIK_RETURN_IF_ERROR(expr)                           \
  do {                                                         \
    ::tavrik::base::Error tavrik_error_ = (expr);              \
    if (!tavrik_error_.ok()) return tavrik_error_;             \
  } while (false)
