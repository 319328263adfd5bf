// SPDX-License-Identifier: Apache-2.0
// The configfs-tsm attribute reads, against the simulator's report tree
// served in-process (the tests' fake kernel).
// Input: a flags byte (which attributes exist, the requested TEE, whether a
// privilege level is written), NUL-separated provider, generation and
// auxblob contents, then the report the kernel hands out.
//
// Properties: a report that succeeds carries the kernel's non-empty outblob
// and a known TEE; every entry is removed again, whatever happened.

#include <array>
#include <string>

#include "attest/tsm.h"
#include "fuzz_input.h"
#include "support/fake_tsm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tavrik::fuzz::FuzzInput input(data, size);
  const uint8_t flags = input.Byte();
  const std::string provider(input.Field());
  const std::string generation(input.Field());
  const std::string auxblob(input.Field());
  const std::string report(input.Rest());

  // A fresh fake per input: it keeps a snapshot of every entry it removes.
  tavrik::testsupport::FakeTsm kernel;
  tavrik::testsupport::FakeTsmEntry& entry = kernel.entry;
  entry.provider = flags & 1 ? std::optional<std::string>() : provider;
  // Without a text the entry shows the kernel's own generation counter.
  if (flags & 2) entry.missing.insert("generation");
  if (!generation.empty()) entry.generation = generation;
  entry.auxblob = flags & 4 ? std::optional<std::string>() : auxblob;
  entry.report = [report](std::string_view) { return report; };
  entry.customize = nullptr;

  tavrik::attest::TsmReporter reporter = kernel.NewReporter();
  reporter.priv_level = flags & 8 ? (flags >> 6) : -1;
  constexpr std::string_view kTees[] = {"", "snp", "tdx", "sample"};
  const std::string_view requested = kTees[(flags >> 4) & 3];

  std::array<uint8_t, 64> report_data{};
  auto result = reporter.Report(requested, report_data);
  if (result.ok()) {
    FUZZ_CHECK(!result->out_blob.empty() && result->out_blob == report);
    FUZZ_CHECK(result->tee == "snp" || result->tee == "tdx");
    FUZZ_CHECK(requested.empty() || result->tee == requested);
  }
  FUZZ_CHECK(kernel.RootListing().empty());
  return 0;
}
