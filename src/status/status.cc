/*
 * Turns status, transfer, problem, activity and folder records into ordered JSON and back, and
 * maps their enums to and from fixed words. Enum values serve as indexes into constant word
 * tables, so table order and enumerator order must stay the same. A single-record reader first
 * insists on an object, then fills a default record field by field and returns the first error it
 * meets. Times travel as text through FormatTime and ParseTime, and lists go through listFromJson,
 * which applies a single-record reader to each element. The functions share no mutable state.
 */
#include "status/status.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>

#include "base/calendar.h"
#include "base/text.h"

namespace pellix::status {
namespace {

// The index of the match becomes the enum value, so E must count up from zero in table order:
// "paused" is entry 2 of kStateWords and gives the State with value 2. Matching is exact,
// including case, and an unknown word gives nullopt.
template <class E, size_t N>
std::optional<E> parseWord(const std::array<std::string_view, N>& words, std::string_view w) {
  for (size_t i = 0; i < N; ++i) {
    if (words[i] == w) return static_cast<E>(i);
  }
  return std::nullopt;
}

// ToJson writes these words and StatusFromJson accepts no others, so renaming one makes text
// written with the old word fail to parse.
constexpr std::array<std::string_view, 8> kStateWords = {
    "starting", "signed_out", "paused",    "syncing",
    "up_to_date", "offline",  "attention", "update_required",
};

// The empty first word lets a missing "attention" key parse as value 0.
constexpr std::array<std::string_view, 9> kAttentionWords = {
    "",           "signed_out",    "held_deletes", "folder_missing", "not_our_folder",
    "wrong_account", "workspace_gone", "storage_full", "disk_full",
};

constexpr std::array<std::string_view, 9> kProblemKindWords = {
    "access", "collision", "conflict", "disk", "name", "server", "skipped", "too_big", "transfer",
};

struct OpWords {
  std::string_view name;
  std::string_view done;  // what was done, as a person says it
};
// Indexed by OpKind. ActivityWords and ActivityFromJson also compare an activity's action with
// these names, so the names must stay distinct, and a changed name no longer matches text that
// holds the old one.
constexpr std::array<OpWords, 14> kOps = {{
    {"none", ""},
    {"rename on Pellix", "Renamed on Pellix"},
    {"move on Pellix", "Moved on Pellix"},
    {"create folder on Pellix", "Folder created on Pellix"},
    {"delete on Pellix", "Deleted on Pellix"},
    {"upload", "Uploaded"},
    {"create local folder", "Folder created here"},
    {"move locally", "Moved here"},
    {"move to trash", "Moved to the trash"},
    {"download", "Downloaded"},
    {"compare and keep both if they differ", "Compared with Pellix"},
    {"keep a conflicted copy", "Kept a conflicted copy"},
    {"already in sync", "Already in sync"},
    {"forget", "Forgotten"},
}};

// Field readers (base/json.h): a missing or null key leaves the default; a
// wrong type, or an integer the field cannot hold, fails.
constexpr auto readString = ReadJsonString;
constexpr auto readBool = ReadJsonBool;
template <class I>
Error readInt(const Json& j, const char* key, I* out) {
  return ReadJsonInt(j, key, out);
}

// An empty, missing or null time leaves *out as it was; only non-empty text has to parse.
Error readTime(const Json& j, const char* key, TimePoint* out) {
  std::string text;
  PELLIX_RETURN_IF_ERROR(readString(j, key, &text));
  if (text.empty()) return Error();
  PELLIX_ASSIGN_OR_RETURN(*out, ParseTime(text));
  return Error();
}

Error needObject(const Json& j, const char* what) {
  if (!j.is_object()) return Error::New(StrFormat("json %s is not an object", what));
  return Error();
}

// Null counts as an empty list. One bad element fails the whole list, so a caller never gets a
// partial result.
template <class T, class F>
Result<std::vector<T>> listFromJson(const Json& j, F one) {
  if (j.is_null()) return std::vector<T>{};
  if (!j.is_array()) return Error::New("json list is not an array");
  std::vector<T> out;
  out.reserve(j.size());
  for (const Json& e : j) {
    PELLIX_ASSIGN_OR_RETURN(T v, one(e));
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace

// A value beyond the table gives an empty view instead of reading past the end. The view points at
// constant text, so it stays valid after the call.
std::string_view ToString(State s) {
  size_t i = static_cast<size_t>(s);
  return i < kStateWords.size() ? kStateWords[i] : "";
}
std::optional<State> ParseState(std::string_view word) {
  return parseWord<State>(kStateWords, word);
}

std::string_view ToString(Attention a) {
  size_t i = static_cast<size_t>(a);
  return i < kAttentionWords.size() ? kAttentionWords[i] : "";
}
std::optional<Attention> ParseAttention(std::string_view word) {
  return parseWord<Attention>(kAttentionWords, word);
}

std::string_view ToString(ProblemKind k) {
  size_t i = static_cast<size_t>(k);
  return i < kProblemKindWords.size() ? kProblemKindWords[i] : "";
}
std::optional<ProblemKind> ParseProblemKind(std::string_view word) {
  return parseWord<ProblemKind>(kProblemKindWords, word);
}

// A value out of range falls back to "none", not to an empty view as the other enums do.
std::string_view ToString(OpKind k) {
  size_t i = static_cast<size_t>(k);
  return i < kOps.size() ? kOps[i].name : kOps[0].name;
}
std::string String(OpKind k) { return std::string(ToString(k)); }

// Looks the action up by its kOps name, so "upload" gives "Uploaded". Text that matches no name
// comes back unchanged, and so does "none", whose phrase is empty.
std::string ActivityWords(std::string_view action) {
  for (const OpWords& op : kOps) {
    if (op.name == action && !op.done.empty()) return std::string(op.done);
  }
  return std::string(action);
}

std::string Problem::String() const { return path + ": " + message; }

// Problems on the same path are ordered by their kind word, not by enum value. The stable sort
// keeps the incoming order of entries that agree in both.
void sortProblems(std::vector<Problem>& list) {
  std::stable_sort(list.begin(), list.end(), [](const Problem& a, const Problem& b) {
    if (a.path != b.path) return a.path < b.path;
    return ToString(a.kind) < ToString(b.kind);
  });
}

std::string FormatTime(TimePoint t) {
  using namespace std::chrono;
  const int64_t ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  // Division truncates toward zero, so a time before the epoch leaves a negative remainder.
  // Borrowing a second makes the fraction positive: -1 ns starts as secs 0 and frac -1, and
  // becomes secs -1 and frac 999999999.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  int64_t days = secs / 86400;
  int64_t rem = secs % 86400;
  // The same borrow for days: secs -1 becomes day -1 with rem 86399, which prints as 23:59:59.
  if (rem < 0) {
    rem += 86400;
    --days;
  }
  CivilDate date = CivilFromDays(days);
  std::string out = StrFormat("%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(date.year),
                              date.month, date.day,
                              static_cast<int>(rem / 3600), static_cast<int>(rem / 60 % 60),
                              static_cast<int>(rem % 60));
  // Padding to nine digits keeps the leading zeros before the trailing ones are dropped:
  // 50,000,000 ns is "050000000" and prints as ".05". A whole second gets no fraction at all.
  if (frac != 0) {
    std::string digits = StrFormat("%09lld", static_cast<long long>(frac));
    while (!digits.empty() && digits.back() == '0') digits.pop_back();
    out += "." + digits;
  }
  out += "Z";
  return out;
}

// Reads a date, a time, an optional fraction and a required zone, either Z or a signed hh:mm
// offset. A lower-case t or a space may stand in for the T. The whole string must be used up, so
// trailing text is an error.
Result<TimePoint> ParseTime(std::string_view s) {
  auto bad = [&] { return Error::New("invalid time " + Quote(s)); };
  // Reads exactly n digits at pos. The length is checked first, so a position near or past the end
  // fails instead of reading outside s, and *out is set only on success.
  auto digits = [&](size_t pos, size_t n, int* out) {
    if (pos + n > s.size()) return false;
    int v = 0;
    for (size_t i = pos; i < pos + n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      v = v * 10 + (s[i] - '0');
    }
    *out = v;
    return true;
  };
  int y, mo, d, h, mi, se;
  // The size test must come before the separators are indexed. Twenty is the 19 characters up to
  // the seconds plus at least one for the zone.
  if (!digits(0, 4, &y) || s.size() < 20 || s[4] != '-' || !digits(5, 2, &mo) || s[7] != '-' ||
      !digits(8, 2, &d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !digits(11, 2, &h) ||
      s[13] != ':' || !digits(14, 2, &mi) || s[16] != ':' || !digits(17, 2, &se)) {
    return bad();
  }
  // Second 60 is let through, as a leap second is written. The sum below carries it over, so
  // 23:59:60 becomes 00:00:00 of the next day.
  if (mo < 1 || mo > 12 || d < 1 || d > 31 || h > 23 || mi > 59 || se > 60) return bad();
  size_t pos = 19;
  int64_t frac_ns = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    size_t start = pos;
    // The first digit is worth 100,000,000 ns, so ".25" adds 200,000,000 and then 50,000,000.
    // After nine digits scale is 0, and further digits are consumed but add nothing.
    int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      frac_ns += (s[pos] - '0') * scale;
      scale /= 10;
      ++pos;
    }
    if (pos == start) return bad();
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    // pos is still at the sign, so the hours start at pos + 1, the colon is at pos + 3 and the
    // minutes start at pos + 4. The bound is tested before the colon is read.
    if (!digits(pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(pos + 4, 2, &om)) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return bad();
  }
  if (pos != s.size()) return bad();
  // The offset says how far the written time is ahead of UTC, so it is subtracted: 02:00:00+02:00
  // has offset 7200 and gives 00:00:00 UTC.
  int64_t secs = DaysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se - offset;
  using namespace std::chrono;
  return TimePoint(duration_cast<TimePoint::duration>(seconds(secs) + nanoseconds(frac_ns)));
}

OrderedJson ToJson(const Transfer& t) {
  OrderedJson j;
  j["path"] = t.path;
  j["up"] = t.up;
  j["done"] = t.done;
  j["total"] = t.total;
  return j;
}

// Empty optional strings, an empty transfer list, a default last_sync and a false update_required
// are left out; the counts and paused are written even when zero or false. StatusFromJson leaves a
// missing field at its default, so a reader must not take an absent key for an error.
OrderedJson ToJson(const Status& s) {
  OrderedJson j;
  j["state"] = ToString(s.state);
  j["message"] = s.message;
  if (s.attention != Attention::kNone) j["attention"] = ToString(s.attention);
  if (!s.account.empty()) j["account"] = s.account;
  if (!s.workspace.empty()) j["workspace"] = s.workspace;
  if (!s.root.empty()) j["root"] = s.root;
  if (!s.device.empty()) j["device"] = s.device;
  j["paused"] = s.paused;
  j["pending"] = s.pending;
  j["pending_bytes"] = s.pending_bytes;
  if (!s.transfers.empty()) j["transfers"] = ToJson(s.transfers);
  j["synced_files"] = s.synced_files;
  j["problem_count"] = s.problem_count;
  j["held_deletes"] = s.held_deletes;
  j["held_file_count"] = s.held_file_count;
  if (s.last_sync != TimePoint{}) j["last_sync"] = FormatTime(s.last_sync);
  if (!s.last_error.empty()) j["last_error"] = s.last_error;
  if (!s.next_retry_in.empty()) j["next_retry_in"] = s.next_retry_in;
  j["version"] = s.version;
  if (!s.update_available.empty()) j["update_available"] = s.update_available;
  if (!s.update_url.empty()) j["update_url"] = s.update_url;
  if (s.update_required) j["update_required"] = true;
  return j;
}

OrderedJson ToJson(const Problem& p) {
  OrderedJson j;
  j["path"] = p.path;
  j["kind"] = ToString(p.kind);
  j["message"] = p.message;
  j["retrying"] = p.retrying;
  return j;
}

// The kind has no key of its own, so it survives the trip only if action is a kOps name.
OrderedJson ToJson(const Activity& a) {
  OrderedJson j;
  j["at"] = FormatTime(a.at);
  j["path"] = a.path;
  j["action"] = a.action;
  if (!a.message.empty()) j["message"] = a.message;
  if (a.bytes != 0) j["bytes"] = a.bytes;
  return j;
}

OrderedJson ToJson(const Folder& f) {
  OrderedJson j;
  j["path"] = f.path;
  j["selected"] = f.selected;
  j["has_unsynced"] = f.has_unsynced;
  return j;
}

Result<Transfer> TransferFromJson(const Json& j) {
  PELLIX_RETURN_IF_ERROR(needObject(j, "transfer"));
  Transfer t;
  PELLIX_RETURN_IF_ERROR(readString(j, "path", &t.path));
  PELLIX_RETURN_IF_ERROR(readBool(j, "up", &t.up));
  PELLIX_RETURN_IF_ERROR(readInt(j, "done", &t.done));
  PELLIX_RETURN_IF_ERROR(readInt(j, "total", &t.total));
  return t;
}

Result<Status> StatusFromJson(const Json& j) {
  PELLIX_RETURN_IF_ERROR(needObject(j, "status"));
  Status s;
  std::string word;
  // The state is required in effect: a missing key leaves word empty, no state word is empty, and
  // so the lookup fails.
  PELLIX_RETURN_IF_ERROR(readString(j, "state", &word));
  std::optional<State> st = ParseState(word);
  if (!st) return Error::New("unknown state " + Quote(word));
  s.state = *st;
  // readString leaves word alone when the key is missing. Without the clear, a status with no
  // attention would look up its state word, such as "syncing", and be rejected.
  word.clear();
  PELLIX_RETURN_IF_ERROR(readString(j, "attention", &word));
  std::optional<Attention> at = ParseAttention(word);
  if (!at) return Error::New("unknown attention " + Quote(word));
  s.attention = *at;
  PELLIX_RETURN_IF_ERROR(readString(j, "message", &s.message));
  PELLIX_RETURN_IF_ERROR(readString(j, "account", &s.account));
  PELLIX_RETURN_IF_ERROR(readString(j, "workspace", &s.workspace));
  PELLIX_RETURN_IF_ERROR(readString(j, "root", &s.root));
  PELLIX_RETURN_IF_ERROR(readString(j, "device", &s.device));
  PELLIX_RETURN_IF_ERROR(readBool(j, "paused", &s.paused));
  PELLIX_RETURN_IF_ERROR(readInt(j, "pending", &s.pending));
  PELLIX_RETURN_IF_ERROR(readInt(j, "pending_bytes", &s.pending_bytes));
  // ToJson omits an empty list, so the key may be absent. An explicit null passes too, since
  // listFromJson takes it as empty.
  if (auto it = j.find("transfers"); it != j.end()) {
    PELLIX_ASSIGN_OR_RETURN(s.transfers, listFromJson<Transfer>(*it, TransferFromJson));
  }
  PELLIX_RETURN_IF_ERROR(readInt(j, "synced_files", &s.synced_files));
  PELLIX_RETURN_IF_ERROR(readInt(j, "problem_count", &s.problem_count));
  PELLIX_RETURN_IF_ERROR(readInt(j, "held_deletes", &s.held_deletes));
  PELLIX_RETURN_IF_ERROR(readInt(j, "held_file_count", &s.held_file_count));
  PELLIX_RETURN_IF_ERROR(readTime(j, "last_sync", &s.last_sync));
  // A writer that keeps zero times writes Go's zero time; it means "never".
  if (s.last_sync == ParseTime("0001-01-01T00:00:00Z").value()) s.last_sync = TimePoint{};
  PELLIX_RETURN_IF_ERROR(readString(j, "last_error", &s.last_error));
  PELLIX_RETURN_IF_ERROR(readString(j, "next_retry_in", &s.next_retry_in));
  PELLIX_RETURN_IF_ERROR(readString(j, "version", &s.version));
  PELLIX_RETURN_IF_ERROR(readString(j, "update_available", &s.update_available));
  PELLIX_RETURN_IF_ERROR(readString(j, "update_url", &s.update_url));
  PELLIX_RETURN_IF_ERROR(readBool(j, "update_required", &s.update_required));
  return s;
}

Result<Problem> ProblemFromJson(const Json& j) {
  PELLIX_RETURN_IF_ERROR(needObject(j, "problem"));
  Problem p;
  std::string word;
  // As with a status's state, a missing kind is an error, because no kind word is empty.
  PELLIX_RETURN_IF_ERROR(readString(j, "kind", &word));
  std::optional<ProblemKind> k = ParseProblemKind(word);
  if (!k) return Error::New("unknown problem kind " + Quote(word));
  p.kind = *k;
  PELLIX_RETURN_IF_ERROR(readString(j, "path", &p.path));
  PELLIX_RETURN_IF_ERROR(readString(j, "message", &p.message));
  PELLIX_RETURN_IF_ERROR(readBool(j, "retrying", &p.retrying));
  return p;
}

Result<Activity> ActivityFromJson(const Json& j) {
  PELLIX_RETURN_IF_ERROR(needObject(j, "activity"));
  Activity a;
  PELLIX_RETURN_IF_ERROR(readTime(j, "at", &a.at));
  PELLIX_RETURN_IF_ERROR(readString(j, "path", &a.path));
  PELLIX_RETURN_IF_ERROR(readString(j, "action", &a.action));
  PELLIX_RETURN_IF_ERROR(readString(j, "message", &a.message));
  PELLIX_RETURN_IF_ERROR(readInt(j, "bytes", &a.bytes));
  // The kind is not written; recover it from its name where there is one.
  for (size_t i = 1; i < kOps.size(); ++i) {
    // An action that matches no name leaves kind at its default and keeps its text, so an
    // unfamiliar action is not an error.
    if (kOps[i].name == a.action) a.kind = static_cast<OpKind>(i);
  }
  return a;
}

Result<Folder> FolderFromJson(const Json& j) {
  PELLIX_RETURN_IF_ERROR(needObject(j, "folder"));
  Folder f;
  PELLIX_RETURN_IF_ERROR(readString(j, "path", &f.path));
  PELLIX_RETURN_IF_ERROR(readBool(j, "selected", &f.selected));
  PELLIX_RETURN_IF_ERROR(readBool(j, "has_unsynced", &f.has_unsynced));
  return f;
}

// Expects the array itself, not an object that holds it.
Result<std::vector<Problem>> ProblemsFromJson(const Json& j) {
  return listFromJson<Problem>(j, ProblemFromJson);
}
Result<std::vector<Activity>> ActivitiesFromJson(const Json& j) {
  return listFromJson<Activity>(j, ActivityFromJson);
}
Result<std::vector<Folder>> FoldersFromJson(const Json& j) {
  return listFromJson<Folder>(j, FolderFromJson);
}

}  // namespace pellix::status
