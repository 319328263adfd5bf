// SPDX-License-Identifier: Apache-2.0
// An input text of a test case that all its copies share. GoogleTest builds
// every parameter table of a test binary when the binary starts and copies
// each value several times, and ctest starts the binary once per test: a
// case that held a mebibyte as a plain std::string made every test of its
// binary copy megabytes before it began. Copying a SharedText copies a
// pointer.
#pragma once

#include <memory>
#include <string>
#include <utility>

namespace tavrik::testsupport {

class SharedText {
 public:
  SharedText(std::string text) : text_(std::make_shared<const std::string>(std::move(text))) {}
  SharedText(const char* text) : SharedText(std::string(text)) {}

  const std::string& str() const { return *text_; }

 private:
  std::shared_ptr<const std::string> text_;
};

}  // namespace tavrik::testsupport
