// What only the notifier's implementation and its tests use.
#ifndef PELLIX_NOTIFY_NOTIFY_INTERNAL_H_
#define PELLIX_NOTIFY_NOTIFY_INTERNAL_H_

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace pellix::notify::detail {

// Line breaks and tabs become spaces, other control characters go, invalid
// UTF-8 becomes U+FFFD, trimmed, space runs become one space, and at most
// 400 characters (399 and "…" when longer).
std::string clean(std::string_view text);

// &, <, >, " and ' as XML entities.
std::string xmlEscape(std::string_view text);

// A single-quoted literal of the scripting host: every ' doubled.
std::string psString(std::string_view text);

// The application identity toasts are shown under: the scripting host's
// own, so that no registration is needed.
inline constexpr const char* kToastAppID =
    "{1AC14E77-02E7-4E5D-B744-2EB1AE5198B7}\\WindowsPowerShell\\v1.0\\powershell.exe";

// The script that shows one toast, one statement per line, ending with a
// line feed.
std::string toastScript(std::string_view title, std::string_view body);

// The output a failed script printed, riding on the run error.
struct scriptError {
  std::string output;
};
// The run error wrapped with the script's output: "<run error>: <output>";
// the run error stays reachable as the cause.
Error withScriptOutput(const Error& run_err, const std::string& output);

// Shows one notification the platform's way.
Error send(const Context& ctx, const std::string& title, const std::string& body);

}  // namespace pellix::notify::detail

#endif  // PELLIX_NOTIFY_NOTIFY_INTERNAL_H_
