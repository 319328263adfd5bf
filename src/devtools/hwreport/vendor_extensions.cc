// SPDX-License-Identifier: Apache-2.0
#include "hwreport/vendor_extensions.h"

#include <optional>
#include <utility>
#include <vector>
#include <string_view>

#include "crypto/ossl.h"
#include "hwreport/bytes.h"
#include "hwreport/der.h"

namespace tavrik::hwreport {
namespace {

using base::Error;
using base::OpenSslError;
using base::OpenSslPtr;
using base::Result;

// Writes and reads the X.509 extensions in which VCEK and PCK certificates carry hardware
// identifiers and TCB levels. Writers build the content with the der helpers and attach it through
// AddRaw; readers fetch it through Raw, which refuses a repeated extension, and then check its
// form and ranges. A VCEK has one extension per value, while the SGX data is a single extension of
// nested OID and value pairs, which Members splits up for lookup. Both directions share the OID
// constants and the kSPLs table, so a change there affects writing and reading alike.
constexpr std::string_view kVCEKStructVersionOID = "1.3.6.1.4.1.3704.1.1";
constexpr std::string_view kVCEKProductNameOID = "1.3.6.1.4.1.3704.1.2";
constexpr std::string_view kVCEKSPLPrefix = "1.3.6.1.4.1.3704.1.3.";  // 1 bootloader, 2 TEE, 3 SNP, 8 microcode
constexpr std::string_view kVCEKHWIDOID = "1.3.6.1.4.1.3704.1.4";
constexpr std::string_view kSGXExtensionOID = "1.2.840.113741.1.13.1";

// SgxOid("2.17") gives "1.2.840.113741.1.13.1.2.17".
std::string SgxOid(std::string_view suffix) { return std::string(kSGXExtensionOID) + "." + std::string(suffix); }

// `value` becomes the extension's content as it stands, so DER that the content needs must already
// be in it.
Error AddRaw(X509* cert, std::string_view oid, std::string_view value) {
  // The copy supplies the terminating NUL that a string_view lacks; the 1 restricts OBJ_txt2obj to
  // dotted numeric OIDs.
  OpenSslPtr<ASN1_OBJECT, ASN1_OBJECT_free> object(OBJ_txt2obj(std::string(oid).c_str(), 1));
  OpenSslPtr<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free> data(ASN1_OCTET_STRING_new());
  if (!object || !data ||
      ASN1_OCTET_STRING_set(data.get(), reinterpret_cast<const unsigned char*>(value.data()),
                            static_cast<int>(value.size())) != 1) {
    return OpenSslError("ASN1_OCTET_STRING_set");
  }
  // The 0 marks the extension as not critical. OpenSSL copies the object and the data here, and
  // X509_add_ext adds a copy of the extension, so all three owners still free their own.
  OpenSslPtr<X509_EXTENSION, X509_EXTENSION_free> extension(
      X509_EXTENSION_create_by_OBJ(nullptr, object.get(), 0, data.get()));
  if (!extension || X509_add_ext(cert, extension.get(), -1) != 1) return OpenSslError("X509_add_ext");
  return Error();
}

// The value of the one extension `oid`, or nothing when there is none.
Result<std::optional<std::string>> Raw(const X509* cert, std::string_view oid) {
  OpenSslPtr<ASN1_OBJECT, ASN1_OBJECT_free> object(OBJ_txt2obj(std::string(oid).c_str(), 1));
  if (!object) return OpenSslError("OBJ_txt2obj");
  int at = X509_get_ext_by_OBJ(cert, object.get(), -1);
  // Absence is not an error at this level; callers turn it into a message that names the
  // extension.
  if (at < 0) return std::optional<std::string>();
  // The search resumes after `at`, so a hit here means a second extension with the same OID.
  if (X509_get_ext_by_OBJ(cert, object.get(), at) >= 0) return Error::New("extension " + std::string(oid) + " twice");
  // The data still belongs to the certificate, which is why it is copied into a string.
  const ASN1_OCTET_STRING* data = X509_EXTENSION_get_data(X509_get_ext(cert, at));
  return std::optional<std::string>(
      std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)), ASN1_STRING_length(data)));
}

