// SPDX-License-Identifier: Apache-2.0
#include "tsmsim/platform.h"

#include <algorithm>
#include <functional>
#include <string_view>
#include <vector>

#include "text/hex.h"
#include "crypto/ossl.h"
#include "hwreport/bytes.h"

namespace tavrik::tsmsim {
namespace {

using base::Error;
using base::Result;
using hwreport::SnpFirmwareVersion;
using hwreport::SnpTcb;

// `count` numbers separated by `separator`, each at most 255.
Result<std::vector<uint8_t>> ParseBytes(std::string_view text, char separator, size_t count) {
  // Each turn cuts one number off the front of the text, and the last takes whatever remains.
  // "1.55.40" with count 3 yields 1, leaves "55.40", yields 55, then takes "40" whole.
  std::vector<uint8_t> values;
  for (size_t i = 0; i < count; ++i) {
    size_t end = i + 1 < count ? text.find(separator) : text.size();
    // Reached only for a number before the last, when the text runs out of separators, as in
    // "1.55" where three are wanted.
    if (end == std::string_view::npos) {
      return Error::New("want " + std::to_string(count) + " numbers separated by '" + separator + "'");
    }
    TAVRIK_ASSIGN_OR_RETURN(uint64_t value, hwreport::ParseUnsigned(text.substr(0, end), 0xff));
    // The cast loses nothing, because the parse above was given 0xff as its limit.
    values.push_back(static_cast<uint8_t>(value));
    // After the last number end equals the text's size, so end + 1 would pass its end, and
    // remove_prefix is undefined beyond the size. The min keeps it to the size and leaves the text
    // empty.
    text.remove_prefix(std::min(text.size(), end + 1));
  }
  return values;
}

// Reads the form that VersionText writes, so the two must keep the same order and separator.
// Indexing the parts is valid because ParseBytes succeeds only with exactly three values.
Result<SnpFirmwareVersion> ParseVersion(std::string_view text) {
  Result<std::vector<uint8_t>> parts = ParseBytes(text, '.', 3);
  if (!parts.ok()) return Error::Prefix("want major.minor.build", parts.error());
  return SnpFirmwareVersion{(*parts)[0], (*parts)[1], (*parts)[2]};
}

// Used for the default text of --snp-tcb, which goes back through SnpTcb::Parse when the flags are
// applied, so the order here has to be the one that parser reads. The default TCB gives
// "10:0:23:84".
std::string TcbText(const SnpTcb& tcb) {
  return std::to_string(tcb.bootloader) + ":" + std::to_string(tcb.tee) + ":" + std::to_string(tcb.snp) + ":" +
         std::to_string(tcb.microcode);
}

// The default firmware gives "1.55.40", which ParseVersion turns back into the same three numbers.
std::string VersionText(const SnpFirmwareVersion& version) {
  return std::to_string(version.major) + "." + std::to_string(version.minor) + "." + std::to_string(version.build);
}

// Takes the lowest four bits first and puts each digit in front of those before it: 0x19 yields
// "9", then "19", and returns "0x19".
std::string HexNumber(uint64_t value) {
  std::string text = "0x";
  std::string digits;
  // The body runs once before the test, so zero gives "0x0" and not a bare "0x".
  do {
    digits.insert(digits.begin(), "0123456789abcdef"[value & 0xf]);
    value >>= 4;
  } while (value != 0);
  return text + digits;
}

// A flag: its name, help, default text and what its text sets. Flags whose
// default text is empty follow another flag unless given.
struct PlatformFlag {
  // The views own no text. The table in Flags() fills them from string literals, which last for
  // the whole program; a temporary string here would leave them dangling.
  std::string_view name;
  std::string_view help;
  // Called with the default settings at registration, so the text shown as a flag's default
  // follows the defaults themselves and needs no second copy.
  std::function<std::string(const PlatformSettings&)> default_text;
  // Changes the settings only once the text has parsed; on an error they stay as they were.
  std::function<Error(PlatformSettings&, std::string_view)> apply;
};

// The returned function holds its own copies of max and set, so it stays usable in the table after
// this call ends. Where a setter casts to a narrower field, max must not exceed that field's
// range, as 0xffff does for the 16-bit SVNs.
auto SetNumber(uint64_t max, std::function<void(PlatformSettings&, uint64_t)> set) {
  return [max, set](PlatformSettings& s, std::string_view text) -> Error {
    TAVRIK_ASSIGN_OR_RETURN(uint64_t value, hwreport::ParseUnsigned(text, max));
    set(s, value);
    return Error();
  };
}

// Accepts one exact length and neither pads nor truncates, so a field set through it keeps its
// fixed size in the evidence.
auto SetHex(size_t size, std::function<void(PlatformSettings&, std::string)> set) {
  return [size, set](PlatformSettings& s, std::string_view text) -> Error {
    TAVRIK_ASSIGN_OR_RETURN(std::string bytes, hwreport::ParseHex(text));
    // The size is counted in bytes after decoding, while the message speaks of digits: for a
    // 16-byte field, 30 digits decode to 15 bytes and the error asks for 32.
    if (bytes.size() != size) {
      return Error::New("want " + std::to_string(2 * size) + " hex digits (" + std::to_string(size) + " bytes)");
    }
    set(s, std::move(bytes));
    return Error();
  };
}

// The setter decides how many TCB fields one text reaches: --snp-tcb writes four, the more
// specific flags one each.
auto SetTcb(std::function<void(PlatformSettings&, SnpTcb)> set) {
  return [set](PlatformSettings& s, std::string_view text) -> Error {
    TAVRIK_ASSIGN_OR_RETURN(SnpTcb tcb, SnpTcb::Parse(text));
    set(s, tcb);
    return Error();
  };
}

// As with SetTcb, one version may go to several fields: --snp-firmware sets both the current and
// the committed one.
auto SetVersion(std::function<void(PlatformSettings&, SnpFirmwareVersion)> set) {
  return [set](PlatformSettings& s, std::string_view text) -> Error {
    TAVRIK_ASSIGN_OR_RETURN(SnpFirmwareVersion version, ParseVersion(text));
    set(s, version);
    return Error();
  };
}

// An empty text makes ParsePlatformFlags skip the flag, so the field keeps its default or what an
// earlier flag gave it. A flag whose field follows another must use this, or its own default text
// would overwrite the value it should follow.
auto Empty() {
  return [](const PlatformSettings&) { return std::string(); };
}

// In the order they apply: a flag that others follow comes first.
const std::vector<PlatformFlag>& Flags() {
  // Built on the first call, with the initialisation guarded by the language, and never deleted,
  // so the table remains usable even while other static objects are destroyed at exit.
  static const std::vector<PlatformFlag>* flags = new std::vector<PlatformFlag>{
      {"snp-tcb", "SEV-SNP current TCB `bootloader:tee:snp:microcode`; also the reported, committed and launch TCB "
                  "unless their flags are given, and the VCEK's SPL extensions",
       [](const PlatformSettings& s) { return TcbText(s.snp.current_tcb); },
       SetTcb([](PlatformSettings& s, SnpTcb tcb) {
         // Overwrites all four, which is why the three narrower flags stand later in the table.
         // With --snp-tcb=9:0:20:80 and --snp-reported-tcb=8:0:20:80, only the reported TCB ends
         // with bootloader 8.
         s.snp.current_tcb = s.snp.reported_tcb = s.snp.committed_tcb = s.snp.launch_tcb = tcb;
       })},
      {"snp-reported-tcb", "SEV-SNP reported TCB `bootloader:tee:snp:microcode`, which the VCEK is issued for "
                           "(default: as --snp-tcb)",
       Empty(), SetTcb([](PlatformSettings& s, SnpTcb tcb) { s.snp.reported_tcb = tcb; })},
      {"snp-committed-tcb", "SEV-SNP committed TCB `bootloader:tee:snp:microcode` (default: as --snp-tcb)", Empty(),
       SetTcb([](PlatformSettings& s, SnpTcb tcb) { s.snp.committed_tcb = tcb; })},
      {"snp-launch-tcb", "SEV-SNP launch TCB `bootloader:tee:snp:microcode` (default: as --snp-tcb)", Empty(),
       SetTcb([](PlatformSettings& s, SnpTcb tcb) { s.snp.launch_tcb = tcb; })},
      {"snp-firmware", "SEV-SNP current firmware `major.minor.build`; also the committed one unless "
                       "--snp-committed-firmware is given",
       [](const PlatformSettings& s) { return VersionText(s.snp.current_version); },
       SetVersion([](PlatformSettings& s, SnpFirmwareVersion v) { s.snp.current_version = s.snp.committed_version = v; })},
      {"snp-committed-firmware", "SEV-SNP committed firmware `major.minor.build` (default: as --snp-firmware)",
       Empty(), SetVersion([](PlatformSettings& s, SnpFirmwareVersion v) { s.snp.committed_version = v; })},
      {"snp-cpuid", "SEV-SNP report's CPUID `family:model:stepping` (the product line: 0x19:0x11 is Genoa)",
       [](const PlatformSettings& s) {
         // Leading zeros are not kept: the default stepping 0x01 is written as 0x1, giving
         // "0x19:0x11:0x1".
         return HexNumber(s.snp.cpuid_family) + ":" + HexNumber(s.snp.cpuid_model) + ":" +
                HexNumber(s.snp.cpuid_stepping);
       },
       [](PlatformSettings& s, std::string_view text) -> Error {
         // All three numbers are parsed before the first is stored, so a bad stepping cannot leave
         // a new family beside an old model.
         Result<std::vector<uint8_t>> parts = ParseBytes(text, ':', 3);
         if (!parts.ok()) return Error::Prefix("want family:model:stepping", parts.error());
         s.snp.cpuid_family = (*parts)[0];
         s.snp.cpuid_model = (*parts)[1];
         s.snp.cpuid_stepping = (*parts)[2];
         return Error();
       }},
      {"snp-chip-id", "`hex` of the SEV-SNP CHIP_ID (64 bytes), also the VCEK's hwID (default: SHA-512 of the "
                      "VCEK's public key)",
       Empty(), SetHex(64, [](PlatformSettings& s, std::string v) { s.snp.chip_id = std::move(v); })},
      {"snp-family-id", "`hex` of the SEV-SNP FAMILY_ID (16 bytes; default: zeros)", Empty(),
       SetHex(16, [](PlatformSettings& s, std::string v) { s.snp.family_id = std::move(v); })},
      {"snp-image-id", "`hex` of the SEV-SNP IMAGE_ID (16 bytes; default: zeros)", Empty(),
       SetHex(16, [](PlatformSettings& s, std::string v) { s.snp.image_id = std::move(v); })},
      {"snp-host-data", "`hex` of the SEV-SNP HOST_DATA (32 bytes; default: zeros)", Empty(),
       SetHex(32, [](PlatformSettings& s, std::string v) { s.snp.host_data = std::move(v); })},
      {"snp-guest-svn", "SEV-SNP GUEST_SVN `n`", [](const PlatformSettings& s) { return std::to_string(s.snp.guest_svn); },
       SetNumber(0xffffffff, [](PlatformSettings& s, uint64_t v) { s.snp.guest_svn = static_cast<uint32_t>(v); })},
      {"snp-platform-info", "SEV-SNP PLATFORM_INFO `bits` (bit 0 SMT enabled, bit 1 TSME enabled)",
       [](const PlatformSettings& s) { return HexNumber(s.snp.platform_info); },
       SetNumber(UINT64_MAX, [](PlatformSettings& s, uint64_t v) { s.snp.platform_info = v; })},
      {"snp-policy", "SEV-SNP guest POLICY `bits` (--debug adds bit 19)",
       [](const PlatformSettings& s) { return HexNumber(s.snp.policy); },
       SetNumber(UINT64_MAX, [](PlatformSettings& s, uint64_t v) { s.snp.policy = v; })},
      {"tdx-attributes", "TDX TD_ATTRIBUTES `bits` (bit 28 SEPT_VE_DISABLE; --debug adds bit 0, DEBUG)",
       [](const PlatformSettings& s) { return HexNumber(s.tdx.td_attributes); },
       SetNumber(UINT64_MAX, [](PlatformSettings& s, uint64_t v) { s.tdx.td_attributes = v; })},
      {"tdx-xfam", "TDX XFAM `bits`", [](const PlatformSettings& s) { return HexNumber(s.tdx.xfam); },
       SetNumber(UINT64_MAX, [](PlatformSettings& s, uint64_t v) { s.tdx.xfam = v; })},
      {"tdx-tee-tcb-svn", "`hex` of the TDX TEE_TCB_SVN (16 bytes)",
       [](const PlatformSettings& s) { return base::HexEncode(s.tdx.tee_tcb_svn); },
       SetHex(16, [](PlatformSettings& s, std::string v) { s.tdx.tee_tcb_svn = std::move(v); })},
      {"tdx-mrseam", "`hex` of the TDX MRSEAM (48 bytes)",
       [](const PlatformSettings& s) { return base::HexEncode(s.tdx.mrseam); },
       SetHex(48, [](PlatformSettings& s, std::string v) { s.tdx.mrseam = std::move(v); })},
      {"tdx-mrconfigid", "`hex` of the TDX MRCONFIGID (48 bytes; default: zeros)", Empty(),
       SetHex(48, [](PlatformSettings& s, std::string v) { s.tdx.mrconfigid = std::move(v); })},
      {"tdx-qe-svn", "TDX quoting enclave SVN `n` (quote header and QE report ISVSVN)",
       [](const PlatformSettings& s) { return std::to_string(s.tdx.qe_svn); },
       SetNumber(0xffff, [](PlatformSettings& s, uint64_t v) { s.tdx.qe_svn = static_cast<uint16_t>(v); })},
      {"tdx-pce-svn", "TDX PCE SVN `n` (quote header and the PCK certificate's PCESVN)",
       [](const PlatformSettings& s) { return std::to_string(s.tdx.pce_svn); },
       SetNumber(0xffff, [](PlatformSettings& s, uint64_t v) { s.tdx.pce_svn = static_cast<uint16_t>(v); })},
      {"tdx-cpu-svn", "`hex` of the TDX platform's CPUSVN (16 bytes): the QE report's CPUSVN and the PCK "
                      "certificate's SGX TCB components",
       [](const PlatformSettings& s) { return base::HexEncode(s.tdx.cpu_svn); },
       SetHex(16, [](PlatformSettings& s, std::string v) { s.tdx.cpu_svn = std::move(v); })},
      {"tdx-fmspc", "`hex` of the TDX platform's FMSPC (6 bytes), in the PCK certificate",
       [](const PlatformSettings& s) { return base::HexEncode(s.tdx.fmspc); },
       SetHex(6, [](PlatformSettings& s, std::string v) { s.tdx.fmspc = std::move(v); })},
      {"tdx-pce-id", "`hex` of the TDX PCE-ID (2 bytes), in the PCK certificate",
       [](const PlatformSettings& s) { return base::HexEncode(s.tdx.pce_id); },
       SetHex(2, [](PlatformSettings& s, std::string v) { s.tdx.pce_id = std::move(v); })},
  };
  return *flags;
}

}  // namespace

PlatformSettings DefaultPlatform() {
  // The SEV-SNP half is complete from its member initialisers, with chip_id left empty on purpose.
  // The TDX strings that platform.h leaves empty are filled in below.
  PlatformSettings settings;
  // A TDX module 1.5 at minor SVN 3, a Sapphire Rapids FMSPC, recent
  // microcode SVNs.
  settings.tdx.tee_tcb_svn = std::string("\x03\x01\x02\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00", 16);
  // A SHA-512 digest has 64 bytes and MRSEAM 48, so the digest is cut. The value is the same on
  // every run.
  settings.tdx.mrseam = base::Sha512("tavrik-tsm-sim TDX module 1.5").substr(0, 48);
  // The explicit length is needed because the bytes contain zeros: built from the bare literal,
  // the string would end at the first one, after 7 bytes instead of 16.
  settings.tdx.cpu_svn = std::string("\x0b\x0b\x03\x03\xff\xff\x01\x00\x00\x00\x00\x00\x00\x00\x00\x00", 16);
  // This literal begins with a zero byte, so without the length the string would be empty.
  settings.tdx.fmspc = std::string("\x00\x80\x6f\x05\x00\x00", 6);
  return settings;
}

// Flags are bound to entries of the map, so it has to outlive their use, and its entries must not
// be erased meanwhile.
void RegisterPlatformFlags(base::FlagSet& flags, std::map<std::string, std::string>& values) {
  PlatformSettings defaults = DefaultPlatform();
  for (const PlatformFlag& flag : Flags()) {
    // Indexing creates the entry if it is absent. Its address stays valid as later flags add
    // theirs, since a std::map does not move its elements; a container that relocates them would
    // break the earlier bindings.
    flags.String(&values[std::string(flag.name)], std::string(flag.name), flag.default_text(defaults),
                 std::string(flag.help));
  }
}

// Walks the table and not the map, whose alphabetical order would apply snp-reported-tcb before
// snp-tcb and lose it. Names in the map that the table does not have are ignored.
Result<PlatformSettings> ParsePlatformFlags(const std::map<std::string, std::string>& values) {
  PlatformSettings settings = DefaultPlatform();
  for (const PlatformFlag& flag : Flags()) {
    auto found = values.find(std::string(flag.name));
    // A missing entry and an empty text mean the same: leave the setting alone.
    if (found == values.end() || found->second.empty()) continue;
    // The first failure ends the parse, and the partly changed settings are dropped with it, so a
    // caller gets either all flags applied or an error.
    if (Error error = flag.apply(settings, found->second); !error.ok()) {
      return Error::Prefix("--" + std::string(flag.name), error);
    }
  }
  return settings;
}

}  // namespace tavrik::tsmsim
