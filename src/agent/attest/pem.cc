// SPDX-License-Identifier: Apache-2.0
#include "attest/pem.h"

#include <fmt/format.h>

#include <algorithm>
#include <iterator>

#include "crypto/ossl.h"
#include "crypto/secret.h"
#include "text/base64.h"

namespace tavrik::attest {

using base::ClearOpenSslErrors;
using base::KeyKind;
using base::OpenSslError;
using base::PkeyPtr;

namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kLineBegin = "\n-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kLineEnd = "\n-----END ";
constexpr std::string_view kDashes = "-----";

std::string_view TrimRightBlanks(std::string_view text) {
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A header's name or value without surrounding blanks and carriage
// returns: a line end of "\r\r\n" leaves one "\r" on the line, which
// belongs to no value and would not survive re-encoding.
std::string_view TrimHeaderPart(std::string_view text) {
  auto is_space = [](char c) { return c == ' ' || c == '\t' || c == '\r'; };
  while (!text.empty() && is_space(text.back())) text.remove_suffix(1);
  while (!text.empty() && is_space(text.front())) text.remove_prefix(1);
  return text;
}

// Splits off the first line: the line without its "\n" or "\r\n" and
// without trailing blanks, and the bytes after the line end.
std::pair<std::string_view, std::string_view> SplitLine(std::string_view data) {
  size_t newline = data.find('\n');
  // The empty rest still points into `data`, so offsets can be taken of it.
  if (newline == std::string_view::npos) return {TrimRightBlanks(data), data.substr(data.size())};
  size_t line_end = newline;
  if (line_end > 0 && data[line_end - 1] == '\r') --line_end;
  return {TrimRightBlanks(data.substr(0, line_end)), data.substr(newline + 1)};
}

// The base64 body with blanks and line ends removed, decoded strictly.
std::optional<base::SecretBytes> DecodeBody(std::string_view body) {
  std::string compact;
  compact.reserve(body.size());
  for (char c : body) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n') compact.push_back(c);
  }
  base::Result<std::string> decoded = base::Base64Decode(compact);
  base::Wipe(compact);
  if (!decoded.ok()) return std::nullopt;
  return base::SecretBytes::Adopt(std::move(decoded).value());
}

// The DER subject-public-key-info of an Ed25519 key is this prefix and
// the 32 key bytes; any other encoding goes through OpenSSL's decoder.
constexpr unsigned char kEd25519PublicPrefix[] = {0x30, 0x2a, 0x30, 0x05, 0x06, 0x03, 0x2b,
                                                  0x65, 0x70, 0x03, 0x21, 0x00};

// The offset of `part`, a view into `data`, from the start of `data`.
size_t Offset(std::string_view data, std::string_view part) { return static_cast<size_t>(part.data() - data.data()); }

bool IsBase64BodyChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=' || c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// The searches of one DecodePem call. Each kind of search is asked from
// positions that never move backwards, so an answer found earlier that
// still lies ahead of the new position is the answer again: every byte is
// scanned once per kind, and the reader stays linear in its input whatever
// the input repeats.
class ForwardScans {
 public:
  explicit ForwardScans(std::string_view data) : data_(data) {}

  // The offset of the first "\n-----END " at or after `from`, or npos.
  size_t FirstLineEnd(size_t from) {
    return Cached(line_end_, from, [&] { return data_.find(kLineEnd, from); });
  }

  // The offset of the first line at or after `from` (a line start) that
  // holds no colon, or npos when every line up to the end has one.
  size_t FirstLineWithoutColon(size_t from) {
    return Cached(header_end_, from, [&] {
      std::string_view rest = data_.substr(from);
      while (!rest.empty()) {
        auto [line, next] = SplitLine(rest);
        if (line.find(':') == std::string_view::npos) return Offset(data_, rest);
        rest = next;
      }
      return std::string_view::npos;
    });
  }

  // The offset of the first byte at or after `from` that cannot be part of
  // a base64 body, or the input's size.
  size_t FirstNonBase64(size_t from) {
    return Cached(non_base64_, from, [&] {
      size_t at = from;
      while (at < data_.size() && IsBase64BodyChar(data_[at])) ++at;
      return at;
    });
  }

 private:
  struct Answer {
    bool known = false;
    size_t from = 0;
    size_t at = 0;  // npos: none up to the end
  };

  template <typename Scan>
  static size_t Cached(Answer& answer, size_t from, Scan scan) {
    if (!answer.known || from < answer.from || from > answer.at) {
      answer = Answer{true, from, scan()};
    }
    return answer.at;
  }

  std::string_view data_;
  Answer line_end_;
  Answer header_end_;
  Answer non_base64_;
};

}  // namespace

