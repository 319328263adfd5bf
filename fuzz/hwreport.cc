// SPDX-License-Identifier: Apache-2.0
// Hardware evidence as the development service reads it from the network.
// Input: a mode byte, the trusted root (PEM) up to NUL, then
//   0: a TDX quote;
//   1: an SEV-SNP report (its first 1184 bytes) and a certificate table
//      (the rest);
//   2: a PEM certificate chain.
//
// Properties: verification never crashes; whatever decodes is exactly
// what encoding the decoded parts gives back (a quote, a chain), or a table
// whose entries and certificates account for every byte.

#include <string>

#include "devservice/hardware.h"
#include "fuzz_input.h"
#include "hwreport/certs.h"
#include "hwreport/snp.h"
#include "hwreport/tdx.h"

namespace hw = tavrik::hwreport;
namespace verify = tavrik::devservice::hardware;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavrik::fuzz::FuzzInput input(data, size);
  const uint8_t mode = input.Byte() % 3;
  const std::string root(input.Field());
  const std::string evidence(input.Rest());

  if (mode == 0) {
    (void)verify::VerifyTdx(evidence, root);
    auto quote = hw::DecodeTdxQuote(evidence);
    if (quote.ok()) FUZZ_CHECK(hw::EncodeTdxQuote(*quote) == evidence);
  } else if (mode == 1) {
    const std::string report = evidence.substr(0, hw::kSNPReportSize);
    const std::string table = evidence.substr(report.size());
    (void)verify::VerifySnp(report, table, root);
    auto entries = hw::DecodeCertTable(table);
    if (entries.ok()) {
      size_t accounted = (entries->size() + 1) * hw::kCertTableEntrySize;
      for (const hw::CertTableEntry& entry : *entries) accounted += entry.der.size();
      FUZZ_CHECK(accounted == table.size());
    }
  } else {
    auto chain = hw::DecodeCertificateChainPem(evidence);
    if (chain.ok()) {
      std::string again;
      for (const std::string& der : *chain) again += hw::CertificatePem(der);
      FUZZ_CHECK(again == evidence);
    }
  }
  return 0;
}
