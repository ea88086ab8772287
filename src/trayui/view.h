// One page view: what the page shows, gathered from the Backend and turned
// into display texts, and the page written from it. Internal to the status
// page and its tests.
#ifndef PELLIX_TRAYUI_VIEW_H_
#define PELLIX_TRAYUI_VIEW_H_

#include <optional>
#include <string>
#include <vector>

#include "status/status.h"
#include "trayui/backend.h"
#include "trayui/explain.h"
#include "trayui/server.h"

namespace pellix::trayui::detail {

struct ActivityRow {
  std::string when;  // "14:03", local time
  std::string action;
  std::string path;
  std::string size;  // empty when the operation moved no bytes
};

struct TransferRow {
  std::string path;
  std::string way;   // "Uploading" or "Downloading"
  std::string done;  // "512 B of 1000 B", or the bytes done alone
  int pct = 0;       // 0, 5, ... 100
};

struct View {
  std::string nonce;  // of this view's style and script blocks
  std::string token;  // the page token, in every form
  std::string flash;
  // For the page's own refresh: the same document without its style sheet
  // and script, which the page already has (parsed inside the page, a copy
  // of them with another nonce would only be refused by its policy).
  bool figures_only = false;
  // The section the flash belongs to, where it is shown: the browser comes
  // back to that section after an action. Empty: the top of the page.
  std::string flash_section;
  status::Status s;     // update_url already passed SafeLink
  std::string state_word;
  std::optional<Explanation> explain;
  std::vector<status::Problem> problems;
  std::vector<ActivityRow> activity;
  std::vector<status::Folder> folders;
  std::string folders_note;
  trayui::Info info;
  bool autostart = false;
  bool autostart_ok = false;
  std::vector<TransferRow> transfers;
  std::string last_sync;
  std::string pending;
  bool paused = false;
  bool signed_out = false;
  // Signed out and never signed in on this computer: no account is known.
  bool first_start = false;
  bool can_sync = false;
  bool has_holds = false;
  bool signing_in = false;
  std::string update_link;
};

// Everything of a view except its nonce, token and flash, read from the
// back end. Autostart read failures go to `log`.
View BuildView(Backend& backend, const LogFunc& log);

// The whole page.
std::string RenderPage(const View& v);

// An error's text as a sentence: first letter upper-cased, a full stop at
// the end when it has none.
std::string Sentence(std::string text);

// "1 file" / "2 files": the count and the noun, plural unless the count is 1.
std::string Count(int64_t n, std::string_view one, std::string_view many);

// "14:03" / "14:03:09 on 7 March 2025" in local time.
std::string ClockTime(status::TimePoint t);
std::string LongTime(status::TimePoint t);

}  // namespace pellix::trayui::detail

#endif  // PELLIX_TRAYUI_VIEW_H_
