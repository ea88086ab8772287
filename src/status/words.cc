/*
 * Puts an error into words by cleaning its innermost error's text.
 */
#include "status/words.h"

#include "base/clean_text.h"

namespace pellix::status {

std::string plainErr(const Error& err) { return cleanText(err.Innermost().Text(), 200); }

}  // namespace pellix::status
