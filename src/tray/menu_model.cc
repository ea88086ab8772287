/*
 * Turns an engine status and the sign-in flag into a complete menu value. MenuForWith pushes the
 * rows in the order ItemIDs lists; rows that don't apply are hidden or disabled rather than left
 * out, so the list keeps its length and positions. The status message goes through messageOrName
 * and oneLine, which ends in truncate, before it reaches a label or tooltip. Apart from constant
 * data, nothing is kept between calls.
 */
#include "tray/menu_model.h"

#include "base/text.h"

namespace pellix::tray {
namespace {

using status::Attention;
using status::State;

constexpr const char* kWaitingSentence = "Waiting for you to finish signing in in your browser\u2026";
constexpr const char* kWaitingTooltip =
    "Pellix Files \u2014 waiting for you to finish signing in in your browser";

Item row(const char* id, std::string label, const char* action, bool enabled) {
  Item it;
  it.id = id;
  it.label = std::move(label);
  it.action = action;
  it.enabled = enabled;
  return it;
}

Item separator(const char* id) {
  Item it;
  it.id = id;
  return it;
}

// The icon follows the state alone, not the attention or paused fields. States without a case of
// their own, such as kStarting and kSyncing, get the syncing icon.
Icon iconFor(State s) {
  switch (s) {
    case State::kPaused: return kIconPaused;
    case State::kOffline: return kIconOffline;
    case State::kAttention: return kIconAttention;
    case State::kSignedOut: return kIconSignedOut;
    case State::kUpToDate: return kIconIdle;
    case State::kUpdateRequired: return kIconAttention;
    default: return kIconSyncing;
  }
}

// A message of blanks alone counts as empty, so the status row and the tooltip fall back to the
// program's name.
std::string messageOrName(const status::Status& s) {
  std::string_view m = TrimSpace(s.message);
  return m.empty() ? std::string("Pellix Files") : std::string(m);
}

// The row starts enabled with an empty label and action; show fills in both, and the hidden cases
// leave them empty.
Item attentionRow(const status::Status& s) {
  Item it;
  it.id = "attention";
  it.enabled = true;
  auto show = [&](std::string label, const char* action) {
    it.label = std::move(label);
    it.action = action;
  };
  // Tested before the attention word, so the update prompt appears even when that word is kNone.
  if (s.state == State::kUpdateRequired) {
    show("Update Pellix Files to keep syncing\u2026", "open_download");
    return it;
  }
  switch (s.attention) {
    case Attention::kNone:
    case Attention::kSignedOut:
      it.hidden = true;
      break;
    case Attention::kDiskFull:
      show("This computer has run out of disk space\u2026", "explain");
      break;
    case Attention::kHeldDeletes: {
      // The file count is preferred; when it is 0, the number of held deletes stands in, so 0
      // files and 4 deletes give "Review 4 files that disappeared…".
      int n = s.held_file_count != 0 ? s.held_file_count : s.held_deletes;
      show(StrFormat("Review %s that disappeared\u2026", plural(n, "file", "files").c_str()),
           "review_deletes");
      break;
    }
    case Attention::kStorageFull:
      show("Your Pellix Files storage is full \u2014 get more space\u2026", "open_billing");
      break;
    case Attention::kWrongAccount:
      show("This folder belongs to another account\u2026", "explain");
      break;
    case Attention::kFolderMissing:
      show("The Pellix Files folder is missing \u2014 what to do\u2026", "explain");
      break;
    case Attention::kNotOurFolder:
      show("Check the Pellix Files folder\u2026", "explain");
      break;
    case Attention::kWorkspaceGone:
      show("This workspace is not available any more\u2026", "explain");
      break;
    default:
      show("What is going on?\u2026", "explain");
      break;
  }
  return it;
}

}  // namespace

// Must hold the same IDs in the same order as the push_back calls in MenuForWith; a row added to
// one has to be added to the other.
const std::vector<ItemID>& ItemIDs() {
  static const std::vector<ItemID> ids = {
      "status", "attention", "sep1",    "open_folder", "website",  "sep2",
      "sync_now", "pause",   "sep3",    "problems",    "folders",  "activity",
      "settings", "sep4",    "update",  "account",     "quit",
  };
  return ids;
}

bool IsSeparator(std::string_view id) {
  return id == "sep1" || id == "sep2" || id == "sep3" || id == "sep4";
}

Menu MenuForWith(const UIState& ui, const status::Status& s) {
  const bool signed_out = s.state == State::kSignedOut;
  const bool update_required = s.state == State::kUpdateRequired;
  const bool can_sync = !signed_out && !s.paused && !update_required;

  Menu m;
  m.icon = iconFor(s.state);
  m.tooltip = ui.signing_in ? truncate(kWaitingTooltip, 120) : tooltip(s);

  Item status = row("status", oneLine(ui.signing_in ? kWaitingSentence : messageOrName(s)), "", false);
  status.tooltip = accountLine(s);
  m.items.push_back(std::move(status));
  m.items.push_back(attentionRow(s));
  m.items.push_back(separator("sep1"));

  Item open = row("open_folder", "Open Pellix Files folder", "open_folder", !s.root.empty());
  open.tooltip = s.root;
  m.items.push_back(std::move(open));
  m.items.push_back(row("website", "Open the website", "open_website", true));
  m.items.push_back(separator("sep2"));

  m.items.push_back(row("sync_now", "Sync now", "sync_now", can_sync));
  // One ID serves both directions: the paused flag picks label and action together. A required
  // update leaves this row enabled, unlike sync_now.
  m.items.push_back(s.paused ? row("pause", "Resume syncing", "resume", !signed_out)
                             : row("pause", "Pause syncing", "pause", !signed_out));
  m.items.push_back(separator("sep3"));

  m.items.push_back(row("problems",
                        s.problem_count > 0 ? StrFormat("Problems (%d)\u2026", s.problem_count)
                                            : std::string("Problems\u2026"),
                        "problems", true));
  m.items.push_back(row("folders", "Choose folders\u2026", "folders", !signed_out));
  m.items.push_back(row("activity", "Recent activity\u2026", "activity", true));
  m.items.push_back(row("settings", "Settings\u2026", "settings", true));
  m.items.push_back(separator("sep4"));

  // Both branches push a row, since leaving it out would shift account and quit away from their
  // places in ItemIDs.
  if (!s.update_available.empty() && !s.update_required) {
    Item upd = row("update", "Update to " + s.update_available + "\u2026", "open_download", true);
    upd.tooltip = "Open the download page";
    m.items.push_back(std::move(upd));
  } else {
    Item upd = row("update", "", "open_download", false);
    upd.hidden = true;
    m.items.push_back(std::move(upd));
  }

  // Checked before signed_out, so a sign-in in progress can be cancelled whatever the state is.
  if (ui.signing_in) {
    m.items.push_back(row("account", "Stop waiting for the browser", "cancel_sign_in", true));
  } else if (signed_out) {
    m.items.push_back(row("account", "Sign in\u2026", "sign_in", true));
  } else {
    m.items.push_back(row("account", s.account.empty() ? "Sign out" : "Sign out of " + s.account,
                          "sign_out", true));
  }
  m.items.push_back(row("quit", "Quit Pellix Files", "quit", true));
  return m;
}

std::string tooltip(const status::Status& s) {
  // The prefix is 15 characters and oneLine returns at most 90, so the text reaches 105 at most
  // and stays below the limit of 120.
  return truncate("Pellix Files \u2014 " + oneLine(messageOrName(s)), 120);
}

std::string accountLine(const status::Status& s) {
  if (s.account.empty()) return s.root;
  if (s.root.empty()) return s.account;
  return s.account + " \u00b7 " + s.root;
}

std::string oneLine(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
      s += ' ';
      ++i;
    } else if (c == '\n' || c == '\r' || c == '\t') {
      s += ' ';
    } else {
      s += c;
    }
  }
  std::string out;
  out.reserve(s.size());
  // Merges the blanks made from line breaks with their neighbours: "a \n b" has three blanks in a
  // row after the first pass and comes out as "a b".
  for (char c : s) {
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += c;
  }
  return truncate(TrimSpace(out), 90);
}

std::string truncate(std::string_view text, size_t n) {
  if (RuneCount(text) <= n) return std::string(text);
  // Has to come before n - 1 below, which would wrap around for an unsigned 0.
  if (n == 0) return "";
  // Byte offset after the first k characters.
  auto prefix = [&](size_t k) {
    size_t i = 0;
    for (size_t c = 0; c < k && i < text.size(); ++c) {
      size_t len = 1;
      DecodeRune(text, i, &len);
      i += len;
    }
    return text.substr(0, i);
  };
  if (n == 1) return std::string(prefix(1));
  // Leaves one character for the ellipsis. "ab cd" with n = 4 gives the head "ab ", then "ab", and
  // the result "ab…" is one character shorter than the limit.
  std::string_view head = prefix(n - 1);
  while (!head.empty() && head.back() == ' ') head.remove_suffix(1);
  return std::string(head) + "\u2026";
}

std::string plural(int count, std::string_view singular, std::string_view plural_word) {
  // A string_view need not end in a null byte, so %.*s is given the length along with the pointer.
  return StrFormat("%d %.*s", count, static_cast<int>(count == 1 ? singular.size() : plural_word.size()),
                   count == 1 ? singular.data() : plural_word.data());
}

}  // namespace pellix::tray
