#include <windows.h>

#include <string>

#include "base/crypto.h"
#include "exec/test_env_test_util.h"
#include "fsx/fs.h"
#include "fsx/wide_win.h"

namespace pellix::exec::testing {

std::string MakeTempDir() {
  wchar_t buf[MAX_PATH + 1];
  DWORD n = GetTempPathW(MAX_PATH + 1, buf);
  std::string base = fsx::Narrow(std::wstring_view(buf, n));
  std::string dir = fsx::JoinPath(base, "exec-test-" + HexEncode(RandomString(8).value()));
  (void)fsx::RealFs().MkdirAll(dir, 0700);
  return dir;
}

// The scripts that run tests under Wine point its trash at a private folder;
// on Windows the Recycle Bin is the user's own.
std::string PrivateDataHome() { return std::string(); }

}  // namespace pellix::exec::testing
