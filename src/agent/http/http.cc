// SPDX-License-Identifier: Apache-2.0
#include "http/http.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>

#include <algorithm>
#include <array>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "crypto/ossl.h"
#include "crypto/secret.h"
#include "http/curl_handles.h"
#include "http/proxy.h"
#include "http/url.h"
#include "text/text.h"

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

// A data callback for libcurl. No exception may unwind through libcurl's
// frames (the agent's own libcurl and OpenSSL carry no unwind tables): one
// (only std::bad_alloc can arise) fails the transfer as a write error.
template <size_t (*kCallback)(char*, size_t, size_t, void*)>
size_t WithoutThrowing(char* data, size_t size, size_t count, void* user) noexcept {
  try {
    return kCallback(data, size, count, user);
  } catch (...) {
    return 0;
  }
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

// Drops the request's options from the easy handle when the exchange ends,
// however it ends, and takes the handle out of the multi handle once it was
// added: the options point into the request's buffers.
class ActiveTransfer {
 public:
  ActiveTransfer(CURLM* multi, CURL* easy) : multi_(multi), easy_(easy) {}
  ~ActiveTransfer() {
    if (added_) curl_multi_remove_handle(multi_, easy_);
    // Keeps the connections, TLS sessions and resolved names.
    curl_easy_reset(easy_);
  }
  ActiveTransfer(const ActiveTransfer&) = delete;
  ActiveTransfer& operator=(const ActiveTransfer&) = delete;

  // Adds the easy handle to the multi handle; false when libcurl refuses.
  bool Start() {
    added_ = curl_multi_add_handle(multi_, easy_) == CURLM_OK;
    return added_;
  }

 private:
  CURLM* multi_;
  CURL* easy_;
  bool added_ = false;
};

// Sets options on an easy handle, keeping the first failure, e.g.
// "CURLOPT_PROXY: A libcurl function was given a bad argument"; options
// after a failure are not set.
class EasyOptions {
 public:
  explicit EasyOptions(CURL* easy) : easy_(easy) {}

  template <typename Value>
  void Set(CURLoption option, Value value) {
    if (!failure_.empty()) return;
    CURLcode code = curl_easy_setopt(easy_, option, value);
    if (code == CURLE_OK) return;
    const curl_easyoption* known = curl_easy_option_by_id(option);
    std::string name = known != nullptr ? fmt::format("CURLOPT_{}", known->name) : fmt::format("option {}", +option);
    failure_ = fmt::format("{}: {}", name, curl_easy_strerror(code));
  }

  // Empty while every option was set.
  const std::string& failure() const { return failure_; }

 private:
  CURL* easy_;
  std::string failure_;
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

// The certificates of a pinned bundle in a store of their own, with the
// verification flags libcurl gives the stores it loads: a pinned
// intermediate or server certificate is a trust anchor too. Reading stops
// at a certificate that does not parse (FilterPemCertificates leaves none);
// a store without certificates trusts nothing. nullptr when out of memory.
X509StorePtr LoadPinnedStore(const std::string& pem) {
  X509StorePtr store(X509_STORE_new());
  BioPtr input(BIO_new_mem_buf(pem.data(), static_cast<int>(std::min<size_t>(pem.size(), INT_MAX))));
  if (store == nullptr || input == nullptr) return nullptr;
  X509_STORE_set_flags(store.get(), X509_V_FLAG_TRUSTED_FIRST | X509_V_FLAG_PARTIAL_CHAIN);
  while (X509Ptr certificate{PEM_read_bio_X509(input.get(), nullptr, nullptr, nullptr)}) {
    if (X509_STORE_add_cert(store.get(), certificate.get()) != 1) return nullptr;
  }
  ClearOpenSslErrors();  // the end of the bundle reads as an error
  return store;
}

// CURLOPT_SSL_CTX_FUNCTION: sets up each new TLS connection's context.
//  - Received plaintext does not linger: OpenSSL cleanses each decrypted
//    record once it was handed over (and the read buffer when it frees it),
//    and frees the read buffer whenever it is empty, so that a sealed
//    answer's or a broker's token never waits in a buffer for the next
//    record or the connection's end.
//  - A pinned client's context takes the client's store (`store`, null when
//    unpinned), so the bundle is parsed once per client rather than once per
//    connection.
CURLcode ConfigureTlsContext(CURL* /*easy*/, void* ssl_context, void* store) noexcept {
  auto* context = static_cast<SSL_CTX*>(ssl_context);
  SSL_CTX_set_options(context, SSL_OP_CLEANSE_PLAINTEXT);
  SSL_CTX_set_mode(context, SSL_MODE_RELEASE_BUFFERS);
  if (store != nullptr) SSL_CTX_set1_cert_store(context, static_cast<X509_STORE*>(store));
  return CURLE_OK;
}

Error Failure(const std::string& message_prefix, std::string_view reason) {
  return Error::New(message_prefix + std::string(reason));
}

Error Cancelled(const std::string& message_prefix) {
  return Error::Wrap(message_prefix + ErrCanceled().message(), ErrCanceled());
}

// The checks that need no handle: the method and the URL (failing with a
// RequestBuildError), then the header fields. Returns the parsed URL.
Result<Url> CheckRequest(const HttpRequest& request, const std::string& method, const std::string& message_prefix) {
  if (!IsToken(method)) {
    std::string message = "invalid method " + Quote(method);
    return Error::FromRep(std::make_shared<RequestBuildError>(std::move(message), nullptr));
  }
  Result<Url> url = ParseUrl(request.url);
  if (!url.ok()) {
    return Error::FromRep(std::make_shared<RequestBuildError>(url.error().message(), nullptr));
  }
  for (const auto& [name, value] : request.headers) {
    if (!IsToken(name)) return Failure(message_prefix, "invalid header field name " + Quote(name));
    if (!IsSendableValue(value)) return Failure(message_prefix, "invalid header field value for " + Quote(name));
  }
  return url;
}

// The request's header list: the caller's fields, and blank ones that keep
// libcurl from adding its own. False when out of memory.
bool BuildHeaders(const HttpRequest& request, TransferHolder& transfer) {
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
    if (!added) return false;
  }
  // libcurl would add "Content-Type: application/x-www-form-urlencoded" to
  // a POST and "Expect: 100-continue" to a large one; the agent sends
  // neither.
  if (!has_content_type && !transfer.AddHeader("Content-Type:")) return false;
  return transfer.AddHeader("Expect:");
}

// What one transfer is set up from.
struct TransferSetup {
  const HttpRequest& request;
  const std::string& method;
  const Url& url;
  const HttpClientOptions& options;
  X509_STORE* pinned_store;  // the parsed pinned bundle; nullptr when unpinned
  TransferHolder& transfer;
  Answer& answer;
};

// Sets every option of the transfer on `easy`. Returns the failure of the
// first option libcurl refused, empty when all were set. The options point
// into `setup`'s buffers until the handle is reset.
std::string ConfigureTransfer(CURL* easy, const TransferSetup& setup) {
  EasyOptions options(easy);
  options.Set(CURLOPT_ERRORBUFFER, setup.transfer.error_buffer());
  options.Set(CURLOPT_URL, setup.request.url.c_str());
  options.Set(CURLOPT_PROTOCOLS_STR, "http,https");
  options.Set(CURLOPT_NOSIGNAL, 1L);
  options.Set(CURLOPT_TIMEOUT_MS, TimeoutMillis(setup.options.timeout));
  options.Set(CURLOPT_FOLLOWLOCATION, 0L);
  options.Set(CURLOPT_PATH_AS_IS, 1L);
  options.Set(CURLOPT_USERAGENT, static_cast<const char*>(nullptr));
  options.Set(CURLOPT_HTTPHEADER, setup.transfer.headers());
  options.Set(CURLOPT_HEADERFUNCTION, &WithoutThrowing<&OnHeaderLine>);
  options.Set(CURLOPT_HEADERDATA, static_cast<void*>(&setup.answer));
  options.Set(CURLOPT_WRITEFUNCTION, &WithoutThrowing<&OnBodyBytes>);
  options.Set(CURLOPT_WRITEDATA, static_cast<void*>(&setup.answer));
  options.Set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  options.Set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));

  static const std::string kEmptyBody;
  const std::string& method = setup.method;
  const std::string* body = setup.request.body ? &*setup.request.body : nullptr;
  if (method == "POST" && body == nullptr) body = &kEmptyBody;
  if (method == "GET" && body == nullptr) {
    options.Set(CURLOPT_HTTPGET, 1L);
  } else if (method == "HEAD" && body == nullptr) {
    options.Set(CURLOPT_NOBODY, 1L);
  } else {
    if (body != nullptr) {
      options.Set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
      options.Set(CURLOPT_POSTFIELDS, body->data());
    }
    if (method != "POST") options.Set(CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  // The proxy is always set explicitly, so that libcurl's own reading of
  // the environment (which differs in details) never applies.
  std::string proxy;
  if (setup.pinned_store != nullptr) {
    // Only the pinned store is trusted: libcurl loads no bundle of its own.
    options.Set(CURLOPT_CAINFO, static_cast<const char*>(nullptr));
    options.Set(CURLOPT_CAPATH, static_cast<const char*>(nullptr));
  } else {
    proxy = ProxyFromEnvironment(setup.url, [](const char* name) -> const char* { return std::getenv(name); });
  }
  options.Set(CURLOPT_SSL_CTX_FUNCTION, &ConfigureTlsContext);
  options.Set(CURLOPT_SSL_CTX_DATA, static_cast<void*>(setup.pinned_store));
  options.Set(CURLOPT_PROXY, proxy.c_str());
  options.Set(CURLOPT_NOPROXY, "");
  return options.failure();
}

// Drives the transfer until it ends, is cancelled or libcurl fails. The
// context's descriptors wait beside the transfer's own, so that a
// cancellation or a stop signal ends a blocked poll at once; the poll then
// sleeps until libcurl's own next deadline. A context without a cancel
// descriptor is looked at every second.
Error PollTransfer(const Context& ctx, CURLM* multi, const std::string& message_prefix) {
  const Context::WakeDescriptors wake = ctx.wake_descriptors();
  std::array<curl_waitfd, 2> wake_fds{};
  unsigned wake_count = 0;
  for (int fd : {wake.cancel, wake.signal}) {
    if (fd >= 0) wake_fds[wake_count++] = curl_waitfd{fd, CURL_WAIT_POLLIN, 0};
  }
  const int poll_ms = wake.cancel >= 0 ? INT_MAX : 1000;
  int running = 1;
  while (true) {
    if (ctx.cancelled()) return Cancelled(message_prefix);
    CURLMcode code = curl_multi_perform(multi, &running);
    if (code != CURLM_OK) return Failure(message_prefix, curl_multi_strerror(code));
    if (running == 0) break;
    code = curl_multi_poll(multi, wake_fds.data(), wake_count, poll_ms, nullptr);
    if (code != CURLM_OK) return Failure(message_prefix, curl_multi_strerror(code));
  }
  return Error();
}

// The answer of a finished transfer, or its failure.
Result<HttpResponse> TakeResult(CURL* easy, CURLM* multi, Answer& answer, TransferHolder& transfer,
                                const std::string& message_prefix) {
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
    return Failure(message_prefix, fmt::format("response header line longer than {} bytes", CURL_MAX_HTTP_HEADER));
  }
  if (result != CURLE_OK) {
    std::string reason = curl_easy_strerror(result);
    std::string_view detail = TrimLineEnd(transfer.error_buffer());
    if (!detail.empty() && detail != reason) {
      reason += " (";
      reason += detail;
      reason += ')';
    }
    return Failure(message_prefix, reason);
  }
  long status = 0;
  if (curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status) == CURLE_OK && status > 0) {
    answer.response.status = static_cast<int>(status);
  }
  return std::move(answer.response);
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
  explicit Handles(const HttpClientOptions& options)
      : pinned_store(options.pinned_ca_pem ? LoadPinnedStore(*options.pinned_ca_pem) : nullptr) {}
  // Whether every handle was made, and the store of a pinned client.
  bool complete(const HttpClientOptions& options) const {
    return multi != nullptr && easy != nullptr && (pinned_store != nullptr || !options.pinned_ca_pem);
  }

  // The connections' TLS contexts hold references of their own to it.
  X509StorePtr pinned_store;
  CurlMultiPtr multi{curl_multi_init()};
  CurlEasyPtr easy{curl_easy_init()};
};

