/*
 * Runs the status page server for real on a loopback port and talks to it over HTTP with httplib,
 * checking answers, headers and the calls that reach a fake back end. The usual path is a one-time
 * link from URL(), the 303 answer whose Location holds the page token, a page view from which the
 * token is read back, and then a form post to /action. An action's outcome shows up in three
 * places, the redirect, the recorded back end call and the message on the next full view, and a
 * full view uses that message up, so the order of requests inside a test matters. Time and
 * randomness come from the fixture, so link expiry and random failures need no waiting.
 */
#include "trayui/server.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <memory>
#include <regex>
#include <stdexcept>
#include <string>
#include <thread>

#include "base/clock.h"
#include "base/crypto.h"
#include "base/text.h"
#include "base/url.h"
#include "fsx/fs.h"
#include "httpd/test_client.h"
#include "testsupport/permissions.h"
#include "testsupport/temp_dir.h"
#include "trayui/testing/fake_backend.h"

namespace pellix::trayui {
namespace {

using testing::FakeBackend;

// Members are destroyed in reverse order of declaration, so server_, declared after the back end,
// clock, flag and log, closes first. The server's worker threads use those objects through the
// hooks set in SetUp, so server_ must stay below them.
class ServerTest : public ::testing::Test {
 protected:
  // Server::New draws 32 random bytes once as a trial, so random_fails_ has to be false while this
  // runs. A fatal failure here makes gtest skip the test body, which is why the tests use server_
  // without checking it.
  void SetUp() override {
    backend_.With([](FakeBackend::Data& d) {
      d.status.state = status::State::kUpToDate;
      d.status.message = "Up to date.";
      d.status.account = "ada@example.com";
      d.info.version = "1.0.1";
      d.info.links = {"https://pellix.example", "https://account.pellix.example",
                      "https://pellix.example/download", "https://help.pellix.example"};
    });
    ServerOptions o;
    o.backend = &backend_;
    // The server logs both from its worker threads and from the thread that calls URL(), so the
    // lines are collected under a mutex.
    o.log = [this](std::string_view line) {
      std::lock_guard<std::mutex> g(log_mu_);
      log_.emplace_back(line);
    };
    o.clock = &clock_;
    // Worker threads call this hook while a test flips the flag, hence the atomic. Failing here
    // reaches page tokens, view nonces and one-time links alike, since they draw from the same
    // source.
    o.random = [this](void* buf, size_t n) {
      if (random_fails_) return Error::New("the random source failed");
      return RandomBytes(buf, n);
    };
    auto s = Server::New(std::move(o));
    ASSERT_TRUE(s.ok()) << s.error().Text();
    server_ = std::move(s).value();
    port_ = std::stoi(server_->Addr().substr(server_->Addr().rfind(':') + 1));
  }

  httplib::Client client() {
    // The read timeout turns a server that never answers into a failed test instead of one that
    // hangs.
    httplib::Client c("127.0.0.1", port_);
    c.set_read_timeout(10, 0);
    return c;
  }

  std::string target(const std::string& url) {
    std::string prefix = "http://" + server_->Addr();
    EXPECT_TRUE(HasPrefix(url, prefix)) << url;
    return url.substr(prefix.size());
  }

  // The exact text originOK() compares an Origin header with: scheme, address and port, with no
  // trailing slash.
  std::string self() const { return "http://" + server_->Addr(); }

  // Opens a one-time link and returns the page's own address it leads to,
  // without the fragment.
  std::string openPage(const char* section = "status") {
    // The request carries no Sec-Fetch-Site, so the server answers with a plain 303 and not with
    // the hop page it uses for launch files. httplib does not follow redirects unless told to,
    // which leaves Location here to read. "/?t=abc#status" is returned as "/?t=abc"; with no '#',
    // find() gives npos and the whole string is kept.
    auto c = client();
    auto r = c.Get(target(server_->URL(section)).c_str());
    EXPECT_TRUE(r);
    if (!r) return "";
    EXPECT_EQ(r->status, 303);
    std::string at = r->get_header_value("Location");
    return at.substr(0, at.find('#'));
  }

  // The page token, read from a page view as a browser would.
  std::string token(const std::string& page_target) {
    // This is a full view, so it also uses up a message waiting for the page. Read the token
    // before posting the action whose message the test wants to see.
    auto c = client();
    auto r = c.Get(page_target.c_str());
    EXPECT_TRUE(r && r->status == 200);
    if (!r) return "";
    std::smatch m;
    EXPECT_TRUE(std::regex_search(r->body, m, std::regex("name=\"t\" value=\"([^\"]+)\"")));
    // The match points into r->body, so it is turned into a string here while the response is
    // still alive. Without a match the result is an empty string.
    return m[1];
  }

  // A form post as the page's own forms make it: browsers send their
  // Origin with every one.
  httplib::Result post(const std::string& body) { return postWith(body, {{"Origin", self()}}); }

  // Adds no Origin by itself: the caller's headers are what the server judges, so a test can leave
  // it out, repeat it or falsify it.
  httplib::Result postWith(const std::string& body, httplib::Headers h) {
    auto c = client();
    return c.Post("/action", h, body, "application/x-www-form-urlencoded");
  }

  // Returns an empty string for a failed request and for any status other than 200, so a search
  // that expects to find nothing also passes on a refusal; such checks need a separate one that
  // the page is not empty. Unless the target asks for a refresh, the view uses up the waiting
  // message.
  std::string page(const std::string& page_target) {
    auto c = client();
    auto r = c.Get(page_target.c_str());
    return r && r->status == 200 ? r->body : "";
  }

