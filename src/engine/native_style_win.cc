/*
 * Fixes NativeStyle to Windows paths; a second definition breaks linking.
 */
#include "engine/native_style.h"

namespace pellix::engine::detail {

fsx::detail::PathStyle NativeStyle() { return fsx::detail::PathStyle::kWindows; }

}  // namespace pellix::engine::detail
