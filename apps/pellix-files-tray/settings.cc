/*
 * Converts the tray settings to and from JSON and keeps them in one file. The kFields table pairs
 * each key with its member and drives both directions, so a new setting needs a member and a row
 * there.
 */
#include "settings.h"

#include "base/json.h"
#include "fsx/errors.h"
#include "fsx/private_file.h"

namespace pellix::trayapp {
namespace {

struct field {
  const char* key;
  bool traySettings::*member;
};
const field kFields[] = {
    {"first_sync_notified", &traySettings::first_sync_notified},
    {"autostart_decided", &traySettings::autostart_decided},
    {"welcome_shown", &traySettings::welcome_shown},
    {"folders_offered", &traySettings::folders_offered},
    {"sign_in_file_told", &traySettings::sign_in_file_told},
};

std::string pathIn(const std::string& dir) { return dir + "/" + kSettingsFile; }

}  // namespace

std::string EncodeSettings(const traySettings& s) {
  OrderedJson j = OrderedJson::object();
  for (const field& f : kFields) j[f.key] = s.*f.member;
  return j.dump(2) + "\n";
}

Result<traySettings> DecodeSettings(const std::string& text) {
  auto j = ParseJson(text);
  if (!j.ok()) return j.error();
  if (!j->is_object()) return Error::New("the tray settings are not a JSON object");
  traySettings s;
  for (const field& f : kFields) {
    auto it = j->find(f.key);
    // A missing key keeps its default of false. Unknown keys are never looked at, and the next
    // save drops them.
    if (it == j->end()) continue;
    if (!it->is_boolean()) return Error::New(std::string("the tray setting ") + f.key + " is not true or false");
    s.*f.member = it->get<bool>();
  }
  return s;
}

traySettings LoadSettings(const std::string& config_dir, bool* damaged) {
  *damaged = false;
  auto text = fsx::ReadRegularFile(pathIn(config_dir), 1 << 16);
  if (!text.ok()) {
    // A missing file is normal before the first save, so only other read errors count as damage.
    if (!fsx::IsNotExist(text.error())) *damaged = true;
    return {};
  }
  auto s = DecodeSettings(*text);
  if (!s.ok()) {
    *damaged = true;
    return {};
  }
  return *s;
}

Error SaveSettings(const std::string& config_dir, const traySettings& s) {
  // The folder comes first; if that fails, nothing is written.
  auto warn = fsx::EnsurePrivateDir(config_dir);
  if (!warn.ok()) return warn.error();
  return fsx::ReplaceFile(pathIn(config_dir), EncodeSettings(s), 0600);
}

}  // namespace pellix::trayapp