std::optional<PemBlock> DecodePem(std::string_view data, std::string_view* rest_out) {
  if (rest_out != nullptr) *rest_out = data;
  ForwardScans scans(data);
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
    rest = after_type;
    if (!type_line.ends_with(kDashes)) continue;
    type_line.remove_suffix(kDashes.size());

    // Header lines ("name: value") run up to the first line without a
    // colon; input that ends inside them holds no further block.
    const size_t headers_at = Offset(data, rest);
    const size_t body_at = scans.FirstLineWithoutColon(headers_at);
    if (body_at == std::string_view::npos) return std::nullopt;
    const bool has_headers = body_at != headers_at;
    std::string_view body_start = data.substr(body_at);

    size_t end_index = 0;
    size_t end_trailer_index = 0;
    if (!has_headers && body_start.starts_with(kEnd)) {
      end_trailer_index = kEnd.size();
    } else {
      size_t end_at = scans.FirstLineEnd(body_at);
      if (end_at == std::string_view::npos) continue;
      end_index = end_at - body_at;
      end_trailer_index = end_index + kLineEnd.size();
    }
    // The END line names the same label, ends with five dashes and nothing
    // but blanks follows on that line.
    std::string_view end_trailer = body_start.substr(end_trailer_index);
    size_t end_trailer_size = type_line.size() + kDashes.size();
    if (end_trailer.size() < end_trailer_size) continue;
    std::string_view after_end_line = end_trailer.substr(end_trailer_size);
    end_trailer = end_trailer.substr(0, end_trailer_size);
    if (!end_trailer.starts_with(type_line) || !end_trailer.ends_with(kDashes)) continue;
    if (!SplitLine(after_end_line).first.empty()) continue;

    // A body with a character outside base64 cannot decode; skipping it
    // without decoding keeps many BEGIN lines before one END linear.
    if (scans.FirstNonBase64(body_at) < body_at + end_index) continue;
    std::optional<base::SecretBytes> bytes = DecodeBody(body_start.substr(0, end_index));
    if (!bytes.has_value()) continue;

    PemBlock block;
    block.type = std::string(type_line);
    for (std::string_view headers = data.substr(headers_at, body_at - headers_at); !headers.empty();) {
      auto [line, next] = SplitLine(headers);
      size_t colon = line.find(':');
      block.headers.emplace_back(std::string(TrimHeaderPart(line.substr(0, colon))),
                                 std::string(TrimHeaderPart(line.substr(colon + 1))));
      headers = next;
    }
    block.bytes = std::move(*bytes);
    if (rest_out != nullptr) *rest_out = SplitLine(after_end_line).second;
    return block;
  }
}

std::vector<PemBlock> FindPemBlocks(std::string_view data) {
  std::vector<PemBlock> blocks;
  std::string_view rest = data;
  while (std::optional<PemBlock> block = DecodePem(rest, &rest)) blocks.push_back(std::move(*block));
  return blocks;
}

std::string EncodePem(const PemBlock& block) {
  std::string pem = fmt::format("-----BEGIN {}-----\n", block.type);
  for (const auto& [name, value] : block.headers) pem += fmt::format("{}: {}\n", name, value);
  if (!block.headers.empty()) pem += '\n';
  std::string body = base::Base64Encode(block.bytes.view());
  for (size_t at = 0; at < body.size(); at += 64) {
    pem.append(body, at, 64);
    pem += '\n';
  }
  base::Wipe(body);
  pem += fmt::format("-----END {}-----\n", block.type);
  return pem;
}

base::Result<std::string> ParseEd25519PublicPem(std::string_view pem) {
  std::optional<PemBlock> block = DecodePem(pem);
  if (!block.has_value()) return base::Error::New("attest: no PEM block");
  std::string_view der = block->bytes.view();
  if (der.size() == sizeof kEd25519PublicPrefix + 32 &&
      std::equal(std::begin(kEd25519PublicPrefix), std::end(kEd25519PublicPrefix), der.begin(),
                 [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); })) {
    return std::string(der.substr(sizeof kEd25519PublicPrefix));
  }
  const unsigned char* cursor = block->bytes.data();
  const unsigned char* end = cursor + block->bytes.size();
  ClearOpenSslErrors();
  PkeyPtr key(d2i_PUBKEY(nullptr, &cursor, static_cast<long>(block->bytes.size())));
  if (key == nullptr) return base::Error::Prefix("attest: parse PKIX public key", OpenSslError("d2i_PUBKEY"));
  ClearOpenSslErrors();  // decoders tried before the right one may leave reasons behind
  if (cursor != end) return base::Error::New("attest: parse PKIX public key: trailing data after the key");
  if (EVP_PKEY_is_a(key.get(), "ED25519") != 1) {
    return base::Error::New(fmt::format("attest: key is {} public key, want ed25519", KeyKind(key.get())));
  }
  std::string raw(32, '\0');
  size_t size = raw.size();
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()), &size) != 1 ||
      size != raw.size()) {
    return base::Error::Prefix("attest: parse PKIX public key", OpenSslError("EVP_PKEY_get_raw_public_key"));
  }
  return raw;
}

}  // namespace tavrik::attest