  FakeBackend backend_;
  FakeClock clock_;
  std::atomic<bool> random_fails_{false};
  std::mutex log_mu_;
  std::vector<std::string> log_;
  std::unique_ptr<Server> server_;
  int port_ = 0;
};

// Request headers of more than 16 KiB in all, in lines of ordinary length.
httplib::Headers bigHeaders() {
  // By the server's count each line is 8 characters of name, 2000 of value and 4 of separators, so
  // nine lines make 9 * 2012 = 18108 bytes, above the limit of 16384.
  httplib::Headers h;
  for (int i = 0; i < 9; i++) h.emplace("X-Fill-" + std::to_string(i), std::string(2000, 'a'));
  return h;
}

// A copy of the server's refusal text, which is private to server.cc; the two have to be changed
// together.
const char kDeny[] =
    "This page is no longer connected to Pellix Files.\nOpen it again from the Pellix Files "
    "menu.\n";

TEST_F(ServerTest, OneTimeLinks) {
  // location is the tail of a regular expression that must match the whole Location header, so an
  // empty one demands that there is no fragment at all.
  struct Case {
    const char* name;
    const char* section;
    std::chrono::seconds wait;
    int status;
    const char* location;
  };
  const Case cases[] = {
      {"status section", "status", std::chrono::seconds(0), 303, "#status"},
      {"held deletes land at the top of the page", "deletes", std::chrono::seconds(0), 303,
       "#deletes"},
      {"unknown section opens the top", "nonsense", std::chrono::seconds(0), 303, ""},
      {"just inside the time limit", "", std::chrono::seconds(89), 303, ""},
      {"expired", "folders", std::chrono::seconds(90), 401, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The link is made before the clock moves, so wait is its exact age when used, even though the
    // clock keeps its advances from one case to the next. A link dies once its expiry time is at
    // or before now: at 89 seconds 90 <= 89 is false and it works, at 90 seconds 90 <= 90 is true
    // and it is dropped.
    std::string url = server_->URL(c.section);
    clock_.Advance(c.wait);
    auto cl = client();
    auto r = cl.Get(target(url).c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, c.status);
    // Nothing is left in the browser's cookies, which every other port on
    // 127.0.0.1 is sent and may set.
    EXPECT_FALSE(r->has_header("Set-Cookie"));
    if (c.status == 303) {
      // A page token is 32 random bytes in unpadded URL-safe Base64: 256 bits at 6 bits a
      // character round up to 43 characters.
      std::string at = r->get_header_value("Location");
      EXPECT_TRUE(
          std::regex_match(at, std::regex("/\\?t=[A-Za-z0-9_-]{43}" + std::string(c.location))))
          << at;
      // A second visit with the same link is refused.
      auto again = cl.Get(target(url).c_str());
      ASSERT_TRUE(again);
      EXPECT_EQ(again->status, 401);
      EXPECT_EQ(again->body, kDeny);
      // ...but the page's own address shows the page.
      auto view = cl.Get(at.substr(0, at.find('#')).c_str());
      ASSERT_TRUE(view);
      EXPECT_EQ(view->status, 200);
      EXPECT_NE(view->body.find("<title>Pellix Files</title>"), std::string::npos);
    } else {
      // An expired link gets the same words as a used one, because both end in the same check for
      // a live page token.
      EXPECT_EQ(r->body, kDeny);
    }
  }
}

// Adding a link first trims the list to the newest 15. With 16 stored, the seventeenth call
// removes exactly one, the first made, and links 1 to 16 stay usable.
TEST_F(ServerTest, SeventeenthLinkRetiresTheOldest) {
  std::vector<std::string> urls;
  for (int i = 0; i < 17; i++) urls.push_back(server_->URL("status"));
  auto c = client();
  for (int i = 0; i < 17; i++) {
    SCOPED_TRACE(i);
    // Using one link removes only that link, so visiting them in turn does not disturb those still
    // to come.
    auto r = c.Get(target(urls[i]).c_str());
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, i == 0 ? 401 : 303);
  }
}

// Each page opened through a link has its own token and its own messages;
// opening more pages than are kept disconnects the one idle for longest.
TEST_F(ServerTest, PagesAreSeparate) {
  std::string one = openPage();
  std::string two = openPage();
  ASSERT_NE(one, two);
  // token(one) views the page before the post is sent, so it cannot swallow the message that the
  // post leaves.
  ASSERT_EQ(post("t=" + token(one) + "&do=sync")->status, 303);
  // The other page is viewed while the message is still waiting, which shows that the message is
  // tied to the token and not to whichever view comes next.
  EXPECT_EQ(page(two).find("class=\"flash\""), std::string::npos);
  EXPECT_NE(page(one).find("Looking for changes now."), std::string::npos);

  std::vector<std::string> pages{one, two};
  while (pages.size() < size_t{kMaxPages}) pages.push_back(openPage());
  // After this view page two is at the front of the server's list, since it was last used before
  // page one and before the pages opened later.
  ASSERT_FALSE(page(one).empty());  // in use: now the newest
  pages.push_back(openPage());      // one more than are kept
  // The seventeenth page made the server trim its list to 15 before adding, which dropped page
  // two. A refused token changes nothing in the order, so the loop below still finds the other 16
  // pages alive.
  EXPECT_TRUE(page(two).empty());
  for (size_t i = 0; i < pages.size(); i++) {
    SCOPED_TRACE(i);
    if (pages[i] != two) {
      EXPECT_FALSE(page(pages[i]).empty());
    }
  }
}

TEST_F(ServerTest, Actions) {
  // New sync folders inside a folder of this test's own, in the platform's
  // form, so that they are full paths nobody else can change.
  testsupport::TempDir dir;
  std::string in = dir.Join("x");
  // Dropping the "x" leaves the folder's path with the platform's own separator at its end, ready
  // for a name to be appended.
  in.pop_back();
  const std::string pellix = dir.Join("Pellix");
  // The cut counts characters and the expected value below counts bytes, so the two agree only
  // while the temporary folder's path is plain ASCII. The escaped form also has to stay under the
  // 8 KiB body limit, or the answer would be 413.
  const std::string long_path = in + std::string(5000, 'a');
  // Fills up to 4095 one-byte characters and adds two characters of two bytes each, 4097
  // characters in 4099 bytes. Keeping 4096 characters drops only the last one, so the expected
  // path is two bytes shorter; a cut by bytes would split a character.
  const std::string split_path = in + std::string(4095 - in.size(), 'a') + "\u00e9\u00e9";
  std::string at = openPage();
  std::string t = token(at);
  ASSERT_EQ(t.size(), 43u);
  // This list does not limit the folder actions: a name that is not on it but is a well-formed
  // path inside the sync folder still reaches SetSelected, as the normalized case shows.
  backend_.With([](FakeBackend::Data& d) {
    d.folders = {{"Photos", true, false}, {"Photos/2024", true, false}};
  });
  // form leaves out the token, which the loop puts in front. flash is the message as plain text,
  // before the page escapes it.
  struct Case {
    const char* name;
    std::string form;
    std::string call;  // empty: no back end call
    const char* location;
    std::string flash;
  };
  const Case cases[] = {
      {"sync", "do=sync", "SyncNow", "#status", "Looking for changes now."},
      {"pause", "do=pause", "Pause", "#status", "Syncing is paused."},
      {"resume", "do=resume", "Resume", "#status", "Syncing again."},
      {"open folder has no message", "do=open_folder", "OpenSyncFolder", "#status", ""},
      {"sign in", "do=sign_in", "SignIn", "#status",
       "Your browser should open so you can sign in."},
      {"cancel sign in", "do=cancel_sign_in", "CancelSignIn", "#status",
       "Not waiting for the browser any more."},
      {"remove held", "do=holds_remove", "ResolveHeldDeletes remove", "#status",
       "They will be moved to Deleted files on Pellix Files, where they can be restored for 30 "
       "days."},
      {"keep held", "do=holds_keep", "ResolveHeldDeletes keep", "#status",
       "They are being put back."},
      {"quit", "do=quit", "Quit", "#status", "Pellix Files is stopping."},
      {"set root, trimmed", "do=set_root&path=+" + QueryEscape(pellix) + "+",
       "SetRoot " + pellix,
       "#settings",
       "The Pellix Files folder has moved. Nothing was deleted: both folders are compared from "
       "scratch."},
      {"set root, cut to 4096 characters", "do=set_root&path=" + QueryEscape(long_path),
       "SetRoot " + long_path.substr(0, 4096), "#settings",
       "The Pellix Files folder has moved. Nothing was deleted: both folders are compared from "
       "scratch."},
      {"set root, cut between characters",
       "do=set_root&path=" + QueryEscape(split_path),
       "SetRoot " + split_path.substr(0, split_path.size() - 2), "#settings",
       "The Pellix Files folder has moved. Nothing was deleted: both folders are compared from "
       "scratch."},
      {"set root, empty", "do=set_root&path=+++", "", "#settings",
       "Type the full path of the folder you want to use."},
      // It would land in whatever folder the tray happened to start in.
      {"set root, relative", "do=set_root&path=rel2", "", "#settings",
       "Choose a full folder path, such as " + fsx::FullPathExample() + "."},
      {"set root, relative with dots", "do=set_root&path=..%2Frel2", "", "#settings",
       "Choose a full folder path, such as " + fsx::FullPathExample() + "."},
      {"sign out", "do=sign_out", "SignOut", "#settings",
       "Signed out. Your files are still on this computer."},
      {"autostart on", "do=autostart_on", "SetAutostart on", "#settings",
       "Pellix Files will start when you sign in."},
      {"autostart off", "do=autostart_off", "SetAutostart off", "#settings",
       "Pellix Files will not start by itself."},
      {"folder off, trimmed", "do=folder_off&folder=+Photos%2F2024+",
       "SetSelected Photos/2024 off", "#folders", "\"Photos/2024\" is not being synced any more."},
      {"folder off, normalized", "do=folder_off&folder=Cafe%CC%81", "SetSelected Caf\u00e9 off",
       "#folders", "\"Caf\u00e9\" is not being synced any more."},
      // Names that are no folder inside the sync folder are refused as they
      // are, never repaired into one that is ("/etc" is not "etc").
      {"folder absolute", "do=folder_off&folder=%2Fetc", "", "#folders",
       "That is not a folder inside the Pellix Files folder."},
      {"folder with a drive", "do=folder_off&folder=C%3A%5CWindows", "", "#folders",
       "That is not a folder inside the Pellix Files folder."},
      {"folder with backslashes", "do=folder_off&folder=Photos%5C2024", "", "#folders",
       "That is not a folder inside the Pellix Files folder."},
      {"folder holding NUL", "do=folder_off&folder=a%00b", "", "#folders",
       "That is not a folder inside the Pellix Files folder."},
      {"folder with a trailing slash", "do=folder_off&folder=Photos%2F", "", "#folders",
       "That is not a folder inside the Pellix Files folder."},
      {"folder on", "do=folder_on&folder=Photos", "SetSelected Photos on", "#folders",
       "\"Photos\" is being synced again."},
      {"folder outside", "do=folder_on&folder=..%2Foutside", "", "#folders",
       "That is not a folder inside the Pellix Files folder."},
      {"folder empty", "do=folder_off&folder=.", "", "#folders",
       "That is not a folder inside the Pellix Files folder."},
      {"unknown action", "do=format_disk", "", "", "That button is not understood."},
      {"no action", "", "", "", "That button is not understood."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Emptied for each case, so the comparison below also catches a call too many.
    backend_.ClearCalls();
    std::string body = "t=" + t + (c.form.empty() ? "" : "&" + c.form);
    auto r = post(body);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 303);
    // The redirect is built from the token that was posted, so it must be this page's own address
    // plus the section; an action that is not understood has no section and adds no fragment.
    EXPECT_EQ(r->get_header_value("Location"), at + c.location);
    std::vector<std::string> want;
    if (!c.call.empty()) want.push_back(c.call);
    EXPECT_EQ(backend_.Calls(), want);
    // The page's own refresh leaves the message for the next full view.
    EXPECT_EQ(page(at + "&refresh=1").find("class=\"flash\""), std::string::npos);
    // Taking the message here also leaves the page without one for the next case.
    std::string p = page(at);
    if (c.flash.empty()) {
      EXPECT_EQ(p.find("class=\"flash\""), std::string::npos);
    } else {
      // Quotes are escaped like any other text on the page.
      std::string shown = std::regex_replace(c.flash, std::regex("\""), "&#34;");
      // The closing tag is part of the search, so extra text after the message would fail too.
      size_t flash = p.find("<div class=\"flash\" role=\"status\">" + shown + "</div>");
      EXPECT_NE(flash, std::string::npos);
      // Shown in the section the browser comes back to, so it is in view;
      // without one, at the top.
      std::string section = c.location[0] ? std::string(c.location + 1) : "";
      // The closing tag is looked for from the opening one on, so the pair encloses one section or
      // the header. If either the opening tag or the message is missing, its position is npos and
      // the comparison below fails.
      size_t open = section.empty() ? p.find("<header") : p.find("id=\"" + section + "\"");
      size_t close = p.find(section.empty() ? "</header>" : "</section>", open);
      EXPECT_TRUE(open < flash && flash < close) << section;
      // The message is shown once.
      EXPECT_EQ(page(at).find("class=\"flash\""), std::string::npos);
    }
  }
}

// The page's own refresh gets the sections without the style sheet and
// script the page already runs, and only with the page token.
TEST_F(ServerTest, Refresh) {
  std::string at = openPage();
  std::string full = page(at);
  std::string fresh = page(at + "&refresh=1");
  // page() gives an empty string for a refusal, and the checks below that something is absent
  // would pass on that, so it is ruled out first.
  ASSERT_FALSE(fresh.empty());
  EXPECT_NE(full.find("<script nonce="), std::string::npos);
  EXPECT_EQ(fresh.find("<script"), std::string::npos);
  EXPECT_EQ(fresh.find("<style"), std::string::npos);
  for (const char* id : {"status", "problems", "folders", "activity", "settings", "about"}) {
    EXPECT_NE(fresh.find(std::string("<section id=\"") + id + "\""), std::string::npos) << id;
  }
  auto c = client();
  // The page token is checked before the refresh parameter is looked at.
  auto r = c.Get("/?refresh=1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
}

TEST_F(ServerTest, BackEndErrorsBecomeTheMessage) {
  testsupport::TempDir dir;
  // The path has to get past the server's own checks for a full path and for who can change it, or
  // the fake's SetRoot would never be asked and its error never seen.
  const std::string file = dir.WriteFile("hosts");
  std::string at = openPage();
  std::string t = token(at);
  // op is the back end method that is made to fail. Unlike in the test of the actions, flash is
  // written as the page shows it, with quotes already escaped.
  struct Case {
    const char* name;
    const char* op;
    Error err;
    std::string form;
    const char* location;
    const char* flash;  // empty: none
  };
  const Case cases[] = {
      {"first letter raised, full stop added", "Pause", Error::New("pause failed"), "do=pause",
       "#status", "Pause failed."},
      {"section kept", "SetRoot", Error::New("that is a file, not a folder"),
       "do=set_root&path=" + QueryEscape(file), "#settings", "That is a file, not a folder."},
      {"non-letter start", "SetSelected", Error::New("\"x\" is gone"), "do=folder_on&folder=x",
       "#folders", "&#34;x&#34; is gone."},
      {"full stop kept", "Resume", Error::New("not now."), "do=resume", "#status", "Not now."},
      {"empty text, no message", "SignOut", Error::New(""), "do=sign_out", "#settings", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Replaces the whole set of failures, so the error of the case before is gone.
    backend_.With([&](FakeBackend::Data& d) { d.fail = {{c.op, c.err}}; });
    auto r = post("t=" + t + "&" + c.form);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 303);
    EXPECT_EQ(r->get_header_value("Location"), at + c.location);
    std::string p = page(at);
    if (*c.flash) {
      EXPECT_NE(p.find(std::string("role=\"status\">") + c.flash + "</div>"), std::string::npos)
          << p.substr(0, 2000);
    } else {
      // An action that fails with an empty text leaves no message, yet the browser is still sent
      // back to the action's section.
      EXPECT_EQ(p.find("class=\"flash\""), std::string::npos);
    }
  }
}

// Requests a hostile page, program or leaked link could make. Each is
// refused, changes nothing, and never shows the page secret.
TEST_F(ServerTest, HostileRequestsAreRefused) {
  // The order here matters. The second link is made after the clock has moved, so it is still
  // live, while the one made before is 91 seconds old and past its 90. Page tokens have no expiry
  // time, so the token read here goes on working.
  std::string at = openPage();
  std::string t = token(at);
  std::string used = server_->URL("status");
  auto used_answer = client().Get(target(used).c_str());  // now used
  ASSERT_TRUE(used_answer);
  std::string other_page = used_answer->get_header_value("Location");
  other_page = other_page.substr(0, other_page.find('#'));
  std::string expired = server_->URL("status");
  clock_.Advance(std::chrono::seconds(91));
  std::string fresh = server_->URL("status");
  const std::string self = "http://" + server_->Addr();
  const std::string port = std::to_string(port_);
  // A form the server would accept from its own page, so if a refusal slips, a Quit call is
  // recorded.
  const std::string ok_form = "t=" + t + "&do=quit";
  const std::string form_type = "application/x-www-form-urlencoded";
  // Gives a post a good Origin, so that the case is decided by a later check.
  const httplib::Headers own{{"Origin", self}};

  // status tells which check refused. The server goes through header size, host, path, method,
  // Origin, content type, form and then token, so a case must get past the earlier checks to test
  // a later one. The unreadable form, for example, holds a good token and still gets 400, because
  // the form is read before the token is looked up.
  struct Case {
    std::string name;
    std::string method;
    std::string path;
    httplib::Headers headers;
    std::string body;
    std::string content_type;
    int status;
    std::string text;  // empty: not checked
  };
  const Case cases[] = {
      {"reused link", "GET", target(used), {}, "", "", 401, kDeny},
      {"expired link", "GET", target(expired), {}, "", "", 401, kDeny},
      {"made-up link", "GET", "/?o=" + std::string(43, 'A'), {}, "", "", 401, kDeny},
      {"page token as a link", "GET", "/?o=" + t, {}, "", "", 401, kDeny},
      {"link opened from another site", "GET", target(fresh), {{"Sec-Fetch-Site", "cross-site"}},
       "", "", 403, "Not allowed."},
      {"page without its token", "GET", "/", {}, "", "", 401, kDeny},
      {"page with a wrong token", "GET", "/?t=" + std::string(43, 'x'), {}, "", "", 401, kDeny},
      {"page with a shortened token", "GET", "/?t=" + t.substr(1), {}, "", "", 401, kDeny},
      // Cookies of 127.0.0.1 are sent to every port on it: the page token
      // in one, as an older page kept it, opens nothing.
      {"page with the token in a cookie", "GET", "/",
       {{"Cookie", "pellix_window=" + t}}, "", "", 401, kDeny},
      {"page with the token in another cookie", "GET", "/", {{"Cookie", "other=" + t}}, "", "",
       401, kDeny},
      {"page loaded by another port's image", "GET", at, {{"Sec-Fetch-Site", "same-site"}}, "",
       "", 403, "Not allowed."},
      {"page fetched by another site", "GET", at, {{"Sec-Fetch-Site", "cross-site"}}, "", "",
       403, "Not allowed."},
      {"page with two fetch sites", "GET", at,
       {{"Sec-Fetch-Site", "same-origin"}, {"Sec-Fetch-Site", "cross-site"}}, "", "", 403,
       "Not allowed."},
      {"action without secret", "POST", "/action", own, "do=quit", form_type, 401, kDeny},
      {"action with a wrong secret", "POST", "/action", own,
       "t=" + std::string(43, 'x') + "&do=quit", form_type, 401, kDeny},
      {"action with a shortened secret", "POST", "/action", own, "t=" + t.substr(1) + "&do=quit",
       form_type, 401, kDeny},
      {"action with the secret in the address only", "POST", "/action?t=" + t + "&do=quit", own,
       "do=quit", form_type, 401, kDeny},
      {"action with the secret in a cookie only", "POST", "/action",
       {{"Origin", self}, {"Cookie", "pellix_window=" + t}}, "do=quit", form_type, 401, kDeny},
      // A program that learned the secret sends no Origin; the page's own
      // forms always do.
      {"action without an Origin", "POST", "/action", {}, ok_form, form_type, 403,
       "Not allowed."},
      {"action with two Origins", "POST", "/action", {{"Origin", self}, {"Origin", self}},
       ok_form, form_type, 403, "Not allowed."},
      {"action from another port of the same host", "POST", "/action",
       {{"Origin", self}, {"Sec-Fetch-Site", "same-site"}}, ok_form, form_type, 403,
       "Not allowed."},
      {"action fetched by another site", "POST", "/action",
       {{"Origin", self}, {"Sec-Fetch-Site", "cross-site"}}, ok_form, form_type, 403,
       "Not allowed."},
      {"DNS rebinding: page", "GET", at, {{"Host", "evil.example:" + port}}, "", "", 404,
       "Not found."},
      {"DNS rebinding: action", "POST", "/action", {{"Host", "evil.example:" + port}}, ok_form,
       form_type, 404, "Not found."},
      {"localhost is another name", "POST", "/action", {{"Host", "localhost:" + port}}, ok_form,
       form_type, 404, "Not found."},
      {"host without port", "GET", at, {{"Host", "127.0.0.1"}}, "", "", 404, "Not found."},
      {"cross-origin form post from another local page", "POST", "/action",
       {{"Origin", "http://localhost:" + port}}, ok_form, form_type, 403, "Not allowed."},
      {"cross-origin form post from a web site", "POST", "/action",
       {{"Origin", "https://evil.example"}}, ok_form, form_type, 403, "Not allowed."},
      {"opaque origin", "POST", "/action", {{"Origin", "null"}}, ok_form, form_type, 403,
       "Not allowed."},
      {"another local port", "POST", "/action", {{"Origin", "http://127.0.0.1:1"}}, ok_form,
       form_type, 403, "Not allowed."},
      {"foreign referer", "POST", "/action", {{"Referer", "http://127.0.0.1:1/"}}, ok_form,
       form_type, 403, "Not allowed."},
      {"own referer without an Origin", "POST", "/action", {{"Referer", self + at}}, ok_form,
       form_type, 403, "Not allowed."},
      {"GET that tries an action", "GET", "/action?t=" + t + "&do=quit", {}, "", "", 405,
       "Use the buttons on the page."},
      {"POST to the page", "POST", at, own, ok_form, form_type, 405,
       "Use the buttons on the page."},
      {"PUT to the page", "PUT", at, own, ok_form, form_type, 405,
       "Use the buttons on the page."},
      {"DELETE of the action", "DELETE", "/action", own, "", "", 405,
       "Use the buttons on the page."},
      {"text/plain form from another site", "POST", "/action", own, ok_form, "text/plain", 400,
       "Bad request."},
      {"multipart form", "POST", "/action", own,
       "--b\r\nContent-Disposition: form-data; name=\"t\"\r\n\r\n" + t +
           "\r\n--b\r\nContent-Disposition: form-data; name=\"do\"\r\n\r\nquit\r\n--b--\r\n",
       "multipart/form-data; boundary=b", 400, "Bad request."},
      {"unreadable form", "POST", "/action", own, ok_form + "&x=%zz", form_type, 400,
       "Bad request."},
      {"oversized form", "POST", "/action", own, ok_form + "&path=" + std::string(9000, 'a'),
       form_type, 413, ""},
      {"oversized body of another type", "POST", "/action", own, std::string(70000, 'a'),
       "text/plain", 413, ""},
      {"oversized headers", "GET", at, bigHeaders(), "", "", 431, ""},
      {"other path", "GET", "/secret?t=" + t, {}, "", "", 404, "404 page not found"},
      {"path traversal", "GET", "/../action?t=" + t, {}, "", "", 404, ""},
  };
  // Not emptied again inside the loop: a call made by one case also shows up in the cases after
  // it.
  backend_.ClearCalls();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto cl = client();
    // A request built by hand can carry other methods, repeated headers and a Host of its own;
    // httplib fills in the right Host only when none is given.
    httplib::Request req;
    req.method = c.method;
    req.path = c.path;
    req.headers = c.headers;
    if (!c.content_type.empty()) req.set_header("Content-Type", c.content_type);
    req.body = c.body;
    auto r = cl.send(req);
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, c.status);
    if (!c.text.empty()) {
      EXPECT_EQ(r->body, c.text);
    }
    // Many of these requests carry the good token themselves, so this also proves that no refusal
    // echoes it back, here or in a header.
    EXPECT_EQ(r->body.find(t), std::string::npos);
    EXPECT_FALSE(r->has_header("Set-Cookie"));
    for (const auto& [k, v] : r->headers) EXPECT_EQ(v.find(t), std::string::npos) << k;
    // Holds also for answers the HTTP server writes by itself, such as 413, since its error page
    // sets the same headers.
    EXPECT_EQ(r->get_header_value("X-Frame-Options"), "DENY");
    EXPECT_TRUE(backend_.Calls().empty());
  }
  // The refusals took nothing away: the link refused for its fetch site
  // still opens a page, and the page's own requests, as a browser sends
  // them, still work.
  auto cl = client();
  // The link was refused on its fetch site before the server looked it up, so it was not used up.
  // Sec-Fetch-Site alone does not make a launch navigation; that also needs the mode "navigate"
  // and the destination "document".
  auto opened = cl.Get(target(fresh).c_str(), {{"Sec-Fetch-Site", "none"}});
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->status, 303);
  for (const char* site : {"same-origin", "none"}) {
    SCOPED_TRACE(site);
    auto view = cl.Get(at.c_str(), {{"Sec-Fetch-Site", site}});
    ASSERT_TRUE(view);
    EXPECT_EQ(view->status, 200);
  }
  auto r = postWith(ok_form, {{"Origin", self}, {"Sec-Fetch-Site", "same-origin"},
                              {"Referer", self + at}});
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 303);
  r = post("t=" + t + "&do=sync");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 303);
  // The list was last emptied before the refusals, so it holds just these two accepted posts, in
  // order. The fake's Quit leaves the server running, which is why a second post can follow.
  EXPECT_EQ(backend_.Calls(), (std::vector<std::string>{"Quit", "SyncNow"}));
  // The page opened by the other link has its own token, which works for
  // that page alone.
  EXPECT_NE(other_page, at);
  EXPECT_EQ(page(other_page).find("value=\"" + t + "\""), std::string::npos);
  // Needed for the check above it, which would pass on an empty string as well.
  EXPECT_NE(page(other_page), "");
}

