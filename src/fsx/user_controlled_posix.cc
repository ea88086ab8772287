#include <grp.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "fsx/user_controlled.h"
#include "fsx/user_controlled_internal.h"

namespace pellix::fsx {
namespace {

// Whether the group is the user's own: named after the user, with nobody
// else in it. Systems that give each user a group of their own also make
// new folders group-writable by default, which lets nobody else in.
bool ownGroup(gid_t gid) {
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found_pw = nullptr;
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found_pw) != 0 || !found_pw) {
    return false;
  }
  const std::string user = pw.pw_name;
  std::vector<char> gbuf(65536);
  group gr{};
  group* found_gr = nullptr;
  if (::getgrgid_r(gid, &gr, gbuf.data(), gbuf.size(), &found_gr) != 0 || !found_gr) {
    return false;
  }
  if (user != gr.gr_name) return false;
  for (char** m = gr.gr_mem; m && *m; ++m) {
    if (user != *m) return false;
  }
  return true;
}

struct Dir {
  std::string path;
  struct stat st;
};

// The folders of the path that exist, from the root down, each as the path
// leads to it. Stops at the first part that is missing, cannot be looked
// at, or is not a folder.
std::vector<Dir> existingDirs(const std::filesystem::path& abs) {
  std::vector<Dir> dirs;
  std::filesystem::path prefix = abs.root_path();
  auto add = [&](const std::filesystem::path& p) {
    Dir d{p.string(), {}};
    if (::stat(d.path.c_str(), &d.st) != 0 || !S_ISDIR(d.st.st_mode)) return false;
    dirs.push_back(std::move(d));
    return true;
  };
  if (!add(prefix)) return dirs;
  for (const auto& part : abs.relative_path()) {
    if (part.empty()) continue;
    prefix /= part;
    if (!add(prefix)) break;
  }
  return dirs;
}

Error checkDirs(const std::vector<Dir>& dirs) {
  const uid_t me = ::geteuid();
  for (size_t i = 0; i < dirs.size(); i++) {
    const Dir& d = dirs[i];
    if (d.st.st_uid != me && d.st.st_uid != 0) return detail::othersCanChange(d.path);
    const mode_t mode = d.st.st_mode;
    bool others = (mode & S_IWOTH) != 0 || ((mode & S_IWGRP) != 0 && !ownGroup(d.st.st_gid));
    if (!others) continue;
    // The last one is the folder itself, or the folder its missing part
    // would be made in, where another user could make it first.
    if (i + 1 == dirs.size() || (mode & S_ISVTX) == 0) return detail::othersCanChange(d.path);
  }
  return Error();
}

}  // namespace

Error CheckUserControlled(const std::string& path) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(path, ec);
  if (ec) return Error::New("could not make the folder's path absolute: " + ec.message());
  abs = abs.lexically_normal();
  std::vector<Dir> written = existingDirs(abs);
  PELLIX_RETURN_IF_ERROR(checkDirs(written));
  if (written.empty()) return Error();
  // A link on the way leads elsewhere: the folders above where it leads
  // can be swapped too.
  std::unique_ptr<char, decltype(&::free)> real(::realpath(written.back().path.c_str(), nullptr),
                                                &::free);
  if (!real || written.back().path == real.get()) return Error();
  std::filesystem::path resolved(real.get());
  std::filesystem::path rest = abs.lexically_relative(written.back().path);
  std::vector<Dir> led = existingDirs(rest.empty() || rest == "." ? resolved : resolved / rest);
  return checkDirs(led);
}

}  // namespace pellix::fsx
