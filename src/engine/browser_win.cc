/*
 * Passes an address to the system's URL handler in a new process, and formats a time as a local
 * calendar date. Success means the handler was started; its exit code is not read.
 */
#include <windows.h>

#include <ctime>
#include <string>

#include "base/os_error.h"
#include "base/text.h"
#include "base/win/command_line.h"
#include "base/win/system_programs.h"
#include "base/win/wide.h"
#include "engine/browser.h"

namespace pellix::engine {

Error openBrowser(const std::string& address) {
  // The system's URL handler, by its full path: see system_programs.h.
  std::wstring program = win::SystemProgram(L"rundll32.exe");
  std::wstring cmd;
  win::AppendQuotedArg(cmd, program);
  cmd += L" url.dll,FileProtocolHandler ";
  win::AppendQuotedArg(cmd, win::Widen(address));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  // The program is named apart from the command line, so no search takes place. CreateProcessW may
  // write to the command line, hence the mutable buffer.
  if (!CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &si, &pi)) {
    return Win32Error("could not open the browser", GetLastError());
  }
  // Closing the handles does not end the process.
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
