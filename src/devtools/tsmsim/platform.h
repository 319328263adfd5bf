// SPDX-License-Identifier: Apache-2.0
// The simulated platform: every field of the evidence that is not the
// guest's report data, measurement or privilege level, with defaults that
// look like a current production machine (an AMD EPYC Genoa with recent
// firmware; a TDX module on a Sapphire Rapids part, a production TD with
// SEPT_VE_DISABLE set), and the tavrik-tsm-sim flags that change each one,
// so that a test can present a stale TCB or a debug TD on purpose.
//
// Thread-safety: values; RegisterPlatformFlags binds a FlagSet used from
// one thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "flags/flags.h"
#include "errors/result.h"
#include "hwreport/snp.h"

namespace tavrik::tsmsim {

struct SnpPlatform {
  uint32_t guest_svn = 0;
  uint64_t policy = 0x30000;  // SMT allowed, reserved bit 17; ABI 0.0
  std::string family_id = std::string(16, '\0');
  std::string image_id = std::string(16, '\0');
  std::string host_data = std::string(32, '\0');
  uint64_t platform_info = 0x3;  // SMT enabled, TSME enabled
  hwreport::SnpTcb current_tcb{.bootloader = 10, .tee = 0, .snp = 23, .microcode = 84};
  hwreport::SnpTcb reported_tcb = current_tcb, committed_tcb = current_tcb, launch_tcb = current_tcb;
  uint8_t cpuid_family = 0x19, cpuid_model = 0x11, cpuid_stepping = 0x01;  // Genoa B1
  hwreport::SnpFirmwareVersion current_version{.major = 1, .minor = 55, .build = 40};
  hwreport::SnpFirmwareVersion committed_version = current_version;
  std::string chip_id;  // 64 bytes; empty: SHA-512 of the VCEK's public key
};

struct TdxPlatform {
  uint64_t td_attributes = uint64_t{1} << 28;  // SEPT_VE_DISABLE
  uint64_t xfam = 0x602e7;                      // x87, SSE, AVX, AVX-512, PKRU, AMX
  std::string tee_tcb_svn;                      // 16 bytes
  std::string mrseam;                           // 48 bytes
  std::string mrconfigid = std::string(48, '\0');
  uint16_t qe_svn = 8, pce_svn = 13;
  std::string cpu_svn;  // 16 bytes: the SGX TCB components in the PCK certificate
  std::string fmspc;    // 6 bytes
  std::string pce_id = std::string(2, '\0');
};

struct PlatformSettings {
  SnpPlatform snp;
  TdxPlatform tdx;
};

// The defaults (see the member initialisers and platform.cc).
PlatformSettings DefaultPlatform();

// The product line the simulated SEV-SNP chip belongs to, as the VCEK's
// product name and the certificates' names spell it.
inline constexpr std::string_view kSNPProductName = "Genoa";

// The flags that change the platform, bound to `values` (flag name to
// text). Each flag's default is the default setting's text.
void RegisterPlatformFlags(base::FlagSet& flags, std::map<std::string, std::string>& values);

// The settings the flags' texts give (the guest's --debug is not among
// them: it sets the SNP policy's debug bit and the TDX DEBUG attribute of
// each report on top). Errors: "--flag: reason".
[[nodiscard]] base::Result<PlatformSettings> ParsePlatformFlags(const std::map<std::string, std::string>& values);

}  // namespace tavrik::tsmsim
