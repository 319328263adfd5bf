/*
 * Reads and writes PEM text and extracts raw Ed25519 public keys from it. DecodePEM does the
 * parsing: it finds a BEGIN line, collects header lines, locates the END line with the same label
 * and decodes the base64 in between. A malformed candidate normally doesn't stop it; the search
 * resumes behind that BEGIN line. FindPEMBlocks repeats this over the remaining text, while
 * ParseEd25519PublicPEM uses the first block alone. EncodePEM produces the layout that DecodePEM
 * accepts.
 */
#include "attest/pem.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "attest/ossl.h"
#include "base/base64.h"
#include "base/secret.h"

namespace tavrik::attest {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
// A marker counts only at the start of a line: the plain forms match where the searched text
// begins, the newline forms anywhere later.
constexpr std::string_view kLineBegin = "\n-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kLineEnd = "\n-----END ";
constexpr std::string_view kDashes = "-----";

std::string_view TrimRightBlanks(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string_view TrimBlanks(std::string_view text) {
  text = TrimRightBlanks(text);
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  return text;
}

// Splits off the first line: the line without its "\n" or "\r\n" and
// without trailing blanks, and the bytes after the line end.
std::pair<std::string_view, std::string_view> SplitLine(std::string_view data) {
  size_t newline = data.find('\n');
  // A last line without a newline leaves an empty remainder. A final "\r" stays in it, since that
  // byte is dropped only in front of "\n".
  if (newline == std::string_view::npos) return {TrimRightBlanks(data), std::string_view()};
  size_t line_end = newline;
  if (line_end > 0 && data[line_end - 1] == '\r') --line_end;
  return {TrimRightBlanks(data.substr(0, line_end)), data.substr(newline + 1)};
}

// The base64 body with blanks and line ends removed, decoded strictly.
std::optional<base::SecretBytes> DecodeBody(std::string_view body) {
  std::string compact;
  // With the full size reserved, push_back never reallocates, so no partial copy of the body is
  // left in freed memory where Wipe cannot reach it.
  compact.reserve(body.size());
  for (char c : body) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') compact.push_back(c);
  }
  base::Result<std::string> decoded = base::Base64Decode(compact);
  // Wiped before the result is checked, so a failed decode clears the text too.
  base::Wipe(compact);
  if (!decoded.ok()) return std::nullopt;
  return base::SecretBytes::Adopt(std::move(decoded).value());
}

// The DER subject-public-key-info of an Ed25519 key is this prefix and
// the 32 key bytes; any other encoding goes through OpenSSL's decoder.
constexpr unsigned char kEd25519PublicPrefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b,
                                                  0x65, 0x70, 0x03, 0x21, 0x00};

}  // namespace

std::optional<PEMBlock> DecodePEM(std::string_view data, std::string_view* rest_out) {
  // Set up front so that both failing returns hand the caller its input back unchanged.
  if (rest_out != nullptr) *rest_out = data;
  std::string_view rest = data;
  while (true) {
    if (rest.starts_with(kBegin)) {
      rest.remove_prefix(kBegin.size());
    } else if (size_t at = rest.find(kLineBegin); at != std::string_view::npos) {
      rest.remove_prefix(at + kLineBegin.size());
    } else {
      return std::nullopt;
    }
    // From here on every "continue" resumes the search after this BEGIN.
    auto [type_line, after_type] = SplitLine(rest);
    // The search position is now a line start, so a BEGIN on the very next line is caught by the
    // starts_with branch.
    rest = after_type;
    if (!type_line.ends_with(kDashes)) continue;
    type_line.remove_suffix(kDashes.size());

    PEMBlock block;
    block.Type = std::string(type_line);
    std::string_view body_start = rest;
    bool truncated = false;
    while (true) {
      // Input that ends right after the BEGIN line or within the headers ends the whole search,
      // unlike the other defects, which only skip this candidate.
      if (body_start.empty()) {
        truncated = true;
        break;
      }
      auto [line, next] = SplitLine(body_start);
      size_t colon = line.find(':');
      // The first line without a colon ends the headers and is not consumed. A blank separator
      // line thus stays in body_start, and its newline lets kLineEnd match even when the body is
      // empty.
      if (colon == std::string_view::npos) break;
      block.Headers.emplace_back(std::string(TrimBlanks(line.substr(0, colon))),
                                 std::string(TrimBlanks(line.substr(colon + 1))));
      body_start = next;
    }
    if (truncated) return std::nullopt;

    size_t end_index = 0;
    size_t end_trailer_index = 0;
    // Without headers or body, END follows BEGIN directly and its preceding newline is already
    // consumed, so kLineEnd could not match. end_index stays 0, which makes the body empty.
    if (block.Headers.empty() && body_start.starts_with(kEnd)) {
      end_trailer_index = kEnd.size();
    } else {
      end_index = body_start.find(kLineEnd);
      if (end_index == std::string_view::npos) continue;
      end_trailer_index = end_index + kLineEnd.size();
    }
    // The END line names the same label, ends with five dashes and nothing
    // but blanks follows on that line.
    std::string_view end_trailer = body_start.substr(end_trailer_index);
    // The cut is exact: label "PUBLIC KEY" gives 10 + 5 = 15 bytes, so starts_with and ends_with
    // together require the label followed by the dashes and nothing between.
    size_t end_trailer_size = type_line.size() + kDashes.size();
    if (end_trailer.size() < end_trailer_size) continue;
    std::string_view after_end_line = end_trailer.substr(end_trailer_size);
    end_trailer = end_trailer.substr(0, end_trailer_size);
    if (!end_trailer.starts_with(type_line) || !end_trailer.ends_with(kDashes)) continue;
    if (!SplitLine(after_end_line).first.empty()) continue;

    std::optional<base::SecretBytes> bytes = DecodeBody(body_start.substr(0, end_index));
    if (!bytes.has_value()) continue;
    block.Bytes = std::move(*bytes);
    if (rest_out != nullptr) *rest_out = SplitLine(after_end_line).second;
    return block;
  }
}

