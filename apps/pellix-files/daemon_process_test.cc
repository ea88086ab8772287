// The daemon as a real process against the local Pellix Files server, and
// further invocations of the program talking to it over the control
// channel.
#include <gtest/gtest.h>
#include <httplib.h>

#include <filesystem>
#include <regex>
#include <sstream>

#include "base/json.h"
#include "daemon_test_util.h"

namespace pellix::cli {
namespace {

using testing::BackgroundChild;
using testing::ChildResult;

std::string readFile(const std::filesystem::path& p) { return testsupport::ReadFile(p.string()); }

class DaemonProcessTest : public testing::DaemonFixture {};


TEST_F(DaemonProcessTest, SteeredFromASecondInvocation) {
  ASSERT_TRUE(server_->PutFile(account_.workspace_id, "Docs/hello.txt", "hello").ok());
  ASSERT_NO_FATAL_FAILURE(signIn());
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  waitForStatus(upToDate);
  EXPECT_EQ(readFile(std::filesystem::path(root()) / "Docs" / "hello.txt"), "hello");
  std::string secret =
      ParseJson(readFile(handshake())).value().value("secret", std::string("missing"));

  const std::string other = (dir_ / "other folder").string();
  const std::string not_folder = "That is not a folder inside the Pellix Files folder\n";
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int exit_code;
    std::string out;  // "" : only the start is compared, with out_start
    std::string err = "";
    std::string out_start = "";
  } cases[] = {
      {"status", {"status"}, 0, "", "", "State:   up_to_date\n         Up to date.\nAccount: "},
      {"sync", {"sync", "--wait"}, 0, "Looking for changes now.\n"},
      {"folders", {"folders"}, 0,
       "[x] Docs\n\nUntick with: pellix-files deselect \"Folder\"\n"},
      {"problems", {"problems"}, 0, "Nothing is stuck.\n"},
      {"activity json", {"activity", "--json"}, 0, "", "", "[{\"at\":"},
      {"select the sync folder itself", {"select", "/"}, 1, "", not_folder},
      {"deselect outside the folder", {"deselect", "../elsewhere"}, 1, "", not_folder},
      {"holds keep without a hold", {"holds", "keep"}, 0, "Done.\n"},
      {"signin while running", {"signin", "--code", "ABCDEFGH"}, 1, "",
       "Pellix-files is already running — stop it first (pellix-files quit), then sign in\n"},
      {"a second daemon", {"run"}, 1, "",
       "Another copy of Pellix Files is already running on this computer\n"},
      {"where", {"where"}, 0, "", "", "Sync folder:  " + root() + "\nSettings:     " + settings()},
      {"where with another folder", {"where", "--root", other}, 0, "", "",
       "Sync folder:  " + other + "\n"},
      {"pause", {"pause"}, 0, "Syncing is paused.\n"},
      {"status while paused", {"status"}, 0, "", "", "State:   paused\n         Syncing is paused.\n"},
      {"resume", {"resume"}, 0, "Syncing again.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildResult r = cli(c.args);
    EXPECT_EQ(r.exitCode, c.exit_code) << r.err;
    EXPECT_EQ(r.err, c.err);
    if (c.out_start.empty()) {
      EXPECT_EQ(r.out, c.out);
    } else {
      EXPECT_EQ(r.out.substr(0, c.out_start.size()), c.out_start) << r.out;
    }
  }
  ChildResult act = cli({"activity"});
  EXPECT_NE(act.out.find("Downloaded                       Docs/hello.txt\n"), std::string::npos)
      << act.out;

  ChildResult quit = cli({"quit"});
  EXPECT_EQ(quit.out, "Stopping.\n");
  EXPECT_EQ(daemon_->Wait(std::chrono::seconds(60)), 0);
  EXPECT_FALSE(std::filesystem::exists(handshake()));
  ChildResult after = cli({"status"});
  EXPECT_EQ(after.out.substr(0, 48), "Pellix Files is not running. (pellix-files run)\n");

  // The daemon printed each state once per change, and neither its output
  // nor the log holds the control secret or an access token.
  std::string out = readFile(dir_ / "daemon.out");
  EXPECT_NE(out.find("up_to_date: Up to date.\n"), std::string::npos) << out;
  EXPECT_NE(out.find("paused: Syncing is paused.\n"), std::string::npos) << out;
  std::string log = readFile(dir_ / "log.txt");
  EXPECT_NE(log.find(" stopping\n"), std::string::npos);
  std::regex token("pfx_[A-Za-z0-9_-]{8,}");
  for (const std::string* text : {&out, &log}) {
    EXPECT_EQ(text->find(secret), std::string::npos);
    EXPECT_FALSE(std::regex_search(*text, token));
  }
  std::istringstream lines(out);
  std::string line, previous;
  while (std::getline(lines, line)) {
    EXPECT_NE(line, previous) << "repeated line";
    previous = line;
  }
}

TEST_F(DaemonProcessTest, StatusAndSignOutWithoutADaemon) {
  ChildResult r = cli({"status"});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.out,
            "Pellix Files is not running. (pellix-files run)\nState:   signed_out\n"
            "         Sign in to start syncing.\nFolder:  " + root() + "\n");
  ChildResult short_code = cli({"signin", "--code", "ABCDE"});
  EXPECT_EQ(short_code.exitCode, 1);
  EXPECT_EQ(short_code.err, "That pairing code looks too short\n");

