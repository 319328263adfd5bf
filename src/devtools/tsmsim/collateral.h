// SPDX-License-Identifier: Apache-2.0
// The collateral a verifier of the simulator's evidence fetches from the
// vendors' public services, made and signed by the simulator's keys: for
// SEV-SNP the VCEK and the ASK/ARK chain of the product line (the key
// distribution service's layout, /vcek/v1/<product>/...); for TDX the PCK
// CRL and the root CA CRL, the TCB info for the FMSPC and the TD quoting
// enclave's identity (the provisioning certification service's v4 layout,
// /sgx|tdx/certification/v4/...), signed by the TCB signing certificate.
//
// The TCB info publishes the default platform's TCB as UpToDate and one
// level below it (TEE_TCB_SVN minor one lower) as OutOfDate; a platform
// below both matches no level. The QE identity's level is the default QE
// SVN.
//
// The collateral is handed over as a manifest that tavrik-attest-dev
// serves (--collateral): a JSON array of
//   {"path", "query": {name: value}, "contentType", "headers": {name: value},
//    "body" (base64)}
// where a request matches an entry by its path and by carrying each query
// parameter (values compared without regard to case).
//
// Thread-safety: free functions without shared state.
#pragma once

#include <string>

#include "errors/result.h"
#include "time/time.h"
#include "tsmsim/keys.h"

namespace tavrik::tsmsim {

// The manifest's JSON text, issued at `now` (in whole seconds: the
// fraction is dropped) and valid for 30 days.
[[nodiscard]] base::Result<std::string> MakeCollateralManifest(const SimKeys& keys, base::Time now);

}  // namespace tavrik::tsmsim
