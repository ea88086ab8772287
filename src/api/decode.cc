/*
 * Turns JSON answers and header texts into typed values. Most decoders are lenient: a value is
 * looked up with member, read by flexNumber, flexText or cleanMember, and becomes zero or empty
 * when it cannot be used. They expect a document parsed with kFlexParseFlags, so that numbers
 * arrive as text with all their digits. DecodeAppConfig instead parses its own text and collects
 * type errors in a Strict. The time parsers share small helpers that move an index through the
 * text and return false on a mismatch.
 */
#include "api/decode.h"

#include <rapidjson/error/en.h>
#include <rapidjson/reader.h>
#include <rapidjson/stringbuffer.h>
#include <rapidjson/writer.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "api/text.h"
#include "base/calendar.h"
#include "base/text.h"

namespace pellix::api {
namespace {

// Each end is stripped on its own, however many quotes it has, so unbalanced quotes are removed
// too.
std::string_view trimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// Failure is nullopt and not 0, which lets flexNumberText go on to try a decimal and
// parseRetryAfter a date.
std::optional<int64_t> parseInt64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  // A lone sign has no digits and must not read as 0.
  if (i == s.size()) return std::nullopt;
  uint64_t v = 0;
  if (s.size() - i <= 18) {
    // No 18-digit number overflows: the common case needs no checks.
    for (; i < s.size(); i++) {
      // The subtraction wraps for characters below '0': '/' becomes 4294967295, so one test
      // against 9 rejects both sides of the digit range.
      unsigned d = static_cast<unsigned char>(s[i]) - '0';
      if (d > 9) return std::nullopt;
      v = v * 10 + d;
    }
    return neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  }
  for (; i < s.size(); i++) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(s[i] - '0');
    // Tested before multiplying, because unsigned overflow wraps unnoticed. With v =
    // 1844674407370955161 a next digit 5 gives exactly UINT64_MAX and passes, while 6 lowers the
    // bound to 1844674407370955160 and fails.
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (neg) {
    // The negative side reaches one further: 9223372036854775808 is allowed here and becomes
    // INT64_MIN. Subtracting in unsigned arithmetic avoids the signed overflow that negating it
    // would cause.
    if (v > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return static_cast<int64_t>(0 - v);
  }
  if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(v);
}

std::optional<double> parseFloat(std::string_view s) {
  if (s.empty() || s.size() > 400) return std::nullopt;
  for (char c : s) {
    // Keeps out forms that strtod accepts by itself, such as "inf", "nan", hexadecimal and leading
    // white space.
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' ||
          c == '-')) {
      return std::nullopt;
    }
  }
  // strtod needs a terminating zero, which a string_view does not promise.
  std::string t(s);
  char* end = nullptr;
  double d = std::strtod(t.c_str(), &end);
  // Leftover characters mean failure: in "1.2.3" strtod stops at the second point.
  if (end != t.c_str() + t.size()) return std::nullopt;
  return d;
}

std::string jsonText(const JsonValue& v) {
  rapidjson::StringBuffer sb;
  rapidjson::Writer<rapidjson::StringBuffer> w(sb);
  v.Accept(w);
  return std::string(sb.GetString(), sb.GetSize());
}

// Envelope keys of another type read as their zero value: storage_info
// answers carry a numeric "quota" beside the envelope's boolean one.
bool boolOf(const JsonValue* v) { return v != nullptr && v->IsBool() && v->GetBool(); }
std::string textOf(const JsonValue* v) {
  if (v == nullptr || !v->IsString()) return "";
  return std::string(v->GetString(), v->GetStringLength());
}