  ASSERT_NO_FATAL_FAILURE(signIn());
  ChildResult j = cli({"status", "--json"});
  Json parsed = ParseJson(j.out).value();
  EXPECT_EQ(parsed["running"], false);
  EXPECT_EQ(parsed["status"]["account"], account_.email);
  EXPECT_EQ(j.out.substr(0, 22), "{\n  \"running\": false,\n");

  ChildResult out = cli({"signout"});
  EXPECT_EQ(out.exitCode, 0) << out.err;
  EXPECT_EQ(out.out, "Signed out. Your files are still on this computer.\n");
  ChildResult again = cli({"status"});
  EXPECT_NE(again.out.find("State:   signed_out\n"), std::string::npos) << again.out;
}

// A control channel that cannot start (here: a folder where its file goes)
// is logged, and the folder keeps syncing; other invocations find no daemon.
TEST_F(DaemonProcessTest, KeepsSyncingWithoutItsControlChannel) {
  ASSERT_TRUE(server_->PutFile(account_.workspace_id, "a.txt", "a").ok());
  ASSERT_NO_FATAL_FAILURE(signIn());
  std::filesystem::create_directories(handshake() / "in the way");
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  std::filesystem::path synced = std::filesystem::path(root()) / "a.txt";
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (readFile(synced) != "a" && std::chrono::steady_clock::now() < until) {
    ASSERT_EQ(daemon_->Wait(std::chrono::milliseconds(100)), -1) << readFile(dir_ / "daemon.out");
  }
  EXPECT_EQ(readFile(synced), "a");
  EXPECT_NE(readFile(dir_ / "log.txt").find(" the local control channel could not start: "),
            std::string::npos);
  ChildResult r = cli({"pause"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "Pellix-files is not running — start it with: pellix-files run\n");
  if (BackgroundChild::InterruptSupported()) {
    ASSERT_TRUE(daemon_->Interrupt());
    EXPECT_EQ(daemon_->Wait(std::chrono::seconds(60)), 0);
    EXPECT_TRUE(std::filesystem::is_directory(handshake()));
  }
}

// A daemon that turns requests away after too many wrong secrets is still
// running: every command says that and when to try again, never that the
// daemon is gone or that its database belongs to another copy.
TEST_F(DaemonProcessTest, CommandsTellARefusalForNow) {
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  waitForStatus([](const Json&) { return true; });
  Json hs = ParseJson(readFile(handshake())).value();
  int port = hs.value("port", 0);
  ASSERT_GT(port, 0);
  httplib::Client raw("127.0.0.1", port);
  const httplib::Headers wrong = {{"X-Pellix-Control", "0"}};
  const httplib::Headers right = {{"X-Pellix-Control", hs.value("secret", std::string())}};
  // Locks the console out for the rest of the daemon's current minute.
  auto lockOut = [&] {
    for (int i = 0; i < 21; i++) {
      auto r = raw.Post("/status", wrong, "", "text/plain");
      ASSERT_TRUE(r) << i;
      ASSERT_TRUE(r->status == 403 || r->status == 429) << i << ": " << r->status;
    }
  };
  // Still locked out now means nothing ended the lock-out since it began,
  // so a command run in between met it.
  auto stillLockedOut = [&] {
    auto r = raw.Post("/status", right, "", "text/plain");
    return r && r->status == 429;
  };
  const std::string refused =
      "The running copy of Pellix Files is refusing requests for now: it was sent too many "
      "requests or too many with a wrong secret; try again in 60 seconds\n";
  // One command of each way of reaching the daemon; none of them stops it.
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"status"},
                                             {"status", "--json"},
                                             {"pause"},
                                             {"holds", "keep"},
                                             {"select", "Docs"},
                                             {"problems"},
                                             {"folders"},
                                             {"signout"},
                                             {"signin", "--code", "ABCDEFGH"}}) {
    SCOPED_TRACE(args[0] + (args.size() > 1 ? " " + args[1] : ""));
    // The daemon's minute may end while a command runs; the next try
    // starts a fresh one.
    bool met = false;
    for (int attempt = 0; attempt < 2 && !met; attempt++) {
      ASSERT_NO_FATAL_FAILURE(lockOut());
      ChildResult r = cli(args);
      if (!stillLockedOut()) continue;
      met = true;
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.err, refused);
      EXPECT_EQ(r.out, "");
    }
    EXPECT_TRUE(met) << "the lock-out ended during both tries";
  }
  EXPECT_EQ(daemon_->Wait(std::chrono::milliseconds(0)), -1) << "the daemon ended";
}

TEST_F(DaemonProcessTest, InterruptStopsCleanly) {
  if (!BackgroundChild::InterruptSupported()) {
    GTEST_SKIP() << "Ctrl+C reaches a whole console group here, not one process";
  }
  ASSERT_NO_FATAL_FAILURE(signIn());
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  waitForStatus(upToDate);
  ASSERT_TRUE(daemon_->Interrupt());
  EXPECT_EQ(daemon_->Wait(std::chrono::seconds(60)), 0);
  EXPECT_FALSE(std::filesystem::exists(handshake()));
  EXPECT_NE(readFile(dir_ / "log.txt").find(" stopping\n"), std::string::npos);
}

}  // namespace
}  // namespace pellix::cli
