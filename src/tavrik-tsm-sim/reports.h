// Reports in the public architectural layouts (devservice/hardware.h),
// signed with the simulator's keys.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "tavrik-tsm-sim/keys.h"

namespace tavrik::tsmsim {

// What the simulated guest reports about itself.
struct GuestIdentity {
  std::string measurement;  // 48 bytes: SNP MEASUREMENT, TDX MRTD
  bool debug = false;       // SNP policy debug bit, TDX attribute DEBUG
};

// A 1184-byte SEV-SNP attestation report over `report_data` (64 bytes) at
// VMPL `vmpl`, signed with the VCEK.
base::Result<std::string> MakeSNPReport(const SimKeys& keys, const GuestIdentity& guest, std::string_view report_data,
                                        uint32_t vmpl);

// The certificate table with the ARK, ASK and VCEK (DER), as the SEV-SNP
// guest driver hands it out beside the report.
std::string MakeSNPCertTable(const SimKeys& keys);

// A version 4 TDX quote over `report_data` (64 bytes), signed with the
// attestation key; its certification data is the key's certificate chain.
base::Result<std::string> MakeTDXQuote(const SimKeys& keys, const GuestIdentity& guest, std::string_view report_data);

}  // namespace tavrik::tsmsim
