// The local server's service internals shared by its source files: the
// constants, the one time helper, form and id readers, and the JSON text
// helpers of the tree answer.
#ifndef PELLIX_TOOLS_LOCAL_SERVER_SERVICE_INTERNAL_H_
#define PELLIX_TOOLS_LOCAL_SERVER_SERVICE_INTERNAL_H_

#include <cctype>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "service.h"

namespace pellix::localserver::detail {

inline constexpr const char* kTrashName = "Deleted files";
inline constexpr const char* kDemoEmail = "demo@pellix.example";
inline constexpr const char* kTokenPrefix = "pfx_";
inline constexpr const char* kPairingAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
inline constexpr int64_t kPairingTtl = 3600;
inline constexpr int64_t kAuthCodeTtl = 600;
inline constexpr size_t kMaxDeleteIds = 500;

// The statements run on every upload or item action. Their plans must not
// walk a workspace or every session (the server's tests check them), so
// each request costs the same at any workspace size.
namespace sql {
inline constexpr const char* kItemById =
    "SELECT id, ws, parent, type, name, size, mtime_ms, sha, created, trashed_at FROM items "
    "WHERE id=?";
inline constexpr const char* kChildByKey =
    "SELECT id FROM items WHERE ws=? AND parent=? AND fold=? AND id<>? LIMIT 1";
inline constexpr const char* kChildrenOldestFirst =
    "SELECT id FROM items WHERE parent=? ORDER BY trashed_at, id";
inline constexpr const char* kInTrash = "SELECT in_trash FROM items WHERE id=?";
inline constexpr const char* kUsed = "SELECT used FROM workspaces WHERE id=?";
inline constexpr const char* kUploadByKey =
    "SELECT key, ws, user, parent, name, size, chunk_size, total, replace_id, sha, mtime_ms, "
    "updated FROM uploads WHERE key=?";
inline constexpr const char* kUploadToResume =
    "SELECT key FROM uploads WHERE ws=? AND parent=? AND name=? AND size=? AND replace_id=? "
    "ORDER BY updated DESC LIMIT 1";
inline constexpr const char* kUploadChunks = "SELECT idx FROM upload_chunks WHERE key=?";
inline constexpr const char* kContentInUse = "SELECT 1 FROM items WHERE sha=? LIMIT 1";
inline constexpr const char* kAll[] = {kItemById,    kChildByKey,     kChildrenOldestFirst,
                                       kInTrash,     kUsed,           kUploadByKey,
                                       kUploadToResume, kUploadChunks, kContentInUse};
}  // namespace sql

inline int64_t nowSec() {
  return std::chrono::duration_cast<std::chrono::seconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}
inline int64_t nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

inline std::string param(const Params& p, const std::string& key) {
  auto it = p.find(key);
  return it == p.end() ? std::string() : it->second;
}

inline std::optional<int64_t> parseInt(std::string s) {
  s = std::string(TrimSpace(s));
  if (s.empty() || s.size() > 19) return std::nullopt;
  size_t i = s[0] == '-' ? 1 : 0;
  if (i == s.size()) return std::nullopt;
  for (size_t j = i; j < s.size(); j++) {
    if (s[j] < '0' || s[j] > '9') return std::nullopt;
  }
  return std::stoll(s);
}

// Ids go out as JSON numbers for even ids and as strings for odd ones, so a
// client must decode both forms.
inline Json idJson(int64_t id) {
  if (id % 2 == 0) return Json(id);
  return Json(std::to_string(id));
}

inline std::string randomToken(size_t bytes) {
  auto r = RandomString(bytes);
  if (!r.ok()) std::abort();  // no secure randomness: nothing safe can be issued
  return Base64URL(*r);
}

inline std::string hashToken(const std::string& token) { return Sha256Hex(token); }

// Upload keys are "up_" and 32 base64url characters (24 random bytes). Only
// keys of that form are looked up, and only a key read back from the
// session table ever names a folder, so no request text reaches a path.
inline constexpr size_t kUploadKeyRandomBytes = 24;
inline bool validUploadKey(std::string_view key) {
  if (key.size() != 3 + 32 || key.substr(0, 3) != "up_") return false;
  for (char ch : key.substr(3)) {
    bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
              ch == '-' || ch == '_';
    if (!ok) return false;
  }
  return true;
}

inline bool isLowerHex64(const std::string& s) {
  if (s.size() != 64) return false;
  for (char ch : s) {
    if (!((ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'))) return false;
  }
  return true;
}

inline std::string percentEncode(std::string_view s) {
  std::string out;
  for (unsigned char ch : s) {
    if (std::isalnum(ch) || ch == '-' || ch == '.' || ch == '_' || ch == '~') {
      out += static_cast<char>(ch);
    } else {
      out += StrFormat("%%%02X", ch);
    }
  }
  return out;
}

inline void appendJsonString(std::string& out, std::string_view s) {
  out += '"';
  size_t plain = 0;
  while (plain < s.size() && static_cast<unsigned char>(s[plain]) >= 0x20 && s[plain] != '"' &&
         s[plain] != '\\') {
    plain++;
  }
  out.append(s.data(), plain);
  s.remove_prefix(plain);
  for (unsigned char ch : s) {
    switch (ch) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (ch < 0x20) {
          out += StrFormat("\\u%04x", ch);
        } else {
          out += static_cast<char>(ch);
        }
    }
  }
  out += '"';
}

struct IdArg {
  int64_t id = -1;   // -1: not a usable id (reported as missing)
  std::string text;  // as the caller wrote it
};

inline Result<std::vector<IdArg>> parseIds(const std::string& text) {
  Json j = Json::parse(text, nullptr, false);
  if (j.is_discarded() || !j.is_array()) return Error::New("ids must be a JSON array");
  std::vector<IdArg> out;
  for (const Json& v : j) {
    IdArg a;
    if (v.is_string()) {
      a.text = v.get<std::string>();
      a.id = ParseId(a.text).value_or(-1);
    } else if (v.is_number_integer()) {
      a.id = v.get<int64_t>();
      a.text = std::to_string(a.id);
    } else {
      a.text = v.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    out.push_back(std::move(a));
  }
  return out;
}

}  // namespace pellix::localserver::detail

#endif  // PELLIX_TOOLS_LOCAL_SERVER_SERVICE_INTERNAL_H_
