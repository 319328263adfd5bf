// SPDX-License-Identifier: Apache-2.0
#include "tavrik-attest-agent/trust.h"

#include "attest/pem.h"
#include "crypto/secret.h"
#include "env/fs.h"
#include "http/url.h"
#include "text/text.h"

namespace tavrik::agent {
namespace {

// A trust file holds a few public keys; anything near this size is not one.
constexpr size_t kMaxTrustFile = 1 << 20;

}  // namespace

// Loads the keys trusted for response signatures and warns when answers have neither a key nor
// https behind them. LoadTrust prefers the key file over the inline text, and ParseResponsePubs
// turns either into a list. The config is written only after the whole list has parsed, so an
// error leaves the earlier keys in place.
base::Error LoadTrust(base::Env& env, Config& cfg, const std::string& path, std::string_view inline_pem) {
  std::string label;
  std::string source;
  if (!path.empty()) {
    label = "--attest-response-pubkey";
    auto read = env.ReadFile(path, {.limit = kMaxTrustFile, .links = base::Links::kFollow, .regular_only = true});
    if (!read.ok()) return base::Error::Prefix(label, read.error());
    source = std::move(*read);
  } else if (inline_pem.empty()) {
    return base::Error();
  } else {
    label = "TAVRIK_ATTEST_RESPONSE_PUBKEY";
    source = std::string(inline_pem);
  }
  auto keys = ParseResponsePubs(source);
  if (!keys.ok()) return base::Error::Prefix(label, keys.error());
  cfg.response_pub = keys->front();
  // Replaces the old alternates: three keys leave two here, a single key leaves none.
  cfg.response_pub_alt.assign(keys->begin() + 1, keys->end());
  return base::Error();
}

base::Result<std::vector<std::string>> ParseResponsePubs(std::string_view source) {
  std::vector<std::string> keys;
  for (const attest::PemBlock& block : attest::FindPemBlocks(source)) {
    // One block that fails to parse fails the whole source, rather than being skipped.
    TAVRIK_ASSIGN_OR_RETURN(std::string key, attest::ParseEd25519PublicPem(attest::EncodePem(block)));
    keys.push_back(std::move(key));
  }
  // LoadTrust calls front() on the result, so a successful list must never be empty.
  if (keys.empty()) return base::Error::New("attest: no PEM block");
  return keys;
}

void WarnUnauthenticated(std::string_view attest_url, bool trusted, base::Logger& log) {
  if (trusted) return;
  auto url = base::ParseUrl(attest_url);
  if (url.ok() && base::ToLower(url->scheme) == "https") return;
  log.Warn(
      "attest service responses are NOT authenticated (plain http and no --attest-response-pubkey); an on-path "
      "host could substitute the sealed token");
}

}  // namespace tavrik::agent
