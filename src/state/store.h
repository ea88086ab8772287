// Store: the sync state database "sync.db" — the engine metadata, the base
// (one Entry per synced path, keyed by its folded path) and the recovery
// journal of interrupted transfers.
//
// It is kept in SQLite: one table per bucket ("meta", "base", "journal"),
// byte-string keys in byte order. Every operation is one transaction and
// happens whole or not at all. The file is in WAL mode with full syncs, so a
// committed transaction survives a crash or a power cut, and reads run beside
// the one writer.
//
// Thread-safety: every method may be called from any number of threads at
// once. Writes are serialised; reads use their own connections and see the
// last committed state. Close must not race with other calls on the same
// Store (they are refused once it has started).
//
// Only one Store may have the file open at a time, in any process: the
// second waits up to five seconds and then fails.
#ifndef PELLIX_STATE_STORE_H_
#define PELLIX_STATE_STORE_H_

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "state/base.h"
#include "state/entry.h"

struct sqlite3;

namespace pellix::state {

// Another Store holds the file ("another copy of Pellix Files is using
// <path>").
inline constexpr Sentinel kErrInUse{"another copy of Pellix Files is using the sync database"};
// An operation on a closed Store.
inline constexpr Sentinel kErrClosed{"the sync database is closed"};
inline constexpr Sentinel kErrEmptyKey{"state: base change with an empty key"};
inline constexpr Sentinel kErrNoEntry{"state: base change with no entry"};
inline constexpr Sentinel kErrJournalNoID{"state: journal record needs an id"};
// A transaction failed because SQLite found the file damaged after it was
// opened; the Store stays usable for whatever is still readable.
inline constexpr Sentinel kErrDamaged{"the sync database is damaged"};

// The schema this version writes and accepts.
inline constexpr int kSchemaVersion = 1;

// The engine's persisted metadata. Stored times are whole seconds since
// 1970-01-01 UTC.
// One finished operation, kept so that the recent-activity list outlives a
// restart.
struct ActivityRecord {
  int64_t at = 0;  // Unix time in milliseconds
  std::string path;
  std::string action;
  int64_t bytes = 0;
  bool operator==(const ActivityRecord&) const = default;
};

struct Meta {
  std::string install_id;
  std::string root;
  std::string server_base;
  std::string account_id;
  std::string account_email;
  std::string workspace_id;
  std::string device_name;
  std::string last_fingerprint;
  std::string trash_id;
  bool paused = false;
  bool first_sync_done = false;
  std::vector<std::string> excluded;
  std::vector<std::string> held_deletes;
  std::vector<std::string> held_remote_deletes;
  std::vector<std::string> held_local_trash;
  // The files the held lists cover on each side, so that the question asked
  // again after a restart counts what the first one counted. 0 in a record
  // from before they were kept: then they are counted from the base.
  int64_t held_file_count = 0;
  int64_t held_local_file_count = 0;
  int64_t delete_window_start = 0;
  int64_t remote_deleted_files = 0;
  int64_t local_trashed_files = 0;
  int64_t last_update_check = 0;
  std::string latest_version;
  std::string min_supported;
  std::string update_url;
  std::vector<ActivityRecord> recent_activity;  // oldest first; the engine bounds it

  bool operator==(const Meta&) const = default;
};

// The stored JSON form: keys in the fixed order, optional ones left out when
// empty or zero.
OrderedJson MetaToJson(const Meta& m);
std::string EncodeMeta(const Meta& m);
// Fails when the text is not a JSON object or a known key has the wrong type.
Result<Meta> DecodeMeta(std::string_view text);

// One change to the base: store `entry` under `key`, or remove `key` when
// `remove` is set.
struct BaseChange {
  std::string key;
  std::optional<Entry> entry;
  bool remove = false;
};

enum class JournalKind : uint8_t { kUnknown, kUpload, kDownload };
// "unknown", "upload", "download".
std::string_view ToString(JournalKind k);
// Any other word is kUnknown.
JournalKind ParseJournalKind(std::string_view word);

// One interrupted-work record of the executor.
struct JournalRecord {
  std::string id;
  JournalKind kind = JournalKind::kUnknown;
  std::string path;
  std::string staging;
  std::string remote_id;
  std::string upload_key;
  std::string replace_id;
  int64_t size = 0;
  int64_t mtime_ms = 0;
  std::string sha256;
  std::string extra;
  int64_t started_at = 0;

