// Where the system's own programs are. Windows-only helpers; portable code
// never sees wchar_t.
//
// A program started by its bare name is looked for in the starting
// program's folder and in the current folder before the system folders, so
// a planted rundll32.exe or powershell.exe there would run in its place.
// The system's programs are therefore always started by these full paths,
// and with the path as lpApplicationName, so that CreateProcessW searches
// nothing.
#ifndef PELLIX_BASE_WIN_SYSTEM_PROGRAMS_H_
#define PELLIX_BASE_WIN_SYSTEM_PROGRAMS_H_

#include <string>
#include <string_view>

namespace pellix::win {

// The Windows folder (GetWindowsDirectoryW), "C:\Windows" when it cannot be
// read.
std::wstring WindowsDir();
// The system folder (GetSystemDirectoryW), the Windows folder's System32
// when it cannot be read.
std::wstring SystemDir();
// name (for example L"rundll32.exe", or L"WindowsPowerShell\\v1.0\\powershell.exe")
// inside the system folder.
std::wstring SystemProgram(std::wstring_view name);
// name (for example L"explorer.exe") inside the Windows folder.
std::wstring WindowsProgram(std::wstring_view name);

}  // namespace pellix::win

#endif  // PELLIX_BASE_WIN_SYSTEM_PROGRAMS_H_
