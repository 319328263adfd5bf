// SPDX-License-Identifier: Apache-2.0
#include "devservice/broker.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace tavrik::devservice {
namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// Answers long polls with the adopted session, or with a JSON error once the wait ends. Handle
// records the request, takes the next scripted fault and lets Poll do the rest; Poll sleeps on
// changed_ and rereads the state under mutex_ after each wake-up. Adoption comes either from Adopt
// or from a poll that finds adopt_after elapsed, and both end in AdoptLocked, which fills the gaps
// and wakes the waiting polls. Methods ending in Locked expect mutex_ to be held, since the mutex
// is not recursive.
constexpr size_t kRandomIdBytes = 16;

Reply BrokerError(int status, std::string_view code, std::string_view description) {
  base::Json body = base::Json::object();
  body["error"] = code;
  body["error_description"] = description;
  return JsonReply(status, body);
}

// t + d, saturating instead of overflowing.
SteadyTime Later(SteadyTime t, base::Duration d) {
  // A zero or negative duration gives t itself, so a poll without "wait" has a deadline that has
  // already come.
  if (d <= base::Duration::zero()) return t;
  // Compares by subtraction, because t + d could overflow before it could be tested.
  if (d > SteadyTime::max() - t) return SteadyTime::max();
  return t + d;
}

// The whole number of seconds of a "wait" parameter; nullopt when it is not
// one (at most nine digits, nothing else).
std::optional<int64_t> ParseWait(std::string_view text) {
  // Nine digits give at most 999999999, so the sum below cannot overflow; signs and spaces fail
  // the digit test.
  if (text.empty() || text.size() > 9) return std::nullopt;
  int64_t seconds = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    seconds = seconds * 10 + (c - '0');
  }
  return seconds;
}

}  // namespace

base::Json ToJson(const Adoption& adoption) {
  base::Json json = base::Json::object();
  json["namespace"] = adoption.namespace_name;
  json["session"] = adoption.session;
  json["agent"] = adoption.agent;
  json["attested"] = adoption.attested;
  json["token"] = adoption.token;
  json["expiresAt"] = base::FormatRfc3339Utc(adoption.expires_at);
  json["spiffeId"] = adoption.spiffe_id;
  json["jti"] = adoption.jti;
  // Starts as an object so that an empty env is written as {} and not as null.
  base::Json env = base::Json::object();
  for (const auto& [name, value] : adoption.env) env[name] = value;
  json["env"] = std::move(env);
  return json;
}

Broker::Broker(BrokerSettings settings, base::Clock& clock) : settings_(std::move(settings)), clock_(clock) {}

void Broker::SetAttestUrl(std::string url) {
  std::lock_guard lock(mutex_);
  attest_url_ = std::move(url);
}

Adoption Broker::DefaultAdoption() const {
  std::lock_guard lock(mutex_);
  return DefaultAdoptionLocked();
}

Adoption Broker::DefaultAdoptionLocked() const {
  Adoption adoption = settings_.adoption;
  // try_emplace leaves an entry from the settings alone, even an empty one. The change is made to
  // a copy, so a URL set later still reaches later defaults.
  if (!attest_url_.empty()) adoption.env.try_emplace("TAVRIK_ATTEST_URL", attest_url_);
  return adoption;
}

Adoption Broker::Adopt(Adoption adoption) {
  std::lock_guard lock(mutex_);
  return AdoptLocked(std::move(adoption));
}

