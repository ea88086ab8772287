/*
 * Decides whether a request to a URL goes through a proxy, and which one. FromEnvironment copies
 * the settings into a ProxyEnv once; ProxyFor then picks the value for the URL's scheme, checks
 * the host and port against the exception list and returns the proxy's address. An empty string
 * means a direct connection. Nothing is cached here, so a changed environment takes effect only
 * through a new ProxyEnv.
 */
#include "api/proxy.h"

#include <cstdlib>
#include <string_view>
#include <vector>

#include "api/address.h"
#include "api/ip.h"
#include "base/text.h"

namespace pellix::api {
namespace {

// The upper-case name wins, but if it is set to an empty value it counts as unset and the
// lower-case one is read.
std::string getEnvAny(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v != nullptr && *v != '\0') return v;
  if (const char* v = std::getenv(lower); v != nullptr) return v;
  return "";
}

std::vector<std::string_view> splitComma(std::string_view s) {
  std::vector<std::string_view> out;
  while (true) {
    size_t c = s.find(',');
    std::string_view part = TrimSpace(s.substr(0, c));
    if (!part.empty()) out.push_back(part);
    if (c == std::string_view::npos) break;
    s = s.substr(c + 1);
  }
  return out;
}

bool inCIDR(const IP& ip, std::string_view cidr) {
  size_t slash = cidr.find('/');
  auto net = ParseIP(cidr.substr(0, slash));
  if (!net) return false;
  int bits = 0;
  for (char c : cidr.substr(slash + 1)) {
    if (c < '0' || c > '9') return false;
    bits = bits * 10 + (c - '0');
    // Checked after each digit, so a long number cannot overflow.
    if (bits > 128) return false;
  }
  if (IsV4(*net)) {
    if (!IsV4(ip) || bits > 32) return false;
    // IPv4 bits start after the 96-bit prefix of the mapped form: a /8 compares the first 104
    // bits, that is 13 bytes.
    bits += 96;
  }
  for (int i = 0; i < bits; i++) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((ip[byte] >> bit) & 1) != (((*net)[byte] >> bit) & 1)) return false;
  }
  return true;
}

// Whether NO_PROXY lets the host go through the proxy.
bool useProxy(const std::string& host, const std::string& port,
              std::string_view no_proxy) {
  // Loopback hosts go direct whatever the list says.
  if (host.empty() || isLoopbackHost(host)) return false;
  std::string lhost = AsciiLower(host);
  auto ip = ParseIP(lhost);
  for (std::string_view entry : splitComma(no_proxy)) {
    std::string e = AsciiLower(entry);
    if (e == "*") return false;
    if (e.find('/') != std::string::npos) {
      if (ip && inCIDR(*ip, e)) return false;
      continue;
    }
    std::string eport;
    std::string ehost = e;
    if (!ehost.empty() && ehost[0] == '[') {
      size_t end = ehost.find(']');
      if (end != std::string::npos) {
        if (end + 1 < ehost.size() && ehost[end + 1] == ':') eport = ehost.substr(end + 2);
        ehost = ehost.substr(1, end - 1);
      }
    } else if (size_t colon = ehost.rfind(':');
               colon != std::string::npos && ehost.find(':') == colon) {
      // Reached only when there is exactly one colon, so a bare IPv6 address is not cut.
      eport = ehost.substr(colon + 1);
      ehost = ehost.substr(0, colon);
    }
    if (auto eip = ParseIP(ehost)) {
      if (ip && *ip == *eip && (eport.empty() || eport == port)) return false;
      continue;
    }
    // "*.example.com" becomes ".example.com" and matches subdomains only.
    if (HasPrefix(ehost, "*.")) ehost = ehost.substr(1);
    bool match_host = false;
    if (!ehost.empty() && ehost[0] != '.') {
      match_host = true;
      // The added dot makes "example.com" match "a.example.com" but not "badexample.com"; the bare
      // host is compared separately.
      ehost = "." + ehost;
    }
    if (HasSuffix(lhost, ehost) || (match_host && lhost == ehost.substr(1))) {
      if (eport.empty() || eport == port) return false;
    }
  }
  return true;
}

}  // namespace

ProxyEnv ProxyEnv::FromEnvironment() {
  ProxyEnv e;
  e.https_proxy = getEnvAny("HTTPS_PROXY", "https_proxy");
  e.http_proxy = getEnvAny("HTTP_PROXY", "http_proxy");
  e.no_proxy = getEnvAny("NO_PROXY", "no_proxy");
  return e;
}

std::string ProxyFor(const URL& u, const ProxyEnv& env) {
  std::string proxy;
  if (u.scheme == "https") {
    proxy = env.https_proxy;
  } else if (u.scheme == "http") {
    proxy = env.http_proxy;
  }
  proxy = std::string(TrimSpace(proxy));
  if (proxy.empty()) return "";
  std::string port = u.Port();
  // Fills in the default port, so an entry such as "example.com:443" matches an https URL that
  // names none.
  if (port.empty()) port = u.scheme == "https" ? "443" : "80";
  if (!useProxy(u.Hostname(), port, env.no_proxy)) return "";
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  return proxy;
}

}  // namespace pellix::api
