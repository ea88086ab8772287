// The JSON forms of the stored records: Meta and JournalRecord, as the
// "meta" and "journal" tables keep them.
#include <string>
#include <vector>

#include "base/json.h"
#include "state/store.h"

namespace pellix::state {
namespace {

// --- JSON ------------------------------------------------------------------

// Field readers for the stored JSON forms (base/json.h): a missing key or
// null leaves the zero value; a value of the wrong type makes the record
// undecodable.
bool readString(const Json& o, const char* key, std::string* out) { return ReadJsonString(o, key, out).ok(); }
// The readers reduce an Error to yes or no, so the decoders can chain them with && and report one
// general message. The detail about which key failed is dropped here.
bool readInt(const Json& o, const char* key, int64_t* out) { return ReadJsonInt(o, key, out).ok(); }
bool readBool(const Json& o, const char* key, bool* out) { return ReadJsonBool(o, key, out).ok(); }
bool readStrings(const Json& o, const char* key, std::vector<std::string>* out) {
  return ReadJsonStrings(o, key, out).ok();
}

// Leaves out empty values. This loses nothing, because the readers give a missing key its zero
// value again; it does mean that stored text cannot tell "empty" from "never set".
void putIfSet(OrderedJson& j, const char* key, const std::string& v) {
  if (!v.empty()) j[key] = v;
}
// The same rule for numbers: 0 is left out and reads back as 0, while negative values are written.
void putIfSet(OrderedJson& j, const char* key, int64_t v) {
  if (v != 0) j[key] = v;
}
void putIfSet(OrderedJson& j, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) j[key] = v;
}

// Appends to out as it goes, so after a failure out may hold the elements before the bad one.
// DecodeMeta then discards the whole record.
bool readActivity(const Json& o, std::vector<ActivityRecord>* out) {
  auto it = o.find("recent_activity");
  if (it == o.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const Json& e : *it) {
    // A null element is refused here, unlike a null list, which counts as empty above.
    if (!e.is_object()) return false;
    // A fresh record for each element, so a key missing from one cannot keep the value of the
    // element before it.
    ActivityRecord r;
    if (!readInt(e, "at", &r.at) || !readString(e, "path", &r.path) ||
        !readString(e, "action", &r.action) || !readInt(e, "bytes", &r.bytes)) {
      return false;
    }
    out->push_back(std::move(r));
  }
  return true;
}

}  // namespace

// --- JSON forms --------------------------------------------------------------

OrderedJson MetaToJson(const Meta& m) {
  // Keys are written in the order they are assigned below, since an ordered object keeps insertion
  // order. The keys up to first_sync_done are written even when empty or false; the rest appear
  // when they hold something. A new field needs a line here and one in DecodeMeta, under the same
  // key.
  OrderedJson j = OrderedJson::object();
  j["install_id"] = m.install_id;
  j["root"] = m.root;
  j["server_base"] = m.server_base;
  j["account_id"] = m.account_id;
  j["account_email"] = m.account_email;
  j["workspace_id"] = m.workspace_id;
  j["device_name"] = m.device_name;
  j["last_fingerprint"] = m.last_fingerprint;
  j["trash_id"] = m.trash_id;
  j["paused"] = m.paused;
  j["first_sync_done"] = m.first_sync_done;
  putIfSet(j, "excluded", m.excluded);
  putIfSet(j, "held_deletes", m.held_deletes);
  putIfSet(j, "held_remote_deletes", m.held_remote_deletes);
  putIfSet(j, "held_local_trash", m.held_local_trash);
  putIfSet(j, "held_file_count", m.held_file_count);
  putIfSet(j, "held_local_file_count", m.held_local_file_count);
  putIfSet(j, "delete_window_start", m.delete_window_start);
  putIfSet(j, "remote_deleted_files", m.remote_deleted_files);
  putIfSet(j, "local_trashed_files", m.local_trashed_files);
  putIfSet(j, "last_update_check", m.last_update_check);
  putIfSet(j, "latest_version", m.latest_version);
  putIfSet(j, "min_supported", m.min_supported);
  putIfSet(j, "update_url", m.update_url);
  // An empty list is left out like the other optional fields, and readActivity takes the missing
  // key as no activity.
  if (!m.recent_activity.empty()) {
    OrderedJson list = OrderedJson::array();
    for (const ActivityRecord& r : m.recent_activity) {
      OrderedJson e = OrderedJson::object();
      e["at"] = r.at;
      e["path"] = r.path;
      e["action"] = r.action;
      // An action with no byte count has no "bytes" key; readActivity then leaves it at 0.
      putIfSet(e, "bytes", r.bytes);
      list.push_back(std::move(e));
    }
    j["recent_activity"] = std::move(list);
  }
  return j;
}

std::string EncodeMeta(const Meta& m) { return DumpJson(MetaToJson(m)); }