// Ties the last arc of an OID to the SnpTcb member that holds its level. The member pointer lets
// the writing and the reading loop share one table, so they cannot disagree on the pairing.
struct Spl {
  std::string_view arc;
  std::string_view name;
  uint8_t SnpTcb::*level;
};
// The row "8" stands for the OID ending in 1.3.8 and for tcb.microcode. The arcs 4 to 7 have no
// member and are written as zero by AddVcekExtensions.
constexpr Spl kSPLs[] = {{"1", "bootloader SPL", &SnpTcb::bootloader},
                         {"2", "TEE SPL", &SnpTcb::tee},
                         {"3", "SNP SPL", &SnpTcb::snp},
                         {"8", "microcode SPL", &SnpTcb::microcode}};

}  // namespace

// Call this before the certificate is signed, since the signature covers the extensions. An error
// returns at once and leaves the extensions added so far in `cert`.
Error AddVcekExtensions(X509* cert, const VcekExtensions& extensions) {
  TAVRIK_RETURN_IF_ERROR(AddRaw(cert, kVCEKStructVersionOID, der::Unsigned(der::kInteger, 1)));
  TAVRIK_RETURN_IF_ERROR(AddRaw(cert, kVCEKProductNameOID, der::Element(der::kIA5String, extensions.product_name)));
  for (const Spl& spl : kSPLs) {
    TAVRIK_RETURN_IF_ERROR(AddRaw(cert, std::string(kVCEKSPLPrefix) + std::string(spl.arc),
                                  der::Unsigned(der::kInteger, extensions.tcb.*spl.level)));
  }
  for (std::string_view unused : {"4", "5", "6", "7"}) {
    TAVRIK_RETURN_IF_ERROR(
        AddRaw(cert, std::string(kVCEKSPLPrefix) + std::string(unused), der::Unsigned(der::kInteger, 0)));
  }
  // The hardware id goes in as 64 raw bytes without a DER tag, and ReadVcekExtensions expects it
  // that way.
  return AddRaw(cert, kVCEKHWIDOID, Fixed(extensions.hwid, kSNPChipIdSize));
}

// Neither the structure version nor the arcs 4 to 7 are looked at, so their absence or value does
// not affect the result.
Result<VcekExtensions> ReadVcekExtensions(const X509* cert) {
  VcekExtensions extensions;
  TAVRIK_ASSIGN_OR_RETURN(std::optional<std::string> product, Raw(cert, kVCEKProductNameOID));
  if (!product) return Error::New("VCEK has no product name extension");
  der::Reader product_reader(*product);
  // Kept as a Result instead of using the macro, so that the error can name the extension rather
  // than the DER detail.
  Result<std::string_view> name = product_reader.Next(der::kIA5String);
  if (!name.ok() || !product_reader.empty()) return Error::New("VCEK product name extension is malformed");
  extensions.product_name = std::string(*name);
  for (const Spl& spl : kSPLs) {
    TAVRIK_ASSIGN_OR_RETURN(std::optional<std::string> value,
                            Raw(cert, std::string(kVCEKSPLPrefix) + std::string(spl.arc)));
    if (!value) return Error::New("VCEK has no " + std::string(spl.name) + " extension");
    der::Reader reader(*value);
    Result<uint64_t> level = reader.NextUnsigned(der::kInteger);
    // The range is checked before the narrowing cast, which would turn 256 into 0. ok() comes
    // first because a failed result has no level to read.
    if (!level.ok() || *level > 0xff || !reader.empty()) {
      return Error::New("VCEK " + std::string(spl.name) + " extension is malformed");
    }
    extensions.tcb.*spl.level = static_cast<uint8_t>(*level);
  }
  TAVRIK_ASSIGN_OR_RETURN(std::optional<std::string> hwid, Raw(cert, kVCEKHWIDOID));
  if (!hwid) return Error::New("VCEK has no hardware id extension");
  if (hwid->size() != kSNPChipIdSize) return Error::New("VCEK hardware id extension is not 64 bytes");
  extensions.hwid = std::move(*hwid);
  return extensions;
}

