// The streamed sync_tree decoder: the answer goes through a SAX parser
// straight into a Tree, without a document, because it can hold millions of
// items.
#include <rapidjson/reader.h>

#include <cstring>
#include <vector>

#include "api/decode.h"
#include "api/text.h"
#include "base/text.h"

namespace pellix::api {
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

// A number field as flexNumberText reads it, with the common case (plain
// digits, as every size and time comes) done here in line.
int64_t fieldNumber(std::string_view text) {
  if (!text.empty() && text.size() <= 18) {
    uint64_t v = 0;
    bool digits = true;
    for (char c : text) {
      unsigned d = static_cast<unsigned char>(c) - '0';
      digits &= d <= 9;
      v = v * 10 + d;
    }
    if (digits) return static_cast<int64_t>(v);
  }
  return flexNumberText(text);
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
      case 4: it.size = fieldNumber(text); break;
      case 5: it.mtime_ms = fieldNumber(text); break;
      case 6:
        if (kind != FieldKind::kNull) {
          setHash(it.sha256, kind == FieldKind::kRaw ? TrimSpace(text) : text);
        }
        break;
      case 7: it.created = fieldNumber(text); break;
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

}  // namespace pellix::api
