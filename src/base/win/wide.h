// UTF-8 <-> UTF-16 for the Windows API. Windows-only helpers; portable code
// never sees wchar_t.
#ifndef PELLIX_BASE_WIN_WIDE_H_
#define PELLIX_BASE_WIN_WIDE_H_

#include <string>
#include <string_view>

namespace pellix::win {

// Invalid UTF-8 becomes U+FFFD.
std::wstring Widen(std::string_view utf8);
// Unpaired surrogates become U+FFFD.
std::string Narrow(std::wstring_view utf16);

}  // namespace pellix::win

#endif  // PELLIX_BASE_WIN_WIDE_H_
