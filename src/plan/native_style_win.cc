/*
 * Selects Windows paths; a program links just one NativeStyle definition.
 */
#include "plan/native_style.h"

namespace pellix::plan::detail {

fsx::detail::PathStyle NativeStyle() { return fsx::detail::PathStyle::kWindows; }

}  // namespace pellix::plan::detail
