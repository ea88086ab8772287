/*
 * Hands the text to the shared redactor and returns its result.
 */
#include "logx/redact.h"

namespace pellix::logx {

std::string Redact(std::string_view text) { return pellix::Redact(text); }

}  // namespace pellix::logx
