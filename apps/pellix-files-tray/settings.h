// The tray's one-time choices, kept in "tray.json" in the settings folder.
#ifndef PELLIX_APPS_PELLIX_FILES_TRAY_SETTINGS_H_
#define PELLIX_APPS_PELLIX_FILES_TRAY_SETTINGS_H_

#include <string>

#include "base/error.h"

namespace pellix::trayapp {

struct traySettings {
  bool first_sync_notified = false;  // the first-sync notification was shown
  bool autostart_decided = false;    // start at sign-in was set once, or the user chose
  bool welcome_shown = false;        // the status page was opened at the first start
  bool folders_offered = false;      // the folder chooser was opened after the first sign-in
  bool sign_in_file_told = false;    // the user was told the sign-in is kept in a file
  bool operator==(const traySettings&) const = default;
};

inline constexpr const char* kSettingsFile = "tray.json";

// The JSON text: indented by two spaces, ending with a line feed.
std::string EncodeSettings(const traySettings& s);
// Fails on anything but an object whose known keys hold booleans.
Result<traySettings> DecodeSettings(const std::string& text);

// Reads the file in the folder. A missing file gives the defaults; an
// unreadable one too, and *damaged is set.
traySettings LoadSettings(const std::string& config_dir, bool* damaged);
// Writes the file (0600) after making the folder private (0700).
Error SaveSettings(const std::string& config_dir, const traySettings& s);

}  // namespace pellix::trayapp

#endif  // PELLIX_APPS_PELLIX_FILES_TRAY_SETTINGS_H_
