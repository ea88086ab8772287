// Words and explanations the status page shows for an engine Status, and
// the check that keeps server-supplied links on the program's own sites.
// Pure functions; safe from any thread. The tray menu uses SafeLink too.
#ifndef PELLIX_TRAYUI_EXPLAIN_H_
#define PELLIX_TRAYUI_EXPLAIN_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "status/status.h"
#include "trayui/backend.h"

namespace pellix::trayui {

// Help for a state that needs the user.
struct Explanation {
  std::string title;
  std::vector<std::string> steps;
  std::string link;  // may be empty
  std::string link_label;
  bool serious = false;  // warning colour rather than the calm one
  bool operator==(const Explanation&) const = default;
};

// The explanation for this status, or none when all is well. `status`
// should carry an update address that already passed SafeLink.
std::optional<Explanation> ExplainFor(const Links& links, const status::Status& status);

// `link` unchanged when it points at one of the four sites of `links` (same
// scheme, same host and port, or a subdomain of the site's host) and has no
// user information; otherwise empty.
std::string SafeLink(std::string_view link, const Links& links);

namespace detail {

// The badge text of a state ("Up to date", "Needs you", ...).
std::string stateWord(status::State s);
// "512 B", "1.5 KB", "1.0 MB", ... up to "PB".
std::string humanBytes(int64_t n);
// done * 100 / total, clamped to 0..100, rounded to a multiple of 5.
int widthClass(int64_t done, int64_t total);

}  // namespace detail
}  // namespace pellix::trayui

#endif  // PELLIX_TRAYUI_EXPLAIN_H_
