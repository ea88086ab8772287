// The small platform services the engine needs: opening the user's browser
// for sign-in and the local calendar date for conflicted-copy names.
#ifndef PELLIX_ENGINE_BROWSER_H_
#define PELLIX_ENGINE_BROWSER_H_

#include <string>

#include "base/clock.h"
#include "base/error.h"

namespace pellix::engine {

// Starts the system's handler for the address (the default browser) without
// waiting for it to end; the error is that of starting it. Windows:
// "rundll32.exe url.dll,FileProtocolHandler <address>", rundll32.exe by its
// full path in the system folder; Linux: "xdg-open" found along PATH. The
// address is on the handler's command line, which every local user can
// read: the sign-in passes only the path of a private launch file.
Error openBrowser(const std::string& address);

// The date of t in the computer's local time zone, "2025-03-07".
std::string localDate(Clock::TimePoint t);

}  // namespace pellix::engine

#endif  // PELLIX_ENGINE_BROWSER_H_
