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

// Authorization values, access tokens and query strings masked.
using pellix::kEllipsis;
using pellix::kTokenPrefix;
using pellix::Redact;

}  // namespace pellix::logx

#endif  // PELLIX_LOGX_REDACT_H_
