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
#include "base/text.h"

namespace pellix::api {
namespace {

std::string_view trimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

std::optional<int64_t> parseInt64(std::string_view s) {
  if (s.empty()) return std::nullopt;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return std::nullopt;
  uint64_t v = 0;
  if (s.size() - i <= 18) {
    // No 18-digit number overflows: the common case needs no checks.
    for (; i < s.size(); i++) {
      unsigned d = static_cast<unsigned char>(s[i]) - '0';
      if (d > 9) return std::nullopt;
      v = v * 10 + d;
    }
    return neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
  }
  for (; i < s.size(); i++) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
    uint64_t d = static_cast<uint64_t>(s[i] - '0');
    if (v > (UINT64_MAX - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  if (neg) {
    if (v > static_cast<uint64_t>(INT64_MAX) + 1) return std::nullopt;
    return static_cast<int64_t>(0 - v);
  }
  if (v > static_cast<uint64_t>(INT64_MAX)) return std::nullopt;
  return static_cast<int64_t>(v);
}

std::optional<double> parseFloat(std::string_view s) {
  if (s.empty() || s.size() > 400) return std::nullopt;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || c == '.' || c == 'e' || c == 'E' || c == '+' ||
          c == '-')) {
      return std::nullopt;
    }
  }
  std::string t(s);
  char* end = nullptr;
  double d = std::strtod(t.c_str(), &end);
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


int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

bool leap(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

bool validDate(int64_t y, int m, int d, int hh, int mm, int ss) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  if (m < 1 || m > 12 || d < 1) return false;
  int dim = kDays[m - 1] + (m == 2 && leap(y) ? 1 : 0);
  return d <= dim && hh >= 0 && hh <= 23 && mm >= 0 && mm <= 59 && ss >= 0 && ss <= 59;
}

// Reads exactly n digits at s[*i].
bool digits(std::string_view s, size_t* i, size_t n, int* out) {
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
  if (frac && *i < s.size() && (s[*i] == '.' || s[*i] == ',')) {
    size_t start = ++(*i);
    while (*i < s.size() && s[*i] >= '0' && s[*i] <= '9') (*i)++;
    if (*i == start) return false;
  }
  if (!validDate(y, mo, d, h, mi, se)) return false;
  *secs = daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se;
  return true;
}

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
  return secs - sign * (oh * 3600 + om * 60);
}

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

std::optional<int64_t> finish(int64_t y, int mo, int d, int h, int mi, int se) {
  if (!validDate(y, mo, d, h, mi, se)) return std::nullopt;
  return daysFromCivil(y, mo, d) * 86400 + h * 3600 + mi * 60 + se;
}

}  // namespace

int64_t flexNumberText(std::string_view text) {
  std::string_view s = trimQuotes(TrimSpace(text));
  if (s.empty() || s == "null") return 0;
  if (auto v = parseInt64(s)) return *v;
  if (auto f = parseFloat(s)) {
    double t = std::trunc(*f);
    if (!std::isfinite(t)) return 0;
    if (t >= 9.2233720368547758e18) return INT64_MAX;
    if (t <= -9.2233720368547758e18) return INT64_MIN;
    return static_cast<int64_t>(t);
  }
  return 0;
}

int64_t flexNumber(const JsonValue* v) {
  if (v == nullptr || v->IsNull()) return 0;
  if (v->IsString()) return flexNumberText(std::string_view(v->GetString(), v->GetStringLength()));
  return flexNumberText(jsonText(*v));
}

std::string flexText(const JsonValue* v) {
  if (v == nullptr || v->IsNull()) return "";
  if (v->IsString()) return std::string(v->GetString(), v->GetStringLength());
  return jsonText(*v);
}

const JsonValue* member(const JsonValue& obj, const char* key) {
  if (!obj.IsObject()) return nullptr;
  auto it = obj.FindMember(key);
  if (it == obj.MemberEnd()) return nullptr;
  return &it->value;
}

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
  if (n >= 1000000001 && n <= 99999999999) return n;
  std::string_view s = trimQuotes(TrimSpace(text));
  if (auto t = parseRFC3339(s, true)) return *t;
  if (auto t = parseRFC3339(s, false)) return *t;
  size_t i = 0;
  int64_t secs;
  if (dateTime(s, &i, ' ', &secs, false) && i == s.size()) return secs;
  return 0;
}