HttpClient::HttpClient(HttpClientOptions options) : options_(std::move(options)) { EnsureCurlInitialized(); }

HttpClient::~HttpClient() = default;

Result<HttpResponse> HttpClient::Do(const Context& ctx, const HttpRequest& request) {
  const std::string method = request.method.empty() ? "GET" : request.method;
  const std::string message_prefix = MethodForMessage(method) + " " + QuoteUrlForMessage(request.url) + ": ";
  TAVRIK_ASSIGN_OR_RETURN(const Url url, CheckRequest(request, method, message_prefix));
  if (ctx.cancelled()) return Cancelled(message_prefix);

  if (handles_ == nullptr) handles_ = std::make_unique<Handles>(options_);
  if (!handles_->complete(options_)) {
    handles_.reset();
    return Failure(message_prefix, "out of memory");
  }
  CURL* easy = handles_->easy.get();
  CURLM* multi = handles_->multi.get();
  curl_easy_reset(easy);  // nothing of an earlier request's options stays
  TransferHolder transfer;
  Answer answer;
  if (!BuildHeaders(request, transfer)) return Failure(message_prefix, "out of memory");

  // Declared after the buffers the options point into, so that the options
  // are dropped first.
  ActiveTransfer active(multi, easy);
  std::string refused = ConfigureTransfer(easy, {.request = request,
                                                 .method = method,
                                                 .url = url,
                                                 .options = options_,
                                                 .pinned_store = handles_->pinned_store.get(),
                                                 .transfer = transfer,
                                                 .answer = answer});
  if (!refused.empty()) return Failure(message_prefix, "cannot configure the transfer: " + refused);
  if (!active.Start()) return Failure(message_prefix, "cannot start the transfer");
  TAVRIK_RETURN_IF_ERROR(PollTransfer(ctx, multi, message_prefix));
  return TakeResult(easy, multi, answer, transfer, message_prefix);
}

}  // namespace tavrik::base
