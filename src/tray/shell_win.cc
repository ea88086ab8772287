// Starting programs on Windows without waiting for them. The system's own
// helpers (rundll32, explorer) are started by their full path in the
// Windows folder, never found through the current folder, where a planted
// program of the same name would otherwise be picked up.
#include <windows.h>

#include "base/os_error.h"
#include "base/win/command_line.h"
#include "base/win/scoped_handle.h"
#include "base/win/wide.h"
#include "tray/controller_internal.h"

namespace pellix::tray::detail {
namespace {

std::string envVar(const wchar_t* name) {
  wchar_t buf[32768];
  DWORD n = GetEnvironmentVariableW(name, buf, 32768);
  if (n == 0 || n >= 32768) return "";
  return win::Narrow(std::wstring(buf, n));
}

std::string windowsDir() {
  wchar_t buf[MAX_PATH];
  UINT n = GetWindowsDirectoryW(buf, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return "C:\\Windows";
  return win::Narrow(std::wstring(buf, n));
}

std::string systemDir() {
  wchar_t buf[MAX_PATH];
  UINT n = GetSystemDirectoryW(buf, MAX_PATH);
  if (n == 0 || n >= MAX_PATH) return windowsDir() + "\\System32";
  return win::Narrow(std::wstring(buf, n));
}

}  // namespace

Error startProcess(const std::string& program, const std::vector<std::string>& args) {
  std::wstring wprogram = win::Widen(program);
  std::wstring cmd;
  win::AppendQuotedArg(cmd, wprogram);
  for (const std::string& a : args) {
    cmd += L' ';
    win::AppendQuotedArg(cmd, win::Widen(a));
  }
  bool has_folder = program.find_first_of("\\/") != std::string::npos;
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(has_folder ? wprogram.c_str() : nullptr, cmd.data(), nullptr, nullptr, FALSE,
                      CREATE_NEW_PROCESS_GROUP, nullptr, nullptr, &si, &pi)) {
    return Win32Error("start " + program, GetLastError());
  }
  // Nothing waits for the program: closing our handles is all it needs.
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  return Error();
}

std::vector<std::string> appWindowCandidates() {
  std::vector<std::string> out;
  for (const wchar_t* var : {L"ProgramFiles(x86)", L"ProgramFiles", L"LocalAppData"}) {
    std::string base = envVar(var);
    if (base.empty()) continue;
    for (const char* rel : {"Microsoft\\Edge\\Application\\msedge.exe",
                            "Google\\Chrome\\Application\\chrome.exe",
                            "BraveSoftware\\Brave-Browser\\Application\\brave.exe"}) {
      out.push_back(base + "\\" + rel);
    }
  }
  out.push_back("msedge.exe");
  out.push_back("chrome.exe");
  return out;
}

Error openWithSystem(const std::string& target, bool is_folder) {
  if (is_folder) return startProcess(windowsDir() + "\\explorer.exe", {target});
  return startProcess(systemDir() + "\\rundll32.exe", {"url.dll,FileProtocolHandler", target});
}

}  // namespace pellix::tray::detail
