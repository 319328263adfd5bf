// SPDX-License-Identifier: Apache-2.0
#include "tavrik-attest-agent/evidence.h"

#include <algorithm>
#include <array>

#include "attest/ed25519.h"
#include "attest/sample.h"
#include "attest/tsm.h"
#include "env/fs.h"
#include "protocol/report_data.h"
#include "text/text.h"

namespace tavrik::agent {
namespace {

// A PEM private key is a few hundred bytes.
constexpr size_t kMaxSampleKeyFile = 64 << 10;

// A report from the configfs-tsm directory `tsm_root` by the provider
// `required_tee` ("" for any); `tee` is --tee, which a refusal names.
base::Error CollectHardware(attest::Evidence& evidence, std::string_view tee, std::string_view required_tee,
                            const std::string& tsm_root, base::Env& env) {
  attest::TsmReporter reporter = attest::NewTsmReporter(tsm_root, env);
  // There is no way from here to the sample path: a missing TSM is an error even with --tee auto.
  if (!reporter.Available()) {
    return base::Error::Wrap(
        attest::ErrTsmUnavailable().message() + " (tee=" + std::string(tee) + "; refusing to fall back to sample)",
        attest::ErrTsmUnavailable());
  }
  // std::copy does not check the room, so the evidence's report data must not be longer than
  // kReportDataSize; a shorter value would leave zeros at the end.
  std::array<uint8_t, attest::kReportDataSize> report_data{};
  std::copy(evidence.report_data.begin(), evidence.report_data.end(), report_data.begin());
  TAVRIK_ASSIGN_OR_RETURN(attest::TsmReport report, reporter.Report(required_tee, report_data));
  // Taken from the report and not from --tee, so "auto" records the provider that really answered.
  evidence.tee_type = report.tee;
  evidence.report = std::move(report.out_blob);
  // The auxiliary blob becomes a chain of one entry; without it cert_chain stays as it was.
  if (!report.aux_blob.empty()) evidence.cert_chain = {std::move(report.aux_blob)};
  return base::Error();
}

// Reads and parses the sample signing key at `path`; the file's bytes and
// the raw key are wiped through `env` before they are released.
base::Result<base::PkeyPtr> ReadSampleKey(const std::string& path, base::Env& env) {
  TAVRIK_ASSIGN_OR_RETURN(
      base::SecretBytes key_file,
      env.ReadSecretFile(path, {.limit = kMaxSampleKeyFile, .links = base::Links::kFollow, .regular_only = true}));
  auto private_key = attest::ParseEd25519PrivatePem(key_file.view());
  // Wiped before the parse result is checked, so a file that does not parse is wiped as well.
  env.WipeSecret("key file", key_file);
  if (!private_key.ok()) return private_key.error();

  // The raw bytes must be read into the key object before the wipe that follows.
  auto key = attest::Ed25519PrivateKey(private_key->view());
  env.WipeSecret("private key", *private_key);
  return key;
}

base::Error CollectSample(attest::Evidence& evidence, const Config& cfg, const Runtime& runtime, base::Env& env) {
  // Logged on each sample collection, ahead of the checks, so it appears even when the collection
  // then fails.
  runtime.logger().Warn("!!! USING SAMPLE (DEV-ONLY, NON-HARDWARE) ATTESTATION - NO CONFIDENTIALITY GUARANTEE !!!");
  if (cfg.sample_key.empty() || cfg.sample_measurement.empty()) {
    return base::Error::New("--tee sample requires --sample-dev-key and --sample-measurement");
  }
  attest::SampleReport report;
  report.measurement = cfg.sample_measurement;
  report.debug = cfg.sample_debug;
  report.report_data = evidence.report_data;
  // Without a shared cache this local one takes the same path through Sign and is dropped on
  // return, so nothing is kept between calls.
  SampleKeyCache once;
  SampleKeyCache& keys = runtime.sample_keys ? *runtime.sample_keys : once;
  TAVRIK_ASSIGN_OR_RETURN(evidence.report, keys.Sign(cfg.sample_key, report, env));
  evidence.tee_type = "sample";
  return base::Error();
}

}  // namespace

base::Result<std::string> SampleKeyCache::Sign(const std::string& path, const attest::SampleReport& report,
                                               base::Env& env) {
  // Held through the signing too, because another caller could otherwise replace key_ while it is
  // in use.
  std::lock_guard lock(mutex_);
  // Stamped before the read: a file that changes while it is read is read
  // again next time.
  std::optional<base::FileStamp> stamp = env.StampFile(path);
  // The kept key is reused only for the same path with an equal stamp. If the file cannot be
  // stamped, the key is read anew each time.
  if (key_ == nullptr || path != path_ || !stamp.has_value() || stamp != stamp_) {
    // Dropped first, so a failed read leaves no key. The next call then reads again even though
    // path_ and stamp_ still hold their old values.
    key_.reset();
    TAVRIK_ASSIGN_OR_RETURN(key_, ReadSampleKey(path, env));
    path_ = path;
    stamp_ = stamp;
  }
  return attest::SignSampleReport(key_.get(), report);
}

base::Result<attest::Evidence> CollectEvidence(std::string_view nonce, std::string_view public_key, const Config& cfg,
                                               const Runtime& runtime, base::Env& env) {
  attest::Evidence evidence;
  // The nonce and public key that go into report_data are also sent in runtime_data, so both must
  // come from the same arguments or the report would not match what accompanies it.
  evidence.report_data = attest::ReportData(nonce, public_key);
  evidence.runtime_data.ephemeral_pub_key = std::string(public_key);
  evidence.runtime_data.nonce = std::string(nonce);

  base::Error error;
  if (cfg.tee == "snp" || cfg.tee == "tdx") {
    // The value is passed twice: once for the text of a refusal, once as the provider that must
    // answer. "auto" below passes an empty requirement instead.
    error = CollectHardware(evidence, cfg.tee, cfg.tee, cfg.tsm_root, env);
  } else if (cfg.tee == "auto") {
    error = CollectHardware(evidence, cfg.tee, "", cfg.tsm_root, env);
  } else if (cfg.tee == "sample") {
    error = CollectSample(evidence, cfg, runtime, env);
  } else {
    error = base::Error::New("unknown --tee " + base::Quote(cfg.tee));
  }
  if (!error.ok()) return error;
  return evidence;
}

}  // namespace tavrik::agent
