/*
 * Fixes NativeStyle to POSIX paths; link just one such definition.
 */
#include "engine/native_style.h"

namespace pellix::engine::detail {

fsx::detail::PathStyle NativeStyle() { return fsx::detail::PathStyle::kPosix; }

}  // namespace pellix::engine::detail