// A sync folder that another user of the computer could write into is
// refused before the program is asked to move there; a folder of one's own
// is taken.
TEST_F(ServerTest, SetRootRefusesAFolderOthersCanChange) {
  std::string at = openPage();
  std::string t = token(at);
  testsupport::TempDir dir;
  std::string shared = dir.MakeDir("shared");
  // Where the permission cannot be given there is nothing to refuse, so the test is skipped rather
  // than failed.
  if (Error e = testsupport::LetEveryoneWrite(shared); !e.ok()) {
    GTEST_SKIP() << "this system cannot open a folder to everyone: " << e.Text();
  }
  std::string own = dir.MakeDir("own");
  // flash is compared with the page as it stands, so it must not hold characters that the page
  // escapes. In the second case the folder does not exist yet, and the message names the shared
  // parent, the folder others can change.
  struct Case {
    const char* name;
    std::string path;
    std::string call;  // empty: none
    std::string flash;
  };
  const Case cases[] = {
      {"writable by everyone", shared, "",
       "Other users of this computer can change " + shared +
           ", so your files would not be safe there; choose a folder that only you can change."},
      {"inside a folder everyone can write to", dir.Join("shared/new"), "",
       "Other users of this computer can change " + shared +
           ", so your files would not be safe there; choose a folder that only you can change."},
      {"a folder of one's own", own, "SetRoot " + own,
       "The Pellix Files folder has moved. Nothing was deleted: both folders are compared from "
       "scratch."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    backend_.ClearCalls();
    auto r = post("t=" + t + "&do=set_root&path=" + QueryEscape(c.path));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->get_header_value("Location"), at + "#settings");
    std::vector<std::string> want;
    if (!c.call.empty()) want.push_back(c.call);
    // For the refused folders the list must be empty: the check of who can change the folder comes
    // before SetRoot.
    EXPECT_EQ(backend_.Calls(), want);
    EXPECT_NE(page(at).find("role=\"status\">" + c.flash + "</div>"), std::string::npos);
  }
}

