#include "state/store_private.h"

#include <filesystem>
#include <system_error>

namespace pellix::state::detail {
namespace {

namespace stdfs = std::filesystem;

stdfs::path fsPath(const std::string& utf8) {
  return stdfs::path(std::u8string(utf8.begin(), utf8.end()));
}

}  // namespace

Error EnsureDatabaseFolder(const std::string& folder) {
  if (folder.empty()) return Error::New("no folder was given");
  std::error_code ec;
  stdfs::create_directories(fsPath(folder), ec);
  if (ec) return Error::New("mkdir " + folder + ": " + ec.message());
  return Error();
}

void SecureDatabaseFiles(const std::string& path) {
  for (const char* suffix : {"", "-wal", "-shm"}) {
    std::error_code ec;
    stdfs::permissions(fsPath(path + suffix),
                       stdfs::perms::owner_read | stdfs::perms::owner_write, ec);
  }
}

}  // namespace pellix::state::detail
