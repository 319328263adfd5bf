// SPDX-License-Identifier: Apache-2.0
#include "errors/error.h"

#include <cctype>
#include <cerrno>
#include <cstring>

namespace tavrik::base {

Error Error::New(std::string message) {
  return Error(std::make_shared<ErrorRep>(std::move(message), nullptr));
}

Error Error::Wrap(std::string message, const Error& cause) {
  // The cause's record is shared, not copied, so its identity and class remain findable through Is
  // and As.
  return Error(std::make_shared<ErrorRep>(std::move(message), cause.rep_));
}

Error Error::Prefix(std::string_view prefix, const Error& cause) {
  std::string message(prefix);
  message += ": ";
  message += cause.message();
  return Wrap(std::move(message), cause);
}

Error Error::FromRep(std::shared_ptr<const ErrorRep> rep) { return Error(std::move(rep)); }

const std::string& Error::message() const {
  // A static string, so that the returned reference stays valid when there is no record.
  static const std::string empty;
  return rep_ ? rep_->message() : empty;
}

bool Error::Is(const Error& target) const {
  if (target.rep_ == nullptr) return false;
  for (const ErrorRep* link = rep_.get(); link != nullptr; link = link->cause().get()) {
    // Compares addresses, so two errors made separately with the same text do not match; a
    // sentinel must be kept and copied.
    if (link == target.rep_.get()) return true;
  }
  return false;
}

std::string ErrnoText(int code) {
  char buffer[256];
  // GNU strerror_r returns a pointer that may or may not be `buffer`.
  std::string text = strerror_r(code, buffer, sizeof buffer);
  // A second capital marks an acronym, which is left alone: "No such file" becomes "no such file",
  // but "RPC" stays.
  if (!text.empty() && !(text.size() > 1 && std::isupper(static_cast<unsigned char>(text[1])))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}

int ErrnoOf(const Error& error) {
  if (error.ok()) return 0;
  const SystemError* system = error.As<SystemError>();
  // Searches the whole chain, so a wrapped ENOENT still reports ENOENT.
  return system != nullptr ? system->code() : EIO;
}

// `code` is taken by value, so a caller can pass errno directly and the string building here
// cannot disturb it.
Error PathError(std::string_view op, std::string_view path, int code) {
  std::string message(op);
  if (!path.empty()) {
    message += ' ';
    message += path;
  }
  message += ": ";
  message += ErrnoText(code);
  return Error::FromRep(std::make_shared<SystemError>(std::move(message), code));
}

}  // namespace tavrik::base
