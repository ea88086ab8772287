// The folder and held-deletion commands from a second invocation of the
// program, against a running daemon and the local Pellix Files server.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "base/text.h"
#include "child_test_util.h"
#include "fsx/fs.h"
#include "local-server/testing/server_process.h"
#include "testsupport/temp_dir.h"

namespace pellix::cli {
namespace {

namespace fs = std::filesystem;
using localserver::testing::Account;
using localserver::testing::ServerProcess;
using testing::BackgroundChild;
using testing::ChildResult;
using testing::CliProgram;
using testing::EnvVars;
using testing::RunChild;

class SelectionProcessTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    Result<std::unique_ptr<ServerProcess>> s = ServerProcess::Start();
    ASSERT_TRUE(s.ok()) << s.error().Text();
    server_ = std::move(s).value().release();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(server_, nullptr);
    dir_ = tmp_.Path();
    Result<Account> a = server_->CreateUser();
    ASSERT_TRUE(a.ok()) << a.error().Text();
    account_ = a.value();
  }
  void TearDown() override { daemon_.reset(); }

  std::string root() const { return (dir_ / "folder").string(); }
  EnvVars env() const {
    EnvVars e = {{"PELLIX_SERVER", server_->url()},
                 {"PELLIX_SYNC_ROOT", root()},
                 {"PELLIX_CONFIG_DIR", (dir_ / "settings").string()},
                 {"PELLIX_NO_KEYRING", "1"},
                 {"PELLIX_LOG", (dir_ / "log.txt").string()}};
    // Linux: the daemon trashes into a private folder, never the user's own
    // trash. Under Wine the test script has already done so for the whole
    // run.
    if (fsx::RealFs().OS() != pathx::OS::kWindows) {
      e.push_back({"XDG_DATA_HOME", (dir_ / "data").string()});
    }
    return e;
  }
  ChildResult cli(const std::vector<std::string>& args) {
    ChildResult r = RunChild(CliProgram(), args, env());
    EXPECT_EQ(r.failure, "");
    return r;
  }
  // A command that must succeed with this line.
  void ok(const std::vector<std::string>& args, const std::string& out) {
    ChildResult r = cli(args);
    EXPECT_EQ(r.exitCode, 0) << args[0] << ": " << r.err;
    EXPECT_EQ(r.out, out) << args[0];
  }

  // Asks the daemon for its status until `want` holds, for up to a minute.
  Json waitForStatus(const std::function<bool(const Json&)>& want) {
    Json last;
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (std::chrono::steady_clock::now() < until) {
      ChildResult r = cli({"status", "--json"});
      Result<Json> j = ParseJson(r.out);
      if (r.exitCode == 0 && j.ok() && j.value().value("running", false)) {
        last = j.value().value("status", Json::object());
        if (want(last)) return last;
      }
      if (daemon_->Wait(std::chrono::milliseconds(200)) != -1) {
        ADD_FAILURE() << "the daemon ended: "
                      << testsupport::ReadFile((dir_ / "daemon.out").string());
        return last;
      }
    }
    ADD_FAILURE() << "gave up waiting; last status " << last.dump();
    return last;
  }

  size_t filesUnder(const fs::path& p) const {
    size_t n = 0;
    if (!fs::exists(p)) return 0;
    for (const auto& e : fs::recursive_directory_iterator(p)) n += e.is_regular_file() ? 1 : 0;
    return n;
  }

  static ServerProcess* server_;
  testsupport::TempDir tmp_;
  fs::path dir_;
  Account account_;
  std::unique_ptr<BackgroundChild> daemon_;
};

ServerProcess* SelectionProcessTest::server_ = nullptr;

// Keys whose value is empty are left out of the status, so they are read
// with a default.
bool upToDate(const Json& s) { return s.value("state", "") == "up_to_date"; }
bool holding(const Json& s) { return s.value("attention", "") == "held_deletes"; }

TEST_F(SelectionProcessTest, FoldersAndHeldDeletionsFromTheConsole) {
  const std::string& ws = account_.workspace_id;
  ASSERT_TRUE(server_->PutFile(ws, "Docs/a.txt", "a").ok());
  constexpr size_t kMany = 30;  // above the hold threshold for this few files
  for (size_t i = 0; i < kMany; ++i) {
    ASSERT_TRUE(server_->PutFile(ws, "many/f" + std::to_string(i) + ".txt", "x").ok());
  }
  ChildResult in = cli({"signin", "--code", account_.pairing_code});
  ASSERT_EQ(in.exitCode, 0) << in.err;
  std::string failure;
  daemon_ = BackgroundChild::Start(CliProgram(), {"run"}, env(), (dir_ / "daemon.out").string(),
                                   &failure);
  ASSERT_NE(daemon_, nullptr) << failure;
  waitForStatus([&](const Json& s) {
    return upToDate(s) && filesUnder(fs::path(root()) / "many") == kMany;
  });
  const fs::path docs = fs::path(root()) / "Docs";
  ASSERT_TRUE(fs::exists(docs / "a.txt"));

  // Leaving a synced folder out takes it off this computer, not the server.
  ok({"deselect", "Docs"}, "Done.\n");
  EXPECT_FALSE(fs::exists(docs));
  if (fsx::RealFs().OS() != pathx::OS::kWindows) {
    EXPECT_EQ(testsupport::ReadFile((dir_ / "data/Trash/files/Docs/a.txt").string()), "a");
  }
  ok({"folders"}, "[ ] Docs\n[x] many\n\nUntick with: pellix-files deselect \"Folder\"\n");
  ok({"select", "Docs"}, "Done.\n");
  waitForStatus([&](const Json& s) { return upToDate(s) && fs::exists(docs / "a.txt"); });
  ok({"folders"}, "[x] Docs\n[x] many\n\nUntick with: pellix-files deselect \"Folder\"\n");

  auto hold = [&](const char* step) {
    SCOPED_TRACE(step);
    fs::remove_all(fs::path(root()) / "many");
    Json s = waitForStatus(holding);
    EXPECT_EQ(s.value("held_file_count", 0), static_cast<int>(kMany));
    // The folder is held as one item, or under Wine, which may keep a
    // watched folder a little after its removal, as its files one by one.
    ChildResult text = cli({"status"});
    EXPECT_NE(text.out.find(StrFormat("Waiting: %d item(s) disappeared — pellix-files holds "
                                      "remove|keep\n",
                                      s.value("held_deletes", 0))),
              std::string::npos)
        << text.out;
  };
  hold("first");
  ok({"holds", "keep"}, "Done.\n");
  waitForStatus([&](const Json& s) {
    return upToDate(s) && filesUnder(fs::path(root()) / "many") == kMany;
  });
  hold("second");
  ok({"holds", "remove"}, "Done.\n");
  waitForStatus(upToDate);
  Result<localserver::testing::AdminTree> t = server_->Tree(ws);
  ASSERT_TRUE(t.ok());
  size_t trashed = 0;
  for (const auto& item : t->items) {
    if (item.is_dir) continue;
    EXPECT_TRUE(item.in_trash || item.path.rfind("many/", 0) != 0) << item.path;
    if (item.in_trash && item.name[0] == 'f') ++trashed;
  }
  EXPECT_EQ(trashed, kMany);
  EXPECT_NE(t->Find("Docs/a.txt"), nullptr);

  ok({"quit"}, "Stopping.\n");
  EXPECT_EQ(daemon_->Wait(std::chrono::seconds(60)), 0);
}

}  // namespace
}  // namespace pellix::cli
