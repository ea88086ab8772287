#include <windows.h>
#include <shellapi.h>

#include <mutex>

#include "base/win/wide.h"
#include "platform.h"

namespace pellix::trayapp {
namespace {

std::mutex g_mu;
Context* g_ctx = nullptr;  // guarded by g_mu

BOOL WINAPI onConsoleEvent(DWORD) {
  std::lock_guard<std::mutex> g(g_mu);
  if (g_ctx) g_ctx->Cancel();
  return TRUE;
}

// A program without a console still has the interrupt of a console it
// borrowed; log-off and shut-down reach the tray window itself.
class winWatch : public SignalWatch {
 public:
  explicit winWatch(const Context& ctx) : ctx_(ctx) {
    std::lock_guard<std::mutex> g(g_mu);
    g_ctx = &ctx_;
    SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  }
  ~winWatch() override {
    SetConsoleCtrlHandler(onConsoleEvent, FALSE);
    std::lock_guard<std::mutex> g(g_mu);
    g_ctx = nullptr;
  }

 private:
  Context ctx_;
};

// The standard handle, borrowing the parent's console when this program
// has none of its own (a Windows GUI program started from a console).
HANDLE stdHandle(DWORD which) {
  HANDLE h = GetStdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) {
    static std::once_flag once;
    std::call_once(once, [] { AttachConsole(ATTACH_PARENT_PROCESS); });
    h = GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) {
      h = CreateFileW(L"CONOUT$", GENERIC_WRITE, FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                      nullptr);
    }
  }
  return h;
}

void write(DWORD which, const std::string& text) {
  HANDLE h = stdHandle(which);
  if (h == nullptr || h == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  if (GetConsoleMode(h, &mode)) {
    std::wstring w = win::Widen(text);
    DWORD n = 0;
    WriteConsoleW(h, w.data(), static_cast<DWORD>(w.size()), &n, nullptr);
    return;
  }
  DWORD n = 0;
  WriteFile(h, text.data(), static_cast<DWORD>(text.size()), &n, nullptr);
}

}  // namespace

std::vector<std::string> Args(int, char**) {
  std::vector<std::string> out;
  int n = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &n);
  if (!argv) return out;
  for (int i = 1; i < n; ++i) out.push_back(win::Narrow(argv[i]));
  LocalFree(argv);
  return out;
}

std::string OwnProgramPath() {
  std::wstring buf(32768, L'\0');
  DWORD n = GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
  if (n == 0 || n >= buf.size()) return "";
  buf.resize(n);
  return win::Narrow(buf);
}

void WriteStdout(const std::string& text) { write(STD_OUTPUT_HANDLE, text); }
void WriteStderr(const std::string& text) { write(STD_ERROR_HANDLE, text); }

std::unique_ptr<SignalWatch> SignalWatch::Start(const Context& ctx) {
  return std::make_unique<winWatch>(ctx);
}

}  // namespace pellix::trayapp