Error AddSgxExtension(X509* cert, const SgxExtension& extension) {
  // Wraps a value that is already DER as SEQUENCE { OID, value }, the shape that Members::Parse
  // takes apart.
  auto member = [](std::string_view suffix, std::string_view value_der) {
    return der::Element(der::kSequence, der::ObjectIdentifier(SgxOid(suffix)) + std::string(value_der));
  };
  // Sized before the loop, so all sixteen indexes are valid even when the caller's string is
  // shorter.
  std::string cpu_svn = Fixed(extension.cpu_svn, 16);
  std::string tcb;
  for (size_t i = 0; i < 16; ++i) {
    // Component arcs count from 1: byte 0 goes to 2.1 and byte 15 to 2.16. The cast matters where
    // char is signed, as 0xff would otherwise widen to a huge number.
    tcb += member("2." + std::to_string(i + 1), der::Unsigned(der::kInteger, static_cast<uint8_t>(cpu_svn[i])));
  }
  tcb += member("2.17", der::Unsigned(der::kInteger, extension.pce_svn));
  // Repeats the sixteen components as one string; ReadSgx requires both forms to agree.
  tcb += member("2.18", der::Element(der::kOctetString, cpu_svn));
  std::string value = member("1", der::Element(der::kOctetString, Fixed(extension.ppid, 16))) +
                      member("2", der::Element(der::kSequence, tcb)) +
                      member("3", der::Element(der::kOctetString, Fixed(extension.pce_id, 2))) +
                      member("4", der::Element(der::kOctetString, Fixed(extension.fmspc, 6))) +
                      member("5", der::Unsigned(der::kEnumerated, extension.sgx_type));
  return AddRaw(cert, kSGXExtensionOID, der::Element(der::kSequence, value));
}

namespace {

// The value (DER, tag included) of each member of a SEQUENCE OF
// SEQUENCE { OID, value } in `content`, found by OID.
class Members {
 public:
  // Copies keys and values, so the result does not depend on `sequence_der`. An empty sequence
  // parses to no members, and repeated OIDs are kept; Get reports both cases when a member is
  // asked for.
  static Result<Members> Parse(std::string_view sequence_der) {
    der::Reader outer(sequence_der);
    TAVRIK_ASSIGN_OR_RETURN(std::string_view content, outer.Next(der::kSequence));
    if (!outer.empty()) return Error::New("bytes after the sequence");
    Members members;
    der::Reader reader(content);
    while (!reader.empty()) {
      TAVRIK_ASSIGN_OR_RETURN(std::string_view item, reader.Next(der::kSequence));
      der::Reader fields(item);
      TAVRIK_ASSIGN_OR_RETURN(std::string_view oid, fields.Next(der::kObjectIdentifier));
      // Next returns the OID without tag and length, so encoding it again tells how many bytes it
      // took up in `item`. A 10-byte OID takes 12, and the value starts at offset 12. This relies
      // on Element choosing the same length form as the input.
      size_t oid_size = der::Element(der::kObjectIdentifier, oid).size();
      members.items_.emplace_back(std::string(item.substr(0, oid_size)), std::string(item.substr(oid_size)));
    }
    return members;
  }
  // The value of the member `oid`. Errors: none or more than one.
  Result<std::string> Get(std::string_view oid, std::string_view name) const {
    // Keys are stored as encoded OIDs, so the wanted one is encoded once and compared as bytes.
    std::string wanted = der::ObjectIdentifier(oid);
    std::optional<std::string> found;
    for (const auto& [key, value] : items_) {
      if (key != wanted) continue;
      // The scan goes on after a match so that a duplicate is noticed instead of the first one
      // winning.
      if (found) return Error::New(std::string(name) + " appears twice");
      found = value;
    }
    if (!found) return Error::New("no " + std::string(name));
    return *found;
  }

