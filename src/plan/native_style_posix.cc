/*
 * Selects POSIX paths; a program links just one NativeStyle definition.
 */
#include "plan/native_style.h"

namespace pellix::plan::detail {

fsx::detail::PathStyle NativeStyle() { return fsx::detail::PathStyle::kPosix; }

}  // namespace pellix::plan::detail
