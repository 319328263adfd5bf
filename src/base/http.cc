#include "base/http.h"

#include <arpa/inet.h>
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

// ---- Proxy selection -------------------------------------------------------

struct IPAddress {
  int family = 0;  // AF_INET or AF_INET6
  std::array<unsigned char, 16> bytes{};
  size_t size() const { return family == AF_INET ? 4 : 16; }
};

// An IP literal (IPv6 without brackets); IPv4-mapped IPv6 addresses are
// taken as IPv4.
std::optional<IPAddress> ParseIP(std::string_view text) {
  std::string owned(text);
  IPAddress ip;
  if (inet_pton(AF_INET, owned.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET;
    return ip;
  }
  if (inet_pton(AF_INET6, owned.c_str(), ip.bytes.data()) == 1) {
    ip.family = AF_INET6;
    static constexpr unsigned char kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(ip.bytes.data(), kMappedPrefix, sizeof kMappedPrefix) == 0) {
      std::memmove(ip.bytes.data(), ip.bytes.data() + 12, 4);
      ip.family = AF_INET;
    }
    return ip;
  }
  return std::nullopt;
}

bool PrefixMatches(const IPAddress& network, int prefix_bits, const IPAddress& ip) {
  if (network.family != ip.family) return false;
  int full_bytes = prefix_bits / 8;
  if (std::memcmp(network.bytes.data(), ip.bytes.data(), static_cast<size_t>(full_bytes)) != 0) return false;
  int rest = prefix_bits % 8;
  if (rest == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (network.bytes[static_cast<size_t>(full_bytes)] & mask) == (ip.bytes[static_cast<size_t>(full_bytes)] & mask);
}

bool IsLoopbackHost(std::string_view host) {
  std::string lower = ToLower(host);
  if (lower == "localhost" || lower == "localhost.") return true;
  std::optional<IPAddress> ip = ParseIP(lower);
  if (!ip) return false;
  if (ip->family == AF_INET) return ip->bytes[0] == 127;
  static constexpr std::array<unsigned char, 16> kIPv6Loopback = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return ip->bytes == kIPv6Loopback;
}

bool AllDigits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Whether one no_proxy entry (trimmed, lower case, not empty) exempts
// `host` (lower case) on `port`.
bool NoProxyEntryMatches(std::string_view entry, std::string_view host, std::string_view port) {
  if (entry == "*") return true;
  std::optional<IPAddress> host_ip = ParseIP(host);

  if (size_t slash = entry.find('/'); slash != std::string_view::npos) {
    std::optional<IPAddress> network = ParseIP(entry.substr(0, slash));
    std::string_view bits_text = entry.substr(slash + 1);
    if (!network || !host_ip || !AllDigits(bits_text) || bits_text.size() > 3) return false;
    int bits = std::stoi(std::string(bits_text));
    if (bits > static_cast<int>(network->size() * 8)) return false;
    return PrefixMatches(*network, bits, *host_ip);
  }

  // Split off an optional port: "[v6]:port", "name:port"; a bare IPv6
  // literal has more than one colon and no port.
  std::string_view entry_host = entry;
  std::string_view entry_port;
  if (!entry.empty() && entry.front() == '[') {
    size_t close = entry.find(']');
    if (close == std::string_view::npos) return false;
    entry_host = entry.substr(1, close - 1);
    std::string_view rest = entry.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return false;
      entry_port = rest.substr(1);
    }
  } else if (size_t colon = entry.find(':'); colon != std::string_view::npos && entry.rfind(':') == colon) {
    entry_host = entry.substr(0, colon);
    entry_port = entry.substr(colon + 1);
  }
  if (!entry_port.empty() && entry_port != port) return false;

  if (std::optional<IPAddress> entry_ip = ParseIP(entry_host)) {
    return host_ip && entry_ip->family == host_ip->family &&
           std::memcmp(entry_ip->bytes.data(), host_ip->bytes.data(), entry_ip->size()) == 0;
  }
  if (entry_host.starts_with("*.")) entry_host.remove_prefix(1);
  if (entry_host.starts_with(".")) entry_host.remove_prefix(1);
  if (entry_host.empty()) return false;
  if (host == entry_host) return true;
  return host.size() > entry_host.size() && host.ends_with(entry_host) &&
         host[host.size() - entry_host.size() - 1] == '.';
}

