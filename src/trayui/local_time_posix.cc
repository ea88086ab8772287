/*
 * Fills the caller's tm through localtime_r; a null result becomes false.
 */
#include <ctime>

#include "trayui/local_time.h"

namespace pellix::trayui::detail {

bool LocalTm(std::time_t t, std::tm* out) { return ::localtime_r(&t, out) != nullptr; }

}  // namespace pellix::trayui::detail
