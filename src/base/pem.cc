/*
 * Reads and writes PEM text and filters bundles down to their certificates. DecodePEM looks for a
 * BEGIN marker and gives the text behind it to ParseBlock; if that fails, it searches on from just
 * past the marker. CertificatePool calls DecodePEM in a loop, with `rest` carrying the position
 * from call to call, and writes the accepted blocks back through EncodePEM.
 */
#include "base/pem.h"

#include <openssl/err.h>
#include <openssl/x509.h>

#include <memory>

#include "base/base64.h"
#include "base/text.h"

namespace tavrik::base {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

// Splits off the first line (without its line end); `rest` moves past it.
std::string_view NextLine(std::string_view& rest) {
  size_t end = rest.find('\n');
  std::string_view line = rest.substr(0, end);
  // A last line without a line feed is returned whole and leaves `rest` empty.
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return line;
}

// Parses a block that starts right after "-----BEGIN " in `text`.
std::optional<PEMBlock> ParseBlock(std::string_view text, std::string_view& after) {
  std::string_view first = NextLine(text);
  // The length test comes first because the subtraction would wrap for a line under five
  // characters. "CERTIFICATE-----" has 16, so the label is the first 11.
  if (first.size() < kDashes.size() || first.substr(first.size() - kDashes.size()) != kDashes) return std::nullopt;
  PEMBlock block;
  block.type = std::string(first.substr(0, first.size() - kDashes.size()));

  // Optional headers "Key: value", one a line, before the body.
  while (!text.empty()) {
    // Reads ahead on a copy, so the first line without a colon stays in `text` as part of the
    // body. Base64 has no colon, so a body line is not taken for a header.
    std::string_view next = text;
    std::string_view line = NextLine(next);
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) break;
    block.headers.emplace_back(TrimSpace(line.substr(0, colon)), TrimSpace(line.substr(colon + 1)));
    text = next;
  }

  // The END label must equal the BEGIN label, and the marker must start a line.
  std::string end_marker = std::string(kEnd) + block.type + std::string(kDashes);
  size_t end = text.find(end_marker);
  if (end == std::string_view::npos) return std::nullopt;
  if (end > 0 && text[end - 1] != '\n') return std::nullopt;
  std::string body;
  for (char c : text.substr(0, end)) {
    if (c != '\n' && c != '\r' && c != ' ' && c != '\t') body += c;
  }
  auto decoded = Base64Decode(body);
  if (!decoded.ok()) return std::nullopt;
  block.bytes = std::move(*decoded);
  std::string_view tail = text.substr(end + end_marker.size());
  // The END line must end there.
  std::string_view rest_of_line = NextLine(tail);
  if (!TrimSpace(rest_of_line).empty()) return std::nullopt;
  // Set on success only; after a failure DecodePEM goes on from its own position.
  after = tail;
  return block;
}

struct X509Free {
  void operator()(X509* cert) const { X509_free(cert); }
};

}  // namespace

std::optional<PEMBlock> DecodePEM(std::string_view& rest) {
  std::string_view text = rest;
  for (;;) {
    size_t begin = text.find(kBegin);
    // A block starts at the beginning of the input or of a line.
    while (begin != std::string_view::npos && begin > 0 && text[begin - 1] != '\n') {
      begin = text.find(kBegin, begin + 1);
    }
    if (begin == std::string_view::npos) {
      rest = std::string_view();
      return std::nullopt;
    }
    // Moving past the marker before parsing ensures progress, and lets a good block that begins
    // inside a broken one still be found.
    text = text.substr(begin + kBegin.size());
    std::string_view after;
    if (auto block = ParseBlock(text, after)) {
      rest = after;
      return block;
    }
  }
}

std::string EncodePEM(const PEMBlock& block) {
  std::string out = "-----BEGIN " + block.type + "-----\n";
  for (const auto& [key, value] : block.headers) out += key + ": " + value + "\n";
  if (!block.headers.empty()) out += "\n";
  std::string body = Base64Encode(block.bytes);
  // The last line may be shorter: 100 characters give lines of 64 and 36. An empty body gives no
  // line.
  for (size_t i = 0; i < body.size(); i += 64) {
    out += body.substr(i, 64);
    out += '\n';
  }
  out += "-----END " + block.type + "-----\n";
  return out;
}

std::string CertificatePool(std::string_view pem) {
  std::string pool;
  std::string_view rest = pem;
  while (auto block = DecodePEM(rest)) {
    if (block->type != "CERTIFICATE" || !block->headers.empty()) continue;
    const auto* cursor = reinterpret_cast<const unsigned char*>(block->bytes.data());
    std::unique_ptr<X509, X509Free> cert(d2i_X509(nullptr, &cursor, static_cast<long>(block->bytes.size())));
    // d2i_X509 moves `cursor` past what it parsed, so a cursor short of the end means extra bytes
    // after the certificate, and the block is skipped.
    if (!cert || cursor != reinterpret_cast<const unsigned char*>(block->bytes.data()) + block->bytes.size()) continue;
    pool += EncodePEM(*block);
  }
  // OpenSSL's error queue belongs to the thread, so entries left here could be mistaken for the
  // failure of a later call.
  ERR_clear_error();  // parse failures of skipped blocks
  return pool;
}

}  // namespace tavrik::base
