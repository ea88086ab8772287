#include <windows.h>

#include <aclapi.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/os_error.h"
#include "fsx/long_path.h"
#include "fsx/user_controlled.h"
#include "fsx/user_controlled_internal.h"
#include "fsx/wide_win.h"

namespace pellix::fsx {
namespace {

// Rights over a folder that let the holder put files into it or take it
// over.
constexpr ACCESS_MASK kChangeRights = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | FILE_DELETE_CHILD |
                                      DELETE | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE |
                                      GENERIC_ALL;
// Rights over a folder above it that let the holder swap what is inside
// or the folder itself; adding new entries does not.
constexpr ACCESS_MASK kSwapRights = FILE_DELETE_CHILD | DELETE | WRITE_DAC | WRITE_OWNER |
                                    GENERIC_ALL;

// Groups that hold other users of the computer.
const WELL_KNOWN_SID_TYPE kOthers[] = {WinWorldSid,         WinBuiltinUsersSid,
                                       WinAuthenticatedUserSid, WinInteractiveSid,
                                       WinBuiltinGuestsSid, WinAnonymousSid};

bool isOthers(PSID sid) {
  for (WELL_KNOWN_SID_TYPE type : kOthers) {
    if (IsWellKnownSid(sid, type)) return true;
  }
  return false;
}

// Whether the access list grants any of `rights` to a group of others.
Result<bool> grantsOthers(const std::string& folder, ACCESS_MASK rights) {
  std::wstring wide = Widen(longPath(folder));
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetNamedSecurityInfoW(wide.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION,
                                   nullptr, nullptr, &dacl, nullptr, &sd);
  if (rc != ERROR_SUCCESS) {
    return Error::Wrap(Win32Error(rc), "could not read who may change " + folder);
  }
  bool granted = false;
  if (!dacl) {
    granted = true;  // no access list at all: everyone may do anything
  } else {
    for (DWORD i = 0; i < dacl->AceCount && !granted; i++) {
      void* ace = nullptr;
      if (!GetAce(dacl, i, &ace)) continue;
      auto* header = static_cast<ACE_HEADER*>(ace);
      if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
      if (header->AceFlags & INHERIT_ONLY_ACE) continue;  // for what is inside only
      auto* allowed = static_cast<ACCESS_ALLOWED_ACE*>(ace);
      if ((allowed->Mask & rights) == 0) continue;
      granted = isOthers(reinterpret_cast<PSID>(&allowed->SidStart));
    }
  }
  LocalFree(sd);
  return granted;
}

bool isDir(const std::string& path) {
  DWORD attrs = GetFileAttributesW(Widen(longPath(path)).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

}  // namespace

Error CheckUserControlled(const std::string& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(std::filesystem::u8path(path), ec);
  if (ec) return Error::New("could not make the folder's path absolute: " + ec.message());
  abs = abs.lexically_normal();
  auto text = [](const std::filesystem::path& p) {
    std::u8string u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
  };
  // The folders of the path that exist, from the top down. A network
  // path's first folder is its share: "\\server\" alone is none.
  std::vector<std::string> dirs;
  std::filesystem::path prefix = abs.root_path();
  auto add = [&](const std::filesystem::path& p) {
    if (!isDir(text(p))) return dirs.empty();  // go on until the first one
    dirs.push_back(text(p));
    return true;
  };
  if (add(prefix)) {
    for (const auto& part : abs.relative_path()) {
      if (part.empty()) continue;
      prefix /= part;
      if (!add(prefix)) break;
    }
  }
  for (size_t i = 0; i < dirs.size(); i++) {
    // The last one is the folder itself, or the folder its missing part
    // would be made in (and whose rights the new folder inherits).
    bool last = i + 1 == dirs.size();
    PELLIX_ASSIGN_OR_RETURN(bool others, grantsOthers(dirs[i], last ? kChangeRights : kSwapRights));
    if (others) return detail::othersCanChange(dirs[i]);
  }
  return Error();
}

}  // namespace pellix::fsx