bool NoProxyMatches(std::string_view no_proxy, std::string_view host, std::string_view port) {
  std::string lower = ToLower(no_proxy);
  std::string_view rest = lower;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view entry = TrimSpace(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    if (!entry.empty() && NoProxyEntryMatches(entry, host, port)) return true;
  }
  return false;
}

const char* FirstSet(const std::function<const char*(const char*)>& lookup, const char* first, const char* second) {
  for (const char* name : {first, second}) {
    const char* value = lookup(name);
    if (value != nullptr && value[0] != '\0') return value;
  }
  return nullptr;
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

// The handles of one transfer, freed together: the easy handle leaves the
// multi handle, then the easy handle, the multi handle and the header list
// go, in that order.
class TransferHolder {
 public:
  TransferHolder() : multi_(curl_multi_init()), easy_(curl_easy_init()) { error_buffer_[0] = '\0'; }
  ~TransferHolder() {
    if (added_) curl_multi_remove_handle(multi_.get(), easy_.get());
  }
  TransferHolder(const TransferHolder&) = delete;
  TransferHolder& operator=(const TransferHolder&) = delete;

  bool valid() const { return multi_ != nullptr && easy_ != nullptr; }
  CURL* easy() const { return easy_.get(); }
  CURLM* multi() const { return multi_.get(); }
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

  bool Start() {
    added_ = curl_multi_add_handle(multi_.get(), easy_.get()) == CURLM_OK;
    return added_;
  }

 private:
  CurlSlistPtr headers_;
  CurlMultiPtr multi_;
  CurlEasyPtr easy_;
  bool added_ = false;
  std::array<char, CURL_ERROR_SIZE + 1> error_buffer_{};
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

std::string ProxyFromEnvironment(const URL& url, const std::function<const char*(const char*)>& lookup) {
  std::string scheme = ToLower(url.scheme);
  const char* proxy = nullptr;
  std::string_view default_port;
  if (scheme == "http") {
    proxy = FirstSet(lookup, "http_proxy", "HTTP_PROXY");
    default_port = "80";
  } else if (scheme == "https") {
    proxy = FirstSet(lookup, "https_proxy", "HTTPS_PROXY");
    default_port = "443";
  }
  if (proxy == nullptr || IsLoopbackHost(url.host)) return {};
  const char* no_proxy = FirstSet(lookup, "no_proxy", "NO_PROXY");
  std::string host = ToLower(url.host);
  if (no_proxy != nullptr && NoProxyMatches(no_proxy, host, url.port.empty() ? default_port : url.port)) {
    return {};
  }
  std::string value = proxy;
  if (value.find("://") == std::string::npos) value = "http://" + value;
  return value;
}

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

  TransferHolder transfer;
  if (!transfer.valid()) return failure("out of memory");
  CURL* easy = transfer.easy();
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
  if (!options_ok) return failure("cannot configure the transfer");

  if (!transfer.Start()) return failure("cannot start the transfer");
  CURLM* multi = transfer.multi();
  // Declared after the transfer, so it is unregistered (and any running
  // wake-up has finished) before the handles are freed.
  Context::Subscription wake_on_cancel = ctx.OnCancel([multi] { curl_multi_wakeup(multi); });

  int running = 1;
  while (true) {
    if (ctx.cancelled()) return Error::Wrap(message_prefix + ErrCanceled().message(), ErrCanceled());
    CURLMcode code = curl_multi_perform(multi, &running);
    if (code != CURLM_OK) return failure(curl_multi_strerror(code));
    if (running == 0) break;
    code = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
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
