// The few places where the console program meets the operating system
// directly: its arguments, its environment and its console streams, all as
// UTF-8 text.
#ifndef PELLIX_APPS_PELLIX_FILES_PLATFORM_H_
#define PELLIX_APPS_PELLIX_FILES_PLATFORM_H_

#include <chrono>
#include <ctime>
#include <string>
#include <vector>

namespace pellix::cli {

// The program's arguments, the program name first, as UTF-8. On Windows they
// come from the wide command line, since argv holds the ANSI code page.
std::vector<std::string> commandLineArgs(int argc, char** argv);

// One environment variable as UTF-8; unset reads as "".
std::string getEnv(const char* name);

// Makes the standard streams carry UTF-8 bytes unchanged (on Windows: the
// console's UTF-8 code page and no "\n" to "\r\n" translation, so the output
// is the same bytes on every system).
void prepareConsole();

// The calendar time of t in the computer's own time zone.
std::tm localTime(std::chrono::system_clock::time_point t);

}  // namespace pellix::cli

#endif  // PELLIX_APPS_PELLIX_FILES_PLATFORM_H_
