// A stand-in planted under the name of a system program (rundll32.exe,
// powershell.exe, ...) by tests that check such a program never runs in the
// real one's place. Once started it leaves a marker beside itself
// ("<its path>.ran"). When PELLIX_PLANTED_EVENT names an event it then waits
// until the test sets it, so a test that looks for it right after starting
// it finds it running; a test that died lets it go after two minutes at the
// latest.
#include <windows.h>

#include <string>

int wmain() {
  wchar_t self[MAX_PATH];
  DWORD len = GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring marker = std::wstring(self, len) + L".ran";
  HANDLE f = CreateFileW(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
  wchar_t name[256];
  DWORD n = GetEnvironmentVariableW(L"PELLIX_PLANTED_EVENT", name, 256);
  if (n == 0 || n >= 256) return 3;
  HANDLE ev = OpenEventW(SYNCHRONIZE, FALSE, name);
  if (ev == nullptr) return 3;
  WaitForSingleObject(ev, 120000);
  CloseHandle(ev);
  return 3;
}
