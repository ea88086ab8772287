#include <windows.h>

#include <ctime>
#include <string>

#include "base/os_error.h"
#include "base/text.h"
#include "base/win/wide.h"
#include "engine/browser.h"

namespace pellix::engine {

Error openBrowser(const std::string& address) {
  // The address is one argument: quoted, and with no quote of its own (the
  // sign-in only passes the service's authorize address, which has none).
  if (address.find('"') != std::string::npos) {
    return Error::New("could not open the browser: the address holds a quote");
  }
  std::wstring cmd = L"rundll32 url.dll,FileProtocolHandler \"" + win::Widen(address) + L"\"";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &pi)) {
    return Win32Error("could not open the browser", GetLastError());
  }
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return Error();
}

std::string localDate(Clock::TimePoint t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_s(&tm, &secs);
  return StrFormat("%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

}  // namespace pellix::engine