TEST_F(ServerTest, PageHeaders) {
  std::string at = openPage();
  auto c = client();
  // Two views of one address, so that their nonces can be compared.
  auto a = c.Get(at.c_str());
  auto b = c.Get(at.c_str());
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->status, 200);
  EXPECT_EQ(a->get_header_value("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(a->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(a->get_header_value("Referrer-Policy"), "no-referrer");
  EXPECT_EQ(a->get_header_value("Cache-Control"), "no-store, max-age=0");
  EXPECT_EQ(a->get_header_value("X-Frame-Options"), "DENY");
  std::smatch m;
  // The match below points into this string, so it has to be a variable that lives as long as the
  // match is used.
  std::string csp = a->get_header_value("Content-Security-Policy");
  // The whole policy must match, so an added or missing directive fails. The nonce is 16 random
  // bytes, 128 bits, which make 22 Base64 characters.
  ASSERT_TRUE(std::regex_match(
      csp, m,
      std::regex("default-src 'none'; style-src 'nonce-([A-Za-z0-9_-]{22})'; script-src "
                 "'nonce-([A-Za-z0-9_-]{22})'; connect-src 'self'; form-action 'self'; base-uri "
                 "'none'; "
                 "frame-ancestors 'none'")))
      << csp;
  EXPECT_EQ(m[1], m[2]);
  // With default-src 'none' a browser applies the style sheet and runs the script only if their
  // nonce equals the one in the header.
  EXPECT_NE(a->body.find("<style nonce=\"" + m[1].str() + "\">"), std::string::npos);
  EXPECT_NE(a->body.find("<script nonce=\"" + m[1].str() + "\">"), std::string::npos);
  // A new nonce for every view.
  EXPECT_EQ(b->get_header_value("Content-Security-Policy").find(m[1].str()), std::string::npos);
  // Nothing on the page comes from elsewhere.
  EXPECT_EQ(a->body.find(" src="), std::string::npos);
  EXPECT_EQ(a->body.find("<link"), std::string::npos);
  // HEAD answers like GET, without the page.
  auto h = c.Head(at.c_str());
  ASSERT_TRUE(h);
  EXPECT_EQ(h->status, 200);
  EXPECT_TRUE(h->body.empty());
}

TEST_F(ServerTest, RandomSourceFailures) {
  std::string at = openPage();
  std::string t = token(at);
  ASSERT_EQ(post("t=" + t + "&do=sync")->status, 303);  // leaves a message waiting
  // Made while the random source still works, to be tried during the failure and again after it.
  std::string made_before = server_->URL("status");
  random_fails_ = true;
  auto c = client();
  // A view draws its nonce before it takes the waiting message, so this failed view leaves the
  // message in place for the check further down.
  auto r = c.Get(at.c_str());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "Something went wrong.");
  // Without randomness no page can be opened: a link made before cannot be
  // traded for a page token, and new links lead to the page's bare address,
  // which opens nothing.
  auto open = c.Get(target(made_before).c_str());
  ASSERT_TRUE(open);
  // The page token is drawn before the link is looked up, so the failure happens while the link is
  // still stored. In the other order the link would be gone and the retry at the end would get
  // 401.
  EXPECT_EQ(open->status, 500);
  std::string url = server_->URL("status");
  EXPECT_EQ(url, "http://" + server_->Addr() + "/");
  {
    std::lock_guard<std::mutex> g(log_mu_);
    // The two 500 answers above log nothing, so the last line is the one from URL().
    EXPECT_EQ(log_.back(),
              "the Pellix Files window could not make a one-time link: the random source failed");
  }
  random_fails_ = false;
  EXPECT_NE(page(at).find("Looking for changes now."), std::string::npos);
  // The link that could not be traded then still works.
  open = c.Get(target(made_before).c_str());
  ASSERT_TRUE(open);
  EXPECT_EQ(open->status, 303);
  auto failed = Server::New({&backend_, nullptr, nullptr,
                             [](void*, size_t) { return Error::New("no entropy"); }});
  ASSERT_FALSE(failed.ok());
  // The error of the trial draw is passed on without a prefix, unlike a failure to listen or
  // start.
  EXPECT_EQ(failed.error().Text(), "no entropy");
}

