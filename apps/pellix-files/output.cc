/*
 * Turns status records and lists into the text the console commands print. Each function builds
 * and returns a string from its arguments and keeps no state; times are the only values that also
 * depend on the computer, through its time zone. The text forms leave out fields that are empty or
 * zero, while the JSON form hands the whole status to status::ToJson.
 */
#include "output.h"

#include "base/json.h"
#include "base/text.h"
#include "platform.h"

namespace pellix::cli {
namespace {

// tm_year counts from 1900 and tm_mon from 0, hence the two corrections.
std::string localDateTime(status::TimePoint t) {
  std::tm tm = localTime(t);
  return StrFormat("%04d-%02d-%02d %02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                   tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string localClock(status::TimePoint t) {
  std::tm tm = localTime(t);
  return StrFormat("%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// "1 file", "2 files".
std::string count(int64_t n, const char* one, const char* many) {
  return StrFormat("%lld ", static_cast<long long>(n)) + (n == 1 ? one : many);
}

}  // namespace

std::string humanBytes(int64_t n) {
  if (n < 1024) return StrFormat("%lld B", static_cast<long long>(n));
  static constexpr const char* kUnits[] = {"KB", "MB", "GB", "TB"};
  double v = static_cast<double>(n);
  for (const char* unit : kUnits) {
    v /= 1024;
    if (v < 1024) return StrFormat("%.1f %s", v, unit);
  }
  // Here v is still in TB and at least 1024. PB is the last unit, so larger counts just grow, as
  // in "2048.0 PB".
  return StrFormat("%.1f PB", v / 1024);
}

std::string statusText(bool running, const status::Status& s) {
  std::string out;
  auto line = [&out](const std::string& l) { out += l + "\n"; };
  if (!running) line("Pellix Files is not running. (pellix-files run)");
  line("State:   " + std::string(status::ToString(s.state)));
  // Nine blanks put the message under the state word, since "State:   " is nine characters wide.
  if (!s.message.empty()) line(std::string(9, ' ') + s.message);
  if (!s.account.empty()) line("Account: " + s.account);
  if (!s.root.empty()) line("Folder:  " + s.root);
  if (s.synced_files > 0) line("Synced:  " + count(s.synced_files, "file", "files"));
  if (s.pending > 0) {
    line("To do:   " + count(s.pending, "item", "items") + ", " + humanBytes(s.pending_bytes));
  }
  for (const status::Transfer& t : s.transfers) {
    // The padding to four characters makes "up" as wide as "down", so the paths line up.
    line(StrFormat("  %-4s ", t.up ? "up" : "down") + t.path + "  " + humanBytes(t.done) +
         " of " + humanBytes(t.total));
  }
  if (s.held_deletes > 0) {
    line("Waiting: " + count(s.held_deletes, "item", "items") +
         " disappeared — pellix-files holds remove|keep");
  }
  if (s.problem_count > 0) {
    line(StrFormat("Problems: %d — pellix-files problems", s.problem_count));
  }
  if (!s.update_available.empty()) {
    line("Update:  " + s.update_available + " is available — " + s.update_url);
  }
  if (s.update_required) line("Update:  this version is too old to keep syncing.");
  // A default time point stands for no sync yet; without this test it would print as a date in
  // 1970 or just before.
  if (s.last_sync != status::TimePoint{}) line("Checked: " + localDateTime(s.last_sync));
  return out;
}

std::string statusJSON(bool running, const status::Status& s) {
  // OrderedJson keeps keys in the order they are added, so "running" comes first.
  OrderedJson j;
  j["running"] = running;
  j["status"] = status::ToJson(s);
  // Invalid UTF-8, possible in a file name, is written as the replacement character; by default
  // dump would throw on it.
  return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string problemsText(const std::vector<status::Problem>& list) {
  if (list.empty()) return "Nothing is stuck.\n";
  std::string out;
  for (const status::Problem& p : list) {
    out += (p.path.empty() ? std::string("(the sync folder)") : p.path) + "\n";
    out += "    " + p.message + "\n";
  }
  return out;
}

std::string activityText(const std::vector<status::Activity>& list) {
  if (list.empty()) return "Nothing has changed yet.\n";
  std::string out;
  for (const status::Activity& a : list) {
    std::string words = status::ActivityWords(a.action);
    // %-32s pads short wording to a column but does not cut longer wording.
    out += localClock(a.at) + "  " + StrFormat("%-32s", words.c_str()) + " " + a.path + "\n";
  }
  return out;
}

std::string foldersText(const std::vector<status::Folder>& list) {
  if (list.empty()) return "There are no folders yet.\n";
  std::string out;
  for (const status::Folder& f : list) out += (f.selected ? "[x] " : "[ ] ") + f.path + "\n";
  out += "\nUntick with: pellix-files deselect \"Folder\"\n";
  return out;
}

std::string stateLine(const status::Status& s) {
  return std::string(status::ToString(s.state)) + ": " + s.message;
}

}  // namespace pellix::cli
