// Decoding of action answers: the envelope, the flexible values, and each
// action's result. The sync_tree answer is decoded as a stream straight into
// a Tree, without building a document, because it can hold millions of
// items. Every decoder returns errors as values and never throws.
#ifndef PELLIX_API_DECODE_H_
#define PELLIX_API_DECODE_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <rapidjson/document.h>

#include "api/client.h"
#include "api/types.h"
#include "base/error.h"

namespace pellix::api {

// The keys every answer may carry beside its result.
struct Envelope {
  bool success = false;
  std::string message;  // cleanText(message, 200)
  std::string error;    // CleanServerCode(error)
  bool quota = false;
  bool wait = false;
  int64_t retry_after = 0;  // milliseconds
  bool gone = false;
};

// Documents are parsed with numbers kept as their text, which is what the
// flexible values read.
using JsonDoc = rapidjson::Document;
using JsonValue = rapidjson::Value;
inline constexpr unsigned kFlexParseFlags = rapidjson::kParseNumbersAsStringsFlag;

// Flexible number over a value's text: white space, then double quotes
// trimmed; empty or null is 0; a base-10 64-bit integer; else a decimal
// truncated toward zero; else 0.
int64_t flexNumberText(std::string_view text);
int64_t flexNumber(const JsonValue* v);
// Flexible text: null or absent is empty; a string its content; any other
// value its JSON text.
std::string flexText(const JsonValue* v);

// The member `key` of an object, or null.
const JsonValue* member(const JsonValue& obj, const char* key);

// Parses an answer. Not a JSON object: nullopt.
std::optional<Envelope> decodeEnvelope(const JsonValue& obj);

// Server time: Unix seconds from a number in range, or from an RFC 3339
// time (offset with or without colon) or "YYYY-MM-DD HH:MM:SS" (UTC); else 0.
int64_t parseServerTime(std::string_view text);

// Seconds since 1970 of an HTTP date in IMF-fixdate, RFC 850 or asctime form.
std::optional<int64_t> parseHTTPDate(std::string_view text);
// The wait a Retry-After header asks for, 0 when it gives none; at most one
// hour. `now_unix` is the current time in Unix seconds.
std::chrono::milliseconds parseRetryAfter(std::string_view header, int64_t now_unix);

// One item in its compact array form.
Result<Item> DecodeItem(std::string_view json);

// The decoded sync_tree answer: the envelope and, separately, the tree.
struct TreeAnswer {
  bool is_object = false;       // the answer was a JSON object
  Envelope envelope;
  Tree tree;
  Error result_err;             // the tree (an item, a key) failed to decode
  Error read_err;               // the body could not be read
  bool too_big = false;         // more than the limit arrived
  std::string head;             // the first bytes, for a snippet
  size_t bytes = 0;             // bytes read
};
// Streams the body through the parser, reading at most `limit` bytes.
TreeAnswer DecodeTreeStream(Body& body, size_t limit);
// The same over bytes in memory.
TreeAnswer DecodeTreeText(std::string_view json);

Result<api::AppConfig> DecodeAppConfig(std::string_view json);
api::Session DecodeSession(const JsonValue& obj);
api::StorageInfo DecodeStorageInfo(const JsonValue& obj);
Result<UploadSession> DecodeUploadSession(const JsonValue& obj);
UploadResult DecodeUploadResult(const JsonValue& obj);

}  // namespace pellix::api

#endif  // PELLIX_API_DECODE_H_
