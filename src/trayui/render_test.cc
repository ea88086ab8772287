/*
 * Tests for the status page: the small formatting, link and escaping functions, then the view and
 * the HTML made from it. The functions are checked with tables of inputs and wanted results, where
 * SCOPED_TRACE names the row that failed. The page tests start from plainData, change the fake
 * backend through With, let BuildView turn that state into display texts, and search the string
 * that RenderPage returns. Those searches match exact wording, attribute order and class names, so
 * a change to the markup or the phrasing has to be made here as well.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>

#include "base/text.h"
#include "trayui/explain.h"
#include "trayui/html.h"
#include "trayui/testing/fake_backend.h"
#include "trayui/view.h"

namespace pellix::trayui {
namespace {

using detail::humanBytes;
using status::Attention;
using status::State;

// The values are positional, and the tables below depend on the order: full storage leads to the
// second link, and an outdated version without its own link leads to the third. The hosts also
// decide which update links are kept.
const Links kLinks{"https://pellix.example", "https://account.pellix.example",
                   "https://pellix.example/download", "https://help.pellix.example"};

TEST(HumanBytes, Table) {
  struct Case {
    int64_t n;
    const char* want;
  };
  // The unit changes at exactly 1024, and only then does a decimal appear: 1023 stays "1023 B",
  // while 1536 / 1024 gives "1.5 KB". The shifts by 50 bits make whole petabytes, and both values
  // still fit in int64_t.
  const Case cases[] = {
      {0, "0 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048576, "1.0 MB"},
      {int64_t{5} << 50, "5.0 PB"},
      {int64_t{2000} << 50, "2000.0 PB"},  // past the last unit the number grows
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(humanBytes(c.n), c.want);
  }
}

TEST(WidthClass, Table) {
  struct Case {
    int64_t done, total;
    int want;
  };
  // The result is the percentage rounded to the nearest step of 5 and held within 0 to 100: 23 of
  // 1000 is 2.3% and gives 0, 30 of 1000 is 3% and gives 5, 2 of 3 is 66.7% and gives 65. A total
  // of zero gives 0 instead of a division. The INT64_MAX row rules out multiplying done by 100 in
  // 64 bits, which would overflow.
  const Case cases[] = {{512, 1000, 50}, {0, 0, 0},          {5, 0, 0},  {1, 1000, 0},
                        {23, 1000, 0},   {30, 1000, 5},      {2, 3, 65}, {2000, 1000, 100},
                        {-5, 1000, 0},   {INT64_MAX - 1, INT64_MAX, 100}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.done) + "/" + std::to_string(c.total));
    EXPECT_EQ(detail::widthClass(c.done, c.total), c.want);
  }
}

TEST(SafeLink, Table) {
  struct Case {
    const char* name;
    const char* link;
    bool kept;
  };
  const Case cases[] = {
      {"download page", "https://pellix.example/download/2.0", true},
      {"host letter case", "https://PELLIX.example/x", true},
      {"subdomain of a site", "https://cdn.pellix.example/setup.exe", true},
      {"subdomain of the help site", "https://eu.help.pellix.example/a", true},
      {"foreign host", "https://evil.example/setup.exe", false},
      {"suffix without a dot", "https://evilpellix.example/x", false},
      {"user information", "https://pellix.example@evil.example/", false},
      {"user information on our host", "https://u:p@pellix.example/", false},
      {"other scheme", "http://pellix.example/download", false},
      {"other port", "https://pellix.example:8443/download", false},
      {"script", "javascript:alert(1)", false},
      {"no host", "https:///download", false},
      {"white space", "  ", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A kept link comes back exactly as given, so the capital letters in "PELLIX.example" survive;
    // a refused one becomes the empty string.
    EXPECT_EQ(SafeLink(c.link, kLinks), c.kept ? c.link : "");
  }
}

TEST(ExplainFor, Table) {
  struct Case {
    const char* name;
    State state;
    Attention attention;
    const char* update_url;
    const char* title;  // empty: no explanation
    const char* link;
    bool serious;
    // Rows that leave this out describe a computer where somebody has signed in before. It has to
    // stay the last member so that those rows can omit it.
    const char* account = "ada@example.com";
  };
  // The second row sets both kUpdateRequired and kHeldDeletes to fix the precedence: the outdated
  // version is explained, not the held deletes. The same row has no update link, so the download
  // page stands in. kAttention with kNone yields no explanation at all.
  const Case cases[] = {
      {"too old, own link", State::kUpdateRequired, Attention::kNone,
       "https://pellix.example/download/9",
       "This version of Pellix Files is too old to keep syncing",
       "https://pellix.example/download/9", true},
      {"too old, no link", State::kUpdateRequired, Attention::kHeldDeletes, "",
       "This version of Pellix Files is too old to keep syncing", "https://pellix.example/download",
       true},
      {"held deletes", State::kAttention, Attention::kHeldDeletes, "",
       "A lot of files disappeared at once", "", true},
      {"storage full", State::kAttention, Attention::kStorageFull, "",
       "Your Pellix Files storage is full", "https://account.pellix.example", true},
      {"folder missing", State::kAttention, Attention::kFolderMissing, "",
       "The Pellix Files folder is not there", "", true},
      {"not our folder", State::kAttention, Attention::kNotOurFolder, "",
       "This may not be the right folder", "", true},
      {"wrong account", State::kAttention, Attention::kWrongAccount, "",
       "This folder belongs to a different account", "", true},
      {"disk full", State::kAttention, Attention::kDiskFull, "",
       "This computer has run out of disk space", "", true},
      {"workspace gone", State::kAttention, Attention::kWorkspaceGone, "",
       "This workspace is not available any more", "https://pellix.example", true},
      {"signed out", State::kSignedOut, Attention::kSignedOut, "", "You are not signed in", "",
       false, "ada@example.com"},
      // No account known: nobody has signed in on this computer yet.
      {"never signed in", State::kSignedOut, Attention::kSignedOut, "", "Welcome to Pellix Files",
       "", false, ""},
      {"offline", State::kOffline, Attention::kNone, "", "Pellix Files cannot reach the server",
       "", false},
      {"attention without a word", State::kAttention, Attention::kNone, "", "", "", false},
      {"up to date", State::kUpToDate, Attention::kNone, "", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    status::Status s;
    s.state = c.state;
    s.attention = c.attention;
    s.update_url = c.update_url;
    s.account = c.account;
    auto e = ExplainFor(kLinks, s);
    if (!*c.title) {
      EXPECT_FALSE(e.has_value());
      // Without this, the checks below would run on an empty optional.
      continue;
    }
    // ASSERT leaves the whole test, not just this row, because the lines after it dereference e. A
    // failure here therefore hides the results of the remaining rows.
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ(e->title, c.title);
    EXPECT_EQ(e->link, c.link);
    EXPECT_EQ(e->serious, c.serious);
    EXPECT_FALSE(e->steps.empty());
  }
}

TEST(StateWord, EveryState) {
  // The last row casts a number that none of the listed states should have, to pin the fallback:
  // an unknown state reads "Starting" and neither crashes nor gives an empty word.
  const std::pair<State, const char*> cases[] = {
      {State::kUpToDate, "Up to date"},       {State::kSyncing, "Syncing"},
      {State::kPaused, "Paused"},             {State::kOffline, "Offline"},
      {State::kAttention, "Needs you"},       {State::kSignedOut, "Signed out"},
      {State::kUpdateRequired, "Update needed"}, {State::kStarting, "Starting"},
      {static_cast<State>(200), "Starting"},
  };
  for (const auto& [s, want] : cases) EXPECT_EQ(detail::stateWord(s), want);
}

// Builds a new View from the backend on each call, so changes a test makes to its own View do not
// reach this page. Nonce and token get fixed values after BuildView, which keeps the output the
// same from run to run. No log callback is passed; a test that needs the log must call BuildView
// itself.
std::string renderWith(testing::FakeBackend& b) {
  detail::View v = detail::BuildView(b, nullptr);
  v.nonce = "NONCE";
  v.token = "TOKEN";
  return detail::RenderPage(v);
}

// The quiet starting state: up to date, with the links that update addresses are compared to.
// Tests assign it to the whole Data first and then change single fields; assigned later, it would
// wipe out those changes.
testing::FakeBackend::Data plainData() {
  testing::FakeBackend::Data d;
  d.status.state = State::kUpToDate;
  d.status.message = "Up to date.";
  d.info.links = kLinks;
  return d;
}

TEST(View, DisplayTexts) {
  testing::FakeBackend b;
  b.With([](testing::FakeBackend::Data& d) {
    d = plainData();
    d.status.state = State::kAttention;
    d.status.attention = Attention::kHeldDeletes;
    d.status.held_deletes = 2;
    d.status.held_file_count = 12;
    // The first transfer has a known size: 512 of 1000 is 51.2%, which rounds to step 50. The
    // second has a total of 0, meaning no size to compare with, so its text shows only the 2.0 KB
    // done and its percentage stays 0.
    d.status.transfers = {{"a.bin", true, 512, 1000}, {"b.bin", false, 2048, 0}};
    d.status.pending = 3;
    d.status.pending_bytes = 1536;
    d.folders_error =
        Error::New("the folder list is not available yet; it appears after the first sync");
  });
  detail::View v = detail::BuildView(b, nullptr);
  EXPECT_EQ(v.state_word, "Needs you");
  ASSERT_TRUE(v.explain);
  EXPECT_EQ(v.explain->title, "A lot of files disappeared at once");
  EXPECT_TRUE(v.has_holds);
  // The size is asserted before indexing, since reading past the end of the vector would be
  // undefined behaviour.
  ASSERT_EQ(v.transfers.size(), 2u);
  EXPECT_EQ(v.transfers[0].way, "Uploading");
  EXPECT_EQ(v.transfers[0].done, "512 B of 1000 B");
  EXPECT_EQ(v.transfers[0].pct, 50);
  EXPECT_EQ(v.transfers[1].way, "Downloading");
  EXPECT_EQ(v.transfers[1].done, "2.0 KB");
  EXPECT_EQ(v.transfers[1].pct, 0);
  EXPECT_EQ(v.pending, "3 to go, 1.5 KB");
  EXPECT_EQ(v.folders_note,
            "The folder list is not available yet; it appears after the first sync.");
  std::string page = renderWith(b);
  // The number comes from held_file_count, 12, and not from held_deletes, which is 2 here; the two
  // differ so that a mix-up shows.
  EXPECT_NE(page.find("12 files are waiting for your answer"), std::string::npos);
  // The percentage reaches the page as a class name, w50 or w0, so each step that widthClass can
  // return needs a matching class in the style sheet.
  EXPECT_NE(page.find("class=\"w50\""), std::string::npos);
  EXPECT_NE(page.find("class=\"w0\""), std::string::npos);
  EXPECT_NE(page.find("The folder list is not available yet"), std::string::npos);
  // With an error in place of the folder list, the note replaces the list element altogether.
  EXPECT_EQ(page.find("class=\"folders\""), std::string::npos);
}

// Counts read as English: one file, two files.
TEST(View, Plurals) {
  struct Case {
    int held, synced;
    const char* held_text;
    const char* synced_text;
  };
  const Case cases[] = {
      {1, 1, "1 file is waiting for your answer", "1 file is in sync."},
      {2, 2, "2 files are waiting for your answer", "2 files are in sync."},
      {412, 12840, "412 files are waiting for your answer", "12840 files are in sync."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.held);
    testing::FakeBackend b;
    b.With([&](testing::FakeBackend::Data& d) {
      d = plainData();
      // One held entry in every row, while the file count varies: the plural must follow the
      // number of files.
      d.status.held_deletes = 1;
      d.status.held_file_count = c.held;
      d.status.synced_files = c.synced;
    });
    std::string page = renderWith(b);
    EXPECT_NE(page.find(c.held_text), std::string::npos);
    EXPECT_NE(page.find(c.synced_text), std::string::npos);
    // Catches a lazy "file(s)" anywhere on the page, not only in the two sentences above.
    EXPECT_EQ(page.find("(s)"), std::string::npos);
  }
}

TEST(View, ActivityInWords) {
  testing::FakeBackend b;
  b.With([&](testing::FakeBackend::Data& d) {
    d = plainData();
    d.activity = {{status::TimePoint{}, "a.txt", status::OpKind::kUpload, "upload", "", 10},
                  {status::TimePoint{}, "b.txt", status::OpKind::kNone, "something_new", "", 0}};
  });
  detail::View v = detail::BuildView(b, nullptr);
  ASSERT_EQ(v.activity.size(), 2u);
  // Comparing with ActivityWords lets the wording change without touching this test; the next
  // check makes sure that the raw word was really translated.
  EXPECT_EQ(v.activity[0].action, status::ActivityWords("upload"));
  EXPECT_NE(v.activity[0].action, "upload");
  // A word this version does not know is shown as it came.
  EXPECT_EQ(v.activity[1].action, "something_new");
}

TEST(View, Sentences) {
  // A sentence gets a capital and a full stop, but an existing "." or "?" is not doubled. Trailing
  // space goes before the stop is added, otherwise the result would be "Trailing space ." with a
  // gap. A leading quotation mark has no capital, so the letter after it stays as it is, and empty
  // input stays empty instead of becoming a lone full stop.
  const std::pair<const char*, const char*> cases[] = {
      {"the folder list is not available yet", "The folder list is not available yet."},
      {"not now.", "Not now."},
      {"really?", "Really?"},
      {"trailing space ", "Trailing space."},
      {"\"x\" is gone", "\"x\" is gone."},
      {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(detail::Sentence(in), want) << in;
}

// The first buttons of the status section, in order, each with its class
// and whether it is disabled, and the explanation's title.
struct StatusButtons {
  std::string title;
  std::vector<std::string> buttons;
};

// Cuts the status section out of the page, then its last form, and reads the buttons from that
// text alone, so buttons elsewhere cannot slip in. If the section or the form is missing, substr
// throws std::out_of_range, and the test fails instead of comparing an empty list.
StatusButtons statusButtons(const std::string& page) {
  StatusButtons out;
  size_t at = page.find("<section id=\"status\"");
  size_t end = page.find("</section>", at);
  std::string status = page.substr(at, end - at);
  std::smatch m;
  // Takes the first h3 of the section. Without one the title stays empty, which is what a state
  // with no explanation expects.
  if (std::regex_search(status, m, std::regex("<h3>([^<]*)</h3>"))) out.title = m[1];
  // The row of the main buttons is the last form of the section.
  size_t row = status.rfind("<form");
  std::string form = status.substr(row);
  // Group 1 is the value, group 3 the class and group 4 the disabled flag; group 2 only makes the
  // class optional. The attributes must come in this order, or the button is not matched and drops
  // out of the list. The regex is a named variable because sregex_iterator keeps a pointer to it,
  // and form must outlive the iterator for the same reason.
  std::regex b("<button type=\"submit\" name=\"do\" value=\"([a-z_]+)\"( class=\"([a-z]+)\")?"
               "( disabled)?>");
  for (auto it = std::sregex_iterator(form.begin(), form.end(), b); it != std::sregex_iterator();
       ++it) {
    std::string one = (*it)[1].str();
    // The parts are joined in a fixed order, so a primary button that is also disabled reads "sync
    // primary disabled", the spelling the tables use.
    if ((*it)[3].matched) one += " " + (*it)[3].str();
    if ((*it)[4].matched) one += " disabled";
    out.buttons.push_back(one);
  }
  return out;
}

// Somebody new is offered signing in first, in words for someone new; after
// a sign-out the page says the files are still there. Signed out, the page
// offers nothing to sync or pause; paused, the Status panel says so.
TEST(View, StatusSectionByState) {
  struct Case {
    const char* name;
    State state;
    std::string account;
    bool paused;
    const char* title;
    std::vector<std::string> buttons;
  };
  // Signed out, sign_in takes the primary class from sync. Pausing swaps pause for resume, and
  // resume stays enabled even when signed out. In the paused state sync keeps its primary class
  // but is disabled.
  const Case cases[] = {
      {"first start", State::kSignedOut, "", false, "Welcome to Pellix Files",
       {"sign_in primary", "sync disabled", "pause disabled", "open_folder"}},
      {"signed out", State::kSignedOut, "ada@example.com", false, "You are not signed in",
       {"sign_in primary", "sync disabled", "pause disabled", "open_folder"}},
      {"signed out while paused", State::kSignedOut, "ada@example.com", true,
       "You are not signed in", {"sign_in primary", "sync disabled", "resume", "open_folder"}},
      {"up to date", State::kUpToDate, "ada@example.com", false, "",
       {"sync primary", "pause", "open_folder"}},
      {"paused", State::kPaused, "ada@example.com", true, "Syncing is paused",
       {"sync primary disabled", "resume", "open_folder"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeBackend b;
    b.With([&](testing::FakeBackend::Data& d) {
      d = plainData();
      d.status.state = c.state;
      d.status.account = c.account;
      d.status.paused = c.paused;
    });
    std::string page = renderWith(b);
    StatusButtons got = statusButtons(page);
    EXPECT_EQ(got.title, c.title);
    // Nobody signed out of anything yet.
    EXPECT_EQ(page.find(">Signed out</span>") != std::string::npos,
              c.state == State::kSignedOut && !c.account.empty());
    EXPECT_EQ(got.buttons, c.buttons);
  }
}

TEST(View, FoldersPanelSaysWhyItIsEmpty) {
  struct Case {
    const char* name;
    std::vector<status::Folder> folders;
    Error err;
    const char* note;  // empty: none of these notes
  };
  const char* kNone = "There are no folders on Pellix Files yet.";
  // An empty list has two meanings, told apart by the error: with no error there really are no
  // folders, with one the list is just not known yet. The closing tag in the second note checks
  // that the paragraph ends right after the sentence.
  const Case cases[] = {
      {"no folders", {}, Error(), kNone},
      {"not available", {}, Error::New("the folder list is not available yet; it appears after "
                                       "the first sync"),
       "The folder list is not available yet; it appears after the first sync.</p>"},
      {"folders", {{"Photos", true, false}}, Error(), ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeBackend b;
    b.With([&](testing::FakeBackend::Data& d) {
      d = plainData();
      d.folders = c.folders;
      d.folders_error = c.err;
    });
    std::string page = renderWith(b);
    if (*c.note) {
      EXPECT_NE(page.find(c.note), std::string::npos);
    }
    // Claiming that there are no folders would be false both when the list could not be had and
    // when it has entries.
    if (!c.err.ok() || !c.folders.empty()) {
      EXPECT_EQ(page.find(kNone), std::string::npos);
    }
  }
}

TEST(View, StartAtSignIn) {
  struct Case {
    const char* name;
    bool supported;
    Result<bool> on;
    const char* button;  // empty: none
    const char* note;
  };
  // A setting that cannot be read looks the same to the user as an unsupported one; the difference
  // is only in the log. The last row has the setting on, to show that lack of support wins over
  // the value.
  const Case cases[] = {
      {"on", true, true, "Do not start when I sign in", "On. This writes HKCU\\Run\\PellixFiles."},
      {"off", true, false, "Start Pellix Files when I sign in",
       "Off. This writes HKCU\\Run\\PellixFiles."},
      {"unreadable", true, Error::New("access is denied"), "",
       "This computer has no per-user startup setting that Pellix Files can change."},
      {"unsupported", false, true, "",
       "This computer has no per-user startup setting that Pellix Files can change."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeBackend b;
    b.With([&](testing::FakeBackend::Data& d) {
      d = plainData();
      d.info.autostart = "HKCU\\Run\\PellixFiles.";
      d.autostart_supported = c.supported;
      // The order of the two operands matters: the value is read only after ok() has ruled out an
      // error.
      d.autostart = c.on.ok() && *c.on;
      d.autostart_error = c.on.ok() ? Error() : c.on.error();
    });
    std::vector<std::string> log;
    // BuildView is called directly because this test needs the log lines, which renderWith does
    // not collect.
    detail::View v = detail::BuildView(b, [&](std::string_view l) { log.emplace_back(l); });
    v.nonce = "N";
    std::string page = detail::RenderPage(v);
    if (*c.button) {
      EXPECT_NE(page.find(std::string(">") + c.button + "</button>"), std::string::npos);
    }
    EXPECT_NE(page.find(c.note), std::string::npos);
    // The condition groups as (readable or unsupported) ? 0 : 1, so only the "unreadable" row
    // expects a line. An unsupported computer must log nothing, since there is no setting to fail
    // on.
    EXPECT_EQ(log.size(), c.on.ok() || !c.supported ? 0u : 1u);
    if (!log.empty()) {
      EXPECT_EQ(log[0], "the autostart setting could not be read: access is denied");
    }
  }
}

TEST(View, UpdateLinksStayOnOurSites) {
  struct Case {
    const char* name;
    const char* update_url;
    const char* want;
  };
  // A refused link is replaced by the download page, so the user still has a way to update. The
  // third row is refused for its user information even though the host is ours.
  const Case cases[] = {
      {"foreign host", "https://evil.example/setup.exe", "https://pellix.example/download"},
      {"subdomain", "https://cdn.pellix.example/setup.exe", "https://cdn.pellix.example/setup.exe"},
      {"user information", "https://x@pellix.example/setup.exe", "https://pellix.example/download"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::FakeBackend b;
    b.With([&](testing::FakeBackend::Data& d) {
      d = plainData();
      d.status.state = State::kUpdateRequired;
      d.status.update_required = true;
      d.status.update_url = c.update_url;
    });
    detail::View v = detail::BuildView(b, nullptr);
    ASSERT_TRUE(v.explain);
    EXPECT_EQ(v.explain->link, c.want);
    EXPECT_EQ(v.update_link, c.want);
    EXPECT_FALSE(v.can_sync);
    std::string page = renderWith(b);
    // The refused host must not appear anywhere, not even as plain text.
    EXPECT_EQ(page.find("evil.example"), std::string::npos);
    EXPECT_NE(page.find(std::string("href=\"") + c.want + "\" target=\"_blank\" rel=\"noopener "
                                                          "noreferrer\">Get the new version</a>"),
              std::string::npos);
  }
}

// Every place the page shows outside text, filled with markup and script.
TEST(View, HostileTextNeverChangesThePage) {
  // Both pages are filled through this one function, so they have the same lists, flags and number
  // of entries and differ only in the text and the link. The comparison of tag counts below rests
  // on that; a field set for one page alone would break it.
  auto fill = [](testing::FakeBackend& b, const std::string& text, const std::string& link) {
    b.With([&](testing::FakeBackend::Data& d) {
      d = plainData();
      d.status.state = State::kSyncing;
      d.status.message = text;
      d.status.account = text;
      d.status.root = text;
      d.status.device = text;
      d.status.next_retry_in = text;
      d.status.update_available = text;
      d.status.update_url = link;
      d.status.problem_count = 1;
      d.status.transfers = {{text, true, 1, 2}};
      d.problems = {{text, status::ProblemKind::kName, text, true}};
      d.activity = {{status::TimePoint{}, text, status::OpKind::kUpload, text, "", 10}};
      d.folders = {{text, true, false}, {"Photos/" + text, false, false}};
      d.info.version = text;
      d.info.server = text;
      d.info.config_dir = text;
      d.info.log_path = text;
      d.info.token_store = text;
      d.info.autostart = text;
      d.info.links.help = link;
      d.signing_in = true;
      d.autostart = true;
    });
  };
  // Begins with both kinds of quotation mark and a closing bracket, to end an attribute and its
  // tag if they got through unescaped. The "&amp;" checks that text which already looks escaped is
  // escaped again, to "&amp;amp;".
  const std::string evil = "\"'><script>alert(1)</script><img src=x onerror=alert(2)>&amp;"
                           " <a href=\"javascript:alert(3)\">click</a>";
  testing::FakeBackend hostile, plain;
  fill(hostile, evil, "javascript:alert(5)");
  // The harmless page has an empty link, so equal tag counts also mean that the refused script
  // link leaves the same elements as having no link.
  fill(plain, "x", "");
  std::string page = renderWith(hostile);
  // The same elements as with harmless text: nothing in the text became
  // markup.
  auto tags = [](const std::string& p) { return std::count(p.begin(), p.end(), '<'); };
  EXPECT_EQ(tags(page), tags(renderWith(plain)));
  auto count = [&](const std::string& needle) {
    size_t n = 0;
    for (size_t i = page.find(needle); i != std::string::npos; i = page.find(needle, i + 1)) n++;
    return n;
  };
  // One script element belongs to the page with any text; a second one would have come from the
  // data.
  EXPECT_EQ(count("<script"), 1u);
  EXPECT_EQ(count("<img"), 0u);
  EXPECT_EQ(count("\"'>"), 0u);
  // The lower bound keeps the test from passing merely because the page left the text out: the
  // escaped form has to turn up in at least fifteen places. If a panel stops showing one of the
  // filled fields, this count can fall below it.
  EXPECT_GE(count("&#34;&#39;&gt;&lt;script&gt;alert(1)&lt;/script&gt;&lt;img src=x "
                  "onerror=alert(2)&gt;&amp;amp; &lt;a href=&#34;javascript:alert(3)&#34;&gt;"),
            15u);
  // Every link goes to a web address (or a section of this page).
  std::regex href("href=\"([^\"]*)\"");
  for (auto it = std::sregex_iterator(page.begin(), page.end(), href); it != std::sregex_iterator();
       ++it) {
    std::string h = (*it)[1];
    EXPECT_TRUE(HasPrefix(h, "https://") || HasPrefix(h, "#")) << h;
  }
  EXPECT_EQ(page.find("href=\"javascript"), std::string::npos);
  // Attribute values with the hostile text stay inside their quotes.
  EXPECT_NE(page.find("name=\"folder\" value=\"&#34;&#39;&gt;&lt;script&gt;"), std::string::npos);
  EXPECT_NE(page.find("name=\"path\" spellcheck=\"false\""), std::string::npos);
}

TEST(EscapeHtml, Table) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // Each invalid byte gets its own replacement character, so two bad bytes give two. The row with
  // control characters passes the length 7 because the string holds a zero byte, at which the
  // constructor would otherwise stop. Only the escape byte itself is replaced, and the "[0m" after
  // it stays as text.
  const Case cases[] = {
      {"markup", "<b>&\"'", "&lt;b&gt;&amp;&#34;&#39;"},
      {"plain UTF-8 kept", "Fotos \u00e9t\u00e9 \U0001F4C1", "Fotos \u00e9t\u00e9 \U0001F4C1"},
      {"invalid bytes replaced", std::string("a\xff\xc0z"), "a\uFFFD\uFFFDz"},
      {"controls replaced", std::string("a\0b\x1b[0m", 7), "a\uFFFDb\uFFFD[0m"},
      {"line breaks kept", "a\nb\tc", "a\nb\tc"},
      {"replacement character kept", "\uFFFD", "\uFFFD"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(EscapeHtml(c.in), c.want);
  }
}

TEST(WebLink, Table) {
  struct Case {
    const char* link;
    bool ok;
  };
  // Looser than SafeLink: plain http, any host and a port are accepted, because only the form of
  // the address counts here. Relative addresses and those starting with "//" are refused since
  // they name no scheme, and a control character spoils even an https address.
  const Case cases[] = {
      {"https://pellix.example/a?b=c", true}, {"http://127.0.0.1:8080/", true},
      {"javascript:alert(1)", false},         {"JavaScript:alert(1)", false},
      {"java\nscript:alert(1)", false},       {"data:text/html,<script>", false},
      {"//evil.example/", false},             {"/relative", false},
      {"https://a.example/\x01", false},      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    EXPECT_EQ(WebLink(c.link), c.ok);
  }
}

}  // namespace
}  // namespace pellix::trayui
