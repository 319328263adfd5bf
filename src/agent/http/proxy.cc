// SPDX-License-Identifier: Apache-2.0
#include "http/proxy.h"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "http/url.h"
#include "text/text.h"

namespace tavrik::base {
namespace {

// Picks the proxy for a URL from environment variables, or an empty string for a direct
// connection. ProxyFromEnvironment selects the variable by scheme, lets loopback hosts go direct,
// then has NoProxyMatches try the exemption list entry by entry. Hosts and entries are lowered
// before they meet; addresses are compared as bytes in network order, names as domain suffixes. An
// IPv4 address fills only the first four bytes of its array, so comparisons have to respect
// size().
struct IpAddress {
  int family = 0;  // AF_INET or AF_INET6
  std::array<unsigned char, 16> bytes{};
  size_t size() const { return family == AF_INET ? 4 : 16; }
};

// An IP literal (IPv6 without brackets); IPv4-mapped IPv6 addresses are
// taken as IPv4.
std::optional<IpAddress> ParseIp(std::string_view text) {
  // inet_pton needs a terminating NUL, which a string_view does not promise.
  std::string owned(text);
  IpAddress ip;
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

bool PrefixMatches(const IpAddress& network, int prefix_bits, const IpAddress& ip) {
  if (network.family != ip.family) return false;
  int full_bytes = prefix_bits / 8;
  if (std::memcmp(network.bytes.data(), ip.bytes.data(), static_cast<size_t>(full_bytes)) != 0) return false;
  int rest = prefix_bits % 8;
  // Also keeps a full-length prefix in bounds: /128 gives `full_bytes` 16, one past the last array
  // element.
  if (rest == 0) return true;
  unsigned char mask = static_cast<unsigned char>(0xFF << (8 - rest));
  return (network.bytes[static_cast<size_t>(full_bytes)] & mask) == (ip.bytes[static_cast<size_t>(full_bytes)] & mask);
}

bool IsLoopbackHost(std::string_view host) {
  std::string lower = ToLower(host);
  if (lower == "localhost" || lower == "localhost.") return true;
  std::optional<IpAddress> ip = ParseIp(lower);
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
  std::optional<IpAddress> host_ip = ParseIp(host);

  if (size_t slash = entry.find('/'); slash != std::string_view::npos) {
    std::optional<IpAddress> network = ParseIp(entry.substr(0, slash));
    std::string_view bits_text = entry.substr(slash + 1);
    // A network entry applies only to a host written as an address; names are not resolved. Digits
    // only, and at most three, mean that stoi below can neither throw nor overflow.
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
  // An entry without a port covers every port. The comparison is textual, so "080" does not equal
  // "80".
  if (!entry_port.empty() && entry_port != port) return false;

  // Comparing bytes makes different spellings equal, such as "::1" and "0:0:0:0:0:0:0:1".
  if (std::optional<IpAddress> entry_ip = ParseIp(entry_host)) {
    return host_ip && entry_ip->family == host_ip->family &&
           std::memcmp(entry_ip->bytes.data(), host_ip->bytes.data(), entry_ip->size()) == 0;
  }
  // "*.example.com", ".example.com" and "example.com" all reduce to the last form, so each covers
  // the domain itself and its subdomains.
  if (entry_host.starts_with("*.")) entry_host.remove_prefix(1);
  if (entry_host.starts_with(".")) entry_host.remove_prefix(1);
  // An entry such as "." is empty by now; without this test it would match any host that ends in a
  // dot.
  if (entry_host.empty()) return false;
  if (host == entry_host) return true;
  // The character before the suffix must be a dot: "api.example.com" matches "example.com",
  // "notexample.com" does not.
  return host.size() > entry_host.size() && host.ends_with(entry_host) &&
         host[host.size() - entry_host.size() - 1] == '.';
}

bool NoProxyMatches(std::string_view no_proxy, std::string_view host, std::string_view port) {
  std::string lower = ToLower(no_proxy);
  // `rest` and `entry` are views into `lower`, which must outlive the loop.
  std::string_view rest = lower;
  while (!rest.empty()) {
    size_t comma = rest.find(',');
    std::string_view entry = TrimSpace(rest.substr(0, comma));
    rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    // Blank entries, as in "a,,b" or after a trailing comma, are skipped.
    if (!entry.empty() && NoProxyEntryMatches(entry, host, port)) return true;
  }
  return false;
}

const char* FirstSet(const std::function<const char*(const char*)>& lookup, const char* first, const char* second) {
  for (const char* name : {first, second}) {
    const char* value = lookup(name);
    // An empty value counts as unset, so an empty `http_proxy` falls through to `HTTP_PROXY`.
    if (value != nullptr && value[0] != '\0') return value;
  }
  return nullptr;
}

}  // namespace

// `lookup` must keep its returned strings valid across calls: `proxy` is copied only after the
// no_proxy variables have been looked up.
std::string ProxyFromEnvironment(const Url& url, const std::function<const char*(const char*)>& lookup) {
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
  // Any scheme other than http and https leaves `proxy` null and ends here, without a proxy.
  if (proxy == nullptr || IsLoopbackHost(url.host)) return {};
  const char* no_proxy = FirstSet(lookup, "no_proxy", "NO_PROXY");
  std::string host = ToLower(url.host);
  if (no_proxy != nullptr && NoProxyMatches(no_proxy, host, url.port.empty() ? default_port : url.port)) {
    return {};
  }
  std::string value = proxy;
  // A bare "host:port" is taken as an HTTP proxy, for https URLs too.
  if (value.find("://") == std::string::npos) value = "http://" + value;
  return value;
}

}  // namespace tavrik::base
