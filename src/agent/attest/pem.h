// SPDX-License-Identifier: Apache-2.0
// PEM blocks and Ed25519 public keys in PEM.
//
// A block is "-----BEGIN <label>-----", optional "Name: value" header lines,
// a base64 body (blanks and line ends ignored) and "-----END <label>-----".
// Text before, between and after blocks is skipped; a malformed block
// (missing or mismatched END line, bad base64) is skipped like other text.
// The label and headers are kept but not interpreted.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "crypto/secret.h"
#include "errors/result.h"

namespace tavrik::attest {

struct PemBlock {
  std::string type;                                          // the label, e.g. "PUBLIC KEY"
  std::vector<std::pair<std::string, std::string>> headers;  // in order of appearance
  base::SecretBytes bytes;                                   // the decoded body; may hold a private key
};

// The first well-formed block at or after the start of `data`, and in `rest`
// (when not null) the bytes after it. Without a block: nullopt, and `rest`
// receives all of `data`.
std::optional<PemBlock> DecodePem(std::string_view data, std::string_view* rest = nullptr);

// Every well-formed block of `data`, in order.
std::vector<PemBlock> FindPemBlocks(std::string_view data);

// The block as PEM text on its own: BEGIN line, headers and a blank line when
// there are headers, base64 body in lines of 64 characters, END line, each
// line ending in "\n". DecodePem of the result gives the same block.
std::string EncodePem(const PemBlock& block);

// The raw 32-byte Ed25519 public key of the first PEM block of `pem`, whose
// body must be a DER subject-public-key-info. Errors:
//   no block                      "attest: no PEM block"
//   not a public-key structure    the parser's error (text not fixed)
//   another kind of key           "attest: key is <kind> public key, want ed25519"
[[nodiscard]] base::Result<std::string> ParseEd25519PublicPem(std::string_view pem);

}  // namespace tavrik::attest
