// The cleaning applied to all human text received from the server before it
// is logged, stored or shown. Pure and thread-safe.
#ifndef PELLIX_BASE_CLEAN_TEXT_H_
#define PELLIX_BASE_CLEAN_TEXT_H_

#include <string>
#include <string_view>

namespace pellix {

// Invalid UTF-8 and invisible or control characters removed, white space
// runs folded to one blank and trimmed, at most `max` characters, then "…".
std::string cleanText(std::string_view text, size_t max);

}  // namespace pellix

#endif  // PELLIX_BASE_CLEAN_TEXT_H_