  bool operator==(const JournalRecord&) const = default;
};

OrderedJson JournalToJson(const JournalRecord& r);
std::string EncodeJournal(const JournalRecord& r);
Result<JournalRecord> DecodeJournal(std::string_view text);

// The base as LoadBase returns it: folded key -> entry.
using BaseMap = std::unordered_map<std::string, Entry>;
// The same in the engine's in-memory form.
Base ToBase(BaseMap map);

class Store;

// What Open found and did.
struct OpenResult {
  std::unique_ptr<Store> store;
  // A new file was made (also after a rebuild).
  bool created = false;
  // A damaged file was set aside under `set_aside_as` for `reason`.
  bool rebuilt = false;
  std::string set_aside_as;
  std::string reason;
};

class Store {
 public:
  struct Options {
    // How long to wait for another holder of the file to let go.
    std::chrono::milliseconds lock_wait{5000};
  };

  ~Store();
  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Opens "path", creating it (and its private folder) when missing. A file
  // that is not a database, was written by a newer schema, or fails the
  // integrity check is renamed to path + ".corrupt-YYYYMMDD-HHMMSS" (never
  // deleted) and replaced by a fresh one.
  static Result<OpenResult> Open(const std::string& path);
  static Result<OpenResult> Open(const std::string& path, const Options& options);

  const std::string& Path() const { return path_; }

  // Closes the database and lets the file go. Closing again does nothing.
  Error Close();

  // The stored metadata; nullopt when there is none or it cannot be decoded.
  Result<std::optional<state::Meta>> Meta();
  Error PutMeta(const state::Meta& meta);
  // Reads, changes and writes the metadata in one write transaction, so that
  // concurrent changes of different fields do not overwrite each other. A
  // missing or undecodable record starts from a zero Meta. `change` runs
  // inside the write transaction: it may read the store (reads see the state
  // before this change) but must not write to it.
  Result<state::Meta> UpdateMeta(const std::function<void(state::Meta&)>& change);

  // The whole base. One undecodable value fails the whole call.
  Result<Base> LoadBase();
  // Changes with every write transaction of the base (after it ends, failed
  // or not) and when the store closes; no two Store objects of a process
  // ever show the same value. A copy of the base read after this value was
  // taken is still the stored base while the value stays the same.
  uint64_t BaseVersion() const { return base_version_.load(std::memory_order_acquire); }
  // Applies the changes in one transaction (as if in list order); any
  // invalid change rolls all of them back.
  Error ApplyBase(const std::vector<BaseChange>& changes);
  // The same, also removing the journal records (missing ones are fine) of
  // the work the changes record, in the same transaction: a record then
  // stays exactly until the base knows what it was about.
  Error ApplyBase(const std::vector<BaseChange>& changes,
                  const std::vector<std::string>& done_journal);
  // Stores the entry under the folded key of its path.
  Error PutEntry(const Entry& entry);
  Error DeleteEntry(std::string_view key);
  Error ClearBase();
  Result<int64_t> CountBase();

  // Stores the record under its id (replacing one with the same id); a zero
  // started_at becomes the current time.
  Error AddJournal(JournalRecord record);
  Error DelJournal(std::string_view id);
  // All records, earliest started_at first, then by id. An unreadable value
  // comes back with only its id and kind kUnknown.
  Result<std::vector<JournalRecord>> Journal();
  Error ClearJournal();

  // Moves committed transactions into the main file and flushes it. Commits
  // are already durable without this.
  Error Sync();

  class Impl;

 private:
  Store(std::string path, std::unique_ptr<Impl> impl);

  std::string path_;
  // Held shared by every operation and exclusively by Close, which resets
  // impl_; nothing else writes impl_.
  std::shared_mutex close_mu_;
  std::unique_ptr<Impl> impl_;
  std::atomic<uint64_t> base_version_;
  void bumpBaseVersion();
};

}  // namespace pellix::state

#endif  // PELLIX_STATE_STORE_H_