std::optional<int64_t> parseHTTPDate(std::string_view s) {
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT".
  {
    size_t i = 0;
    int d, y, h, mi, se;
    if (s.size() == 29 && weekday(s.substr(0, 3), false) && s.substr(3, 2) == ", ") {
      i = 5;
      int mo = 0;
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
    return milliseconds((*n > 3600 ? 3600 : *n) * 1000);
  }
  if (auto t = parseHTTPDate(s)) {
    int64_t d = *t - now_unix;
    if (d <= 0) return milliseconds(0);
    return milliseconds((d > 3600 ? 3600 : d) * 1000);
  }
  return milliseconds(0);
}

// ---------------------------------------------------------------------------
// The streamed sync_tree decoder.

namespace {

// A RapidJSON input stream over a Body, counting bytes against a limit and
// keeping the first bytes for a snippet. The buffer always ends in a NUL
// and is refilled as soon as its last byte is taken, so Peek is one load
// and Take one test: the parser calls them for every byte of the answer.
class BodyStream {
 public:
  using Ch = char;
  BodyStream(Body& body, size_t limit, TreeAnswer& out)
      : body_(body), limit_(limit), out_(out) {
    buf_.resize(kBufSize + 1);
    fill();
  }
  Ch Peek() const { return *cur_; }
  Ch Take() {
    Ch c = *cur_++;
    // At the end this refills, or (past the last byte) parks on the NUL.
    if (cur_ >= end_) [[unlikely]] fill();
    return c;
  }
  size_t Tell() const { return consumed_ + static_cast<size_t>(cur_ - buf_.data()); }
  Ch* PutBegin() { return nullptr; }
  void Put(Ch) {}
  void Flush() {}
  size_t PutEnd(Ch*) { return 0; }

 private:
  static constexpr size_t kBufSize = 256 * 1024;

  void fill() {
    consumed_ += static_cast<size_t>(end_ - buf_.data());
    size_t len = 0;
    if (!eof_) {
      auto n = body_.Read(buf_.data(), kBufSize);
      if (!n.ok()) {
        out_.read_err = n.error();
        eof_ = true;
      } else if (*n == 0) {
        eof_ = true;
      } else if (out_.bytes + *n > limit_) {
        out_.too_big = true;
        eof_ = true;
      } else {
        len = *n;
        if (out_.head.size() < 4096) {
          out_.head.append(buf_.data(), std::min(len, 4096 - out_.head.size()));
        }
        out_.bytes += len;
      }
    }
    buf_[len] = '\0';
    cur_ = buf_.data();
    end_ = cur_ + len;
  }

  Body& body_;
  size_t limit_;
  TreeAnswer& out_;
  std::vector<char> buf_;
  char* cur_ = nullptr;
  char* end_ = nullptr;
  size_t consumed_ = 0;
  bool eof_ = false;
};

// How a scalar of the compact item form arrived, as flexible decoding sees
// it: null, a JSON string (its decoded content), or any other value (its
// JSON text).
enum class FieldKind : uint8_t { kNull, kString, kRaw };

bool allAscii(std::string_view s) {
  const char* p = s.data();
  size_t n = s.size();
  uint64_t acc = 0;
  for (; n >= 8; p += 8, n -= 8) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    acc |= w;
  }
  for (; n > 0; p++, n--) acc |= static_cast<unsigned char>(*p);
  return (acc & 0x8080808080808080ull) == 0;
}

std::string replaceInvalid(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    char32_t r = DecodeRune(s, i, &len);
    AppendRune(out, r);
    i += len;
  }
  return out;
}

