/*
 * Grants Everyone full control of a folder by reading its access list, merging in one entry and
 * writing the result back. Existing entries are the base of the merge, and an error names the step
 * that failed.
 */
#include <windows.h>

#include <aclapi.h>

#include "base/os_error.h"
#include "base/win/wide.h"
#include "testsupport/permissions.h"

namespace pellix::testsupport {

Error LetEveryoneWrite(const std::string& folder) {
  std::wstring wide = win::Widen(folder);
  PACL old_dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                   nullptr, nullptr, &old_dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) return Error::Wrap(Win32Error(rc), "read the access list of " + folder);
  BYTE sid[SECURITY_MAX_SID_SIZE];
  DWORD sid_size = sizeof(sid);
  if (!CreateWellKnownSid(WinWorldSid, nullptr, sid, &sid_size)) {
    DWORD e = GetLastError();
    LocalFree(sd);
    return Error::Wrap(Win32Error(e), "make the Everyone identity");
  }
  EXPLICIT_ACCESSW ea{};
  ea.grfAccessPermissions = FILE_ALL_ACCESS;
  ea.grfAccessMode = GRANT_ACCESS;
  // The entry covers the folder itself and is not passed on to what is created inside it.
  ea.grfInheritance = NO_INHERITANCE;
  ea.Trustee.TrusteeForm = TRUSTEE_IS_SID;
  ea.Trustee.TrusteeType = TRUSTEE_IS_WELL_KNOWN_GROUP;
  // With TRUSTEE_IS_SID this field carries a pointer to the SID, not a string.
  ea.Trustee.ptstrName = reinterpret_cast<LPWSTR>(sid);
  PACL new_dacl = nullptr;
  rc = SetEntriesInAclW(1, &ea, old_dacl, &new_dacl);
  // old_dacl points into sd, so sd can be freed only after the merge.
  LocalFree(sd);
  if (rc != ERROR_SUCCESS) return Error::Wrap(Win32Error(rc), "add to the access list of " + folder);
  rc = SetNamedSecurityInfoW(wide.data(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                             nullptr, new_dacl, nullptr);
  LocalFree(new_dacl);
  if (rc != ERROR_SUCCESS) return Error::Wrap(Win32Error(rc), "write the access list of " + folder);
  return Error();
}

}  // namespace pellix::testsupport