// Reads exactly n digits at s[*i].
bool digits(std::string_view s, size_t* i, size_t n, int* out) {
  // Checked before any character is read. On failure neither the index nor the output changes.
  if (*i + n > s.size()) return false;
  int v = 0;
  for (size_t k = 0; k < n; k++) {
    char c = s[*i + k];
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *i += n;
  *out = v;
  return true;
}

// Steps over c only when it matches, so a chain joined with && stops at the first mismatch.
bool lit(std::string_view s, size_t* i, char c) {
  if (*i >= s.size() || s[*i] != c) return false;
  (*i)++;
  return true;
}

// "YYYY-MM-DD?HH:MM:SS" with separator sep, then optional fraction.
bool dateTime(std::string_view s, size_t* i, char sep, int64_t* secs, bool frac) {
  int y, mo, d, h, mi, se;
  if (!digits(s, i, 4, &y) || !lit(s, i, '-') || !digits(s, i, 2, &mo) || !lit(s, i, '-') ||
      !digits(s, i, 2, &d) || !lit(s, i, sep) || !digits(s, i, 2, &h) || !lit(s, i, ':') ||
      !digits(s, i, 2, &mi) || !lit(s, i, ':') || !digits(s, i, 2, &se)) {
    return false;
  }
  // The fraction is stepped over and dropped, so 11:00:00.5 gives the same second as 11:00:00. A
  // separator with no digit after it fails.
  if (frac && *i < s.size() && (s[*i] == '.' || s[*i] == ',')) {
    size_t start = ++(*i);
    while (*i < s.size() && s[*i] >= '0' && s[*i] <= '9') (*i)++;
    if (*i == start) return false;
  }
  // The digits alone would admit month 13, so the ranges are checked before the conversion.
  if (!ValidDateTime(y, mo, d, h, mi, se)) return false;
  *secs = UnixSeconds(y, static_cast<unsigned>(mo), static_cast<unsigned>(d), h, mi, se);
  return true;
}

// `colon` selects the one offset form accepted, +01:00 or +0100; a caller that takes both must try
// twice.
std::optional<int64_t> parseRFC3339(std::string_view s, bool colon) {
  size_t i = 0;
  int64_t secs;
  if (!dateTime(s, &i, 'T', &secs, true)) return std::nullopt;
  if (i < s.size() && s[i] == 'Z' && i + 1 == s.size()) return secs;
  if (i >= s.size() || (s[i] != '+' && s[i] != '-')) return std::nullopt;
  int sign = s[i] == '-' ? -1 : 1;
  i++;
  int oh, om;
  if (!digits(s, &i, 2, &oh)) return std::nullopt;
  if (colon && !lit(s, &i, ':')) return std::nullopt;
  if (!digits(s, &i, 2, &om) || i != s.size() || oh > 23 || om > 59) return std::nullopt;
  // Local time runs ahead of UTC by the offset, so it is subtracted: 12:00:00+01:00 loses 3600
  // seconds and becomes 11:00:00 UTC.
  return secs - sign * (oh * 3600 + om * 60);
}

// Counts from 1 so that 0 can mean no match, which parseHTTPDate uses as a condition.
int monthIndex(std::string_view m) {
  static const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                  "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int k = 0; k < 12; k++) {
    if (m == kMonths[k]) return k + 1;
  }
  return 0;
}

bool weekday(std::string_view w, bool long_form) {
  static const char* kShort[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
  static const char* kLong[] = {"Monday", "Tuesday",  "Wednesday", "Thursday",
                                "Friday", "Saturday", "Sunday"};
  for (int k = 0; k < 7; k++) {
    if (w == (long_form ? kLong[k] : kShort[k])) return true;
  }
  return false;
}

bool hms(std::string_view s, size_t* i, int* h, int* m, int* sec) {
  return digits(s, i, 2, h) && lit(s, i, ':') && digits(s, i, 2, m) && lit(s, i, ':') &&
         digits(s, i, 2, sec);
}

// Last step of all three HTTP date forms; y must already be the full year.
std::optional<int64_t> finish(int64_t y, int mo, int d, int h, int mi, int se) {
  if (!ValidDateTime(y, mo, d, h, mi, se)) return std::nullopt;
  return UnixSeconds(y, static_cast<unsigned>(mo), static_cast<unsigned>(d), h, mi, se);
}

}  // namespace

