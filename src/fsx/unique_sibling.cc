/*
 * Tries the plain name, then numbered variants, through one shared check that puts the in-memory
 * set before the file system, stopping at the first free name or lookup error.
 */
#include "fsx/unique_sibling.h"

#include "fsx/errors.h"
#include "pathx/names.h"
#include "pathx/path.h"

namespace pellix::fsx {

Result<std::string> UniqueSibling(FS& fs, const std::string& dir, const std::string& name,
                                  const std::set<std::string>* taken) {
  auto isFree = [&](const std::string& candidate) -> Result<bool> {
    if (taken && taken->count(pathx::FoldName(candidate)) != 0) return false;
    // Lstat looks at a link itself, so a dangling link still occupies its name.
    Result<FileInfo> info = fs.Lstat(JoinPath(dir, candidate));
    if (info.ok()) return false;
    if (IsNotExist(info.error())) return true;
    return info.error();
  };
  PELLIX_ASSIGN_OR_RETURN(bool free, isFree(name));
  if (free) return name;
  for (int64_t i = 2; i <= 9999; ++i) {
    std::string candidate = pathx::DedupName(name, i);
    PELLIX_ASSIGN_OR_RETURN(bool ok, isFree(candidate));
    if (ok) return candidate;
  }
  return Error::New("could not find a free name for " + name);
}

}  // namespace pellix::fsx
