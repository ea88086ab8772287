// A free name next to existing ones.
#ifndef PELLIX_FSX_UNIQUE_SIBLING_H_
#define PELLIX_FSX_UNIQUE_SIBLING_H_

#include <set>
#include <string>

#include "base/error.h"
#include "fsx/fs.h"

namespace pellix::fsx {

// The first free name among name, DedupName(name, 2), ... DedupName(name,
// 9999) in folder dir. A name is free when its folded form is not in taken
// (folded names, as pathx::FoldName gives them; may be null) and Lstat of it
// fails in the not-exist class; any other Lstat error is returned at once.
// None free fails with "could not find a free name for <name>".
//
// Not atomic: pair it with RenameNoReplace, which refuses to overwrite an
// item that took the name in between.
Result<std::string> UniqueSibling(FS& fs, const std::string& dir, const std::string& name,
                                  const std::set<std::string>* taken);

}  // namespace pellix::fsx

#endif  // PELLIX_FSX_UNIQUE_SIBLING_H_
