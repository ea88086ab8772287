// The path form of the system the program runs on, for the few engine
// functions that build absolute paths from sync paths. Internal.
#ifndef PELLIX_PLAN_NATIVE_STYLE_H_
#define PELLIX_PLAN_NATIVE_STYLE_H_

#include "fsx/native_path.h"

namespace pellix::plan::detail {

fsx::detail::PathStyle NativeStyle();

}  // namespace pellix::plan::detail

#endif  // PELLIX_PLAN_NATIVE_STYLE_H_
