// The folder and held-deletion commands from a second invocation of the
// program, against a running daemon and the local Pellix Files server.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/json.h"
#include "base/text.h"
#include "daemon_test_util.h"
#include "fsx/fs.h"

namespace pellix::cli {
namespace {

namespace fs = std::filesystem;
using testing::ChildResult;

class SelectionProcessTest : public testing::DaemonFixture {
 protected:
  // A command that must succeed with this line.
  void ok(const std::vector<std::string>& args, const std::string& out) {
    ChildResult r = cli(args);
    EXPECT_EQ(r.exitCode, 0) << args[0] << ": " << r.err;
    EXPECT_EQ(r.out, out) << args[0];
  }

  size_t filesUnder(const fs::path& p) const {
    size_t n = 0;
    if (!fs::exists(p)) return 0;
    for (const auto& e : fs::recursive_directory_iterator(p)) n += e.is_regular_file() ? 1 : 0;
    return n;
  }
};

bool holding(const Json& s) { return s.value("attention", "") == "held_deletes"; }

TEST_F(SelectionProcessTest, FoldersAndHeldDeletionsFromTheConsole) {
  const std::string& ws = account_.workspace_id;
  ASSERT_TRUE(server_->PutFile(ws, "Docs/a.txt", "a").ok());
  constexpr size_t kMany = 30;  // above the hold threshold for this few files
  for (size_t i = 0; i < kMany; ++i) {
    ASSERT_TRUE(server_->PutFile(ws, "many/f" + std::to_string(i) + ".txt", "x").ok());
  }
  ASSERT_NO_FATAL_FAILURE(signIn());
  ASSERT_NO_FATAL_FAILURE(startDaemon());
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
    int held = s.value("held_deletes", 0);
    EXPECT_NE(text.out.find(StrFormat("Waiting: %d %s disappeared — pellix-files holds "
                                      "remove|keep\n",
                                      held, held == 1 ? "item" : "items")),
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

// What the console sends is judged as typed: a full path or a Windows form
// is refused with the reason, never cleaned into the folder "etc" inside
// the sync folder, which would then leave this computer.
TEST_F(SelectionProcessTest, NamesThatAreNoFolderInsideAreRefused) {
  const std::string& ws = account_.workspace_id;
  ASSERT_TRUE(server_->PutFile(ws, "etc/a.txt", "a").ok());
  ASSERT_NO_FATAL_FAILURE(signIn());
  ASSERT_NO_FATAL_FAILURE(startDaemon());
  const fs::path etc = fs::path(root()) / "etc";
  waitForStatus([&](const Json& s) { return upToDate(s) && fs::exists(etc / "a.txt"); });

  const std::string kNot = "That is not a folder inside the Pellix Files folder: ";
  const std::string kFull =
      kNot + "it is a full path; give the folder's path inside the Pellix Files folder\n";
  struct Case {
    const char* name;
    std::string folder;
    std::string err;
  };
  const Case cases[] = {
      {"absolute", "/etc", kFull},
      {"drive", "C:\\Windows", kFull},
      {"backslash", "etc\\", kNot + "folder names are separated by \"/\", not by \"\\\"\n"},
      {"dot first", "./etc", kNot + "\".\" and \"..\" are not folder names\n"},
      {"trailing slash", "etc/", kNot + "it has an empty folder name\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChildResult r = cli({"deselect", c.folder});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.err);
  }
  ok({"folders"}, "[x] etc\n\nUntick with: pellix-files deselect \"Folder\"\n");
  EXPECT_EQ(testsupport::ReadFile((etc / "a.txt").string()), "a");
  ok({"quit"}, "Stopping.\n");
  EXPECT_EQ(daemon_->Wait(std::chrono::seconds(60)), 0);
}

}  // namespace
}  // namespace pellix::cli