// A field's flexible text. Strings are parsed without encoding checks,
// which cost a third of the parse; the few texts kept are checked here
// instead, and invalid bytes become U+FFFD as a standard JSON decoder would
// make them.
void setText(std::string& out, FieldKind kind, std::string_view text) {
  switch (kind) {
    case FieldKind::kNull: out.clear(); return;
    case FieldKind::kRaw: out.assign(TrimSpace(text)); return;
    case FieldKind::kString:
      if (allAscii(text) || ValidUTF8(text)) {
        out.assign(text);
      } else {
        out = replaceInvalid(text);
      }
      return;
  }
}

// Each byte's lower-case hexadecimal digit, or 0 for a byte that is none.
struct HexTable {
  char lower[256] = {};
  constexpr HexTable() {
    for (int c = '0'; c <= '9'; c++) lower[c] = static_cast<char>(c);
    for (int c = 'a'; c <= 'f'; c++) lower[c] = static_cast<char>(c);
    for (int c = 'A'; c <= 'F'; c++) lower[c] = static_cast<char>(c - 'A' + 'a');
  }
};
constexpr HexTable kHex;

// A hash kept only when it is exactly 64 hexadecimal digits, lower-cased.
// Without branches per digit: one comes with every file item.
void setHash(std::string& out, std::string_view s) {
  if (s.size() != 64) return;
  char buf[64];
  bool bad = false;
  for (size_t i = 0; i < 64; i++) {
    char c = kHex.lower[static_cast<unsigned char>(s[i])];
    bad |= c == 0;
    buf[i] = c;
  }
  if (!bad) out.assign(buf, 64);
}

// The streamed sync_tree decoder: the top-level keys into the envelope and
// the tree, each item's fields straight into its Item in the tree.
class TreeHandler : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, TreeHandler> {
 public:
  explicit TreeHandler(TreeAnswer& out) : out_(out) {}

