/*
 * Turns an engine status into what the page shows: help with a title and steps, a badge word, a
 * readable byte count and a progress bar step. ExplainFor tries its cases in a fixed order and the
 * first that fits wins: a required update, the attention table, signed out, offline. It does not
 * check the update address itself, so the caller passes that through SafeLink first. The only
 * shared state is the attention table, which stays constant once it is built.
 */
#include "trayui/explain.h"

#include <algorithm>

#include "base/text.h"
#include "base/url.h"

namespace pellix::trayui {

using status::Attention;
using status::State;

namespace {

// Returns a reference to one of its arguments, so both must outlive the use; ExplainFor passes
// fields of its own parameters and copies the result at once.
const std::string& pick(const std::string& a, const std::string& b) { return a.empty() ? b : a; }

// One row of the attention table. `link` is a pointer to a member of Links, so the constant table
// can name a site while its address comes from the Links given to ExplainFor.
struct AttentionHelp {
  Attention attention;
  const char* title;
  std::vector<std::string> steps;
  std::string Links::*link;  // null: no link
  const char* link_label;
};

// Built on the first call; C++ makes that initialisation thread-safe. A reason without a row here,
// such as Attention::kSignedOut, falls through to the state checks in ExplainFor.
const std::vector<AttentionHelp>& attentionHelp() {
  static const std::vector<AttentionHelp> table = {
      {Attention::kHeldDeletes,
       "A lot of files disappeared at once",
       {"Nothing has been deleted yet, on either side.",
        "If you meant to delete them, choose \"Yes, remove them\": they go to the Deleted files "
        "folder on Pellix Files and can be restored there for 30 days.",
        "If you did not, choose \"Put them back\" \u2014 a disconnected drive or a folder that "
        "was moved looks exactly like this."},
       nullptr, ""},
      {Attention::kStorageFull,
       "Your Pellix Files storage is full",
       {"Downloads carry on; only uploads are waiting.",
        "Free some space by emptying the Deleted files folder on the website, or get more "
        "storage."},
       &Links::billing, "Manage your storage"},
      {Attention::kFolderMissing,
       "The Pellix Files folder is not there",
       {"Nothing has been changed on Pellix Files \u2014 a missing folder is never treated as "
        "\"everything was deleted\".",
        "If the folder is on a drive that is not plugged in, plug it in and press Sync now.",
        "If you moved it, type the new location under Settings below."},
       nullptr, ""},
      {Attention::kNotOurFolder,
       "This may not be the right folder",
       {"The marker file that identifies the Pellix Files folder is missing or belongs to "
        "another install.",
        "Nothing has been changed on Pellix Files.",
        "Check that the folder shown under Settings is the one you expect, then press Sync now."},
       nullptr, ""},
      {Attention::kWrongAccount,
       "This folder belongs to a different account",
       {"Nothing has been changed.",
        "Sign in as the account the folder belongs to, or choose an empty folder for this "
        "account under Settings."},
       nullptr, ""},
      {Attention::kDiskFull,
       "This computer has run out of disk space",
       {"Downloads have stopped so that nothing is half-written. Nothing has been lost.",
        "Free some space and press Sync now."},
       nullptr, ""},
      {Attention::kWorkspaceGone,
       "This workspace is not available any more",
       {"Your files on this computer are untouched.",
        "Check on the website whether the workspace still exists and whether you are still a "
        "member."},
       &Links::website, "Open the website"},
  };
  return table;
}

}  // namespace

std::optional<Explanation> ExplainFor(const Links& links, const status::Status& s) {
  // Tested before the table, so a required update hides any attention reason that is set as well.
  // An empty update address falls back to the download site.
  if (s.state == State::kUpdateRequired) {
    return Explanation{"This version of Pellix Files is too old to keep syncing",
                       {"Nothing has been changed on this computer or on Pellix Files.",
                        "Download the new version and install it over this one; your folder and "
                        "your sign-in are kept."},
                       pick(s.update_url, links.download),
                       "Get the new version",
                       true};
  }
  // Compares the attention reason, not the state, so a row applies whatever state comes with it.
  // Each of these explanations is marked serious.
  for (const AttentionHelp& h : attentionHelp()) {
    if (s.attention != h.attention) continue;
    Explanation e{h.title, h.steps, "", "", true};
    // A null member pointer must not be applied to `links`; such rows keep link and label empty,
    // and the page then leaves out the link line.
    if (h.link) {
      e.link = links.*h.link;
      e.link_label = h.link_label;
    }
    return e;
  }
  // The engine keeps the account of the last sign-in after a sign-out; with
  // none, nobody has signed in on this computer yet and there is nothing to
  // be reassured about.
  if (s.state == State::kSignedOut && s.account.empty()) {
    return Explanation{"Welcome to Pellix Files",
                       {"Sign in with your Pellix Files account to start.",
                        "Pellix Files then keeps a folder on this computer in step with your "
                        "files online, both ways."},
                       "",
                       "",
                       false};
  }
  // An empty account has already returned above, so here someone has signed in before.
  if (s.state == State::kSignedOut) {
    return Explanation{"You are not signed in",
                       {"Your files are still on this computer; nothing is removed when you sign "
                        "out.",
                        "Sign in again to keep them in sync."},
                       "",
                       "",
                       false};
  }
  if (s.state == State::kOffline) {
    return Explanation{"Pellix Files cannot reach the server",
                       {"This usually means the network is down. Nothing is lost: changes are "
                        "kept and sent as soon as the connection is back."},
                       "",
                       "",
                       false};
  }
  return std::nullopt;
}

std::string SafeLink(std::string_view link, const Links& links) {
  if (TrimSpace(link).empty()) return "";
  auto u = ParseURL(link);
  if (!u.ok() || u->host.empty() || u->has_userinfo) return "";
  const std::string host = AsciiLower(u->host);
  for (const std::string* site : {&links.website, &links.download, &links.billing, &links.help}) {
    auto s = ParseURL(*site);
    // A site without a host must be skipped: its suffix would be a bare dot, which a host ending
    // in a dot would match.
    if (!s.ok() || s->host.empty()) continue;
    if (AsciiLower(s->scheme) != AsciiLower(u->scheme)) continue;
    const std::string site_host = AsciiLower(s->host);
    // The added dot makes the match stop at a label boundary: dl.pellix.example matches
    // pellix.example, but notpellix.example does not.
    if (host == site_host || HasSuffix(host, "." + site_host)) return std::string(link);
  }
  return "";
}

namespace detail {

// The switch has no default, so a compiler can warn about a state without a word. kStarting and
// values outside the enum reach the last return.
std::string stateWord(State s) {
  switch (s) {
    case State::kUpToDate: return "Up to date";
    case State::kSyncing: return "Syncing";
    case State::kPaused: return "Paused";
    case State::kOffline: return "Offline";
    case State::kAttention: return "Needs you";
    case State::kSignedOut: return "Signed out";
    case State::kUpdateRequired: return "Update needed";
    case State::kStarting: break;
  }
  return "Starting";
}

// 1536 gives "1.5 KB" and 1048576 gives "1.0 MB". Negative values take the first branch and print
// as plain bytes.
std::string humanBytes(int64_t n) {
  if (n < 1024) return StrFormat("%lld B", static_cast<long long>(n));
  static const char* const kUnits[] = {"KB", "MB", "GB", "TB", "PB"};
  double v = static_cast<double>(n) / 1024;
  size_t unit = 0;
  // The second test keeps `unit` inside the table, so larger values stay in PB.
  while (v >= 1024 && unit + 1 < std::size(kUnits)) {
    v /= 1024;
    unit++;
  }
  return StrFormat("%.1f %s", v, kUnits[unit]);
}

int widthClass(int64_t done, int64_t total) {
  if (total <= 0) return 0;
  // Whole percent first, as the bar classes go in steps of five; the wide
  // product keeps huge byte counts from overflowing.
  int64_t pct = done <= 0 ? 0 : done >= total ? 100
                                : static_cast<int64_t>(static_cast<__int128>(done) * 100 / total);
  // Adding 2 before the integer division rounds to the nearest five. For 3355443 of 4194304 the
  // percentage is cut to 79, then 81 / 5 = 16 gives 80.
  return static_cast<int>((pct + 2) / 5 * 5);
}

}  // namespace detail
}  // namespace pellix::trayui
