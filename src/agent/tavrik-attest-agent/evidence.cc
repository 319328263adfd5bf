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
  attest::TSMReporter reporter = attest::NewTSMReporter(tsm_root, env);
  if (!reporter.Available()) {
    return base::Error::Wrap(
        attest::ErrTSMUnavailable().message() + " (tee=" + std::string(tee) + "; refusing to fall back to sample)",
        attest::ErrTSMUnavailable());
  }
  std::array<uint8_t, attest::kReportDataSize> report_data{};
  std::copy(evidence.ReportData.begin(), evidence.ReportData.end(), report_data.begin());
  TAVRIK_ASSIGN_OR_RETURN(attest::TSMReport report, reporter.Report(required_tee, report_data));
  evidence.TEEType = report.TEE;
  evidence.Report = std::move(report.OutBlob);
  if (!report.AuxBlob.empty()) evidence.CertChain = {std::move(report.AuxBlob)};
  return base::Error();
}

// Reads and parses the sample signing key at `path`; the file's bytes and
// the raw key are wiped through `env` before they are released.
base::Result<base::PkeyPtr> ReadSampleKey(const std::string& path, base::Env& env) {
  TAVRIK_ASSIGN_OR_RETURN(
      base::SecretBytes key_file,
      env.ReadSecretFile(path, {.limit = kMaxSampleKeyFile, .links = base::Links::kFollow, .regular_only = true}));
  auto private_key = attest::ParseEd25519PrivatePEM(key_file.view());
  env.WipeSecret("key file", key_file);
  if (!private_key.ok()) return private_key.error();

  auto key = attest::Ed25519PrivateKey(private_key->view());
  env.WipeSecret("private key", *private_key);
  return key;
}

base::Error CollectSample(attest::Evidence& evidence, const Config& cfg, const Runtime& runtime, base::Env& env) {
  runtime.logger().Warn("!!! USING SAMPLE (DEV-ONLY, NON-HARDWARE) ATTESTATION - NO CONFIDENTIALITY GUARANTEE !!!");
  if (cfg.SampleKey.empty() || cfg.SampleMeasurement.empty()) {
    return base::Error::New("--tee sample requires --sample-dev-key and --sample-measurement");
  }
  attest::SampleReport report;
  report.Measurement = cfg.SampleMeasurement;
  report.Debug = cfg.SampleDebug;
  report.ReportData = evidence.ReportData;
  SampleKeyCache once;
  SampleKeyCache& keys = runtime.SampleKeys ? *runtime.SampleKeys : once;
  TAVRIK_ASSIGN_OR_RETURN(evidence.Report, keys.Sign(cfg.SampleKey, report, env));
  evidence.TEEType = "sample";
  return base::Error();
}

}  // namespace

base::Result<std::string> SampleKeyCache::Sign(const std::string& path, const attest::SampleReport& report,
                                               base::Env& env) {
  std::lock_guard lock(mutex_);
  // Stamped before the read: a file that changes while it is read is read
  // again next time.
  std::optional<base::FileStamp> stamp = env.StampFile(path);
  if (key_ == nullptr || path != path_ || !stamp.has_value() || stamp != stamp_) {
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
  evidence.ReportData = attest::ReportData(nonce, public_key);
  evidence.RuntimeData.EphemeralPubKey = std::string(public_key);
  evidence.RuntimeData.Nonce = std::string(nonce);

  base::Error error;
  if (cfg.TEE == "snp" || cfg.TEE == "tdx") {
    error = CollectHardware(evidence, cfg.TEE, cfg.TEE, cfg.TSMRoot, env);
  } else if (cfg.TEE == "auto") {
    error = CollectHardware(evidence, cfg.TEE, "", cfg.TSMRoot, env);
  } else if (cfg.TEE == "sample") {
    error = CollectSample(evidence, cfg, runtime, env);
  } else {
    error = base::Error::New("unknown --tee " + base::Quote(cfg.TEE));
  }
  if (!error.ok()) return error;
  return evidence;
}

}  // namespace tavrik::agent
