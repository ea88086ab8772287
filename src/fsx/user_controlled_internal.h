// Pieces shared by the platform files of CheckUserControlled. Internal.
#ifndef PELLIX_FSX_USER_CONTROLLED_INTERNAL_H_
#define PELLIX_FSX_USER_CONTROLLED_INTERNAL_H_

#include <string>

#include "base/error.h"

namespace pellix::fsx::detail {

// The refusal naming the folder at fault; matches kErrOthersCanChange.
Error othersCanChange(const std::string& folder);

}  // namespace pellix::fsx::detail

#endif  // PELLIX_FSX_USER_CONTROLLED_INTERNAL_H_