int64_t flexNumberText(std::string_view text) {
  std::string_view s = trimQuotes(TrimSpace(text));
  if (s.empty() || s == "null") return 0;
  // The integer form goes first because a double has 53 bits of precision and would alter large
  // integers.
  if (auto v = parseInt64(s)) return *v;
  // Reached by decimals, exponents and integers beyond 64 bits: "5.9" gives 5 and "1e3" gives
  // 1000.
  if (auto f = parseFloat(s)) {
    double t = std::trunc(*f);
    // "1e999" becomes infinity and gives 0, whereas finite values out of range are clamped below.
    if (!std::isfinite(t)) return 0;
    // The constant is 2^63, the first value that does not fit. Casting it would be undefined
    // behavior, so the bounds are tested before the cast.
    if (t >= 9.2233720368547758e18) return INT64_MAX;
    if (t <= -9.2233720368547758e18) return INT64_MIN;
    return static_cast<int64_t>(t);
  }
  return 0;
}

int64_t flexNumber(const JsonValue* v) {
  if (v == nullptr || v->IsNull()) return 0;
  if (v->IsString()) return flexNumberText(std::string_view(v->GetString(), v->GetStringLength()));
  // A boolean, list or object becomes its JSON text here, which is no number and so gives 0.
  return flexNumberText(jsonText(*v));
}

std::string flexText(const JsonValue* v) {
  if (v == nullptr || v->IsNull()) return "";
  if (v->IsString()) return std::string(v->GetString(), v->GetStringLength());
  return jsonText(*v);
}

// The result points into obj and lives no longer than it. A key holding JSON null gives a pointer
// to a null value, not nullptr, so callers have to allow for both.
const JsonValue* member(const JsonValue& obj, const char* key) {
  if (!obj.IsObject()) return nullptr;
  auto it = obj.FindMember(key);
  if (it == obj.MemberEnd()) return nullptr;
  return &it->value;
}

// Only a value that is not an object fails; a missing or mistyped key leaves its field at zero,
// false or empty.
std::optional<Envelope> decodeEnvelope(const JsonValue& obj) {
  if (!obj.IsObject()) return std::nullopt;
  Envelope e;
  e.success = boolOf(member(obj, "success"));
  e.message = cleanText(textOf(member(obj, "message")), 200);
  e.error = CleanServerCode(textOf(member(obj, "error")));
  e.quota = boolOf(member(obj, "quota"));
  e.wait = boolOf(member(obj, "wait"));
  e.retry_after = flexNumber(member(obj, "retry_after"));
  e.gone = boolOf(member(obj, "gone"));
  return e;
}

int64_t parseServerTime(std::string_view text) {
  int64_t n = flexNumberText(text);
  // 1700000000 is accepted as seconds. 1700000000000 is out of range, matches no date form either
  // and ends as 0. Date texts arrive with n = 0, since ':' cannot be part of a number.
  if (n >= 1000000001 && n <= 99999999999) return n;
  std::string_view s = trimQuotes(TrimSpace(text));
  if (auto t = parseRFC3339(s, true)) return *t;
  if (auto t = parseRFC3339(s, false)) return *t;
  size_t i = 0;
  int64_t secs;
  // No fraction or zone may follow in this form.
  if (dateTime(s, &i, ' ', &secs, false) && i == s.size()) return secs;
  return 0;
}

