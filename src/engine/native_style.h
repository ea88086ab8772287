// The path form of the system the program runs on, for the few engine
// functions that build absolute paths from sync paths. Internal.
#ifndef PELLIX_ENGINE_NATIVE_STYLE_H_
#define PELLIX_ENGINE_NATIVE_STYLE_H_

#include "fsx/native_path.h"

namespace pellix::engine::detail {

fsx::detail::PathStyle NativeStyle();

}  // namespace pellix::engine::detail

#endif  // PELLIX_ENGINE_NATIVE_STYLE_H_
