// The tray menu as a value: one engine Status and the sign-in flag become
// the icon, the tooltip and all seventeen rows. The controller applies the
// value to the real notification-area icon; nothing here does input or
// output or takes a lock, so any thread may call it at any time.
#ifndef PELLIX_TRAY_MENU_MODEL_H_
#define PELLIX_TRAY_MENU_MODEL_H_

#include <string>
#include <string_view>
#include <vector>

#include "status/status.h"

namespace pellix::tray {

// One of six icon states: "idle", "syncing", "paused", "attention",
// "offline", "signedout" (no underscore, unlike the engine's state word).
using Icon = std::string;
// A menu row's name, and what a click on it does.
using ItemID = std::string;
using Action = std::string;

inline constexpr const char* kIconIdle = "idle";
inline constexpr const char* kIconSyncing = "syncing";
inline constexpr const char* kIconPaused = "paused";
inline constexpr const char* kIconAttention = "attention";
inline constexpr const char* kIconOffline = "offline";
inline constexpr const char* kIconSignedOut = "signedout";

// One row. Separators carry only their ID.
struct Item {
  ItemID id;
  std::string label;
  std::string tooltip;
  Action action;  // empty for a row that does nothing
  bool enabled = false;
  bool hidden = false;
  bool operator==(const Item&) const = default;
};

struct Menu {
  Icon icon;
  std::string tooltip;
  std::vector<Item> items;  // always the same 17 IDs in display order
  bool operator==(const Menu&) const = default;
};

// What the tray application adds to the engine's status.
struct UIState {
  bool signing_in = false;  // waiting for a browser sign-in to finish
};

// The row IDs in display order; the controller creates one native row per
// ID once and afterwards only changes, shows or hides them.
const std::vector<ItemID>& ItemIDs();

// The whole menu for a status. Pure.
Menu MenuForWith(const UIState& ui, const status::Status& status);

// True for exactly "sep1", "sep2", "sep3" and "sep4".
bool IsSeparator(std::string_view id);

// Text helpers of the menu and the controller.
//
// "Pellix Files — " and the one-line message (or "Pellix Files"), at most
// 120 characters.
std::string tooltip(const status::Status& status);
// The non-empty ones of Account and Root joined by " · ".
std::string accountLine(const status::Status& status);
// Line breaks and tabs become blanks, blank runs one blank, trimmed, at most
// 90 characters.
std::string oneLine(std::string_view text);
// At most n characters (code points): longer texts keep n - 1 characters,
// trailing blanks removed, and "…"; n = 1 keeps the first character alone.
std::string truncate(std::string_view text, size_t n);
// "1 file", "0 files", "3 files".
std::string plural(int count, std::string_view singular, std::string_view plural_word);

}  // namespace pellix::tray

#endif  // PELLIX_TRAY_MENU_MODEL_H_