// Fills only the fields left empty, so a second adoption without a token gets a new one. The
// returned reference is good only while mutex_ is held; Adopt copies it out before its lock is
// released.
const Adoption& Broker::AdoptLocked(Adoption adoption) {
  if (adoption.token.empty()) adoption.token = "bt-" + RandomHex(kRandomIdBytes);
  if (adoption.expires_at.IsZero()) {
    // Drops the fraction of a second: adopted at 12:00:00.7, the session expires at 13:00:00.
    adoption.expires_at = base::Time::FromUnix(clock_.Now().Add(base::kHour).UnixSeconds());
  }
  if (adoption.spiffe_id.empty()) {
    adoption.spiffe_id = "spiffe://tavrik.dev/ns/" + adoption.namespace_name + "/session/" + adoption.session;
  }
  if (adoption.jti.empty()) adoption.jti = RandomHex(kRandomIdBytes);
  adoption_ = std::move(adoption);
  changed_.notify_all();
  return *adoption_;
}

bool Broker::adopted() const {
  std::lock_guard lock(mutex_);
  return adoption_.has_value();
}

std::vector<Request> Broker::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

Reply Broker::Handle(const base::Context& ctx, const Request& request) {
  {
    // This lock ends with its block, because Poll locks mutex_ again. Polls that are refused or
    // meet a fault are recorded too.
    std::lock_guard lock(mutex_);
    requests_.push_back(request);
  }
  return AnswerWithFault(
      ctx, faults_.Next(), [&](const EndpointChanges&) { return Poll(ctx, request); },
      BrokerError(503, "unavailable", "the broker is stopping"));
}

Reply Broker::Poll(const base::Context& ctx, const Request& request) {
  if (request.method != "POST") {
    Reply reply = BrokerError(405, "method_not_allowed", "use POST");
    reply.headers.emplace_back("Allow", "POST");
    return reply;
  }
  // The whole header value is compared, scheme included. settings_ is read without the lock, which
  // holds only as long as nothing changes it after construction.
  if (request.Header("Authorization") != "Bearer " + settings_.token) {
    return BrokerError(401, "unauthorized", "missing or wrong bearer token");
  }
  int64_t wait_seconds = 0;
  if (std::optional<std::string> wait = QueryParameter(request.Query(), "wait")) {
    std::optional<int64_t> parsed = ParseWait(*wait);
    if (!parsed) return BrokerError(400, "invalid_request", "wait must be a whole number of seconds");
    wait_seconds = *parsed;
  }
  base::Duration hold = std::min(wait_seconds * base::kSecond, settings_.max_hold);
  SteadyTime deadline = Later(std::chrono::steady_clock::now(), hold);

  // Wakes the wait below when the server stops. Subscribed before taking the
  // lock: the callback takes it too, and runs at once when already cancelled.
  base::Context::Subscription stop = ctx.OnCancel([this] {
    std::lock_guard lock(mutex_);
    changed_.notify_all();
  });
  std::unique_lock lock(mutex_);
  // Reached only by polls with the right method, token and wait, so a refused poll does not start
  // the adopt_after period.
  if (!first_poll_) first_poll_ = std::chrono::steady_clock::now();
  std::optional<SteadyTime> adopt_at;
  if (settings_.adopt_after) adopt_at = Later(*first_poll_, *settings_.adopt_after);
  while (true) {
    SteadyTime now = std::chrono::steady_clock::now();
    // Adoption is tested before cancellation and the deadline, so it wins when they coincide. With
    // adopt_after 10 s and wait=30 capped at 25 s, the first poll wakes at 10 s and answers 200;
    // with wait=5 it answers 425 at 5 s.
    if (!adoption_ && adopt_at && now >= *adopt_at) AdoptLocked(DefaultAdoptionLocked());
    if (adoption_) return JsonReply(200, ToJson(*adoption_));
    if (ctx.cancelled()) return BrokerError(503, "unavailable", "the broker is stopping");
    if (now >= deadline) return BrokerError(425, "not_adopted", "the pod has not been adopted yet");
    SteadyTime until = adopt_at ? std::min(deadline, *adopt_at) : deadline;
    // Sleeps an hour at most, so that a deadline saturated by Later is not passed to wait_until;
    // the loop simply goes round again.
    changed_.wait_until(lock, std::min(until, Later(now, base::kHour)));
  }
}

}  // namespace tavrik::devservice
