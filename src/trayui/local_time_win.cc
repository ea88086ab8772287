/*
 * Fills the caller's tm through localtime_s, where zero means success.
 */
#include <ctime>

#include "trayui/local_time.h"

namespace pellix::trayui::detail {

bool LocalTm(std::time_t t, std::tm* out) { return ::localtime_s(out, &t) == 0; }

}  // namespace pellix::trayui::detail
