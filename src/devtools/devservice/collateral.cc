// SPDX-License-Identifier: Apache-2.0
#include "devservice/collateral.h"

#include <cctype>

#include "text/base64.h"
#include "text/hex.h"
#include "json/json.h"

namespace tavrik::devservice {
namespace {

using base::Error;
using base::Result;

// Serves canned collateral from a JSON manifest. Parse turns the manifest into entries, decoding
// their bodies once; Answer then looks a request up by path and query parameters, and TdxTcbInfos
// picks the TCB documents out of the same entries together with their issuer chains. Entries keep
// the manifest's order, which decides between several that match. Parameter values and header
// names are compared through this helper, ignoring case, while paths and parameter names must
// match exactly.
bool SameIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

// The parameters of a query string, undecoded (collateral parameters are
// plain tokens).
std::map<std::string, std::string> QueryParameters(std::string_view query) {
  std::map<std::string, std::string> parameters;
  while (!query.empty()) {
    size_t end = query.find('&');
    std::string_view pair = query.substr(0, end);
    size_t equals = pair.find('=');
    // A repeated name keeps its last value, and a name without "=" gets an empty one: "a=1&b&a=2"
    // gives a=2 and b="".
    parameters[std::string(pair.substr(0, equals))] =
        equals == std::string_view::npos ? "" : std::string(pair.substr(equals + 1));
    query.remove_prefix(end == std::string_view::npos ? query.size() : end + 1);
  }
  return parameters;
}

// Fails on the first value that is not a string instead of converting it, so a number in the
// manifest must be quoted.
Result<std::map<std::string, std::string>> StringMap(const base::Json& json) {
  std::map<std::string, std::string> map;
  if (!json.is_object()) return Error::New("not an object");
  for (const auto& [name, value] : json.items()) {
    if (!value.is_string()) return Error::New(name + " is not a string");
    map[name] = value.get<std::string>();
  }
  return map;
}

}  // namespace

// All or nothing: one bad entry fails the whole manifest, and the error gives its position counted
// from 1.
Result<Collateral> Collateral::Parse(std::string_view manifest) {
  TAVRIK_ASSIGN_OR_RETURN(base::Json json, base::ParseJson(manifest));
  if (!json.is_array()) return Error::New("the collateral manifest is not a JSON array");
  Collateral collateral;
  for (size_t i = 0; i < json.size(); ++i) {
    const base::Json& item = json[i];
    // The lambda catches the early returns of the macros inside it, so that each error of an entry
    // passes through the one place below that adds its position.
    auto parsed = [&]() -> Result<Entry> {
      if (!item.is_object() || !item.contains("path") || !item["path"].is_string() || !item.contains("body") ||
          !item["body"].is_string()) {
        return Error::New("wants \"path\" and \"body\" strings");
      }
      Entry entry;
      entry.path = item["path"].get<std::string>();
      // Without "query" the map is empty, and the entry then matches its path whatever the
      // parameters.
      TAVRIK_ASSIGN_OR_RETURN(entry.query, StringMap(item.value("query", base::Json::object())));
      entry.content_type = item.value("contentType", "application/octet-stream");
      TAVRIK_ASSIGN_OR_RETURN(auto headers, StringMap(item.value("headers", base::Json::object())));
      entry.headers.assign(headers.begin(), headers.end());
      TAVRIK_ASSIGN_OR_RETURN(entry.body, base::Base64Decode(item["body"].get<std::string>()));
      return entry;
    }();
    if (!parsed.ok()) return Error::Prefix("collateral entry " + std::to_string(i + 1), parsed.error());
    collateral.entries_.push_back(std::move(*parsed));
  }
  return collateral;
}

// Returns nullopt only when no entry has the path, leaving the request to the caller; a known path
// with other parameters is a 404 here. The first match wins, so an entry with fewer parameters
// must come after the more specific ones for its path.
std::optional<Reply> Collateral::Answer(const Request& request) const {
  std::map<std::string, std::string> parameters = QueryParameters(request.Query());
  bool known = false;
  for (const Entry& entry : entries_) {
    if (entry.path != request.Path()) continue;
    known = true;
    bool matches = true;
    // Only the entry's own parameters are checked; extra ones in the request are ignored. An entry
    // with id=0A matches "?id=0a&x=1".
    for (const auto& [name, value] : entry.query) {
      auto found = parameters.find(name);
      matches = matches && found != parameters.end() && SameIgnoringCase(found->second, value);
    }
    if (!matches) continue;
    // Checked after the match, so a POST with unknown parameters gets the 404 and not the 405.
    if (request.method != "GET") return ErrorReply(405, "method_not_allowed", "collateral is fetched with GET");
    return Reply{.status = 200, .headers = entry.headers, .content_type = entry.content_type, .body = entry.body};
  }
  if (known) return ErrorReply(404, "not_found", "no collateral for these parameters");
  return std::nullopt;
}

// Gives one document for each entry on the TCB path, in manifest order; its chain stays empty when
// the header is absent.
std::vector<Collateral::SignedDocument> Collateral::TdxTcbInfos() const {
  std::vector<SignedDocument> documents;
  for (const Entry& entry : entries_) {
    if (entry.path != "/tdx/certification/v4/tcb") continue;
    SignedDocument document{entry.body, ""};
    for (const auto& [name, value] : entry.headers) {
      if (!SameIgnoringCase(name, "TCB-Info-Issuer-Chain")) continue;
      for (size_t i = 0; i < value.size(); ++i) {
        // Needs two characters after the "%", so value[i + 2] stays in range. "%2D" gives 2 and
        // 13, and 2 << 4 | 13 is 45, a "-".
        int high = i + 2 < value.size() && value[i] == '%' ? base::HexDigitValue(value[i + 1]) : -1;
        int low = high >= 0 ? base::HexDigitValue(value[i + 2]) : -1;
        if (low >= 0) {
          document.issuer_chain_pem += static_cast<char>(high << 4 | low);
          i += 2;
        } else {
          // Ordinary characters land here, as does a "%" without two hex digits after it, which is
          // kept as it stands.
          document.issuer_chain_pem += value[i];
        }
      }
    }
    documents.push_back(std::move(document));
  }
  return documents;
}

}  // namespace tavrik::devservice