  bool Null() { return scalar(FieldKind::kNull, {}); }
  bool Bool(bool b) { return boolean(b); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) {
    return scalar(FieldKind::kRaw, std::string_view(s, n));
  }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    return scalar(FieldKind::kString, std::string_view(s, n));
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (depth_ == 1) key_ = keyOf(std::string_view(s, n));
    return true;
  }
  bool StartObject() { return start(false); }
  bool EndObject(rapidjson::SizeType) { return end(); }
  bool StartArray() { return start(true); }
  bool EndArray(rapidjson::SizeType) { return end(); }

 private:
  enum TopKey : uint8_t {
    kOther, kSuccess, kMessage, kError, kQuota, kWait, kRetryAfter, kGone,
    kWorkspaceID, kFingerprint, kUnchanged, kServerTime, kTrashID, kItems,
  };

  static TopKey keyOf(std::string_view k) {
    static const std::pair<std::string_view, TopKey> kKeys[] = {
        {"success", kSuccess},   {"message", kMessage},        {"error", kError},
        {"quota", kQuota},       {"wait", kWait},              {"retry_after", kRetryAfter},
        {"gone", kGone},         {"workspace_id", kWorkspaceID}, {"fingerprint", kFingerprint},
        {"unchanged", kUnchanged}, {"server_time", kServerTime}, {"trash_id", kTrashID},
        {"items", kItems},
    };
    for (const auto& [name, key] : kKeys) {
      if (name == k) return key;
    }
    return kOther;
  }

  void resultError(std::string text) {
    if (out_.result_err.ok()) out_.result_err = Error::New(std::move(text));
  }

  bool start(bool array) {
    depth_++;
    if (depth_ == 1) {
      if (array) return false;  // not an object: stop here
      out_.is_object = true;
      return true;
    }
    if (depth_ == 2) {
      if (key_ == kItems && array) {
        in_items_ = true;
        return true;
      }
      topTypeError();
      return true;
    }
    if (in_items_ && depth_ == 3) {
      if (!array) {
        itemError("sync_tree item is not a list of fields");
        return true;
      }
      in_item_ = true;
      beginItem();
      return true;
    }
    if (in_item_ && depth_ == 4) {
      // A nested value in an item field: it counts as one field of no use.
      field(FieldKind::kRaw, array ? "[]" : "{}");
    }
    return true;
  }

  bool end() {
    if (in_item_ && depth_ == 3) {
      finishItem();
      in_item_ = false;
    } else if (in_items_ && depth_ == 2) {
      in_items_ = false;
    }
    depth_--;
    return true;
  }

  bool boolean(bool b) {
    if (depth_ == 1) {
      switch (key_) {
        case kSuccess: out_.envelope.success = b; return true;
        case kQuota: out_.envelope.quota = b; return true;
        case kWait: out_.envelope.wait = b; return true;
        case kGone: out_.envelope.gone = b; return true;
        case kUnchanged: out_.tree.unchanged = b; return true;
        case kMessage: case kError: return true;
        case kFingerprint: resultError("sync_tree fingerprint is not a text"); return true;
        case kItems: resultError("sync_tree items is not a list"); return true;
        case kRetryAfter: return true;
        default: break;
      }
    }
    return scalar(FieldKind::kRaw, b ? "true" : "false");
  }

  bool scalar(FieldKind kind, std::string_view text) {
    if (in_item_ && depth_ == 3) {
      field(kind, text);
      return true;
    }
    if (depth_ == 1) {
      topScalar(kind, text);
      return true;
    }
    if (in_items_ && depth_ == 2) {
      itemError(kind == FieldKind::kNull ? "sync_tree item has fewer than 4 fields"
                                         : "sync_tree item is not a list of fields");
    }
    return true;
  }

  void topTypeError() {
    switch (key_) {
      case kFingerprint: resultError("sync_tree fingerprint is not a text"); break;
      case kUnchanged: resultError("sync_tree unchanged is not a boolean"); break;
      case kItems: resultError("sync_tree items is not a list"); break;
      default: break;
    }
  }

  void topScalar(FieldKind kind, std::string_view text) {
    bool is_null = kind == FieldKind::kNull;
    switch (key_) {
      case kMessage:
        if (kind == FieldKind::kString) out_.envelope.message = cleanText(text, 200);
        break;
      case kError:
        if (kind == FieldKind::kString) out_.envelope.error = CleanServerCode(text);
        break;
      case kRetryAfter: out_.envelope.retry_after = flexNumberText(text); break;
      case kWorkspaceID: setText(out_.tree.workspace_id, kind, text); break;
      case kTrashID: setText(out_.tree.trash_id, kind, text); break;
      case kFingerprint:
        if (kind == FieldKind::kString) {
          setText(out_.tree.fingerprint, kind, text);
        } else if (!is_null) {
          resultError("sync_tree fingerprint is not a text");
        }
        break;
      case kUnchanged:
        if (!is_null) resultError("sync_tree unchanged is not a boolean");
        break;
      case kServerTime:
        out_.tree.server_time = is_null ? 0 : parseServerTime(text);
        break;
      case kItems:
        if (!is_null) resultError("sync_tree items is not a list");
        break;
      default: break;
    }
  }

  void itemError(std::string text) {
    resultError(std::move(text));
    skip_items_ = true;
    cur_ = nullptr;
  }

  void beginItem() {
    nfields_ = 0;
    type_ok_ = false;
    id_empty_ = true;
    cur_ = skip_items_ ? nullptr : &out_.tree.items.emplace_back();
  }

  // One field of the current item, by its position.
  void field(FieldKind kind, std::string_view text) {
    size_t pos = nfields_++;
    if (cur_ == nullptr) return;
    Item& it = *cur_;
    switch (pos) {
      case 0:
        id_empty_ = kind == FieldKind::kNull ||
                    (kind == FieldKind::kString ? text.empty() : TrimSpace(text).empty());
        setText(it.id, kind, text);
        break;
      case 1: setText(it.parent_id, kind, text); break;
      case 2:
        if (kind != FieldKind::kNull && text == "d") {
          it.type = ItemType::kFolder;
          type_ok_ = true;
        } else if (kind != FieldKind::kNull && text == "f") {
          it.type = ItemType::kFile;
          type_ok_ = true;
        } else {
          setText(type_text_, kind, text);
        }
        break;
      case 3: setText(it.name, kind, text); break;
      case 4: it.size = flexNumberText(text); break;
      case 5: it.mtime_ms = flexNumberText(text); break;
      case 6:
        if (kind != FieldKind::kNull) {
          setHash(it.sha256, kind == FieldKind::kRaw ? TrimSpace(text) : text);
        }
        break;
      case 7: it.created = flexNumberText(text); break;
      default: break;
    }
  }

  void finishItem() {
    if (cur_ == nullptr) return;
    if (nfields_ < 4) {
      dropItem("sync_tree item has fewer than 4 fields");
    } else if (!type_ok_) {
      dropItem(StrFormat("sync_tree item has an unknown type %s", Quote(type_text_).c_str()));
    } else if (id_empty_) {
      dropItem("sync_tree item has an empty id");
    }
    cur_ = nullptr;
  }

  void dropItem(std::string text) {
    out_.tree.items.pop_back();
    itemError(std::move(text));
  }

  TreeAnswer& out_;
  int depth_ = 0;
  TopKey key_ = kOther;
  bool in_items_ = false;
  bool in_item_ = false;
  bool skip_items_ = false;
  // The item being decoded (null while items are skipped), its field count
  // and what its checks need.
  Item* cur_ = nullptr;
  size_t nfields_ = 0;
  bool type_ok_ = false;
  bool id_empty_ = true;
  std::string type_text_;
};

