// SPDX-License-Identifier: Apache-2.0
// Helpers shared by the attest tests: vector files, hex. The error
// matchers live in support/error_matchers.h.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "errors/result.h"
#include "json/json.h"
#include "support/error_matchers.h"
#include "text/base64.h"
#include "text/hex.h"

namespace tavrik::attest::testing {

// A JSON file of tests/vectors, written by tests/vectors/generate.py.
inline base::Json LoadVectors(std::string_view name) {
  std::ifstream in(std::string(TAVRIK_VECTORS_DIR) + "/" + std::string(name), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  base::Result<base::Json> parsed = base::ParseJson(text.str());
  EXPECT_THAT(parsed, testsupport::Succeeds()) << name;
  return parsed.ok() ? *parsed : base::Json();
}

inline std::string Hex(std::string_view hex) {
  std::string bytes;
  for (size_t at = 0; at + 1 < hex.size(); at += 2) {
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(at, 2)), nullptr, 16)));
  }
  return bytes;
}

inline std::string ToHex(std::string_view bytes) { return base::HexEncode(bytes); }

inline std::string Unbase64(const base::Json& text) {
  base::Result<std::string> bytes = base::Base64Decode(text.get<std::string>());
  EXPECT_TRUE(bytes.ok()) << text;
  return bytes.ok() ? *bytes : std::string();
}

}  // namespace tavrik::attest::testing
