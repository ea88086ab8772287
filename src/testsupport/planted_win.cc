#include <windows.h>
#include <tlhelp32.h>

#include "base/os_error.h"
#include "base/text.h"
#include "base/win/scoped_handle.h"
#include "base/win/wide.h"
#include "testsupport/planted_win.h"

namespace pellix::testsupport {
namespace {

// Keeps the trailing separator so a file name can be appended directly. Without any separator,
// npos + 1 wraps to 0 and the result is empty.
std::wstring selfDir() {
  wchar_t self[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring dir(self, n);
  return dir.substr(0, dir.find_last_of(L"/\\") + 1);
}

// Compares without regard to case, as Windows file names do by default, and independently of the
// locale.
bool samePath(const std::wstring& a, const std::wstring& b) {
  return CompareStringOrdinal(a.c_str(), -1, b.c_str(), -1, TRUE) == CSTR_EQUAL;
}

// An empty result on failure matches no planted path.
std::wstring imagePath(HANDLE process) {
  wchar_t buf[MAX_PATH * 2];
  DWORD size = MAX_PATH * 2;
  if (!QueryFullProcessImageNameW(process, 0, buf, &size)) return L"";
  return std::wstring(buf, size);
}

}  // namespace

PlantedPrograms::PlantedPrograms(const std::vector<std::string>& names, bool wait) {
  event_name_ = L"pellix-planted-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                std::to_wstring(GetTickCount64());
  // Manual reset, so a single SetEvent lets every waiting copy go; an auto-reset event would
  // release just one.
  event_ = CreateEventW(nullptr, TRUE, FALSE, event_name_.c_str());
  if (event_ == nullptr) {
    status_ = Win32Error("create the planted programs' event", GetLastError());
    return;
  }
  // A null value removes the variable, and a copy that finds no event name ends at once.
  SetEnvironmentVariableW(L"PELLIX_PLANTED_EVENT", wait ? event_name_.c_str() : nullptr);
  wchar_t cwd[MAX_PATH];
  DWORD n = GetCurrentDirectoryW(MAX_PATH, cwd);
  old_cwd_.assign(cwd, n);
  std::wstring here = win::Widen(cwd_.Path());
  if (!SetCurrentDirectoryW(here.c_str())) {
    status_ = Win32Error("enter the planted programs' folder", GetLastError());
    return;
  }
  for (const std::string& name : names) {
    for (const std::wstring& dir : {selfDir(), here + L"\\"}) {
      if (Error e = plant(dir + win::Widen(name)); !e.ok()) {
        status_ = e;
        return;
      }
    }
  }
}

Error PlantedPrograms::PlantAt(const std::string& path) { return plant(win::Widen(path)); }

Error PlantedPrograms::plant(const std::wstring& path) {
  std::wstring source = selfDir() + L"pellix_planted_program.exe";
  // TRUE makes the copy fail if the file exists, so nothing is overwritten. Only paths copied here
  // enter planted_, which keeps the destructor from deleting a file that was there before.
  if (!CopyFileW(source.c_str(), path.c_str(), TRUE)) {
    return Win32Error("plant " + win::Narrow(path), GetLastError());
  }
  planted_.push_back(path);
  return Error();
}

std::vector<std::string> PlantedPrograms::Ran() const {
  std::vector<std::string> out;
  for (const std::wstring& planted : planted_) {
    if (GetFileAttributesW((planted + L".ran").c_str()) != INVALID_FILE_ATTRIBUTES) {
      out.push_back(win::Narrow(planted));
    }
  }
  // A copy that has just started may not have written its marker yet, so running processes are
  // searched too.
  win::ScopedHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (snap.Get() == INVALID_HANDLE_VALUE) return out;
  PROCESSENTRY32W e{};
  e.dwSize = sizeof(e);
  for (BOOL more = Process32FirstW(snap.Get(), &e); more; more = Process32NextW(snap.Get(), &e)) {
    win::ScopedHandle p(OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, e.th32ProcessID));
    if (p.Get() == nullptr) continue;
    std::wstring image = imagePath(p.Get());
    for (const std::wstring& planted : planted_) {
      if (!samePath(image, planted)) continue;
      std::string p8 = win::Narrow(planted);
      bool listed = false;
      // A running copy may already be listed through its marker; each path is reported once.
      for (const std::string& have : out) listed = listed || have == p8;
      if (!listed) out.push_back(p8);
    }
  }
  return out;
}

PlantedPrograms::~PlantedPrograms() {
  // Must come before the waits below, or each waiting copy would use up its 30 seconds.
  if (event_ != nullptr) SetEvent(event_);
  // A running copy cannot be removed: let each end first.
  win::ScopedHandle snap(CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0));
  if (snap.Get() != INVALID_HANDLE_VALUE) {
    PROCESSENTRY32W e{};
    e.dwSize = sizeof(e);
    for (BOOL more = Process32FirstW(snap.Get(), &e); more;
         more = Process32NextW(snap.Get(), &e)) {
      win::ScopedHandle p(
          OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, e.th32ProcessID));
      if (p.Get() == nullptr) continue;
      std::wstring image = imagePath(p.Get());
      for (const std::wstring& planted : planted_) {
        if (samePath(image, planted)) WaitForSingleObject(p.Get(), 30000);
      }
    }
  }
  for (const std::wstring& p : planted_) {
    DeleteFileW(p.c_str());
    DeleteFileW((p + L".ran").c_str());
  }
  // Members are destroyed after this body, so the temporary folder is left before cwd_ goes;
  // Windows does not remove a folder that is a process's current one.
  if (!old_cwd_.empty()) SetCurrentDirectoryW(old_cwd_.c_str());
  SetEnvironmentVariableW(L"PELLIX_PLANTED_EVENT", nullptr);
  if (event_ != nullptr) CloseHandle(event_);
}

}  // namespace pellix::testsupport
