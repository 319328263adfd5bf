#include "base/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "base/curl_handles.h"
#include "base/secret.h"
#include "base/text.h"
#include "base/url.h"

namespace tavrik::base {
namespace {

bool AllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// ---- One transfer ----------------------------------------------------------

// What the callbacks collect.
struct Answer {
  HttpResponse response;
  bool in_header_block = false;
  bool final_headers_done = false;
  bool body_cut = false;
};

std::string_view TrimLineEnd(std::string_view line) {
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  return line;
}

size_t OnHeaderLine(char* data, size_t size, size_t count, void* user) {
  size_t length = size * count;
  Answer& answer = *static_cast<Answer*>(user);
  std::string_view line = TrimLineEnd(std::string_view(data, length));
  auto& headers = answer.response.headers;
  if (line.starts_with("HTTP/")) {
    // A new header block: an interim (1xx) answer or a proxy's CONNECT
    // answer came before; only the final answer's headers count.
    headers.clear();
    answer.in_header_block = true;
    answer.final_headers_done = false;
    size_t blank = line.find(' ');
    std::string_view code = blank == std::string_view::npos ? std::string_view() : line.substr(blank + 1, 3);
    answer.response.status = AllDigits(code) && code.size() == 3 ? std::stoi(std::string(code)) : 0;
    return length;
  }
  if (!answer.in_header_block || answer.final_headers_done) return length;  // e.g. trailers
  if (line.empty()) {
    answer.in_header_block = false;
    if (answer.response.status >= 200) answer.final_headers_done = true;
    return length;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !headers.empty()) {
    // Obsolete line folding: the line continues the previous value.
    std::string_view more = TrimSpace(line);
    if (!more.empty()) {
      if (!headers.back().second.empty()) headers.back().second += ' ';
      headers.back().second += more;
    }
    return length;
  }
  size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0) return length;
  headers.emplace_back(std::string(line.substr(0, colon)), std::string(TrimSpace(line.substr(colon + 1))));
  return length;
}

size_t OnBodyBytes(char* data, size_t size, size_t count, void* user) {
  size_t length = size * count;
  Answer& answer = *static_cast<Answer*>(user);
  std::string& body = answer.response.body;
  size_t room = kMaxResponseBody - body.size();
  size_t take = std::min(length, room);
  if (body.size() + take > body.capacity()) {
    // Grown by hand so that the bytes left behind are wiped: a body can
    // carry a secret (the broker's answer).
    std::string grown;
    grown.reserve(std::min(kMaxResponseBody, std::max(body.capacity() * 2, body.size() + take)));
    grown.append(body);
    Wipe(body);
    body.swap(grown);
  }
  body.append(data, take);
  // Returning less than was offered stops the transfer: the rest of the
  // body is not read.
  if (take < length) answer.body_cut = true;
  return take;
}

// The request's header list and error text; the easy handle is the
// client's.
class TransferHolder {
 public:
  TransferHolder() { error_buffer_[0] = '\0'; }

  char* error_buffer() { return error_buffer_.data(); }

  // Appends "line" to the request's header list.
  bool AddHeader(const std::string& line) {
    curl_slist* grown = curl_slist_append(headers_.get(), line.c_str());
    if (grown == nullptr) return false;
    (void)headers_.release();
    headers_.reset(grown);
    return true;
  }
  curl_slist* headers() const { return headers_.get(); }

 private:
  CurlSlistPtr headers_;
  std::array<char, CURL_ERROR_SIZE + 1> error_buffer_{};
};

// Takes the easy handle out of the multi handle when the exchange ends,
// however it ends; the handle's options still point into the request.
class ActiveTransfer {
 public:
  ActiveTransfer(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {
    added_ = curl_multi_add_handle(multi_, easy_) == CURLM_OK;
  }
  ~ActiveTransfer() {
    if (added_) curl_multi_remove_handle(multi_, easy_);
    // The options point into this request's buffers: drop them, keeping
    // the connections, TLS sessions and resolved names.
    curl_easy_reset(easy_);
  }
  ActiveTransfer(const ActiveTransfer&) = delete;
  ActiveTransfer& operator=(const ActiveTransfer&) = delete;
  bool started() const { return added_; }

 private:
  CURLM* multi_;
  CURL* easy_;
  bool added_ = false;
};

bool IsTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::strchr("!#$%&'*+-.^_`|~", c) != nullptr && c != '\0';
}

bool IsToken(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), IsTokenChar);
}