std::optional<int64_t> parseHTTPDate(std::string_view s) {
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
  {
    size_t i = 0;
    int d, y, h, mi, se;
    // Length and short weekday settle the form; after that a mismatch is final and no other form
    // is tried.
    if (s.size() == 29 && weekday(s.substr(0, 3), false) && s.substr(3, 2) == ", ") {
      i = 5;
      int mo = 0;
      // The order inside the condition matters: an unknown month gives 0 and stops the chain, and
      // i += 3, which is never 0, then steps over the name.
      if (digits(s, &i, 2, &d) && lit(s, &i, ' ') && (mo = monthIndex(s.substr(i, 3))) &&
          (i += 3) && lit(s, &i, ' ') && digits(s, &i, 4, &y) && lit(s, &i, ' ') &&
          hms(s, &i, &h, &mi, &se) && s.substr(i) == " GMT") {
        return finish(y, mo, d, h, mi, se);
      }
      return std::nullopt;
    }
  }
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT".
  if (size_t comma = s.find(", "); comma != std::string_view::npos &&
                                    weekday(s.substr(0, comma), true)) {
    size_t i = comma + 2;
    int d, y, h, mi, se, mo = 0;
    if (digits(s, &i, 2, &d) && lit(s, &i, '-') && (mo = monthIndex(s.substr(i, 3))) &&
        (i += 3) && lit(s, &i, '-') && digits(s, &i, 2, &y) && lit(s, &i, ' ') &&
        hms(s, &i, &h, &mi, &se) && s.substr(i) == " GMT") {
      // Two-digit years turn at 69: 94 means 1994, 69 means 1969 and 68 means 2068.
      return finish(y >= 69 ? 1900 + y : 2000 + y, mo, d, h, mi, se);
    }
    return std::nullopt;
  }
  // asctime: "Sun Nov  6 08:49:37 1994".
  if (s.size() == 24 && weekday(s.substr(0, 3), false) && s[3] == ' ') {
    size_t i = 4;
    int mo = monthIndex(s.substr(4, 3));
    i = 7;
    int d = 0, y, h, mi, se;
    if (mo && lit(s, &i, ' ')) {
      // A one-digit day is padded with a space. In "Sun Nov  6 08:49:37 1994" index 7 is the
      // separator, 8 the padding and 9 the digit.
      if (s[i] == ' ') {
        i++;
        if (!digits(s, &i, 1, &d)) return std::nullopt;
      } else if (!digits(s, &i, 2, &d)) {
        return std::nullopt;
      }
      if (lit(s, &i, ' ') && hms(s, &i, &h, &mi, &se) && lit(s, &i, ' ') &&
          digits(s, &i, 4, &y) && i == s.size()) {
        return finish(y, mo, d, h, mi, se);
      }
    }
  }
  return std::nullopt;
}

std::chrono::milliseconds parseRetryAfter(std::string_view header, int64_t now_unix) {
  using std::chrono::milliseconds;
  std::string_view s = TrimSpace(header);
  if (s.empty()) return milliseconds(0);
  if (auto n = parseInt64(s)) {
    if (*n < 0) return milliseconds(0);
    // Capped before multiplying, so a huge count cannot overflow: 99999 becomes 3600 and then
    // 3600000 ms.
    return milliseconds((*n > 3600 ? 3600 : *n) * 1000);
  }
  if (auto t = parseHTTPDate(s)) {
    // A date at or before now_unix asks for no wait.
    int64_t d = *t - now_unix;
    if (d <= 0) return milliseconds(0);
    return milliseconds((d > 3600 ? 3600 : d) * 1000);
  }
  return milliseconds(0);
}

// ---------------------------------------------------------------------------
// The other answers, from a parsed document.

namespace {

// Strict decoding for app_config: a value of the wrong type fails.
struct Strict {
  // Keeps the first failure. The readers still return zero, empty or nullptr after it, so a caller
  // can read every field and test err once at the end.
  Error err;
  void fail(const char* key, const char* want) {
    if (err.ok()) err = Error::New(StrFormat("app_config %s is not %s", key, want));
  }
  int64_t integer(const JsonValue& obj, const char* key) {
    const JsonValue* v = member(obj, key);
    // Absent and null both count as not given, which is no error; the other readers follow the
    // same rule.
    if (v == nullptr || v->IsNull()) return 0;
    if (v->IsInt64()) return v->GetInt64();
    // IsInt64 has already said no, so this is a number above INT64_MAX, such as
    // 9223372036854775808.
    if (v->IsUint64()) {
      fail(key, "an integer in range");
      return 0;
    }
    fail(key, "an integer");
    return 0;
  }
  std::string text(const JsonValue& obj, const char* key) {
    const JsonValue* v = member(obj, key);
    if (v == nullptr || v->IsNull()) return "";
    if (!v->IsString()) {
      fail(key, "a text");
      return "";
    }
    return std::string(v->GetString(), v->GetStringLength());
  }
  const JsonValue* object(const JsonValue& obj, const char* key) {
    const JsonValue* v = member(obj, key);
    if (v == nullptr || v->IsNull()) return nullptr;
    // Absence and a wrong type both return nullptr; only err tells them apart.
    if (!v->IsObject()) {
      fail(key, "an object");
      return nullptr;
    }
    return v;
  }
  std::vector<std::string> texts(const JsonValue& obj, const char* key) {
    std::vector<std::string> out;
    const JsonValue* v = member(obj, key);
    if (v == nullptr || v->IsNull()) return out;
    if (!v->IsArray()) {
      fail(key, "a list");
      return out;
    }
    for (const auto& e : v->GetArray()) {
      if (!e.IsString()) {
        fail(key, "a list of texts");
        // One bad entry discards the whole list, including the texts already read.
        return {};
      }
      out.emplace_back(e.GetString(), e.GetStringLength());
    }
    return out;
  }
};

}  // namespace

