// The handshake file. Kept apart from the HTTP code: the HTTP library
// brings <windows.h> along on Windows, whose ReplaceFile macro would rename
// the private-file routine.
#include "base/json.h"
#include "control/control.h"
#include "control/control_internal.h"
#include "fsx/private_file.h"

namespace pellix::control {

// Keys go out in the order set here, and the text ends with a newline.
std::string EncodeHandshake(const Handshake& h) {
  OrderedJson j;
  j["port"] = h.port;
  j["secret"] = h.secret;
  j["nonce"] = h.nonce;
  j["pid"] = h.pid;
  j["version"] = h.version;
  j["root"] = h.root;
  j["started"] = h.started;
  // A string such as root may hold bytes that are not UTF-8. With replace they become U+FFFD where
  // the default handler would throw; such a path then reads back changed.
  return j.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// Reads leniently: a field that is missing or of the wrong type is skipped, and unknown keys are
// ignored. Port and secret alone are required, and that is tested once at the end.
Result<Handshake> DecodeHandshake(std::string_view text) {
  Result<Json> parsed = ParseJson(text);
  if (!parsed.ok()) return parsed.error();
  const Json& j = parsed.value();
  if (!j.is_object()) return Error::New("the handshake is not a JSON object");
  Handshake h;
  auto text_of = [&](const char* key, std::string* out) {
    auto it = j.find(key);
    if (it != j.end() && it->is_string()) *out = it->get<std::string>();
  };
  if (auto it = j.find("port"); it != j.end() && it->is_number_integer()) {
    // The range is checked in 64 bits before narrowing to int. A port of 70000 is not stored, so
    // it ends in the same error as a missing one.
    int64_t p = it->get<int64_t>();
    if (p > 0 && p <= 65535) h.port = static_cast<int>(p);
  }
  if (auto it = j.find("pid"); it != j.end() && it->is_number_integer()) h.pid = it->get<int64_t>();
  text_of("secret", &h.secret);
  text_of("nonce", &h.nonce);
  text_of("version", &h.version);
  text_of("root", &h.root);
  text_of("started", &h.started);
  if (h.port == 0 || h.secret.empty()) return Error::New("the handshake has no port or secret");
  return h;
}

namespace detail {

Error writeHandshake(const std::string& config_dir, const std::string& path, const Handshake& h) {
  // The folder comes first: the file carries the secret, so a failure here returns before any of
  // it is written. On success the returned string is dropped.
  if (Result<std::string> warn = fsx::EnsurePrivateDir(config_dir); !warn.ok()) {
    return warn.error();
  }
  if (Error err = writeFile(path, EncodeHandshake(h)); !err.ok()) {
    return Error::Wrap(err, "could not write the control file");
  }
  return Error();
}

Error writeFile(const std::string& path, std::string_view text) {
  // Mode 0600 leaves the group and other bits clear, which checkOwnerOnly demands of a file on
  // POSIX.
  return fsx::ReplaceFile(path, text, 0600);
}

Result<std::string> readFile(const std::string& path) {
  return fsx::ReadRegularFile(path, kHandshakeLimit);
}

}  // namespace detail

}  // namespace pellix::control
