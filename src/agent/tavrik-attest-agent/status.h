// SPDX-License-Identifier: Apache-2.0
// What the agent tells operators while it runs: the metrics and health
// answers of --metrics-listen, and status lines for the service manager
// (READY=1, STATUS=...) when started with $NOTIFY_SOCKET.
//
// The flows report their events to one AgentStatus (Runtime::status, absent
// when neither is asked for); the metrics server reads it on the flow's own
// thread, while the flow waits (Context::ServeWhileWaiting). Nothing here holds or prints a token, a key or a nonce: only
// instants, counts, durations and error messages, which never quote them.
//
// Thread-safety: every member may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "env/env.h"
#include "errors/error.h"
#include "http/http_server.h"
#include "system/service_notify.h"
#include "time/clock.h"
#include "time/time.h"

namespace tavrik::agent {

enum class Operation { kRelease, kRenewal };

// The class of a failed attempt, as a metric label: "renewal_ended",
// "retry_after", "terminal", "response_signature", "open_envelope",
// "tsm_unavailable" or "other".
std::string_view ErrorClass(const base::Error& error);

// The numbers behind the metrics; a zero instant is not known yet.
struct MetricsSnapshot {
  struct Counts {
    uint64_t ok = 0;
    uint64_t retried = 0;
    uint64_t failed = 0;
    std::map<std::string, uint64_t> errors;  // by ErrorClass
  };
  Counts release;
  Counts renewal;
  base::Time token_expiry;
  base::Time renewal_period_end;
  base::Time next_renewal;
  base::Time last_success;
  base::Duration backoff{0};
  // Notifications the service manager did not take, and log records
  // standard error did not take (both shown once there is one).
  uint64_t notifications_dropped = 0;
  uint64_t log_records_dropped = 0;
};

// The build's labels for tavrik_attest_agent_build_info.
struct BuildLabels {
  std::string version;
  std::string commit;
  std::string date;
};

// The Prometheus text exposition (format 0.0.4) of `snapshot`.
std::string FormatMetrics(const MetricsSnapshot& snapshot, const BuildLabels& build);

inline constexpr std::string_view kMetricsContentType = "text/plain; version=0.0.4; charset=utf-8";

class AgentStatus {
 public:
  // `token_path` is --out (for /readyz); `notifier` is absent without
  // $NOTIFY_SOCKET. The time and the token file come from `env`.
  AgentStatus(BuildLabels build, std::string token_path, std::optional<base::ServiceNotifier> notifier, base::Env& env);

  // A token was released and written (READY=1 on the first token).
  void Released(base::Time expiry, base::Time renewal_period_end);
  // A release or renewal attempt failed and is retried after `delay`.
  void Retrying(Operation operation, const base::Error& error, base::Duration delay);
  // A release or renewal failed for good (not counted after cancellation).
  void Failed(Operation operation, const base::Error& error);
  // The sidecar waits for `renew_at` to renew the token expiring at
  // `expiry`, at `lapses_at` by the local clock (READY=1 the first time).
  void Scheduled(base::Time expiry, base::Time renew_at, base::Time lapses_at);
  // A renewal attempt begins.
  void Renewing();
  // A renewed token was written.
  void Renewed(base::Time expiry, base::Time renewal_period_end);
  // The service closed the renewal period.
  void RenewalPeriodEnded();
  // The agent is stopping (STOPPING=1).
  void Stopping();

  MetricsSnapshot Snapshot() const;
  // The answer to a GET of `path`: /metrics, /healthz, /readyz, else 404.
  base::HttpAnswer Answer(std::string_view path) const;

 private:
  base::HttpAnswer Health() const;
  base::HttpAnswer Readiness() const;
  void CountFailure(MetricsSnapshot::Counts& counts, const base::Error& error);
  // Sends READY=1 once, then `status`. REQUIRES: mutex_ held.
  void Notify(bool ready, const std::string& status);
  // Sends `message`, counting it when it is dropped. REQUIRES: mutex_ held,
  // a notifier.
  void Send(const std::string& message);

  const BuildLabels build_;
  const std::string token_path_;
  const std::optional<base::ServiceNotifier> notifier_;
  base::Env& env_;
  base::Clock& clock_;
  mutable std::mutex mutex_;
  MetricsSnapshot metrics_;
  bool ready_sent_ = false;
  // Liveness: when the loop's current step began, and the instant it is
  // waiting for (zero while it works). Both zero until the first event: a
  // bootstrap agent may wait for its adoption as long as it takes.
  base::Time step_began_;
  base::Time waiting_until_;
  // When the token the sidecar keeps fresh (the one it read at start or
  // last wrote) lapses by the local clock; zero when not known, and once the
  // renewal period has ended.
  base::Time token_lapses_;
};

}  // namespace tavrik::agent