Result<api::AppConfig> DecodeAppConfig(std::string_view json) {
  JsonDoc d;
  // Parsed without kFlexParseFlags, so numbers stay numbers. With that flag 2 and "2" would look
  // alike and Strict could not refuse the second.
  d.Parse(json.data(), json.size());
  if (d.HasParseError() || !d.IsObject()) return Error::New("app_config answer is not an object");
  Strict s;
  api::AppConfig c;
  c.api_version = s.integer(d, "api_version");
  c.server_time = s.text(d, "server_time");
  c.domain = s.text(d, "domain");
  if (const JsonValue* mv = s.object(d, "min_app_version")) {
    c.min_versions.desktop = s.text(*mv, "desktop");
    c.min_versions.android = s.text(*mv, "android");
    c.min_versions.ios = s.text(*mv, "ios");
  }
  if (const JsonValue* a = s.object(d, "auth")) {
    c.auth.authorize_url = s.text(*a, "authorize_url");
    c.auth.token_endpoint = s.text(*a, "token_endpoint");
    c.auth.token_action = s.text(*a, "token_action");
    c.auth.redirect_uris = s.texts(*a, "redirect_uris");
  }
  if (const JsonValue* u = s.object(d, "upload")) {
    if (const JsonValue* cs = s.object(*u, "chunk_sizes")) {
      c.upload.chunk_sizes.default_size = s.integer(*cs, "default");
      c.upload.chunk_sizes.large = s.integer(*cs, "large");
      c.upload.chunk_sizes.huge = s.integer(*cs, "huge");
    }
    c.upload.max_file_size = s.integer(*u, "max_file_size");
    c.upload.blocked_extensions = s.texts(*u, "blocked_extensions");
  }
  if (const JsonValue* l = s.object(d, "links")) {
    for (const auto& m : l->GetObject()) {
      // A null link is left out of the map, not stored as an empty text.
      if (m.value.IsNull()) continue;
      if (!m.value.IsString()) {
        s.fail("links", "a map of texts");
        break;
      }
      c.links[std::string(m.name.GetString(), m.name.GetStringLength())] =
          std::string(m.value.GetString(), m.value.GetStringLength());
    }
  }
  // A single failure discards the whole configuration, even if the other fields were read.
  if (!s.err.ok()) return s.err;
  return c;
}

namespace {
// Only JSON true counts; the text "true" and the number 1 give false.
bool flexBool(const JsonValue* v) { return v != nullptr && v->IsBool() && v->GetBool(); }
std::string cleanMember(const JsonValue* obj, const char* key) {
  if (obj == nullptr) return "";
  return cleanText(flexText(member(*obj, key)), 200);
}
}  // namespace

api::Session DecodeSession(const JsonValue& obj) {
  api::Session s;
  if (const JsonValue* u = member(obj, "user"); u && u->IsObject()) {
    s.user.id = flexText(member(*u, "id"));
    s.user.email = cleanMember(u, "email");
    s.user.name = cleanText(TrimSpace(flexText(member(*u, "name"))), 200);
    if (s.user.name.empty()) {
      // The space is added even when a name is missing, and TrimSpace removes it again, so "Ann"
      // without a last name stays "Ann".
      std::string full =
          flexText(member(*u, "first_name")) + " " + flexText(member(*u, "last_name"));
      s.user.name = cleanText(TrimSpace(full), 200);
    }
  }
  if (const JsonValue* dv = member(obj, "device"); dv && dv->IsObject()) {
    s.device.id = flexText(member(*dv, "id"));
    s.device.name = cleanMember(dv, "name");
    s.device.platform = cleanMember(dv, "platform");
  }
  if (const JsonValue* ws = member(obj, "workspaces"); ws && ws->IsArray()) {
    for (const auto& w : ws->GetArray()) {
      // An entry that is not an object is skipped and the others are kept.
      if (!w.IsObject()) continue;
      Workspace x;
      x.id = flexText(member(w, "id"));
      x.name = cleanMember(&w, "name");
      x.type = cleanMember(&w, "type");
      x.role = cleanMember(&w, "role");
      x.used = flexNumber(member(w, "used"));
      x.limit = flexNumber(member(w, "limit"));
      x.current = flexBool(member(w, "current"));
      s.workspaces.push_back(std::move(x));
    }
  }
  s.current_workspace_id = flexText(member(obj, "current_workspace_id"));
  // Without an explicit id the workspace marked current supplies it. The loop runs to the end, so
  // the last one marked wins.
  if (s.current_workspace_id.empty()) {
    for (const Workspace& w : s.workspaces) {
      if (w.current) s.current_workspace_id = w.id;
    }
  }
  return s;
}