// Each success moves rest past an END line, so the loop terminates; a failure leaves rest as it
// was and ends it. No blocks gives an empty vector.
std::vector<PEMBlock> FindPEMBlocks(std::string_view data) {
  std::vector<PEMBlock> blocks;
  std::string_view rest = data;
  while (std::optional<PEMBlock> block = DecodePEM(rest, &rest)) blocks.push_back(std::move(*block));
  return blocks;
}

std::string EncodePEM(const PEMBlock& block) {
  std::string pem = fmt::format("-----BEGIN {}-----\n", block.Type);
  for (const auto& [name, value] : block.Headers) pem += fmt::format("{}: {}\n", name, value);
  if (!block.Headers.empty()) pem += '\n';
  std::string body = base::Base64Encode(block.Bytes.view());
  // 100 bytes encode to 136 characters, written as lines of 64, 64 and 8. Empty bytes write no
  // body line.
  for (size_t at = 0; at < body.size(); at += 64) {
    pem.append(body, at, 64);
    pem += '\n';
  }
  base::Wipe(body);
  pem += fmt::format("-----END {}-----\n", block.Type);
  return pem;
}

// The block's label is not checked, only its contents decide, and text after the first block is
// ignored.
base::Result<std::string> ParseEd25519PublicPEM(std::string_view pem) {
  std::optional<PEMBlock> block = DecodePEM(pem);
  if (!block.has_value()) return base::Error::New("attest: no PEM block");
  std::string_view der = block->Bytes.view();
  // The common encoding is exactly 12 + 32 = 44 bytes, so this path needs no OpenSSL call and
  // cannot accept trailing bytes.
  if (der.size() == sizeof kEd25519PublicPrefix + 32 &&
      std::equal(std::begin(kEd25519PublicPrefix), std::end(kEd25519PublicPrefix), der.begin(),
                 [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); })) {
    return std::string(der.substr(sizeof kEd25519PublicPrefix));
  }
  const unsigned char* cursor = block->Bytes.data();
  // Taken before decoding, because d2i_PUBKEY advances cursor past the bytes it consumed; the
  // comparison below relies on that.
  const unsigned char* end = cursor + block->Bytes.size();
  ClearOpenSSLErrors();
  PkeyPtr key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(block->Bytes.size())));
  if (key == nullptr) return base::Error::Prefix("attest: parse PKIX public key", OpenSSLError("d2i_PUBKEY"));
  ClearOpenSSLErrors();  // decoders tried before the right one may leave reasons behind
  if (cursor != end) return base::Error::New("attest: parse PKIX public key: trailing data after the key");
  if (EVP_PKEY_is_a(key.get(), "ED25519") != 1) {
    return base::Error::New(fmt::format("attest: key is {} public key, want ed25519", KeyKind(key.get())));
  }
  std::string raw(32, '\0');
  // Passed in as the buffer's capacity and overwritten with the key's length.
  size_t size = raw.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()), &size) != 1 ||
      size != raw.size()) {
    return base::Error::Prefix("attest: parse PKIX public key", OpenSSLError("EVP_PKEY_get_raw_public_key"));
  }
  return raw;
}

}  // namespace tavrik::attest
