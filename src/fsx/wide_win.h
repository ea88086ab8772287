// UTF-8 <-> UTF-16 for the Windows calls of this layer. Windows builds only.
#ifndef PELLIX_FSX_WIDE_WIN_H_
#define PELLIX_FSX_WIDE_WIN_H_

#include <string>
#include <string_view>

namespace pellix::fsx {

// Invalid UTF-8 becomes U+FFFD; unpaired surrogates likewise on the way back.
std::wstring Widen(std::string_view s);
std::string Narrow(std::wstring_view s);

// The value of an environment variable read as UTF-16 ("" when unset).
std::string EnvValueWide(const wchar_t* name);

}  // namespace pellix::fsx

#endif  // PELLIX_FSX_WIDE_WIN_H_