api::StorageInfo DecodeStorageInfo(const JsonValue& obj) {
  api::StorageInfo si;
  int64_t used = flexNumber(member(obj, "used"));
  int64_t limit = flexNumber(member(obj, "limit"));
  // The envelope reads this same key as a boolean; a boolean here becomes 0 and counts as not
  // given.
  int64_t quota = flexNumber(member(obj, "quota"));
  auto first = [](std::initializer_list<int64_t> vs) {
    for (int64_t v : vs) {
      if (v != 0) return v;
    }
    return int64_t{0};
  };
  if (const JsonValue* w = member(obj, "workspace"); w && w->IsObject()) {
    si.workspace_id = flexText(member(*w, "id"));
    si.name = cleanMember(w, "name");
    si.used = first({flexNumber(member(*w, "used")), used});
    // The workspace's own figures go before the top-level ones. With a workspace limit of 0 and
    // only a top-level quota of 1000, the result is 1000.
    si.quota = first({flexNumber(member(*w, "limit")), flexNumber(member(*w, "quota")), limit, quota});
  } else {
    si.used = used;
    si.quota = first({quota, limit});
  }
  return si;
}

Result<UploadSession> DecodeUploadSession(const JsonValue& obj) {
  UploadSession s;
  const JsonValue* key = member(obj, "upload_key");
  // An absent or null key passes and leaves s.key empty. Under kFlexParseFlags a number passes as
  // its text, so this refuses booleans, lists and objects.
  if (key != nullptr && !key->IsNull() && !key->IsString()) {
    return Error::New("upload_init upload_key is not a text");
  }
  s.key = textOf(key);
  s.parent_id = flexText(member(obj, "parent_id"));
  s.chunk_size = flexNumber(member(obj, "chunk_size"));
  s.total_chunks = flexNumber(member(obj, "total_chunks"));
  if (const JsonValue* m = member(obj, "missing_chunks"); m && !m->IsNull()) {
    if (!m->IsArray()) return Error::New("upload_init missing_chunks is not a list");
    for (const auto& e : m->GetArray()) {
      // Numbers arrive as their text; only whole base-10 numbers pass.
      if (!e.IsString()) {
        return Error::New("upload_init missing_chunks holds a value that is not a whole number");
      }
      // flexNumber would turn "1.5" into 1 and junk into 0, and so name the wrong chunk.
      auto v = parseInt64(std::string_view(e.GetString(), e.GetStringLength()));
      if (!v) {
        return Error::New("upload_init missing_chunks holds a value that is not a whole number");
      }
      s.missing_chunks.push_back(*v);
    }
  }
  s.resumed = flexBool(member(obj, "resumed"));
  return s;
}

UploadResult DecodeUploadResult(const JsonValue& obj) {
  UploadResult r;
  r.file_id = flexText(member(obj, "file_id"));
  // "id" stands in when file_id is absent, null or empty.
  if (r.file_id.empty()) r.file_id = flexText(member(obj, "id"));
  r.parent_id = flexText(member(obj, "parent_id"));
  r.name = CleanServerName(flexText(member(obj, "name")));
  r.replaced = flexBool(member(obj, "replaced"));
  return r;
}

}  // namespace pellix::api
