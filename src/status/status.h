// The engine's reporting records: the vocabulary the engine shares with
// every front end (tray, status page, notifications, console, control
// channel). It depends on nothing of the sync core, so a front end that
// draws a status links no planner, database or HTTP client. The records
// are plain values; copy them freely between threads.
//
// Paths in these records are sync paths (components joined by "/", NFC),
// never absolute paths or path keys.
#ifndef PELLIX_STATUS_STATUS_H_
#define PELLIX_STATUS_STATUS_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace pellix::status {

using TimePoint = std::chrono::system_clock::time_point;

// What the engine is doing, as one word.
enum class State : uint8_t {
  kStarting,
  kSignedOut,
  kPaused,
  kSyncing,
  kUpToDate,
  kOffline,
  kAttention,
  kUpdateRequired,
};
// "starting", "signed_out", "paused", "syncing", "up_to_date", "offline",
// "attention", "update_required".
std::string_view ToString(State s);
std::optional<State> ParseState(std::string_view word);

// What needs the user; kNone (the empty word) when nothing more specific
// applies.
enum class Attention : uint8_t {
  kNone,
  kSignedOut,
  kHeldDeletes,
  kFolderMissing,
  kNotOurFolder,
  kWrongAccount,
  kWorkspaceGone,
  kStorageFull,
  kDiskFull,
};
// "", "signed_out", "held_deletes", "folder_missing", "not_our_folder",
// "wrong_account", "workspace_gone", "storage_full", "disk_full".
std::string_view ToString(Attention a);
std::optional<Attention> ParseAttention(std::string_view word);

enum class ProblemKind : uint8_t {
  kAccess,
  kCollision,
  kConflict,
  kDisk,
  kName,
  kServer,
  kSkipped,
  kTooBig,
  kTransfer,
};
// "access", "collision", "conflict", "disk", "name", "server", "skipped",
// "too_big", "transfer". The enumerators are in the byte order of their
// words, so comparing kinds compares words.
std::string_view ToString(ProblemKind k);
std::optional<ProblemKind> ParseProblemKind(std::string_view word);

// The kind of one planned operation; an Activity names the kind that
// finished. Values are fixed; 0 is never planned.
enum class OpKind : uint8_t {
  kNone = 0,
  kRemoteRename = 1,
  kRemoteMove = 2,
  kRemoteMkdir = 3,
  kRemoteDelete = 4,
  kUpload = 5,
  kLocalMkdir = 6,
  kLocalMove = 7,
  kLocalTrash = 8,
  kDownload = 9,
  kConflict = 10,
  kConflictRename = 11,
  kAdopt = 12,
  kForget = 13,
};
// The kind's name ("upload", "move on Pellix", ...), "none" for any value
// outside 1..13. It is also the Activity action word.
std::string_view ToString(OpKind k);
std::string String(OpKind k);
// An Activity action word as the user reads it in a list ("upload" ->
// "Uploaded"); a word that names no kind comes back as it is.
std::string ActivityWords(std::string_view action);

// One item that needs the user, or explains why something was not synced.
struct Problem {
  std::string path;  // empty for the whole folder
  ProblemKind kind = ProblemKind::kAccess;
  std::string message;
  bool retrying = false;

  // "<path>: <message>", also when the path is empty.
  std::string String() const;
  bool operator==(const Problem&) const = default;
};

// Orders a list by path (byte order), equal paths by kind; stable.
void sortProblems(std::vector<Problem>& list);

// One operation that finished successfully.
struct Activity {
  TimePoint at{};
  std::string path;
  OpKind kind = OpKind::kNone;  // not written as JSON
  std::string action;           // ToString(kind)
  std::string message;          // never filled by the engine
  int64_t bytes = 0;
  bool operator==(const Activity&) const = default;
};

// One server folder for the folder chooser.
struct Folder {
  std::string path;
  bool selected = false;
  bool has_unsynced = false;
  bool operator==(const Folder&) const = default;
};

// One running upload or download.
struct Transfer {
  std::string path;
  bool up = false;
  int64_t done = 0;
  int64_t total = 0;
  bool operator==(const Transfer&) const = default;
};

// A snapshot of the engine.
struct Status {
  State state = State::kStarting;
  std::string message;
  Attention attention = Attention::kNone;
  std::string account;
  std::string workspace;
  std::string root;
  std::string device;
  bool paused = false;
  int pending = 0;
  int64_t pending_bytes = 0;
  std::vector<Transfer> transfers;
  int synced_files = 0;
  int problem_count = 0;
  int held_deletes = 0;
  int held_file_count = 0;
  TimePoint last_sync{};  // zero before the first pass finished
  std::string last_error;
  std::string next_retry_in;
  std::string version;
  std::string update_available;
  std::string update_url;
  bool update_required = false;
  bool operator==(const Status&) const = default;
};

// JSON forms. Empty optional fields are left out (a zero last_sync too);
// readers accept documents with or without them. Times are RFC 3339 in UTC
// with up to nanosecond fractions. The From* readers fail on a wrong type or
// an unknown state, kind or attention word.
OrderedJson ToJson(const Status& s);
OrderedJson ToJson(const Problem& p);
OrderedJson ToJson(const Activity& a);
OrderedJson ToJson(const Folder& f);
OrderedJson ToJson(const Transfer& t);
template <class T>
OrderedJson ToJson(const std::vector<T>& list) {
  OrderedJson out = OrderedJson::array();
  for (const T& v : list) out.push_back(ToJson(v));
  return out;
}

Result<Status> StatusFromJson(const Json& j);
Result<Problem> ProblemFromJson(const Json& j);
Result<Activity> ActivityFromJson(const Json& j);
Result<Folder> FolderFromJson(const Json& j);
Result<Transfer> TransferFromJson(const Json& j);
Result<std::vector<Problem>> ProblemsFromJson(const Json& j);
Result<std::vector<Activity>> ActivitiesFromJson(const Json& j);
Result<std::vector<Folder>> FoldersFromJson(const Json& j);

// RFC 3339 text of a time in UTC ("2024-05-01T12:00:00.5Z"), and its reader
// (accepts "Z" or a numeric offset, any fraction).
std::string FormatTime(TimePoint t);
Result<TimePoint> ParseTime(std::string_view text);

}  // namespace pellix::status

#endif  // PELLIX_STATUS_STATUS_H_
