// SPDX-License-Identifier: Apache-2.0
// Reports in the public architectural layouts (hwreport/), signed with the
// simulator's keys.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "errors/result.h"
#include "tsmsim/keys.h"

namespace tavrik::tsmsim {

// What the simulated guest reports about itself.
struct GuestIdentity {
  std::string measurement;  // 48 bytes: SNP MEASUREMENT, TDX MRTD
  bool debug = false;       // SNP policy debug bit, TDX attribute DEBUG
};

// A 1184-byte SEV-SNP attestation report over `report_data` (64 bytes) at
// VMPL `vmpl`, with the platform fields of `keys.platform`, signed with the
// VCEK.
base::Result<std::string> MakeSnpReport(const SimKeys& keys, const GuestIdentity& guest, std::string_view report_data,
                                        uint32_t vmpl);

// The certificate table with the VCEK, ASK and ARK (DER), as the SEV-SNP
// guest driver hands it out beside the report.
std::string MakeSnpCertTable(const SimKeys& keys);

// A version 4 TDX quote over `report_data` (64 bytes), signed with the
// attestation key; its certification data (type 6) holds the QE report
// binding that key, signed with the PCK key, and the PCK chain (type 5).
base::Result<std::string> MakeTdxQuote(const SimKeys& keys, const GuestIdentity& guest, std::string_view report_data);

}  // namespace tavrik::tsmsim
