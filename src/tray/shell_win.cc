// Starting programs on Windows without waiting for them. Only full paths are
// started, and with the path as lpApplicationName, so nothing is ever found
// through the program's own folder or the current folder, where a planted
// program of the same name would otherwise be picked up: the system's
// helpers (rundll32, explorer) from the system folders, a browser from its
// install folder or from the path the system registers for it (App Paths).
#include <windows.h>

#include "base/os_error.h"
#include "base/win/command_line.h"
#include "base/win/scoped_handle.h"
#include "base/win/system_programs.h"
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

// "C:\..." or "\\server\...": a path that names its folder from the root.
bool fullPath(const std::wstring& p) {
  if (p.size() >= 3 && p[1] == L':' && (p[2] == L'\\' || p[2] == L'/')) return true;
  return p.size() >= 2 && p[0] == L'\\' && p[1] == L'\\';
}

// The default value of App Paths\<exe> under HKEY_CURRENT_USER, else under
// HKEY_LOCAL_MACHINE, where browser installers register their program; ""
// when neither names a full path.
std::string registeredAppPath(const wchar_t* exe) {
  std::wstring key = std::wstring(L"Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\") + exe;
  for (HKEY root : {HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE}) {
    wchar_t buf[MAX_PATH * 2];
    DWORD size = sizeof(buf);
    // RRF_RT_REG_SZ also takes a REG_EXPAND_SZ value, expanded.
    if (RegGetValueW(root, key.c_str(), nullptr, RRF_RT_REG_SZ, nullptr, buf, &size) !=
        ERROR_SUCCESS) {
      continue;
    }
    std::wstring path(buf);
    // Installers sometimes write the path in quotes.
    if (path.size() >= 2 && path.front() == L'"' && path.back() == L'"') {
      path = path.substr(1, path.size() - 2);
    }
    if (fullPath(path)) return win::Narrow(path);
  }
  return "";
}

}  // namespace

Error startProcess(const std::string& program, const std::vector<std::string>& args) {
  std::wstring wprogram = win::Widen(program);
  if (!fullPath(wprogram)) {
    return Error::New("start " + program + ": only a program's full path is started");
  }
  std::wstring cmd;
  win::AppendQuotedArg(cmd, wprogram);
  for (const std::string& a : args) {
    cmd += L' ';
    win::AppendQuotedArg(cmd, win::Widen(a));
  }
  STARTUPINFOW si{};
  si.cb = sizeof(si);
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(wprogram.c_str(), cmd.data(), nullptr, nullptr, FALSE,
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
  auto add = [&out](const std::string& p) {
    if (p.empty()) return;
    for (const std::string& have : out) {
      if (CompareStringOrdinal(win::Widen(have).c_str(), -1, win::Widen(p).c_str(), -1, TRUE) ==
          CSTR_EQUAL) {
        return;
      }
    }
    out.push_back(p);
  };
  for (const wchar_t* var : {L"ProgramFiles(x86)", L"ProgramFiles", L"LocalAppData"}) {
    std::string base = envVar(var);
    if (base.empty()) continue;
    for (const char* rel : {"Microsoft\\Edge\\Application\\msedge.exe",
                            "Google\\Chrome\\Application\\chrome.exe",
                            "BraveSoftware\\Brave-Browser\\Application\\brave.exe"}) {
      add(base + "\\" + rel);
    }
  }
  add(registeredAppPath(L"msedge.exe"));
  add(registeredAppPath(L"chrome.exe"));
  return out;
}

Error openWithSystem(const std::string& target, bool is_folder) {
  if (is_folder) return startProcess(win::Narrow(win::WindowsProgram(L"explorer.exe")), {target});
  return startProcess(win::Narrow(win::SystemProgram(L"rundll32.exe")),
                      {"url.dll,FileProtocolHandler", target});
}

}  // namespace pellix::tray::detail