 private:
  std::vector<std::pair<std::string, std::string>> items_;
};

// A wrong tag, trailing bytes and a wrong size all give the same message; a missing or repeated
// member keeps the error from Get.
Result<std::string> OctetString(const Members& members, std::string_view oid, std::string_view name, size_t size) {
  TAVRIK_ASSIGN_OR_RETURN(std::string value, members.Get(oid, name));
  der::Reader reader(value);
  Result<std::string_view> bytes = reader.Next(der::kOctetString);
  if (!bytes.ok() || !reader.empty() || bytes->size() != size) {
    return Error::New(std::string(name) + " is not " + std::to_string(size) + " bytes");
  }
  return std::string(*bytes);
}

// `max` is inclusive and lets callers narrow the result without loss: ReadSgx passes 0xffff for
// the value it stores in a uint16_t.
Result<uint64_t> Number(const Members& members, std::string_view oid, std::string_view name, uint8_t tag,
                        uint64_t max) {
  TAVRIK_ASSIGN_OR_RETURN(std::string value, members.Get(oid, name));
  der::Reader reader(value);
  Result<uint64_t> number = reader.NextUnsigned(tag);
  if (!number.ok() || !reader.empty() || *number > max) return Error::New(std::string(name) + " is malformed");
  return *number;
}

// Works on two levels: the members 1 to 5, then the TCB in member 2, itself a sequence of the same
// shape with OIDs below 2. Lookup is by OID, so the order of members does not matter and unknown
// ones are ignored.
Result<SgxExtension> ReadSgx(std::string_view value) {
  TAVRIK_ASSIGN_OR_RETURN(Members members, Members::Parse(value));
  SgxExtension extension;
  TAVRIK_ASSIGN_OR_RETURN(extension.ppid, OctetString(members, SgxOid("1"), "PPID", 16));
  TAVRIK_ASSIGN_OR_RETURN(std::string tcb_der, members.Get(SgxOid("2"), "TCB"));
  TAVRIK_ASSIGN_OR_RETURN(Members tcb, Members::Parse(tcb_der));
  TAVRIK_ASSIGN_OR_RETURN(extension.cpu_svn, OctetString(tcb, SgxOid("2.18"), "CPUSVN", 16));
  for (size_t i = 0; i < 16; ++i) {
    std::string name = "TCB component " + std::to_string(i + 1);
    TAVRIK_ASSIGN_OR_RETURN(uint64_t component,
                            Number(tcb, SgxOid("2." + std::to_string(i + 1)), name, der::kInteger, 0xff));
    // CPUSVN has to be read before this loop. The cast keeps a byte such as 0x80 at 128; as a
    // signed char it would be negative and never match.
    if (component != static_cast<uint8_t>(extension.cpu_svn[i])) return Error::New(name + " differs from CPUSVN");
  }
  TAVRIK_ASSIGN_OR_RETURN(uint64_t pce_svn, Number(tcb, SgxOid("2.17"), "PCESVN", der::kInteger, 0xffff));
  extension.pce_svn = static_cast<uint16_t>(pce_svn);
  TAVRIK_ASSIGN_OR_RETURN(extension.pce_id, OctetString(members, SgxOid("3"), "PCE-ID", 2));
  TAVRIK_ASSIGN_OR_RETURN(extension.fmspc, OctetString(members, SgxOid("4"), "FMSPC", 6));
  TAVRIK_ASSIGN_OR_RETURN(uint64_t sgx_type, Number(members, SgxOid("5"), "SGX type", der::kEnumerated, 0xff));
  extension.sgx_type = static_cast<uint8_t>(sgx_type);
  return extension;
}

}  // namespace

Result<SgxExtension> ReadSgxExtension(const X509* cert) {
  TAVRIK_ASSIGN_OR_RETURN(std::optional<std::string> value, Raw(cert, kSGXExtensionOID));
  if (!value) return Error::New("PCK certificate has no SGX extension");
  Result<SgxExtension> extension = ReadSgx(*value);
  // The errors of ReadSgx name only the member, so the prefix adds where it was found.
  if (!extension.ok()) return Error::Prefix("PCK certificate SGX extension", extension.error());
  return extension;
}

}  // namespace tavrik::hwreport
