// Internals of the HTTP server, shared with its tests.
#ifndef PELLIX_HTTPD_SERVER_INTERNAL_H_
#define PELLIX_HTTPD_SERVER_INTERNAL_H_

#include <string>
#include <string_view>

#include "httpd/server.h"

namespace pellix::httpd::detail {

// Percent escapes decoded; a malformed escape stays as it is.
std::string decodeURL(std::string_view s, bool plus_is_space);
// Appends the key=value pairs of a query string or form body.
void parseQuery(std::string_view query, Params* params);
// Fills path and params from target, headers and body.
void splitTarget(Request* req);

}  // namespace pellix::httpd::detail

#endif  // PELLIX_HTTPD_SERVER_INTERNAL_H_
