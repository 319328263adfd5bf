// SPDX-License-Identifier: Apache-2.0
// The agent executable against the development peers on 127.0.0.1, as a
// workload's tooling meets it: every path passed by flag into a temporary
// directory, an explicit environment, and the exit status, files and JSON
// log lines read back.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "attest/envelope.h"
#include "devservice/broker.h"
#include "json/json.h"
#include "protocol/api.h"
#include "support/dev_peers.h"
#include "support/jwt.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "text/base64.h"

namespace tavrik::e2e {

using testsupport::ChildProcess;
using testsupport::DevPeers;
using testsupport::DevPeersOptions;
using testsupport::Must;
using testsupport::ProcessResult;
using testsupport::VerifiedClaims;
using Env = std::map<std::string, std::string>;

inline constexpr std::string_view kReleaseId = "rel-e2e";
inline constexpr std::string_view kNonce = "nonce-e2e";
inline constexpr std::string_view kRenewalId = "rn-e2e";

// Log messages of the agent.
inline constexpr std::string_view kSampleWarning =
    "!!! USING SAMPLE (DEV-ONLY, NON-HARDWARE) ATTESTATION - NO CONFIDENTIALITY GUARANTEE !!!";
inline constexpr std::string_view kUnauthenticatedWarning =
    "attest service responses are NOT authenticated (plain http and no --attest-response-pubkey); an on-path host "
    "could substitute the sealed token";
inline constexpr std::string_view kKeyNotKept =
    "renewal offered but --keep-key-for-renewal not set; the key is not persisted and the token cannot be renewed";
inline constexpr std::string_view kKeyNotPersisted =
    "--keep-key-for-renewal set but the release is not renewable (no renewUntil); key not persisted";

// ---- Files ---------------------------------------------------------------

inline std::optional<std::string> ReadFileIfAny(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

inline void WriteFile(const std::string& path, std::string_view content, unsigned mode = 0600) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::filesystem::remove(path);
  std::ofstream(path, std::ios::binary) << content;
  std::filesystem::permissions(path, static_cast<std::filesystem::perms>(mode));
}

// The permission bits of a file; nullopt when it does not exist.
inline std::optional<unsigned> ModeOf(const std::string& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) return std::nullopt;
  return info.st_mode & 07777;
}

// The modification time of a file in nanoseconds (0 when missing).
inline int64_t ModifiedNanos(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 0;
  return static_cast<int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec;
}

