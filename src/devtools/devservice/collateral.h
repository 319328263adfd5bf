// SPDX-License-Identifier: Apache-2.0
// Serves the collateral that verifiers of hardware evidence fetch from the
// vendors' public services, in their layout, from a manifest that
// tavrik-tsm-sim writes (--collateral-out): a JSON array of
//   {"path", "query": {name: value}, "contentType", "headers": {name: value},
//    "body" (base64)}.
// A GET matches an entry by its path and by carrying each of the entry's
// query parameters (values compared without regard to letter case; other
// parameters are ignored).
//
// Thread-safety: a parsed Collateral is read-only.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors/result.h"
#include "devservice/exchange.h"

namespace tavrik::devservice {

class Collateral {
 public:
  // Errors name the entry that is malformed.
  [[nodiscard]] static base::Result<Collateral> Parse(std::string_view manifest);

  // The answer to a GET of a collateral path; nothing when no entry has
  // the request's path (a known path with other parameters answers 404).
  std::optional<Reply> Answer(const Request& request) const;

  // The TDX TCB infos served (/tdx/certification/v4/tcb): each body and
  // its TCB-Info-Issuer-Chain header, percent-decoded.
  struct SignedDocument {
    std::string body;
    std::string issuer_chain_pem;
  };
  std::vector<SignedDocument> TdxTcbInfos() const;

 private:
  struct Entry {
    std::string path;
    std::map<std::string, std::string> query;
    std::string content_type;
    HeaderList headers;
    std::string body;
  };
  std::vector<Entry> entries_;
};

}  // namespace tavrik::devservice