class StringBody : public Body {
 public:
  explicit StringBody(std::string_view s) : s_(s) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, s_.size() - off_);
    std::memcpy(buf, s_.data() + off_, k);
    off_ += k;
    return k;
  }

 private:
  std::string_view s_;
  size_t off_ = 0;
};

}  // namespace

TreeAnswer DecodeTreeStream(Body& body, size_t limit) {
  TreeAnswer out;
  BodyStream in(body, limit, out);
  TreeHandler h(out);
  rapidjson::Reader reader;
  rapidjson::ParseResult pr =
      reader.Parse<rapidjson::kParseNumbersAsStringsFlag>(
          in, h);
  if (!out.read_err.ok() || out.too_big) return out;
  if (pr.IsError()) {
    out.is_object = false;
    out.tree = Tree{};
    return out;
  }
  return out;
}

TreeAnswer DecodeTreeText(std::string_view json) {
  StringBody b(json);
  return DecodeTreeStream(b, SIZE_MAX - 1);
}

Result<Item> DecodeItem(std::string_view json) {
  std::string doc = "{\"items\":[" + std::string(json) + "]}";
  TreeAnswer a = DecodeTreeText(doc);
  if (!a.is_object) return Error::New("sync_tree item is not valid JSON");
  if (!a.result_err.ok()) return a.result_err;
  if (a.tree.items.size() != 1) return Error::New("sync_tree item is not valid JSON");
  return a.tree.items[0];
}

// ---------------------------------------------------------------------------
// The other answers, from a parsed document.

namespace {

// Strict decoding for app_config: a value of the wrong type fails.
struct Strict {
  Error err;
  void fail(const char* key, const char* want) {
    if (err.ok()) err = Error::New(StrFormat("app_config %s is not %s", key, want));
  }
  int64_t integer(const JsonValue& obj, const char* key) {
    const JsonValue* v = member(obj, key);
    if (v == nullptr || v->IsNull()) return 0;
    if (v->IsInt64()) return v->GetInt64();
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
      if (m.value.IsNull()) continue;
      if (!m.value.IsString()) {
        s.fail("links", "a map of texts");
        break;
      }
      c.links[std::string(m.name.GetString(), m.name.GetStringLength())] =
          std::string(m.value.GetString(), m.value.GetStringLength());
    }
  }
  if (!s.err.ok()) return s.err;
  return c;
}

namespace {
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
  if (r.file_id.empty()) r.file_id = flexText(member(obj, "id"));
  r.parent_id = flexText(member(obj, "parent_id"));
  r.name = CleanServerName(flexText(member(obj, "name")));
  r.replaced = flexBool(member(obj, "replaced"));
  return r;
}

}  // namespace pellix::api
