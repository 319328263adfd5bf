// SPDX-License-Identifier: Apache-2.0
// Scripted faults of the development peers, so that tests can show how the
// agent copes with a misbehaving service or broker.
//
// Each endpoint has a FaultQueue: a FIFO of faults, one consumed by each
// request to that endpoint, and a persistent fault that answers every
// request while the FIFO is empty. With neither, the endpoint answers
// normally.
#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "context/context.h"
#include "devservice/exchange.h"
#include "json/json.h"
#include "time/time.h"

namespace tavrik::devservice {

struct Fault {
  enum class Kind {
    // Answer normally (after the delay).
    kNone,
    // Answer `status` with `body` and, when set, "Retry-After: <retry_after>";
    // the endpoint does not run.
    kStatus,
    // Close the connection without answering; the endpoint does not run.
    kDrop,
    // Run the endpoint, send the head of its answer and half of the body,
    // then close the connection.
    kDropMidBody,
    // Answer 200 with a JSON object of exactly `size` bytes (at least 14)
    // whose only member is a long string, so that a client reading at most
    // 1 MiB cuts it inside the string; the endpoint does not run.
    kOversizedBody,
    // Run the endpoint and flip one bit of its answer's signature (an
    // unsigned answer gets 64 zero bytes as its signature).
    kTamperedSignature,
    // The kinds below serve in-process tests; the admin API does not offer
    // them.
    // Run the endpoint, sealing the token for another exchange (the release
    // id, or the challenge, with "-other" appended), so that the agent's
    // envelope does not open.
    kMisboundEnvelope,
    // Run the endpoint, issuing a token whose "exp" is `token_expiry` (a
    // discarded value leaves "exp" out).
    kTokenExpiry,
    // Run the endpoint, then give its JSON answer the members of `members`
    // (a null member removes it); the signature is not made again.
    kEditedAnswer,
  };

  Kind kind = Kind::kNone;
  // Waited before anything else, for every kind; the wait ends early, with
  // an answer 503, when the server stops.
  base::Duration delay{};
  int status = 0;
  std::string body;
  std::optional<std::string> retry_after;
  size_t size = 0;
  base::Json members;
  base::Json token_expiry;

  // A fault of `kind` with nothing else set.
  static Fault OfKind(Kind kind);
  static Fault Status(int status, std::string body = {}, std::optional<std::string> retry_after = std::nullopt);
  static Fault Delay(base::Duration delay);
  static Fault Drop();
  static Fault DropMidBody();
  static Fault OversizedBody(size_t size = 2 << 20);
  static Fault TamperedSignature();
  static Fault MisboundEnvelope();
  static Fault TokenWithoutExpiry();
  static Fault TokenExpiry(base::Json expiry);
  static Fault EditedAnswer(base::Json members);
};

// What a fault asks of the endpoint that computes the answer.
struct EndpointChanges {
  bool tamper_signature = false;
  bool misbind_envelope = false;
  // The token's "exp" in place of the usual one; a discarded value leaves
  // it out.
  std::optional<base::Json> token_expiry;
};

// Thread-safe.
class FaultQueue {
 public:
  // Adds a fault that a later request consumes, after those already queued.
  void Push(Fault fault);
  // The fault that answers every request while the FIFO is empty; nullopt
  // removes it.
  void SetPersistent(std::optional<Fault> fault);
  // Empties the FIFO and removes the persistent fault.
  void Clear();
  // Faults still queued (the persistent one not counted).
  size_t pending() const;

  // The fault for the request being answered: the head of the FIFO (removed),
  // else the persistent fault, else nullopt.
  std::optional<Fault> Next();

 private:
  mutable std::mutex mutex_;
  std::deque<Fault> queue_;
  std::optional<Fault> persistent_;
};

// Answers one request under `fault` (nullopt: normally). `endpoint` computes
// the answer, changed as its argument asks. When `ctx` is cancelled during
// the delay, `stopping` is answered instead.
Reply AnswerWithFault(const base::Context& ctx, const std::optional<Fault>& fault,
                      const std::function<Reply(const EndpointChanges&)>& endpoint, const Reply& stopping);

}  // namespace tavrik::devservice