// Store::Meta and Store::UpdateMeta both treat a failure here as if no metadata were stored: the
// first returns nothing, the second applies its change to a default Meta.
Result<Meta> DecodeMeta(std::string_view text) {
  // With the last argument false, malformed text gives a discarded value instead of an exception,
  // so the check below has to come before any use of j.
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return Error::New("state: metadata is not a JSON object");
  Meta m;
  // The chain stops at the first field of the wrong type, with the earlier ones already filled in.
  // That half-read record stays local and is never returned. Keys that are not listed are ignored.
  bool ok = readString(j, "install_id", &m.install_id) && readString(j, "root", &m.root) &&
            readString(j, "server_base", &m.server_base) &&
            readString(j, "account_id", &m.account_id) &&
            readString(j, "account_email", &m.account_email) &&
            readString(j, "workspace_id", &m.workspace_id) &&
            readString(j, "device_name", &m.device_name) &&
            readString(j, "last_fingerprint", &m.last_fingerprint) &&
            readString(j, "trash_id", &m.trash_id) && readBool(j, "paused", &m.paused) &&
            readBool(j, "first_sync_done", &m.first_sync_done) &&
            readStrings(j, "excluded", &m.excluded) &&
            readStrings(j, "held_deletes", &m.held_deletes) &&
            readStrings(j, "held_remote_deletes", &m.held_remote_deletes) &&
            readStrings(j, "held_local_trash", &m.held_local_trash) &&
            readInt(j, "held_file_count", &m.held_file_count) &&
            readInt(j, "held_local_file_count", &m.held_local_file_count) &&
            readInt(j, "delete_window_start", &m.delete_window_start) &&
            readInt(j, "remote_deleted_files", &m.remote_deleted_files) &&
            readInt(j, "local_trashed_files", &m.local_trashed_files) &&
            readInt(j, "last_update_check", &m.last_update_check) &&
            readString(j, "latest_version", &m.latest_version) &&
            readString(j, "min_supported", &m.min_supported) &&
            readString(j, "update_url", &m.update_url) && readActivity(j, &m.recent_activity);
  if (!ok) return Error::New("state: metadata has a field of the wrong type");
  return m;
}

// These words are stored in the journal table, so renaming one makes records already written read
// back as kUnknown. ParseJournalKind must know each word returned here for a real kind.
std::string_view ToString(JournalKind k) {
  switch (k) {
    case JournalKind::kUpload:
      return "upload";
    case JournalKind::kDownload:
      return "download";
    // Without a default label the compiler can point out an enumerator that has no case.
    case JournalKind::kUnknown:
      break;
  }
  return "unknown";
}

// Matches exactly, case included. Any other word, "unknown" and the empty text among them, gives
// kUnknown and is not an error.
JournalKind ParseJournalKind(std::string_view word) {
  if (word == "upload") return JournalKind::kUpload;
  if (word == "download") return JournalKind::kDownload;
  return JournalKind::kUnknown;
}

// id, kind, path and started_at are always written; the others depend on what the operation has
// set.
OrderedJson JournalToJson(const JournalRecord& r) {
  OrderedJson j = OrderedJson::object();
  j["id"] = r.id;
  j["kind"] = std::string(ToString(r.kind));
  j["path"] = r.path;
  putIfSet(j, "staging", r.staging);
  putIfSet(j, "remote_id", r.remote_id);
  putIfSet(j, "upload_key", r.upload_key);
  putIfSet(j, "replace_id", r.replace_id);
  putIfSet(j, "size", r.size);
  putIfSet(j, "mtime_ms", r.mtime_ms);
  putIfSet(j, "sha256", r.sha256);
  putIfSet(j, "extra", r.extra);
  // Store::AddJournal replaces a zero time with the current one before encoding, and
  // Store::Journal sorts by this value.
  j["started_at"] = r.started_at;
  return j;
}

std::string EncodeJournal(const JournalRecord& r) { return DumpJson(JournalToJson(r)); }

// Store::Journal keeps a row that fails here: it lists the row as kUnknown under its table key.
// That key also replaces the id read from the text, so the two cannot disagree.
Result<JournalRecord> DecodeJournal(std::string_view text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_object()) {
    return Error::New("state: journal record is not a JSON object");
  }
  JournalRecord r;
  // The kind is read as text and converted at the end. A missing or unfamiliar word still decodes,
  // as kUnknown, while a kind that is not a string fails the record.
  std::string kind;
  bool ok = readString(j, "id", &r.id) && readString(j, "kind", &kind) &&
            readString(j, "path", &r.path) && readString(j, "staging", &r.staging) &&
            readString(j, "remote_id", &r.remote_id) &&
            readString(j, "upload_key", &r.upload_key) &&
            readString(j, "replace_id", &r.replace_id) && readInt(j, "size", &r.size) &&
            readInt(j, "mtime_ms", &r.mtime_ms) && readString(j, "sha256", &r.sha256) &&
            readString(j, "extra", &r.extra) && readInt(j, "started_at", &r.started_at);
  if (!ok) return Error::New("state: journal record has a field of the wrong type");
  r.kind = ParseJournalKind(kind);
  return r;
}

}  // namespace pellix::state