bool IsSendableValue(std::string_view value) {
  return std::none_of(value.begin(), value.end(), [](char c) { return c == '\r' || c == '\n' || c == '\0'; });
}

// "Post", "Get": the method as error messages name it.
std::string MethodForMessage(std::string_view method) {
  std::string out = ToLower(method);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

long TimeoutMillis(Duration timeout) {
  if (timeout <= Duration::zero()) return 0;
  auto millis = std::chrono::ceil<std::chrono::milliseconds>(timeout).count();
  return millis > LONG_MAX ? LONG_MAX : static_cast<long>(millis);
}

}  // namespace

std::optional<std::string> HttpResponse::Header(std::string_view name) const {
  std::string wanted = ToLower(name);
  for (const auto& [field, value] : headers) {
    if (ToLower(field) == wanted) return value;
  }
  return std::nullopt;
}

// The client's handles, kept between exchanges so that one connection
// (and its TLS session) serves them all while the server keeps it open.
// The easy handle is never in the multi handle between exchanges, and is
// freed first.
struct HttpClient::Handles {
  CurlMultiPtr multi{curl_multi_init()};
  CurlEasyPtr easy{curl_easy_init()};
};

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) { EnsureCurlInitialized(); }

HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::Do(const Context& ctx, const HttpRequest& request) {
  std::string method = request.method.empty() ? "GET" : request.method;
  if (!IsToken(method)) {
    std::string message = "invalid method " + Quote(method);
    return Error::FromRep(std::make_shared<RequestBuildError>(std::move(message), nullptr));
  }
  Result<URL> url = ParseURL(request.url);
  if (!url.ok()) {
    return Error::FromRep(std::make_shared<RequestBuildError>(url.error().message(), nullptr));
  }

  const std::string message_prefix = MethodForMessage(method) + " " + QuoteURLForMessage(request.url) + ": ";
  auto failure = [&](std::string_view reason) { return Error::New(message_prefix + std::string(reason)); };

  for (const auto& [name, value] : request.headers) {
    if (!IsToken(name)) return failure("invalid header field name " + Quote(name));
    if (!IsSendableValue(value)) return failure("invalid header field value for " + Quote(name));
  }
  if (ctx.cancelled()) return Error::Wrap(message_prefix + ErrCanceled().message(), ErrCanceled());

  if (handles_ == nullptr) handles_ = std::make_unique<Handles>();
  if (handles_->multi == nullptr || handles_->easy == nullptr) {
    handles_.reset();
    return failure("out of memory");
  }
  CURL* easy = handles_->easy.get();
  CURLM* multi = handles_->multi.get();
  curl_easy_reset(easy);  // nothing of an earlier request's options stays
  TransferHolder transfer;
  Answer answer;

  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    if (ToLower(name) == "content-type") has_content_type = true;
    // "Name;" is libcurl's way to send a header with an empty value.
    // Built in one allocation and wiped after use: a value can be a
    // credential.
    std::string line;
    line.reserve(name.size() + 2 + value.size());
    line.append(name).append(value.empty() ? ";" : ": ").append(value);
    const bool added = transfer.AddHeader(line);
    Wipe(line);
    if (!added) return failure("out of memory");
  }
  // libcurl would add "Content-Type: application/x-www-form-urlencoded" to
  // a POST and "Expect: 100-continue" to a large one; the agent sends
  // neither.
  if (!has_content_type && !transfer.AddHeader("Content-Type:")) return failure("out of memory");
  if (!transfer.AddHeader("Expect:")) return failure("out of memory");

  bool options_ok = true;
  auto set = [&](CURLoption option, auto value) {
    if (curl_easy_setopt(easy, option, value) != CURLE_OK) options_ok = false;
  };
  set(CURLOPT_ERRORBUFFER, transfer.error_buffer());
  set(CURLOPT_URL, request.url.c_str());
  set(CURLOPT_PROTOCOLS_STR, "http,https");
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_TIMEOUT_MS, TimeoutMillis(options_.timeout));
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_PATH_AS_IS, 1L);
  set(CURLOPT_USERAGENT, static_cast<const char*>(nullptr));
  set(CURLOPT_HTTPHEADER, transfer.headers());
  set(CURLOPT_HEADERFUNCTION, &OnHeaderLine);
  set(CURLOPT_HEADERDATA, static_cast<void*>(&answer));
  set(CURLOPT_WRITEFUNCTION, &OnBodyBytes);
  set(CURLOPT_WRITEDATA, static_cast<void*>(&answer));
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));

  static const std::string kEmptyBody;
  const std::string* body = request.body ? &*request.body : nullptr;
  if (method == "POST" && body == nullptr) body = &kEmptyBody;
  if (method == "GET" && body == nullptr) {
    set(CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD" && body == nullptr) {
    set(CURLOPT_NOBODY, 1L);
  } else {
    if (body != nullptr) {
      set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      set(CURLOPT_POSTFIELDS, body->data());
    }
    if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // The proxy is always set explicitly, so that libcurl's own reading of
  // the environment (which differs in details) never applies.
  std::string proxy;
  if (options_.pinned_ca_pem) {
    curl_blob ca_blob{const_cast<char*>(options_.pinned_ca_pem->data()), options_.pinned_ca_pem->size(),
                      CURL_BLOB_COPY};
    set(CURLOPT_CAINFO_BLOB, &ca_blob);
    set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  } else {
    proxy = ProxyFromEnvironment(*url, [](const char* name) -> const char* { return std::getenv(name); });
  }
  set(CURLOPT_PROXY, proxy.c_str());
  set(CURLOPT_NOPROXY, "");
  // The pinned bundle is parsed once per connection; a reused connection
  // needs no second parse.
  ActiveTransfer active(multi, easy);
  if (!options_ok) return failure("cannot configure the transfer");
  if (!active.started()) return failure("cannot start the transfer");

  // The context's descriptors wait beside the transfer's own, so that a
  // cancellation or a stop signal ends a blocked poll at once; the poll
  // then sleeps until libcurl's own next deadline. A context without a
  // cancel descriptor is looked at every second.
  const Context::WakeDescriptors wake = ctx.wake_descriptors();
  std::array<curl_waitfd, 2> wake_fds{};
  unsigned wake_count = 0;
  for (int fd : {wake.cancel, wake.signal}) {
    if (fd >= 0) wake_fds[wake_count++] = curl_waitfd{fd, CURL_WAIT_POLLIN, 0};
  }
  const int poll_ms = wake.cancel >= 0 ? INT_MAX : 1000;
  int running = 1;
  while (true) {
    if (ctx.cancelled()) return Error::Wrap(message_prefix + ErrCanceled().message(), ErrCanceled());
    CURLMcode code = curl_multi_perform(multi, &running);
    if (code != CURLM_OK) return failure(curl_multi_strerror(code));
    if (running == 0) break;
    code = curl_multi_poll(multi, wake_fds.data(), wake_count, poll_ms, nullptr);
    if (code != CURLM_OK) return failure(curl_multi_strerror(code));
  }

  CURLcode result = CURLE_FAILED_INIT;
  int left = 0;
  while (CURLMsg* message = curl_multi_info_read(multi, &left)) {
    if (message->msg == CURLMSG_DONE && message->easy_handle == easy) result = message->data.result;
  }
  if (result == CURLE_WRITE_ERROR && answer.body_cut) result = CURLE_OK;
  if (result == CURLE_OUT_OF_MEMORY && !answer.final_headers_done) {
    // libcurl reports a header line beyond its fixed limit as running out
    // of memory; while the answer's head is being read that is what
    // happened.
    return failure(fmt::format("response header line longer than {} bytes", CURL_MAX_HTTP_HEADER));
  }
  if (result != CURLE_OK) {
    std::string reason = curl_easy_strerror(result);
    std::string_view detail = TrimLineEnd(transfer.error_buffer());
    if (!detail.empty() && detail != reason) {
      reason += " (";
      reason += detail;
      reason += ')';
    }
    return failure(reason);
  }
  long status = 0;
  if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status > 0) {
    answer.response.status = static_cast<int>(status);
  }
  return std::move(answer.response);
}

}  // namespace tavrik::base
