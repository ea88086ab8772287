// What only the start-at-sign-in implementation and its tests use.
#ifndef PELLIX_AUTOSTART_AUTOSTART_INTERNAL_H_
#define PELLIX_AUTOSTART_AUTOSTART_INTERNAL_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace pellix::autostart::detail {

// The platform's operations behind Enable, Enabled and Disable.
Error enable(const std::string& program, const std::vector<std::string>& args);
Result<bool> enabled();
Error disable();

// The command kept for the start at sign-in (the Run value's text, the
// desktop entry's Exec value), empty when there is none; and the command
// Enable keeps for a program and arguments. For tests that read it back.
Result<std::string> storedCommand();
std::string commandFor(const std::string& program, const std::vector<std::string>& args);

// The Linux desktop entry: its whole text, and whether a text read back
// means "on" (an Exec line with a command, not hidden or switched off).
std::string desktopEntry(const std::string& program, const std::vector<std::string>& args);
bool entryEnabled(std::string_view text);

}  // namespace pellix::autostart::detail

#endif  // PELLIX_AUTOSTART_AUTOSTART_INTERNAL_H_
