// SPDX-License-Identifier: Apache-2.0
// Requests and answers of the development peers, independent of the HTTP
// server that carries them: the attest service and the broker compute a
// Reply from a Request, and DevServer (server.h) puts it on the wire.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors/result.h"
#include "json/json.h"

namespace tavrik::devservice {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// One request as it arrived; also the entry of the request logs.
struct Request {
  std::string method;
  std::string target;  // as sent on the wire: the escaped path, then "?" and the query
  HeaderList headers;  // names as received
  std::string body;

  // The first value of a header, the name compared without letter case.
  std::optional<std::string> Header(std::string_view name) const;
  // The target up to "?", still escaped.
  std::string_view Path() const;
  // The target after the first "?" (empty when there is none).
  std::string_view Query() const;
};

// How an answer reaches the client.
enum class Delivery {
  kWhole,               // status, headers and the whole body
  kCloseWithoutAnswer,  // the connection is closed before anything is sent
  kCloseMidBody,        // the head (announcing the whole body) and half the body, then close
};

struct Reply {
  int status = 200;
  HeaderList headers;  // besides Content-Type and Content-Length
  std::string content_type = "application/json";
  std::string body;
  Delivery delivery = Delivery::kWhole;
};

// A reply whose body is `body` as compact JSON.
Reply JsonReply(int status, const base::Json& body);
// The attest service's error body: {"error": error, "reason": reason}.
Reply ErrorReply(int status, std::string_view reason, std::string_view error);

// The segments of the path of a raw request target, each percent-decoded
// on its own, so that "%2F" stays inside its segment:
// "/v1/a%2Fb/c?x" gives {"v1", "a/b", "c"}. Errors: a path that does not
// start with "/", or a "%" not followed by two hexadecimal digits.
[[nodiscard]] base::Result<std::vector<std::string>> SplitPath(std::string_view target);

// The value of the first parameter `name` of a query ("a=1&wait=20"), as
// written (not decoded); nullopt when absent.
std::optional<std::string> QueryParameter(std::string_view query, std::string_view name);

// `bytes` random bytes from the secure random source, as lower-case hex:
// token ids, renewal ids and challenge nonces. Aborts the process when the
// random source fails (nothing sensible can follow).
std::string RandomHex(size_t bytes);

}  // namespace tavrik::devservice
