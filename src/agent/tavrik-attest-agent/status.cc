// SPDX-License-Identifier: Apache-2.0
#include "tavrik-attest-agent/status.h"

#include <fmt/format.h>

#include <utility>

#include "attest/envelope.h"
#include "attest/respsig.h"
#include "attest/tsm.h"
#include "log/log.h"
#include "tavrik-attest-agent/check.h"
#include "tavrik-attest-agent/client.h"
#include "text/text.h"

namespace tavrik::agent {
namespace {

// How far the loop may overrun the instant it waits for, or how long one
// attempt (HTTP time-outs included) may run, before /healthz reports it
// stuck.
constexpr base::Duration kStepAllowance = 5 * base::kMinute;
// A status line quotes at most this much of an error message.
constexpr size_t kMaxStatusCause = 200;

// Gathers what the release and renewal flow reports and serves it as Prometheus text, health
// answers and service manager status lines. The event methods, such as Released, Retrying and
// Scheduled, update metrics_ and the liveness instants under mutex_, and those with news for the
// service manager send it while still holding the lock. Answer is the reading side: /metrics
// formats a copy of the counters, /healthz judges the liveness instants, and /readyz checks the
// token file instead. Released and Renewed clear token_lapses_, so /healthz watches for a lapsed
// token only after the Scheduled call that follows them.
constexpr std::string_view kPrefix = "tavrik_attest_agent_";

// A label value with backslash, double quote and line feed escaped.
std::string LabelValue(std::string_view text) {
  std::string out;
  for (char c : text) {
    // The backslash goes in first and the character itself is appended at the end of the loop
    // body, so a"b becomes a\"b.
    if (c == '\\' || c == '"') out += '\\';
    // The exposition format is line based: a raw line feed would cut the sample in two, so it
    // becomes a backslash and the letter n.
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  return out;
}

// Seconds since the Unix epoch, with the fraction where there is one.
std::string UnixSeconds(base::Time t) {
  const int64_t nanos = t.UnixNanos();
  // Whole seconds print as an integer and the others with three decimals: 2'000'000'000 ns gives
  // "2", 1'500'000'000 ns gives "1.500".
  if (nanos % 1'000'000'000 == 0) return std::to_string(nanos / 1'000'000'000);
  return fmt::format("{:.3f}", static_cast<double>(nanos) / 1e9);
}

// Writes the HELP and TYPE lines that precede a family's samples. `help` is not escaped, so it
// must hold no line feed or backslash; the callers pass literals.
void Family(std::string& out, std::string_view name, std::string_view type, std::string_view help) {
  fmt::format_to(std::back_inserter(out), "# HELP {}{} {}\n# TYPE {}{} {}\n", kPrefix, name, help, kPrefix, name, type);
}

void Instant(std::string& out, std::string_view name, std::string_view help, base::Time t) {
  Family(out, name, "gauge", help);
  // An instant not known yet has no sample rather than a false one.
  if (t != base::Time()) fmt::format_to(std::back_inserter(out), "{}{} {}\n", kPrefix, name, UnixSeconds(t));
}

void Outcomes(std::string& out, std::string_view operation, const MetricsSnapshot::Counts& counts) {
  // The "s" in the format completes the family name, so "release" gives releases_total and has to
  // match the name passed to Family. All three outcomes are written even at 0, which gives each
  // series a starting value before its first event.
  for (const auto& [outcome, value] : {std::pair<std::string_view, uint64_t>{"ok", counts.ok},
                                       {"retried", counts.retried},
                                       {"failed", counts.failed}}) {
    fmt::format_to(std::back_inserter(out), "{}{}s_total{{outcome=\"{}\"}} {}\n", kPrefix, operation, outcome, value);
  }
}

// Writes samples without a header, because both operations share the one errors_total family. A
// class appears only once it has been counted.
void Errors(std::string& out, std::string_view operation, const MetricsSnapshot::Counts& counts) {
  for (const auto& [error_class, value] : counts.errors) {
    fmt::format_to(std::back_inserter(out), "{}errors_total{{operation=\"{}\",class=\"{}\"}} {}\n", kPrefix, operation,
                   LabelValue(error_class), value);
  }
}

// "12:00:00Z": the time of day in UTC.
std::string ClockTime(base::Time t) { return base::FormatRfc3339Utc(t).substr(11, 8) + "Z"; }

}  // namespace

std::string_view ErrorClass(const base::Error& error) {
  // The first match wins, so an error that fits several classes gets the earliest one here;
  // reordering the tests would move counts between label values. The results are literals and
  // outlive `error`.
  if (error.Is(ErrRenewalEnded())) return "renewal_ended";
  if (error.As<RetryAfterError>() != nullptr) return "retry_after";
  if (error.As<TerminalError>() != nullptr) return "terminal";
  if (error.Is(attest::ErrResponseSignature())) return "response_signature";
  if (error.Is(attest::ErrOpenEnvelope())) return "open_envelope";
  if (error.Is(attest::ErrTsmUnavailable())) return "tsm_unavailable";
  return "other";
}

std::string FormatMetrics(const MetricsSnapshot& snapshot, const BuildLabels& build) {
  std::string out;
  Family(out, "build_info", "gauge", "The agent's build; always 1.");
  fmt::format_to(std::back_inserter(out), "{}build_info{{version=\"{}\",commit=\"{}\",date=\"{}\"}} 1\n", kPrefix,
                 LabelValue(build.version), LabelValue(build.commit), LabelValue(build.date));
  Instant(out, "token_expiry_timestamp_seconds", "When the token on disk expires.", snapshot.token_expiry);
  Instant(out, "renewal_period_end_timestamp_seconds", "When the service's renewal period ends.",
          snapshot.renewal_period_end);
  Instant(out, "next_renewal_timestamp_seconds", "When the next renewal is due.", snapshot.next_renewal);
  Instant(out, "last_success_timestamp_seconds", "When a token was last released or renewed.",
          snapshot.last_success);
  Family(out, "releases_total", "counter", "Release attempts by outcome.");
  Outcomes(out, "release", snapshot.release);
  Family(out, "renewals_total", "counter", "Renewal attempts by outcome.");
  Outcomes(out, "renewal", snapshot.renewal);
  Family(out, "errors_total", "counter", "Failed release and renewal attempts by error class.");
  // Both calls must stay directly below the errors_total header, since a family's samples belong
  // together in the exposition format.
  Errors(out, "release", snapshot.release);
  Errors(out, "renewal", snapshot.renewal);
  Family(out, "backoff_seconds", "gauge", "The current wait before the next attempt; 0 when none is failing.");
  fmt::format_to(std::back_inserter(out), "{}backoff_seconds {}\n", kPrefix,
                 base::FormatFloat(std::chrono::duration<double>(snapshot.backoff).count()));
  // Shown once something was dropped, so that an agent that never had to
  // drop anything serves what it always served.
  if (snapshot.notifications_dropped > 0) {
    Family(out, "notifications_dropped_total", "counter",
           "Notifications not sent because the service manager's queue was full.");
    fmt::format_to(std::back_inserter(out), "{}notifications_dropped_total {}\n", kPrefix,
                   snapshot.notifications_dropped);
  }
  if (snapshot.log_records_dropped > 0) {
    Family(out, "log_records_dropped_total", "counter",
           "Log records dropped because standard error did not take them in time.");
    fmt::format_to(std::back_inserter(out), "{}log_records_dropped_total {}\n", kPrefix,
                   snapshot.log_records_dropped);
  }
  return out;
}

// `env` and its clock are kept by reference, so both must outlive this object.
AgentStatus::AgentStatus(BuildLabels build, std::string token_path, std::optional<base::ServiceNotifier> notifier,
                         base::Env& env)
    : build_(std::move(build)),
      token_path_(std::move(token_path)),
      notifier_(std::move(notifier)),
      env_(env),
      clock_(env.clock()) {}

void AgentStatus::Notify(bool ready, const std::string& status) {
  if (!notifier_) return;
  // Notifications are advice to the service manager: a lost one changes
  // nothing for the token, so a failure to send is counted, not an error.
  std::string message = base::ServiceNotifier::StatusMessage(status);
  // Released and Scheduled both pass `ready`, so an agent that schedules a renewal without having
  // released a token still reports READY=1. The flag, guarded by mutex_, keeps later messages to
  // the status line alone.
  if (ready && !ready_sent_) {
    ready_sent_ = true;
    message = "READY=1\n" + message;
  }
  Send(message);
}

void AgentStatus::Send(const std::string& message) {
  if (!notifier_->Send(message).ok()) ++metrics_.notifications_dropped;
}

void AgentStatus::CountFailure(MetricsSnapshot::Counts& counts, const base::Error& error) {
  // The map entry starts at 0 on a class's first failure, which is also when its sample first
  // shows up in /metrics.
  ++counts.errors[std::string(ErrorClass(error))];
}

void AgentStatus::Released(base::Time expiry, base::Time renewal_period_end) {
  std::lock_guard lock(mutex_);
  ++metrics_.release.ok;
  metrics_.token_expiry = expiry;
  metrics_.renewal_period_end = renewal_period_end;
  metrics_.last_success = clock_.Now();
  metrics_.backoff = base::Duration::zero();
  step_began_ = metrics_.last_success;
  token_lapses_ = base::Time();  // known by the local clock once scheduled
  // A zero expiry means the instant is unknown, so the status line then leaves the time out.
  Notify(true, expiry == base::Time() ? "token released" : "token released, expires " + ClockTime(expiry));
}

void AgentStatus::Retrying(Operation operation, const base::Error& error, base::Duration delay) {
  std::lock_guard lock(mutex_);
  MetricsSnapshot::Counts& counts = operation == Operation::kRelease ? metrics_.release : metrics_.renewal;
  // Retrying and Failed each add one outcome and one error class, so an operation's class counts
  // add up to its retried plus failed.
  ++counts.retried;
  CountFailure(counts, error);
  metrics_.backoff = delay;
  step_began_ = clock_.Now();
  // The allowance in Health counts from the end of the delay: with a delay of 30 s, /healthz
  // reports a stuck loop once more than 5 min 30 s have passed without another event.
  waiting_until_ = step_began_.Add(delay);
  std::string cause = error.message().substr(0, kMaxStatusCause);
  Notify(false, "retrying in " + base::FormatDuration(delay) + ": " + cause);
}

// Only counts: the liveness instants and the backoff stay as they were, and no status line is
// sent.
void AgentStatus::Failed(Operation operation, const base::Error& error) {
  std::lock_guard lock(mutex_);
  MetricsSnapshot::Counts& counts = operation == Operation::kRelease ? metrics_.release : metrics_.renewal;
  ++counts.failed;
  CountFailure(counts, error);
}

void AgentStatus::Scheduled(base::Time expiry, base::Time renew_at, base::Time lapses_at) {
  std::lock_guard lock(mutex_);
  metrics_.token_expiry = expiry;
  // The metric shows the token's expiry as passed in `expiry`, while /healthz compares against the
  // local clock and so needs `lapses_at`; the two differ when the clocks disagree.
  token_lapses_ = lapses_at;
  metrics_.next_renewal = renew_at;
  metrics_.backoff = base::Duration::zero();
  step_began_ = clock_.Now();
  waiting_until_ = renew_at;
  Notify(true, "token expires " + ClockTime(expiry) + ", next renewal " + ClockTime(renew_at));
}

void AgentStatus::Renewing() {
  std::lock_guard lock(mutex_);
  step_began_ = clock_.Now();
  // Zero means working, not waiting. Health then measures from step_began_, so an attempt that
  // runs for more than five minutes counts as stuck.
  waiting_until_ = base::Time();
}

void AgentStatus::Renewed(base::Time expiry, base::Time renewal_period_end) {
  std::lock_guard lock(mutex_);
  ++metrics_.renewal.ok;
  metrics_.token_expiry = expiry;
  // A zero instant here means the end was not given with this renewal, so the one already known is
  // kept.
  if (renewal_period_end != base::Time()) metrics_.renewal_period_end = renewal_period_end;
  metrics_.last_success = clock_.Now();
  metrics_.backoff = base::Duration::zero();
  token_lapses_ = base::Time();  // known by the local clock once scheduled
}

void AgentStatus::RenewalPeriodEnded() {
  std::lock_guard lock(mutex_);
  // A zero instant makes Instant leave out the sample, so /metrics stops naming a renewal that
  // will not come.
  metrics_.next_renewal = base::Time();
  // The loop is done: it stays alive (--stay-alive) without a deadline, and
  // a token that lapses now is the end of the period, not a fault.
  step_began_ = base::Time();
  waiting_until_ = base::Time();
  token_lapses_ = base::Time();
  Notify(false, "renewal period ended");
}

void AgentStatus::Stopping() {
  std::lock_guard lock(mutex_);
  if (notifier_) Send("STOPPING=1");
}

MetricsSnapshot AgentStatus::Snapshot() const {
  std::lock_guard lock(mutex_);
  MetricsSnapshot snapshot = metrics_;
  // This count comes from the logging side rather than from events, so it is filled in on the copy
  // and stays 0 in metrics_.
  snapshot.log_records_dropped = base::DroppedLogRecords();
  return snapshot;
}

base::HttpAnswer AgentStatus::Health() const {
  const base::Time now = clock_.Now();
  std::lock_guard lock(mutex_);
  // While waiting, lateness counts from the awaited instant, otherwise from the start of the step;
  // with both zero the loop is never overdue. `now` is read before the lock, so an event may slip
  // in with a later instant, which gives a negative difference and not a false alarm.
  const bool overdue = waiting_until_ != base::Time() ? now.Sub(waiting_until_) > kStepAllowance
                                                      : step_began_ != base::Time() && now.Sub(step_began_) > kStepAllowance;
  if (overdue) return base::HttpAnswer{.status = 503, .body = "stuck: the loop is overdue\n"};
  // The instant of expiry itself already counts as expired.
  if (!token_lapses_.IsZero() && !now.Before(token_lapses_)) {
    return base::HttpAnswer{.status = 503, .body = "expired: the token last written expired at " +
                                                     base::FormatRfc3339Utc(token_lapses_) + "\n"};
  }
  return base::HttpAnswer{.body = "ok\n"};
}

// Takes no lock, as it uses only members that do not change after construction. The verdict comes
// from CheckToken on each request, not from the events reported so far.
base::HttpAnswer AgentStatus::Readiness() const {
  auto expiry = CheckToken(env_, token_path_, clock_.Now());
  if (!expiry.ok()) return base::HttpAnswer{.status = 503, .body = "not ready: " + expiry.error().message() + "\n"};
  return base::HttpAnswer{.body = "ready: token expires at " + base::FormatRfc3339Utc(*expiry) + "\n"};
}

base::HttpAnswer AgentStatus::Answer(std::string_view path) const {
  if (path == "/metrics") {
    // Snapshot locks mutex_ itself and releases it before the formatting starts. The mutex is not
    // recursive, so Answer must not hold it here.
    return base::HttpAnswer{.content_type = std::string(kMetricsContentType), .body = FormatMetrics(Snapshot(), build_)};
  }
  // Paths are compared whole, so "/healthz/" gets the 404.
  if (path == "/healthz") return Health();
  if (path == "/readyz") return Readiness();
  return base::HttpAnswer{.status = 404, .body = "not found\n"};
}

}  // namespace tavrik::agent