// The names in a directory, sorted; empty when it does not exist.
inline std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> names;
  std::error_code error;
  for (const auto& entry : std::filesystem::directory_iterator(dir, error)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// ---- Log records ---------------------------------------------------------

// "LEVEL msg" of every record, in order.
inline std::vector<std::string> LevelsAndMessages(const ProcessResult& result) {
  std::vector<std::string> lines;
  for (const base::Json& record : result.LogRecords()) {
    lines.push_back(record.value("level", "?") + " " + record.value("msg", "?"));
  }
  return lines;
}

// The records whose "msg" is `message`, in order.
inline std::vector<base::Json> RecordsOf(const ProcessResult& result, std::string_view message) {
  std::vector<base::Json> found;
  for (base::Json& record : result.LogRecords()) {
    if (record.value("msg", "") == message) found.push_back(std::move(record));
  }
  return found;
}

// A record's own attributes, in order: everything after "version".
inline base::Json Attributes(const base::Json& record) {
  base::Json attributes = base::Json::object();
  bool past_version = false;
  for (const auto& item : record.items()) {
    if (past_version) attributes[item.key()] = item.value();
    if (item.key() == "version") past_version = true;
  }
  return attributes;
}

// Every record starts with time, level, msg and version.
inline void ExpectWellFormedRecords(const ProcessResult& result) {
  for (const base::Json& record : result.LogRecords()) {
    std::vector<std::string> keys;
    for (const auto& item : record.items()) keys.push_back(item.key());
    ASSERT_GE(keys.size(), 4u) << record.dump();
    EXPECT_EQ(std::vector<std::string>(keys.begin(), keys.begin() + 4),
              (std::vector<std::string>{"time", "level", "msg", "version"}))
        << record.dump();
  }
}

// The "err" of the final "attestation failed" record ("" when there is none).
inline std::string FailureOf(const ProcessResult& result) {
  auto record = result.Record("attestation failed");
  return record ? record->value("err", "") : "";
}

// ---- Waiting -------------------------------------------------------------

// Polls `condition` every few milliseconds until it holds or `timeout` ends.
inline bool WaitFor(const std::function<bool()>& condition,
                    std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// Seconds from `start` until now.
inline double SecondsSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Context switches of every thread of a process, voluntary and not.
inline int64_t ContextSwitches(pid_t pid, size_t* threads) {
  int64_t total = 0;
  *threads = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
    std::ifstream status(task.path() / "status");
    std::string line;
    ++*threads;
    while (std::getline(status, line)) {
      for (const char* key : {"voluntary_ctxt_switches:", "nonvoluntary_ctxt_switches:"}) {
        if (line.starts_with(key)) total += std::strtoll(line.c_str() + std::string_view(key).size(), nullptr, 10);
      }
    }
  }
  return total;
}

// ---- Fixture -------------------------------------------------------------

class AgentTest : public ::testing::Test {
 protected:
  // Starts the peers and writes the sample key and the service's response
  // key where the agent's flags point.
  void StartPeers(DevPeersOptions options = {}) {
    peers_ = std::make_unique<DevPeers>(std::move(options));
    WriteFile(sample_key_file_, peers_->SampleKeyPem(), 0400);
    WriteFile(response_key_file_, peers_->ResponsePublicKeyPem(), 0444);
  }

  // Registers the test's release; renewable when the period is positive.
  void RegisterRelease(base::Duration renewal_period, std::string id = std::string(kReleaseId)) {
    peers_->service().RegisterRelease(
        devservice::Release{std::move(id), std::string(kNonce), renewal_period, std::string(kRenewalId)});
  }

  // The agent's command line for `mode`, every path inside the temporary
  // directory, the evidence a signed sample.
  std::vector<std::string> Flags(const std::string& mode) const {
    return Plus(ReleaseFlags(mode), SampleFlags());
  }

  // The release and its files, for `mode`; the evidence is not chosen.
  std::vector<std::string> ReleaseFlags(const std::string& mode) const {
    return {"--mode=" + mode,
            "--attest-url=" + peers_->url(),
            "--release-id=" + std::string(kReleaseId),
            "--nonce=" + std::string(kNonce),
            "--out=" + out_,
            "--state-dir=" + state_dir_};
  }

  // Evidence: a sample signed with the key the service trusts.
  std::vector<std::string> SampleFlags() const {
    return {"--tee=sample", "--sample-dev-key=" + sample_key_file_,
            "--sample-measurement=" + std::string(testsupport::kSampleMeasurement)};
  }

  // Bootstrap mode's flags: no release parameter, those come from the
  // broker.
  std::vector<std::string> BootstrapFlags() const {
    return Plus({"--mode=bootstrap", "--out=" + out_, "--state-dir=" + state_dir_}, SampleFlags());
  }

  // Bootstrap mode's environment: the broker of the peers, and the
  // directory of its bearer token.
  Env BootstrapEnv() const {
    return {{"TAVRIK_BOOTSTRAP_URL", peers_->url() + "/v1/bootstrap"}, {"TAVRIK_BOOTSTRAP_DIR", bootstrap_dir_}};
  }

  // The broker's adoption of an attested session whose environment names
  // the test's release at the service.
  devservice::Adoption AttestedAdoption() const {
    devservice::Adoption adoption;
    adoption.namespace_name = "team-a";
    adoption.session = "session-7";
    adoption.env = {{"TAVRIK_RELEASE_ID", std::string(kReleaseId)},
                    {"TAVRIK_NONCE", std::string(kNonce)},
                    {"TAVRIK_ATTEST_URL", peers_->url()}};
    return adoption;
  }

  static std::vector<std::string> Plus(std::vector<std::string> flags, const std::vector<std::string>& more) {
    flags.insert(flags.end(), more.begin(), more.end());
    return flags;
  }

  // Starts the agent with exactly `env` (and PATH). In a sanitizer build a
  // finding aborts the agent, so that it never passes for the exit status 1
  // of a failed flow; other builds ignore these variables.
  std::unique_ptr<ChildProcess> StartAgent(const std::vector<std::string>& flags, Env env = {}) const {
    env.try_emplace("ASAN_OPTIONS", "abort_on_error=1:detect_leaks=1");
    env.try_emplace("UBSAN_OPTIONS", "abort_on_error=1:print_stacktrace=1");
    std::vector<std::string> args = {testsupport::AgentPath()};
    args.insert(args.end(), flags.begin(), flags.end());
    return std::make_unique<ChildProcess>(std::move(args), std::move(env));
  }

  // Runs the agent to its end (StartAgent).
  ProcessResult Run(const std::vector<std::string>& flags, Env env = {}) const {
    return StartAgent(flags, std::move(env))->Wait(std::chrono::seconds(30));
  }

  // Sends SIGTERM to `agent` and waits for its end.
  static ProcessResult Terminate(ChildProcess& agent) {
    agent.Signal(SIGTERM);
    return agent.Wait(std::chrono::seconds(20));
  }

  // SIGTERM in the middle of its work: the agent ends within 5 s, failing
  // with "context canceled".
  static ProcessResult ExpectCancelledBySigterm(ChildProcess& agent) {
    auto start = std::chrono::steady_clock::now();
    ProcessResult result = Terminate(agent);
    EXPECT_LT(SecondsSince(start), 5.0);
    EXPECT_EQ(result.exit_code, 1) << result.err;
    EXPECT_EQ(FailureOf(result), "context canceled");
    return result;
  }

  // The claims of the token file when it holds a token that the service
  // issued and signed (nullopt otherwise).
  std::optional<base::Json> TokenClaims() const {
    auto token = ReadFileIfAny(out_);
    if (!token) return std::nullopt;
    return VerifiedClaims(*token, peers_->service().TokenPublicKey());
  }

  // The evidence of every request the service received for `endpoint`
  // (release or renewal), in order.
  std::vector<attest::Evidence> EvidenceSent(std::string_view path_suffix) const {
    std::vector<attest::Evidence> evidence;
    for (const devservice::Request& request : peers_->service().requests()) {
      if (request.method != "POST" || !std::string_view(request.Path()).ends_with(path_suffix)) continue;
      auto json = base::ParseJson(request.body);
      if (!json.ok()) continue;
      auto decoded = attest::AttestRequestFromJson(*json);
      if (decoded.ok()) evidence.push_back(decoded->evidence);
    }
    return evidence;
  }

  // The raw request targets the service received, in order.
  std::vector<std::string> Targets() const {
    std::vector<std::string> targets;
    for (const devservice::Request& request : peers_->service().requests()) targets.push_back(request.target);
    return targets;
  }

  // The X25519 public key of the kept key file (empty when unusable).
  std::string KeptPublicKey() const {
    auto raw = ReadFileIfAny(key_file_);
    if (!raw) return "";
    auto key = attest::X25519PrivateKey::FromRaw(*raw);
    return key.ok() ? key->PublicBytes() : "";
  }

  testsupport::TempDir dir_;
  const std::string out_ = dir_ / "run/token";
  const std::string out_dir_ = dir_ / "run";
  const std::string state_dir_ = dir_ / "state";
  const std::string key_file_ = dir_ / "state/key";
  const std::string renewal_file_ = dir_ / "state/renewal";
  const std::string sample_key_file_ = dir_ / "keys/sample.pem";
  const std::string response_key_file_ = dir_ / "keys/response.pem";
  const std::string bootstrap_dir_ = dir_ / "bootstrap";
  std::unique_ptr<DevPeers> peers_;
};

}  // namespace tavrik::e2e
