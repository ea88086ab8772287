// The rule for which server addresses the client will send a token to:
// HTTPS anywhere, plain HTTP only to a server on this computer.
#ifndef PELLIX_API_ADDRESS_H_
#define PELLIX_API_ADDRESS_H_

#include <string_view>

#include "base/error.h"
#include "base/url.h"

namespace pellix::api {

// The base-address rule over a parsed address (its scheme is already lower
// case): https is accepted, http only for a loopback host.
Error checkBaseURL(const URL& u);

// True for localhost, *.localhost, 127.0.0.0/8 and ::1 (also written in full
// or as an IPv4-mapped address). `host` has no port; brackets are allowed.
bool isLoopbackHost(std::string_view host);

// The console program's early check of a user-supplied address. The texts
// are for users: "that is not a usable server address: <text>", or the
// base-address rule's text without its "api: " prefix.
Error CheckServerURL(std::string_view text);

}  // namespace pellix::api

#endif  // PELLIX_API_ADDRESS_H_
