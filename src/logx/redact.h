// Removal of secrets from text before it is logged; the rules are the
// shared redactor's (base/redact.h).
//
// Pure and thread-safe.
#ifndef PELLIX_LOGX_REDACT_H_
#define PELLIX_LOGX_REDACT_H_

#include <string>
#include <string_view>

#include "base/redact.h"

namespace pellix::logx {

using pellix::kEllipsis;
using pellix::kTokenPrefix;

// pellix::Redact: authorization values, access tokens and query strings
// masked.
std::string Redact(std::string_view text);

}  // namespace pellix::logx

#endif  // PELLIX_LOGX_REDACT_H_
