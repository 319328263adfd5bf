// SPDX-License-Identifier: Apache-2.0
// Certificates for a pinned CA bundle.
#pragma once

#include <string>
#include <string_view>

#include "errors/result.h"

namespace tavrik::base {

// Keeps the usable certificates of a PEM bundle: every block labelled
// "CERTIFICATE" that has no headers and whose content parses as one X.509
// certificate (with nothing after it). Other blocks, broken blocks and text
// between blocks are skipped without a word. Returns the kept certificates
// re-encoded as PEM, in their order, or the error "no PEM certificates"
// when none is usable.
Result<std::string> FilterPemCertificates(std::string_view pem);

}  // namespace tavrik::base
