// SPDX-License-Identifier: Apache-2.0
#include "devservice/fault.h"

#include <algorithm>
#include <chrono>
#include <utility>

namespace tavrik::devservice {

Fault Fault::Status(int status, std::string body, std::optional<std::string> retry_after) {
  Fault fault;
  fault.kind = Kind::kStatus;
  fault.status = status;
  fault.body = std::move(body);
  fault.retry_after = std::move(retry_after);
  return fault;
}

Fault Fault::OfKind(Kind kind) {
  Fault fault;
  fault.kind = kind;
  return fault;
}

// The kind stays kNone, so after the wait AnswerWithFault runs the endpoint as usual.
Fault Fault::Delay(base::Duration delay) {
  Fault fault;
  fault.delay = delay;
  return fault;
}

Fault Fault::Drop() { return OfKind(Kind::kDrop); }

Fault Fault::DropMidBody() { return OfKind(Kind::kDropMidBody); }

Fault Fault::OversizedBody(size_t size) {
  Fault fault;
  fault.kind = Kind::kOversizedBody;
  fault.size = size;
  return fault;
}

Fault Fault::TamperedSignature() { return OfKind(Kind::kTamperedSignature); }

Fault Fault::MisboundEnvelope() { return OfKind(Kind::kMisboundEnvelope); }

// The discarded value still fills the optional in EndpointChanges, which keeps "leave exp out"
// distinct from nullopt, meaning "use the usual exp".
Fault Fault::TokenWithoutExpiry() { return TokenExpiry(base::Json(base::Json::value_t::discarded)); }

Fault Fault::TokenExpiry(base::Json expiry) {
  Fault fault;
  fault.kind = Kind::kTokenExpiry;
  fault.token_expiry = std::move(expiry);
  return fault;
}

Fault Fault::EditedAnswer(base::Json members) {
  Fault fault;
  fault.kind = Kind::kEditedAnswer;
  fault.members = std::move(members);
  return fault;
}

void FaultQueue::Push(Fault fault) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(fault));
}

void FaultQueue::SetPersistent(std::optional<Fault> fault) {
  std::lock_guard lock(mutex_);
  persistent_ = std::move(fault);
}

void FaultQueue::Clear() {
  // One lock covers both resets, so a concurrent Next sees the faults either all present or all
  // gone.
  std::lock_guard lock(mutex_);
  queue_.clear();
  persistent_.reset();
}

size_t FaultQueue::pending() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

std::optional<Fault> FaultQueue::Next() {
  std::lock_guard lock(mutex_);
  // The persistent fault is returned as a copy and stays in place for later requests; a queued
  // fault takes precedence over it and is moved out below. Reading and removing under one lock
  // keeps two requests from consuming the same queued fault.
  if (queue_.empty()) return persistent_;
  Fault fault = std::move(queue_.front());
  queue_.pop_front();
  return fault;
}

namespace {

// `reply` with the members of `members` set in its JSON body (a null
// member removed); a body that is not a JSON object stays as it is.
Reply EditAnswer(Reply reply, const base::Json& members) {
  base::Result<base::Json> body = base::ParseJson(reply.body);
  // Nothing is edited unless both sides are objects, so the member operations below cannot meet
  // another JSON type.
  if (!body.ok() || !body->is_object() || !members.is_object()) return reply;
  // Only top-level members are touched: an object given as a value replaces the old one whole
  // rather than being merged. Removing a name that the body lacks changes nothing.
  for (const auto& [name, value] : members.items()) {
    if (value.is_null()) {
      body->erase(name);
    } else {
      (*body)[name] = value;
    }
  }
  reply.body = base::DumpJson(*body);
  return reply;
}

}  // namespace

Reply AnswerWithFault(const base::Context& ctx, const std::optional<Fault>& fault,
                      const std::function<Reply(const EndpointChanges&)>& endpoint, const Reply& stopping) {
  if (!fault) return endpoint({});
  if (fault->delay > base::Duration::zero()) {
    // The steady clock keeps the length of the wait independent of changes to the wall clock. A
    // true result from WaitUntil means `ctx` was cancelled, and the endpoint is then not run.
    auto deadline = std::chrono::steady_clock::now() + fault->delay;
    if (ctx.WaitUntil(deadline)) return stopping;
  }
  switch (fault->kind) {
    case Fault::Kind::kNone:
      return endpoint({});
    case Fault::Kind::kStatus: {
      Reply reply;
      reply.status = fault->status;
      reply.body = fault->body;
      if (fault->retry_after) reply.headers.emplace_back("Retry-After", *fault->retry_after);
      return reply;
    }
    case Fault::Kind::kDrop: {
      Reply reply;
      reply.delivery = Delivery::kCloseWithoutAnswer;
      return reply;
    }
    case Fault::Kind::kDropMidBody: {
      // The endpoint runs in full, so its side effects take place even though the client gets a
      // truncated answer.
      Reply reply = endpoint({});
      reply.delivery = Delivery::kCloseMidBody;
      return reply;
    }
    case Fault::Kind::kOversizedBody: {
      constexpr std::string_view kHead = "{\"padding\":\"";
      constexpr std::string_view kTail = "\"}";
      Reply reply;
      reply.body.reserve(std::max(fault->size, kHead.size() + kTail.size()));
      reply.body.append(kHead);
      // The head is 12 bytes and the tail 2, so a size of 100 gets 86 filler characters. The
      // comparison comes first because the unsigned subtraction would wrap for sizes under 14;
      // those give the bare 14-byte object.
      reply.body.append(fault->size > kHead.size() + kTail.size() ? fault->size - kHead.size() - kTail.size() : 0,
                        'x');
      reply.body.append(kTail);
      return reply;
    }
    case Fault::Kind::kTamperedSignature:
      return endpoint({.tamper_signature = true});
    case Fault::Kind::kMisboundEnvelope:
      return endpoint({.misbind_envelope = true});
    case Fault::Kind::kTokenExpiry:
      return endpoint({.token_expiry = fault->token_expiry});
    case Fault::Kind::kEditedAnswer:
      // The edit follows the endpoint, so a signature the endpoint made covers the answer as it
      // was before the edit.
      return EditAnswer(endpoint({}), fault->members);
  }
  // Reached only when `kind` holds a value outside the cases above; the request is then answered
  // normally.
  return endpoint({});
}

}  // namespace tavrik::devservice
