// What the console commands print: the status, the problem, activity and
// folder lists, and byte counts. Pure functions returning the text, so the
// layout is tested without a daemon.
#ifndef PELLIX_APPS_PELLIX_FILES_OUTPUT_H_
#define PELLIX_APPS_PELLIX_FILES_OUTPUT_H_

#include <cstdint>
#include <string>
#include <vector>

#include "status/status.h"

namespace pellix::cli {

// "512 B", "1.5 KB", "1024.0 KB" (1048575 bytes: the tenth is rounded), up
// to PB.
std::string humanBytes(int64_t n);

// The status in text form, one line per field that is set; `running` says
// whether it came from a daemon.
std::string statusText(bool running, const status::Status& s);
// {"running": ..., "status": {...}} with two-blank indentation and a final
// line break.
std::string statusJSON(bool running, const status::Status& s);

std::string problemsText(const std::vector<status::Problem>& list);
std::string activityText(const std::vector<status::Activity>& list);
std::string foldersText(const std::vector<status::Folder>& list);

// The daemon's progress line for one status: the state word, ": ", the
// message.
std::string stateLine(const status::Status& s);

}  // namespace pellix::cli

#endif  // PELLIX_APPS_PELLIX_FILES_OUTPUT_H_
