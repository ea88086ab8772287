// Broken-down local time, the one call whose thread-safe form differs
// between the systems.
#ifndef PELLIX_TRAYUI_LOCAL_TIME_H_
#define PELLIX_TRAYUI_LOCAL_TIME_H_

#include <ctime>

namespace pellix::trayui::detail {

bool LocalTm(std::time_t t, std::tm* out);

}  // namespace pellix::trayui::detail

#endif  // PELLIX_TRAYUI_LOCAL_TIME_H_
