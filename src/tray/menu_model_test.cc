/*
 * Checks the menu value for chosen statuses, and the text helpers on their own. Most menu tests
 * start from the healthy status of upToDate, change a few fields, run MenuForWith and pick out
 * rows by ID with itemOf. One test compares the whole menu, so the others can look at just the
 * rows their fields affect. The tests share no changing state and can run in any order.
 */
#include "tray/menu_model.h"

#include <gtest/gtest.h>

#include "base/text.h"

namespace pellix::tray {
namespace {

using status::Attention;
using status::State;
using status::Status;

// A signed-in, unpaused status with both account and root set and nothing needing attention; the
// fields not set here keep their defaults.
Status upToDate() {
  Status s;
  s.state = State::kUpToDate;
  s.message = "Up to date.";
  s.account = "ann@example.com";
  s.root = "C:\\Users\\ann\\Pellix Files";
  return s;
}

// The result refers into m.items, so it is valid only as long as the menu. Callers that pass a
// temporary menu must copy the row or finish with it in the same expression.
const Item& itemOf(const Menu& m, const char* id) {
  for (const Item& it : m.items) {
    if (it.id == id) return it;
  }
  // Static, because a reference to it is returned. ADD_FAILURE marks the test as failed but lets
  // it go on, so there has to be a row to return.
  static const Item none;
  ADD_FAILURE() << "no row " << id;
  return none;
}

TEST(MenuModel, UpToDateMenuInFull) {
  Menu m = MenuForWith({}, upToDate());
  EXPECT_EQ(m.icon, "idle");
  EXPECT_EQ(m.tooltip, "Pellix Files \u2014 Up to date.");
  // Fills the fields of Item by position, so the order here must follow the struct's declaration:
  // id, label, tooltip, action, enabled, hidden.
  auto row = [](const char* id, const char* label, const char* tooltip, const char* action,
                bool enabled, bool hidden = false) {
    return Item{id, label, tooltip, action, enabled, hidden};
  };
  // Hidden rows are compared in full too: attention stays enabled with no action, while update is
  // disabled but keeps its action.
  std::vector<Item> want = {
      row("status", "Up to date.", "ann@example.com \u00b7 C:\\Users\\ann\\Pellix Files", "", false),
      row("attention", "", "", "", true, true),
      row("sep1", "", "", "", false),
      row("open_folder", "Open Pellix Files folder", "C:\\Users\\ann\\Pellix Files", "open_folder", true),
      row("website", "Open the website", "", "open_website", true),
      row("sep2", "", "", "", false),
      row("sync_now", "Sync now", "", "sync_now", true),
      row("pause", "Pause syncing", "", "pause", true),
      row("sep3", "", "", "", false),
      row("problems", "Problems\u2026", "", "problems", true),
      row("folders", "Choose folders\u2026", "", "folders", true),
      row("activity", "Recent activity\u2026", "", "activity", true),
      row("settings", "Settings\u2026", "", "settings", true),
      row("sep4", "", "", "", false),
      row("update", "", "", "open_download", false, true),
      row("account", "Sign out of ann@example.com", "", "sign_out", true),
      row("quit", "Quit Pellix Files", "", "quit", true),
  };
  EXPECT_EQ(m.items, want);
  // ItemIDs and MenuForWith each spell out the row order separately; this comparison catches a row
  // added, dropped or moved in just one of them.
  std::vector<ItemID> ids;
  for (const Item& it : m.items) ids.push_back(it.id);
  EXPECT_EQ(ids, ItemIDs());
}

TEST(MenuModel, IconsByState) {
  struct Case {
    State state;
    const char* icon;
  };
  const Case cases[] = {
      {State::kPaused, "paused"},       {State::kOffline, "offline"},
      {State::kAttention, "attention"}, {State::kSignedOut, "signedout"},
      {State::kUpToDate, "idle"},       {State::kUpdateRequired, "attention"},
      {State::kStarting, "syncing"},    {State::kSyncing, "syncing"},
  };
  // The state alone is changed, so attention and paused keep their defaults. kStarting and
  // kSyncing have no case of their own in the icon switch and cover its default branch.
  for (const Case& c : cases) {
    Status s = upToDate();
    s.state = c.state;
    EXPECT_EQ(MenuForWith({}, s).icon, c.icon) << status::ToString(c.state);
  }
}

TEST(MenuModel, AttentionRow) {
  struct Case {
    const char* name;
    State state;
    Attention attention;
    // The file count is used unless it is 0: the case with 0 files and 4 deletes must say "4
    // files", and the case with 1 and 1 must use the singular.
    int held_files, held_deletes;
    const char* label;  // null: hidden
    const char* action;
  };
  const Case cases[] = {
      {"update required wins over an empty word", State::kUpdateRequired, Attention::kNone, 0, 0,
       "Update Pellix Files to keep syncing\u2026", "open_download"},
      {"nothing to say", State::kUpToDate, Attention::kNone, 0, 0, nullptr, ""},
      {"signed out", State::kSignedOut, Attention::kSignedOut, 0, 0, nullptr, ""},
      {"disk full", State::kAttention, Attention::kDiskFull, 0, 0,
       "This computer has run out of disk space\u2026", "explain"},
      {"one held file", State::kAttention, Attention::kHeldDeletes, 1, 1,
       "Review 1 file that disappeared\u2026", "review_deletes"},
      {"held paths without a file count", State::kAttention, Attention::kHeldDeletes, 0, 4,
       "Review 4 files that disappeared\u2026", "review_deletes"},
      {"storage full", State::kAttention, Attention::kStorageFull, 0, 0,
       "Your Pellix Files storage is full \u2014 get more space\u2026", "open_billing"},
      {"wrong account", State::kAttention, Attention::kWrongAccount, 0, 0,
       "This folder belongs to another account\u2026", "explain"},
      {"folder missing", State::kAttention, Attention::kFolderMissing, 0, 0,
       "The Pellix Files folder is missing \u2014 what to do\u2026", "explain"},
      {"not our folder", State::kAttention, Attention::kNotOurFolder, 0, 0,
       "Check the Pellix Files folder\u2026", "explain"},
      {"workspace gone", State::kAttention, Attention::kWorkspaceGone, 0, 0,
       "This workspace is not available any more\u2026", "explain"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Status s = upToDate();
    s.state = c.state;
    s.attention = c.attention;
    s.held_file_count = c.held_files;
    s.held_deletes = c.held_deletes;
    // Copied into a value, because the menu it comes from is a temporary that is gone after this
    // statement.
    Item it = itemOf(MenuForWith({}, s), "attention");
    EXPECT_EQ(it.hidden, c.label == nullptr);
    EXPECT_EQ(it.label, c.label ? c.label : "");
    EXPECT_EQ(it.action, c.action);
    EXPECT_TRUE(it.enabled);
    EXPECT_EQ(it.tooltip, "");
  }
}

TEST(MenuModel, UpdateRequiredHidesTheOfferAndStopsSyncNow) {
  Status s = upToDate();
  // The state and the update_required flag are set together because the menu reads them in
  // different places: the state turns off sync_now, and the flag hides the update row.
  s.state = State::kUpdateRequired;
  s.update_available = "2.0.0";
  s.update_required = true;
  Menu m = MenuForWith({}, s);
  EXPECT_TRUE(itemOf(m, "update").hidden);
  EXPECT_FALSE(itemOf(m, "sync_now").enabled);
  // A required update stops syncing on demand, but pausing depends on being signed in alone.
  EXPECT_TRUE(itemOf(m, "pause").enabled);

  // With the same version on offer but no requirement, the update row becomes visible and enabled.
  s = upToDate();
  s.update_available = "2.0.0";
  Item upd = itemOf(MenuForWith({}, s), "update");
  EXPECT_EQ(upd, (Item{"update", "Update to 2.0.0\u2026", "Open the download page", "open_download",
                       true, false}));
}

TEST(MenuModel, SignedOutPausedAndSigningIn) {
  // Starts from an empty status, not upToDate: the empty root is what disables open_folder, and
  // with the account empty too the status tooltip is empty.
  Status s;
  s.state = State::kSignedOut;
  s.attention = Attention::kSignedOut;
  s.message = "Sign in to start syncing.";
  Menu m = MenuForWith({}, s);
  EXPECT_FALSE(itemOf(m, "pause").enabled);
  EXPECT_FALSE(itemOf(m, "sync_now").enabled);
  EXPECT_FALSE(itemOf(m, "folders").enabled);
  EXPECT_FALSE(itemOf(m, "open_folder").enabled);
  EXPECT_EQ(itemOf(m, "status").tooltip, "");
  EXPECT_EQ(itemOf(m, "account").label, "Sign in\u2026");
  EXPECT_EQ(itemOf(m, "account").action, "sign_in");

  // The same signed-out status, now with signing_in set: the account row changes from starting a
  // sign-in to cancelling it, and the waiting texts replace the engine's message.
  Menu waiting = MenuForWith({true}, s);
  EXPECT_EQ(itemOf(waiting, "account"),
            (Item{"account", "Stop waiting for the browser", "", "cancel_sign_in", true, false}));
  EXPECT_EQ(itemOf(waiting, "status").label, "Waiting for you to finish signing in in your browser\u2026");
  EXPECT_EQ(waiting.tooltip, "Pellix Files \u2014 waiting for you to finish signing in in your browser");

  // Paused with a root but no account: the account row drops the name, and the status tooltip is
  // the root without a separator dot. The paused flag, not the state, turns the pause row into
  // resume.
  Status p = upToDate();
  p.state = State::kPaused;
  p.paused = true;
  p.account.clear();
  p.problem_count = 3;
  Menu pm = MenuForWith({}, p);
  EXPECT_EQ(itemOf(pm, "pause"), (Item{"pause", "Resume syncing", "", "resume", true, false}));
  EXPECT_FALSE(itemOf(pm, "sync_now").enabled);
  EXPECT_EQ(itemOf(pm, "problems").label, "Problems (3)\u2026");
  EXPECT_EQ(itemOf(pm, "account").label, "Sign out");
  EXPECT_EQ(itemOf(pm, "status").tooltip, p.root);
  // Waiting for the browser takes precedence over signing out too, not just over the signed-out
  // row.
  EXPECT_EQ(itemOf(MenuForWith({true}, p), "account").action, "cancel_sign_in");
}

TEST(MenuModel, LongMessagesBecomeOneShortLine) {
  Status s = upToDate();
  s.message = "  ";
  // Makes 40 words, which come to 40 * 4 + 39 = 199 characters once on one line. The cut keeps 89,
  // which is 17 times "word " and a last "word", so no trailing blank is dropped and the ellipsis
  // makes exactly 90.
  for (int i = 0; i < 20; ++i) s.message += "word\r\nword\t";
  Menu m = MenuForWith({}, s);
  std::string label = itemOf(m, "status").label;
  EXPECT_EQ(RuneCount(label), 90u);
  EXPECT_TRUE(HasSuffix(label, "\u2026"));
  EXPECT_EQ(label.find_first_of("\r\n\t"), std::string::npos);
  EXPECT_EQ(label.find("  "), std::string::npos);
  EXPECT_LE(RuneCount(m.tooltip), 120u);

  // Blanks and a line break alone count as no message, so the name stands in for it, and the
  // tooltip shows the name twice.
  s.message = " \n ";
  EXPECT_EQ(itemOf(MenuForWith({}, s), "status").label, "Pellix Files");
  EXPECT_EQ(tooltip(s), "Pellix Files \u2014 Pellix Files");
}

TEST(MenuText, Truncate) {
  struct Case {
    std::string text;
    size_t n;
    std::string want;
  };
  // Covers both sides of the limit and the special lengths 1, which leaves no room for an
  // ellipsis, and 0, which gives an empty text even for non-empty input.
  const Case cases[] = {
      {"abc", 3, "abc"},
      {"abcd", 3, "ab\u2026"},
      {"ab cd", 4, "ab\u2026"},  // trailing blank before the ellipsis goes
      {"\u00e9\u00e9\u00e9\u00e9", 3, "\u00e9\u00e9\u2026"},  // characters, not bytes
      {"abc", 1, "a"},
      {"\u00e9bc", 1, "\u00e9"},
      {"abc", 0, ""},
      {"", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text + " / " + std::to_string(c.n));
    EXPECT_EQ(truncate(c.text, c.n), c.want);
  }
}

TEST(MenuText, OneLinePluralAccountAndSeparators) {
  // Each kind of line break and the tab becomes one blank, the run of three shrinks to one, and
  // the last blank is trimmed.
  EXPECT_EQ(oneLine("a\r\nb\rc\nd\te   f "), "a b c d e f");
  EXPECT_EQ(oneLine("\r\n\r\n"), "");
  EXPECT_EQ(plural(1, "file", "files"), "1 file");
  EXPECT_EQ(plural(0, "file", "files"), "0 files");
  EXPECT_EQ(plural(3, "file", "files"), "3 files");
  Status s;
  EXPECT_EQ(accountLine(s), "");
  s.account = "a@b";
  EXPECT_EQ(accountLine(s), "a@b");
  s.root = "/r";
  EXPECT_EQ(accountLine(s), "a@b \u00b7 /r");
  s.account.clear();
  EXPECT_EQ(accountLine(s), "/r");
  // Over the real row IDs, IsSeparator must agree with the "sep" prefix, so a fifth separator
  // added to ItemIDs but not to IsSeparator fails here.
  for (const ItemID& id : ItemIDs()) {
    EXPECT_EQ(IsSeparator(id), id.rfind("sep", 0) == 0) << id;
  }
  // The prefix alone is not enough: an ID outside the fixed four is no separator.
  EXPECT_FALSE(IsSeparator("sep5"));
  EXPECT_FALSE(IsSeparator(""));
}

}  // namespace
}  // namespace pellix::tray
