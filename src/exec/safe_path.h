// The check every local write, move and trash below the sync folder makes
// first: nothing on the way to the item may be a link (a symbolic link, a
// junction or another reparse point), so that a shortcut inside the sync
// folder never redirects a change to somewhere outside it. The executor
// checks before each of its operations; the engine's own commands that move
// or trash local items (leaving a folder out of sync) check the same way.
//
// Every item is examined with status calls that do not follow links. The
// check and the change that follows are separate calls: it keeps the
// program's own walks from following a shortcut, not another program that
// swaps one in between. Safe from any thread; stateless.
#ifndef PELLIX_EXEC_SAFE_PATH_H_
#define PELLIX_EXEC_SAFE_PATH_H_

#include <string>
#include <string_view>

#include "base/error.h"
#include "fsx/fs.h"

namespace pellix::exec {

// Why a path was refused.
enum class NotSafeReason {
  kRoot,         // the sync folder itself is a link or not a folder
  kLink,         // a link or reparse point is in the way
  kNotFolder,    // a file or special item stands where a folder must be
  kNotOrdinary,  // the item itself is a special item
};

// The detail riding on a refusal. `at` is the sync path of the item in the
// way (NFC, joined with "/"), empty for the sync folder itself.
struct PathNotSafe {
  std::string at;
  std::string why;
  NotSafeReason reason = NotSafeReason::kLink;
};

// Checks the sync folder `root` and every component of the sync path `path`
// below it. Passes when a component does not exist (the rest is not there
// yet). Every component but the last must be a folder, the last one too
// when `all_folders` is set; otherwise the last one may be a plain file but
// no special item. A refusal carries a PathNotSafe detail and reads "<at>:
// <why>" ("the Pellix Files folder: ..." for the root). Other status errors
// are returned as they are. `on_disk` is path as its names stand on disk
// (plan::LocalNames::OnDisk) where they are not all composed; empty for
// path itself.
Error SafeUnder(fsx::FS& fs, const std::string& root, std::string_view path, bool all_folders,
                std::string_view on_disk = {});

}  // namespace pellix::exec

#endif  // PELLIX_EXEC_SAFE_PATH_H_