// Views, actions and new links at once, as a browser with several
// connections and the tray menu make them.
TEST_F(ServerTest, ConcurrentRequests) {
  std::string at = openPage();
  std::string t = token(at);
  backend_.ClearCalls();
  // Four threads of 15 rounds post 60 actions, the number of calls expected at the end.
  constexpr int kThreads = 4, kRounds = 15;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; i++) {
    threads.emplace_back([&] {
      auto c = client();
      for (int r = 0; r < kRounds; r++) {
        // The shared page outlives the 60 pages opened here although only 16 are kept. Each thread
        // uses it before every open, so at most four pages can be opened between two uses, too few
        // to push it out. Adding many threads, or opens without a use in between, would break
        // that.
        auto view = c.Get(at.c_str());
        auto act = c.Post("/action", {{"Origin", self()}}, "t=" + t + "&do=sync",
                          "application/x-www-form-urlencoded");
        std::string url = server_->URL("folders");
        auto open = c.Get(target(url).c_str());
        // The threads only count what went wrong; the count is judged after they have been joined.
        if (!view || view->status != 200 || !act || act->status != 303 || !open ||
            open->status != 303) {
          failures++;
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(backend_.Calls().size(), size_t{kThreads * kRounds});
}

// Connections that keep sending their headers a byte at a time, each read
// well inside any per-read limit, do not keep the page from a browser: it is
// shown, and its button works, while they go on.
TEST_F(ServerTest, AnswersWhileConnectionsTrickle) {
  // The page is opened and its token read before the slow connections exist, so the requests made
  // later are the only ones under test.
  std::string at = openPage();
  std::string t = token(at);
  backend_.ClearCalls();
  boost::asio::io_context io;
  std::vector<std::unique_ptr<httpd::testing::RawConnection>> slow;
  // Thirty connections against the server's 8 workers: if an unfinished request held a worker,
  // none would be left for the browser.
  for (int i = 0; i < 30; i++) {
    slow.push_back(std::make_unique<httpd::testing::RawConnection>(io, port_));
    ASSERT_TRUE(slow.back()->ok());
    // Ends in the middle of a header line, without the blank line that closes the headers, so the
    // request stays unfinished.
    ASSERT_TRUE(slow.back()->Send("GET / HTTP/1.1\r\nHost: " + server_->Addr() + "\r\nX-Slow: "));
  }
  std::atomic<bool> fresh_done{false};
  // The load, not a synchronisation: a byte to each every 50 ms.
  std::jthread trickler([&] {
    while (!fresh_done) {
      // The result is ignored because the server may close a connection that takes too long over
      // its headers, and that is no failure here.
      for (auto& c : slow) (void)c->Send("a");
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  EXPECT_NE(page(at), "");
  auto act = post("t=" + t + "&do=sync");
  // Must be set before the join, as the loop watches only this flag. For the same reason no fatal
  // check stands between starting the thread and this line: an early return would leave the
  // thread's destructor waiting for ever.
  fresh_done = true;
  trickler.join();
  ASSERT_TRUE(act);
  EXPECT_EQ(act->status, 303);
  EXPECT_EQ(backend_.Calls(), std::vector<std::string>{"SyncNow"});
}

TEST_F(ServerTest, CloseStopsServingOnce) {
  std::string at = openPage();
  EXPECT_TRUE(server_->Close().ok());
  // The second call finds the server already marked as closed and returns at once; the destructor
  // at the end of the test takes the same way.
  EXPECT_TRUE(server_->Close().ok());
  auto c = client();
  // Keeps the wait short on a system that leaves the attempt unanswered instead of refusing it.
  c.set_connection_timeout(2, 0);
  // False means that no answer came at all, which is different from an error status.
  EXPECT_FALSE(c.Get(at.c_str()));
}

// A back end that fails in a way nobody planned for.
class ThrowingBackend : public FakeBackend {
 public:
  // Building a page view calls this on a worker thread, so the exception has to be caught by the
  // server's request wrapper, which answers 500 and logs its text.
  status::Status Status() override {
    if (throw_) throw std::runtime_error("status exploded");
    return FakeBackend::Status();
  }
  // Atomic because the test clears it while worker threads may read it.
  std::atomic<bool> throw_{true};
};

TEST(ServerCrash, AnswersAndKeepsServing) {
  // The back end, the log and its mutex are declared before the server so that they outlive it.
  ThrowingBackend b;
  std::vector<std::string> log;
  std::mutex mu;
  auto s = Server::New(&b, [&](std::string_view line) {
    std::lock_guard<std::mutex> g(mu);
    log.emplace_back(line);
  });
  ASSERT_TRUE(s.ok());
  std::string addr = (*s)->Addr();
  httplib::Client c("127.0.0.1", std::stoi(addr.substr(addr.rfind(':') + 1)));
  // With no section the redirect has no fragment, so Location can be requested just as it is.
  // Trading the link does not touch the back end, so it works although Status throws.
  std::string url = (*s)->URL("");
  auto open = c.Get(url.substr(url.find("/?")).c_str());
  ASSERT_TRUE(open);
  std::string at = open->get_header_value("Location");
  auto r = c.Get(at.c_str());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 500);
  EXPECT_EQ(r->body, "Something went wrong.");
  // The headers set before the failure are cleared for the 500 answer, so this one must have been
  // set again.
  EXPECT_EQ(r->get_header_value("X-Frame-Options"), "DENY");
  {
    std::lock_guard<std::mutex> g(mu);
    ASSERT_FALSE(log.empty());
    EXPECT_EQ(log.back(), "the Pellix Files window recovered from a failure: status exploded");
  }
  b.throw_ = false;
  // The same address works again, so the page token survived the failure.
  r = c.Get(at.c_str());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

TEST(ServerNew, NeedsABackEnd) {
  // The missing back end is noticed before the random source is tried or a port is opened.
  auto s = Server::New(nullptr, nullptr);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "the window has nothing to show");
}

TEST(ServerNew, TwoServersHaveTheirOwnSecrets) {
  FakeBackend b;
  auto one = Server::New(&b, nullptr);
  auto two = Server::New(&b, nullptr);
  ASSERT_TRUE(one.ok() && two.ok());
  // Both servers are listening at the same time, so the system cannot give them the same port.
  EXPECT_NE((*one)->Addr(), (*two)->Addr());
  // A page token from one does not open the other (a page left open after
  // a restart meets the same refusal).
  auto first = [&](Server& s) {
    // Trades a link for a page and returns the client with the page's address, or with an empty
    // address if no answer came, which the prefix check below then catches.
    std::string url = s.URL("");
    httplib::Client c("127.0.0.1", std::stoi(s.Addr().substr(s.Addr().rfind(':') + 1)));
    auto r = c.Get(url.substr(url.find("/?")).c_str());
    return std::make_pair(std::move(c), r ? r->get_header_value("Location") : "");
  };
  auto [c1, at1] = first(**one);
  auto [c2, at2] = first(**two);
  ASSERT_TRUE(HasPrefix(at1, "/?t=") && HasPrefix(at2, "/?t="));
  EXPECT_NE(at1, at2);
  // Sends the first server's page token to the second. Each server keeps its own list of pages, so
  // the token is unknown there.
  auto r = c2.Get(at1.c_str());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 401);
}

}  // namespace
}  // namespace pellix::trayui
