// Which proxy a request goes through, from HTTPS_PROXY, HTTP_PROXY and
// NO_PROXY (upper case first, then lower case). Both transports decide here
// rather than in their libraries: libcurl ignores an upper-case HTTP_PROXY
// and WinHTTP reads none of them.
#ifndef PELLIX_API_PROXY_H_
#define PELLIX_API_PROXY_H_

#include <string>

#include "base/url.h"

namespace pellix::api {

struct ProxyEnv {
  std::string https_proxy;
  std::string http_proxy;
  std::string no_proxy;
  // The variables of this process.
  static ProxyEnv FromEnvironment();
};

// The proxy address for u ("http://host:port", a scheme added when the
// variable has none), or empty for a direct connection. Loopback hosts are
// never proxied; NO_PROXY holds "*", or comma-separated hosts
// ("example.com" also covers its subdomains, ".example.com" only them),
// host:port pairs, IP addresses and CIDR ranges.
std::string ProxyFor(const URL& u, const ProxyEnv& env);

}  // namespace pellix::api

#endif  // PELLIX_API_PROXY_H_
