// PEM blocks and certificate bundles.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrik::base {

struct PEMBlock {
  std::string type;  // the label after "BEGIN "
  std::vector<std::pair<std::string, std::string>> headers;
  std::string bytes;  // the decoded body
};

// Finds the next well-formed PEM block in `rest`, skipping any text before
// it (and malformed blocks), and advances `rest` past it. std::nullopt when
// there is none left.
std::optional<PEMBlock> DecodePEM(std::string_view& rest);

// The block as PEM text (64-character lines).
std::string EncodePEM(const PEMBlock& block);

// The certificates of a PEM bundle that can serve as trusted roots: every
// block labelled CERTIFICATE, without headers, that parses as X.509,
// re-encoded as PEM. Other blocks and broken certificates are skipped
// without a word. Empty when none qualifies.
std::string CertificatePool(std::string_view pem);

}  // namespace tavrik::base
