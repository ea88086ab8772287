/*
 * Builds the refusal from the sentinel, which callers match with Is, and a full sentence shown
 * instead of the sentinel's own text.
 */
#include "fsx/user_controlled.h"

#include "fsx/user_controlled_internal.h"

namespace pellix::fsx::detail {

Error othersCanChange(const std::string& folder) {
  return Error::From(kErrOthersCanChange,
                     "other users of this computer can change " + folder +
                         ", so your files would not be safe there; choose a folder that only "
                         "you can change");
}

}  // namespace pellix::fsx::detail
