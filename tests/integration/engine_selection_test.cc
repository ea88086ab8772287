// The user's own commands end to end: answering the held-deletions
// question both ways for each side, leaving folders out and taking them back
// in, and pausing, leaving a folder out and moving the sync folder while a
// pass runs. Whatever the answer, nothing is deleted for good: it is in the
// server's trash or in this computer's.
#include <algorithm>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine_rig.h"
#include "folder_link_test_util.h"
#include "fsx/testing/fs_wrapper.h"
#include "state/store.h"
#include "testsupport/gate.h"
#include "testsupport/scoped_env.h"
#include "testsupport/wait.h"
#include "testsupport/wine.h"
#include "tray/menu_model.h"

namespace pellix::engine::testing {
namespace {

bool windowsBuild() { return fsx::RealFs().OS() == pathx::OS::kWindows; }

// Linux: this program trashes into a private $XDG_DATA_HOME, never the
// user's own trash. Under Wine the test script already points the Recycle
// Bin at a private folder of its own, which Wine keeps as a freedesktop
// trash.
const std::string kDataHome = [] {
  if (windowsBuild()) return testsupport::GetEnv("XDG_DATA_HOME").value_or("");
  static testsupport::TempDir dir;
  std::string home = dir.Join("data");
  fs::create_directories(home);
  testsupport::SetEnv("XDG_DATA_HOME", home);
  return home;
}();

// The folder where this computer's trash keeps what it took; nullopt where
// a test cannot look into it (the Recycle Bin of a real Windows).
std::optional<fs::path> trashFiles() {
  if (kDataHome.empty()) return std::nullopt;
  if (!windowsBuild()) return fs::path(kDataHome) / "Trash" / "files";
  if (!testsupport::OnWine()) return std::nullopt;
  // Wine shows the Linux file system as drive Z:.
  std::string p = "Z:" + kDataHome + "/Trash/files";
  for (char& c : p) {
    if (c == '/') c = '\\';
  }
  return fs::path(p);
}

// What the trash holds of an item that had this name: its files and
// folders (relative to the item, "" for the item when it is a file), as
// Side has them. Names are unique per test,
// so another program's items never match.
Side trashedAs(const std::string& name) {
  Side out;
  std::optional<fs::path> files = trashFiles();
  if (!files || !fs::exists(*files)) return out;
  for (const auto& e : fs::directory_iterator(*files)) {
    std::string n = e.path().filename().string();
    if (n.rfind(name, 0) != 0) continue;
    if (!e.is_directory()) {
      out[""] = "=" + readFile(e.path());
      continue;
    }
    for (const auto& f : fs::recursive_directory_iterator(e.path())) {
      out[fs::relative(f.path(), e.path()).generic_string()] =
          f.is_directory() ? "" : "=" + readFile(f.path());
    }
  }
  return out;
}

std::string uniqueName(const std::string& prefix) {
  return prefix + "-" + HexEncode(RandomString(4).value_or("x"));
}

// The server's items in its trash below a path of the workspace, as content
// hashes relative to that path.
Side serverTrashUnder(EngineRig& rig, const std::string& dir) {
  Side out;
  Result<localserver::testing::AdminTree> t = rig.srv().Tree(rig.account.workspace_id);
  EXPECT_TRUE(t.ok());
  if (!t.ok()) return out;
  std::string prefix = "Deleted files/" + dir + "/";
  for (const auto& item : t->items) {
    if (!item.in_trash || item.is_dir || item.path.rfind(prefix, 0) != 0) continue;
    out[item.path.substr(prefix.size())] = "=" + item.sha256;
  }
  return out;
}

std::string serverId(EngineRig& rig, const std::string& path) {
  Result<localserver::testing::AdminTree> t = rig.srv().Tree(rig.account.workspace_id);
  EXPECT_TRUE(t.ok());
  if (!t.ok()) return "";
  const localserver::testing::AdminItem* item = t->Find(path);
  EXPECT_NE(item, nullptr) << path;
  return item ? item->id : "";
}

// Entries of a side below a folder, relative to it.
Side under(const Side& side, const std::string& dir) {
  Side out;
  for (const auto& [path, v] : side) {
    if (path.rfind(dir + "/", 0) == 0) out[path.substr(dir.size() + 1)] = v;
  }
  return out;
}

Side hashed(const Side& contents) {
  Side out;
  for (const auto& [path, v] : contents) out[path] = "=" + Sha256Hex(v.substr(1));
  return out;
}

void writeLocal(EngineRig& rig, const std::string& rel, const std::string& data) {
  fs::path p = fs::path(rig.root()) / rel;
  writeFile(p, data);
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::minutes(5));
}

bool heldDeletes(const plan::Status& s) {
  return s.state == plan::State::kAttention && s.attention == plan::Attention::kHeldDeletes;
}

// 600 files disappear on one side, far above the hold threshold. The first
// time the user puts them back, the second time removes them on the other
// side too; the removed files end up in the other side's trash.
TEST(EngineSelection, HeldDeletionsAnsweredBothWays) {
  ServerProcess* srv = sharedServer();
  if (!srv) GTEST_SKIP() << "no local server";
  constexpr int kFiles = 600;
  // A pass moving 600 files takes minutes on a slow two-core machine under
  // Wine. Each step waits for its pass's status; the limit only keeps a stuck
  // engine from hanging the run. A step that did not finish ends the case:
  // the next step would change a folder that pass is still filling (a folder
  // removed on the server while the pass puts files back keeps the ones it
  // uploads afterwards), and its failures would only blur the first one.
  constexpr std::chrono::seconds kPassLimit = std::chrono::minutes(5);
  auto upToDate = [](const plan::Status& s) { return s.state == plan::State::kUpToDate; };
  struct Case {
    const char* name;
    bool on_server;  // the files disappear on the server (else on this computer)
    const char* question;
  } cases[] = {
      {"gone from this computer", false,
       "600 files are gone from this computer. Remove them from Pellix Files too, or put them "
       "back?"},
      {"gone from the server", true,
       "600 files are gone from Pellix Files. Remove them from this computer too, or put them "
       "back?"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EngineRig rig(srv);
    const std::string& ws = rig.account.workspace_id;
    const std::string dir = uniqueName("held");
    for (int i = 0; i < kFiles; ++i) {
      ASSERT_TRUE(srv->PutFile(ws, dir + "/f" + std::to_string(i) + ".txt",
                               "content " + std::to_string(i))
                      .ok());
    }
    ASSERT_TRUE(srv->PutFile(ws, "stays.txt", "stays").ok());
    ASSERT_NO_FATAL_FAILURE(rig.Start());
    ASSERT_TRUE(upToDate(rig.SyncUntilUpToDate(kPassLimit)));
    ASSERT_TRUE(upToDate(rig.SyncUntilUpToDate(kPassLimit)));
    const Side contents = under(rig.Local(), dir);
    ASSERT_EQ(contents.size(), static_cast<size_t>(kFiles));

    auto hold = [&](const char* step) {
      SCOPED_TRACE(step);
      Side remote = rig.Remote();
      Side local = rig.Local();
      if (c.on_server) {
        ASSERT_TRUE(srv->DeleteItem(ws, serverId(rig, dir)).ok());
        remote = rig.Remote();
        rig.engine->SyncNow();
      } else {
        ASSERT_NO_FATAL_FAILURE(
            rig.ChangeWhileStopped([&] { fs::remove_all(fs::path(rig.root()) / dir); }));
        local = rig.Local();
      }
      plan::Status s = rig.WaitFor(heldDeletes, kPassLimit);
      ASSERT_TRUE(heldDeletes(s));
      EXPECT_EQ(s.message, c.question);
      EXPECT_EQ(s.held_file_count, kFiles);
      EXPECT_GT(s.held_deletes, 0);
      // While the question waits, neither side loses anything more.
      EXPECT_EQ(rig.Remote(), remote);
      EXPECT_EQ(rig.Local(), local);
    };

    ASSERT_NO_FATAL_FAILURE(hold("first hold"));
    // Put back: the files come back from the side that still has them.
    ASSERT_TRUE(rig.engine->ResolveHeldDeletes(false).ok());
    plan::Status kept = rig.SyncUntilUpToDate(kPassLimit);
    ASSERT_TRUE(upToDate(kept));
    EXPECT_EQ(kept.held_deletes, 0);
    EXPECT_EQ(under(rig.Local(), dir), contents);
    EXPECT_EQ(under(rig.Remote(), dir), hashed(contents));
    EXPECT_EQ(rig.LocalAsRemote(), rig.Remote());

    ASSERT_NO_FATAL_FAILURE(hold("second hold"));
    // Remove: the other side lets them go too, into its trash.
    ASSERT_TRUE(rig.engine->ResolveHeldDeletes(true).ok());
    plan::Status removed = rig.SyncUntilUpToDate(kPassLimit);
    ASSERT_TRUE(upToDate(removed));
    EXPECT_EQ(removed.held_deletes, 0);
    EXPECT_EQ(under(rig.Local(), dir), Side());
    EXPECT_EQ(under(rig.Remote(), dir), Side());
    EXPECT_EQ(rig.LocalAsRemote(), rig.Remote());
    EXPECT_EQ(rig.Remote().count("stays.txt"), 1u);
    if (c.on_server) {
      if (trashFiles()) {
        EXPECT_EQ(trashedAs(dir), contents);
      }
    } else {
      EXPECT_EQ(serverTrashUnder(rig, dir), hashed(contents));
    }
    // The next pass asks nothing again.
    plan::Status after = rig.SyncUntilUpToDate(kPassLimit);
    EXPECT_EQ(after.attention, plan::Attention::kNone);
  }
}

plan::Status upToDateOrStuck(EngineRig& rig) {
  return rig.WaitFor([](const plan::Status& s) {
    return s.state == plan::State::kUpToDate || s.state == plan::State::kAttention;
  });
}

// A folder left out of sync leaves this computer only when all of it is as
// last synced, and only into the trash; the server keeps everything either
// way, and taking the folder back in brings it back.
TEST(EngineSelection, LeavingFoldersOutAndTakingThemBack) {
  ServerProcess* srv = sharedServer();
  if (!srv) GTEST_SKIP() << "no local server";
  EngineRig rig(srv);
  const std::string& ws = rig.account.workspace_id;
  const std::string clean = uniqueName("clean");
  const std::string edited = uniqueName("edited");
  ASSERT_TRUE(srv->PutFile(ws, clean + "/a.txt", "a").ok());
  ASSERT_TRUE(srv->PutFile(ws, clean + "/sub/b.txt", "b").ok());
  ASSERT_TRUE(srv->PutFile(ws, edited + "/c.txt", "c").ok());
  ASSERT_TRUE(srv->PutFile(ws, "top.txt", "top").ok());
  ASSERT_NO_FATAL_FAILURE(rig.Start());
  rig.SyncUntilUpToDate();
  rig.SyncUntilUpToDate();
  const Side remote = rig.Remote();
  const Side clean_local = under(rig.Local(), clean);

  Result<std::vector<plan::Folder>> folders = rig.engine->Folders();
  ASSERT_TRUE(folders.ok()) << folders.error().Text();
  EXPECT_EQ(*folders, (std::vector<plan::Folder>{{clean, true, false},
                                                 {clean + "/sub", true, false},
                                                 {edited, true, false}}));
  // A file on the server is no folder to leave out.
  EXPECT_EQ(rig.engine->SetSelected("top.txt", false).Text(),
            "\"top.txt\" is a file on Pellix Files, not a folder");

  // Paused, so that the problem is read before a pass replaces the list.
  ASSERT_TRUE(rig.engine->Pause().ok());
  writeLocal(rig, edited + "/c.txt", "changed here, not uploaded yet");
  ASSERT_TRUE(rig.engine->SetSelected(edited, false).ok());
  EXPECT_EQ(readFile(fs::path(rig.root()) / edited / "c.txt"), "changed here, not uploaded yet");
  std::vector<plan::Problem> problems = rig.engine->Problems();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].path, edited);
  EXPECT_EQ(problems[0].kind, plan::ProblemKind::kSkipped);
  EXPECT_EQ(problems[0].message,
            "\"" + edited +
                "\" is not being synced any more, but it was kept on this computer because some "
                "files in it have changes that are not on Pellix Files yet");

  ASSERT_TRUE(rig.engine->SetSelected(clean, false).ok());
  EXPECT_FALSE(fs::exists(fs::path(rig.root()) / clean));
  if (trashFiles()) {
    EXPECT_EQ(trashedAs(clean), clean_local);
  }
  // Left out already: nothing more happens.
  ASSERT_TRUE(rig.engine->SetSelected(clean, false).ok());
  ASSERT_TRUE(rig.engine->Resume().ok());
  upToDateOrStuck(rig);
  rig.SyncUntilUpToDate();
  // Nothing left out was touched on the server, the edit stayed here.
  EXPECT_EQ(rig.Remote(), remote);
  EXPECT_EQ(readFile(fs::path(rig.root()) / edited / "c.txt"), "changed here, not uploaded yet");
  folders = rig.engine->Folders();
  ASSERT_TRUE(folders.ok());
  EXPECT_EQ(*folders, (std::vector<plan::Folder>{{clean, false, false},
                                                 {clean + "/sub", false, false},
                                                 {edited, false, false}}));

  // A folder below a left-out one stays out; its parent brings both back.
  ASSERT_TRUE(rig.engine->SetSelected(clean + "/sub", true).ok());
  rig.SyncUntilUpToDate();
  EXPECT_FALSE(fs::exists(fs::path(rig.root()) / clean));
  ASSERT_TRUE(rig.engine->SetSelected(clean, true).ok());
  ASSERT_TRUE(rig.engine->SetSelected(edited, true).ok());
  rig.SyncUntilUpToDate();
  rig.SyncUntilUpToDate();
  EXPECT_EQ(under(rig.Local(), clean), clean_local);
  // The edit kept on this computer goes up once the folder is synced again.
  EXPECT_EQ(rig.Remote().at(edited + "/c.txt"),
            "=" + Sha256Hex("changed here, not uploaded yet"));
  EXPECT_EQ(rig.LocalAsRemote(), rig.Remote());
  EXPECT_EQ(serverTrashUnder(rig, clean), Side());
}

// A folder reached through a link inside the sync folder is never moved
// when it is left out of sync: the scan does not look below a link, so
// trashing it would take what the link points at, outside the sync folder.
// The folder stays out of sync and a problem says why it stayed.
TEST(EngineSelection, LeavingOutAFolderBehindALinkMovesNothing) {
  ServerProcess* srv = sharedServer();
  if (!srv) GTEST_SKIP() << "no local server";
  EngineRig rig(srv);
  const std::string& ws = rig.account.workspace_id;
  const std::string top = uniqueName("linked");
  const std::string inner = uniqueName("inner");
  const std::string folder = top + "/" + inner;
  ASSERT_TRUE(srv->PutFile(ws, folder + "/x.txt", "x").ok());
  ASSERT_NO_FATAL_FAILURE(rig.Start());
  rig.SyncUntilUpToDate();
  ASSERT_TRUE(fs::exists(fs::path(rig.root()) / folder / "x.txt"));

  // Paused, so that no pass runs on the changed folder and the problem is
  // read before a pass replaces the list.
  ASSERT_TRUE(rig.engine->Pause().ok());
  const fs::path outside = rig.dir.Join("outside");
  writeFile(outside / inner / "x.txt", "kept outside");
  fs::remove_all(fs::path(rig.root()) / top);
  Error linked = MakeFolderLink((fs::path(rig.root()) / top).string(), outside.string());
  if (!linked.ok()) {
    GTEST_SKIP() << (testsupport::OnWine() ? "Wine makes no junctions: "
                                           : "no link to a folder can be made here: ")
                 << linked.Text() << " (LeavingOutAFolderBehindAReparsePointMovesNothing stands in)";
  }

  ASSERT_TRUE(rig.engine->SetSelected(folder, false).ok());
  EXPECT_EQ(readFile(outside / inner / "x.txt"), "kept outside");
  if (trashFiles()) {
    EXPECT_EQ(trashedAs(inner), Side());
  }
  std::vector<plan::Problem> problems = rig.engine->Problems();
  ASSERT_EQ(problems.size(), 1u);
  EXPECT_EQ(problems[0].path, folder);
  EXPECT_EQ(problems[0].kind, plan::ProblemKind::kSkipped);
  EXPECT_FALSE(problems[0].retrying);
  EXPECT_EQ(problems[0].message,
            "\"" + folder + "\" is not being synced any more, but it was left where it is because \"" +
                top + "\" is a shortcut or symbolic link, and Pellix Files never follows a shortcut "
                      "inside its folder");
  Result<std::vector<plan::Folder>> folders = rig.engine->Folders();
  ASSERT_TRUE(folders.ok()) << folders.error().Text();
  EXPECT_EQ(*folders,
            (std::vector<plan::Folder>{{top, true, false}, {folder, false, false}}));
}

// The real file system, on which one folder says it is a reparse point, as
// a junction does: Wine makes no junctions, and this way every build checks
// that leaving out a folder behind one moves nothing.
class ReparseFs : public fsx::FsWrapper {
 public:
  explicit ReparseFs(std::string name) : FsWrapper(&fsx::RealFs()), name_(std::move(name)) {}
  Result<fsx::FileInfo> Lstat(const std::string& path) override {
    Result<fsx::FileInfo> info = FsWrapper::Lstat(path);
    if (info.ok() && fsx::BaseName(path) == name_) {
      info->attributes = fsx::kAttrDirectory | fsx::kAttrReparsePoint;
    }
    return info;
  }

 private:
  const std::string name_;
};

TEST(EngineSelection, LeavingOutAFolderBehindAReparsePointMovesNothing) {
  ServerProcess* srv = sharedServer();
  if (!srv) GTEST_SKIP() << "no local server";
  EngineRig rig(srv);
  const std::string& ws = rig.account.workspace_id;
  const std::string top = uniqueName("junction");
  const std::string folder = top + "/" + uniqueName("inner");
  ASSERT_TRUE(srv->PutFile(ws, folder + "/x.txt", "x").ok());
  writeFile(fs::path(rig.root()) / folder / "x.txt", "x");
  ASSERT_NO_FATAL_FAILURE(rig.Start([&](Config& c) { c.fs = std::make_shared<ReparseFs>(top); }));
  // The first pass finds the junction and syncs nothing below it.
  upToDateOrStuck(rig);
  ASSERT_TRUE(rig.engine->Pause().ok());

  ASSERT_TRUE(rig.engine->SetSelected(folder, false).ok());
  EXPECT_EQ(readFile(fs::path(rig.root()) / folder / "x.txt"), "x");
  std::vector<plan::Problem> problems = rig.engine->Problems();
  ASSERT_FALSE(problems.empty());
  EXPECT_EQ(problems.back().path, folder);
  EXPECT_EQ(problems.back().message,
            "\"" + folder + "\" is not being synced any more, but it was left where it is because \"" +
                top + "\" is a shortcut or symbolic link, and Pellix Files never follows a shortcut "
                      "inside its folder");
}

// The real file system, where a download into the working folder can be
// made to wait: the only way to be sure a pass is in the middle of its work
// when a command comes.
class GatedFs : public fsx::FsWrapper, public testsupport::Gate {
 public:
  explicit GatedFs(std::string staging) : FsWrapper(&fsx::RealFs()), staging_(std::move(staging)) {}

  Result<std::unique_ptr<fsx::File>> CreateExcl(const std::string& path, fsx::FileMode mode) override {
    if (path.rfind(staging_, 0) == 0) Pass();
    return FsWrapper::CreateExcl(path, mode);
  }

 private:
  const std::string staging_;
};

// The sync folder moves to a new, empty folder while a pass is downloading
// into the old one: the old folder keeps what it has, the new one is synced
// as a first sync, and nothing is deleted anywhere.
TEST(EngineSelection, MovingTheSyncFolderDuringAPass) {
  ServerProcess* srv = sharedServer();
  if (!srv) GTEST_SKIP() << "no local server";
  EngineRig rig(srv);
  const std::string& ws = rig.account.workspace_id;
  for (int i = 0; i < 5; ++i) {
    ASSERT_TRUE(srv->PutFile(ws, "docs/d" + std::to_string(i) + ".txt", "doc " + std::to_string(i))
                    .ok());
  }
  auto gate = std::make_shared<GatedFs>((fs::path(rig.root()) / ".pellix-tmp").string());
  ASSERT_NO_FATAL_FAILURE(rig.Start([&](Config& c) { c.fs = gate; }));
  rig.SyncUntilUpToDate();
  rig.SyncUntilUpToDate();
  const Side old_before = rig.Local();

  // New files on the server; the pass that fetches them stops at the gate.
  for (int i = 0; i < 20; ++i) {
    ASSERT_TRUE(srv->PutFile(ws, "new/n" + std::to_string(i) + ".txt", "new " + std::to_string(i))
                    .ok());
  }
  const Side remote = rig.Remote();
  gate->Arm();
  rig.engine->SyncNow();
  ASSERT_TRUE(gate->WaitHeld());
  const std::string moved = rig.dir.Join("moved here");
  ASSERT_TRUE(rig.engine->SetRoot(moved).ok());
  EXPECT_EQ(rig.engine->Root(), moved);
  EXPECT_EQ(rig.engine->Status().root, moved);
  gate->Release();

  plan::Status s = rig.WaitFor([](const plan::Status& st) {
    return (st.state == plan::State::kUpToDate || st.state == plan::State::kAttention) &&
           st.root.find("moved here") != std::string::npos;
  });
  EXPECT_EQ(s.state, plan::State::kUpToDate) << s.message;
  rig.SyncUntilUpToDate();
  // The new folder has everything, the server lost nothing, and the old
  // folder still holds all it had (the interrupted pass may have added to
  // it, never taken away).
  Side now_local;
  for (const auto& e : fs::recursive_directory_iterator(moved)) {
    std::string rel = fs::relative(e.path(), moved).generic_string();
    if (rel.rfind(".pellix-", 0) == 0) continue;
    now_local[rel] = e.is_directory() ? "" : "=" + Sha256Hex(readFile(e.path()));
  }
  EXPECT_EQ(now_local, remote);
  EXPECT_EQ(rig.Remote(), remote);
  EXPECT_TRUE(fs::exists(fs::path(moved) / ".pellix-sync"));
  Side old_after = rig.Local();
  for (const auto& [path, v] : old_before) {
    EXPECT_EQ(old_after[path], v) << path;
  }
  std::vector<plan::Problem> problems = rig.engine->Problems();
  EXPECT_TRUE(problems.empty()) << problems[0].String();
}

// While deletions are held, passes still do the other work; the question
// stays on show after them, and an answer given while a pass runs is kept
// for the pass after it.
// An upload that finished on the server just before a crash is recorded
// at the next pass as this computer's own. After the sync folder moves,
// that record describes the old folder: taken into the new folder's empty
// base, it made the item look deleted here and the server's copy went.
TEST(EngineSelection, MovingTheSyncFolderForgetsTheOldFoldersUploads) {
  ServerProcess* srv = sharedServer();
  if (!srv) GTEST_SKIP() << "no local server";
  EngineRig rig(srv);
  ASSERT_NO_FATAL_FAILURE(rig.Start());
  rig.SyncUntilUpToDate();
  // Paused, so that the next start runs no pass before the folder moves.
  ASSERT_TRUE(rig.engine->Pause().ok());
  ASSERT_TRUE(rig.engine->Close().ok());

  // As a crash leaves it: the content is on the server, its journal record
  // still here, the base not yet written.
  const std::string content = "sent just before the crash";
  ASSERT_TRUE(srv->PutFile(rig.account.workspace_id, "sent.txt", content).ok());
  {
    Result<state::OpenResult> opened = state::Store::Open((fs::path(rig.configDir()) / "sync.db").string());
    ASSERT_TRUE(opened.ok()) << opened.error().Text();
    state::JournalRecord rec;
    rec.id = "upload-sent";
    rec.kind = state::JournalKind::kUpload;
    rec.path = "sent.txt";
    rec.size = static_cast<int64_t>(content.size());
    rec.mtime_ms = 1700000000000;
    rec.sha256 = Sha256Hex(content);
    ASSERT_TRUE(opened->store->AddJournal(rec).ok());
  }

  Result<std::unique_ptr<Engine>> e = Engine::New(rig.config());
  ASSERT_TRUE(e.ok()) << e.error().Text();
  rig.engine = std::move(*e);
  rig.sub = rig.engine->Subscribe();
  const std::string moved = rig.dir.Join("moved here");
  ASSERT_TRUE(rig.engine->Start(Context::Background()).ok());
  ASSERT_TRUE(rig.engine->Paused());
  ASSERT_TRUE(rig.engine->SetRoot(moved).ok());
  ASSERT_TRUE(rig.engine->Resume().ok());
  rig.SyncUntilUpToDate();
  rig.SyncUntilUpToDate();

  EXPECT_EQ(rig.Remote()["sent.txt"], "=" + Sha256Hex(content));
  EXPECT_EQ(readFile(fs::path(moved) / "sent.txt"), content);
}

TEST(EngineSelection, AHoldBesideOtherWork) {
  ServerProcess* srv = sharedServer();
  if (!srv) GTEST_SKIP() << "no local server";
  EngineRig rig(srv);
  const std::string& ws = rig.account.workspace_id;
  for (int i = 0; i < 30; ++i) {
    ASSERT_TRUE(srv->PutFile(ws, "many/f" + std::to_string(i) + ".txt", "x" + std::to_string(i))
                    .ok());
  }
  auto gate = std::make_shared<GatedFs>((fs::path(rig.root()) / ".pellix-tmp").string());
  ASSERT_NO_FATAL_FAILURE(rig.Start([&](Config& c) { c.fs = gate; }));
  rig.SyncUntilUpToDate();
  rig.SyncUntilUpToDate();
  ASSERT_NO_FATAL_FAILURE(
      rig.ChangeWhileStopped([&] { fs::remove_all(fs::path(rig.root()) / "many"); }));
  plan::Status held = rig.WaitFor(heldDeletes);
  const std::string question = held.message;

  // A pass with a download beside the hold ends showing the question. The
  // question shows as soon as a pass has planned, so the wait above can end
  // while the holding pass still runs; that pass read the server before the
  // new file was there and ends held without it. The pass to check is the
  // one that brought the file.
  ASSERT_TRUE(srv->PutFile(ws, "other.txt", "other").ok());
  auto before = rig.engine->Status().last_sync;
  rig.engine->SyncNow();
  plan::Status s = rig.WaitFor([&](const plan::Status& st) {
    return st.last_sync > before && st.state != plan::State::kSyncing &&
           fs::exists(fs::path(rig.root()) / "other.txt");
  });
  EXPECT_TRUE(heldDeletes(s)) << s.message;
  EXPECT_EQ(s.message, question);
  EXPECT_EQ(readFile(fs::path(rig.root()) / "other.txt"), "other");

  // "Remove" while a pass is downloading: the pass after it removes them.
  ASSERT_TRUE(srv->PutFile(ws, "other2.txt", "other 2").ok());
  gate->Arm();
  rig.engine->SyncNow();
  ASSERT_TRUE(gate->WaitHeld());
  ASSERT_TRUE(rig.engine->ResolveHeldDeletes(true).ok());
  gate->Release();
  s = rig.WaitFor([&](const plan::Status& st) {
    return heldDeletes(st) ||
           (st.state == plan::State::kUpToDate && rig.Remote().count("many/f0.txt") == 0);
  });
  EXPECT_EQ(s.state, plan::State::kUpToDate) << s.message;
  EXPECT_EQ(under(rig.Remote(), "many"), Side());
  EXPECT_EQ(serverTrashUnder(rig, "many").size(), 30u);
  EXPECT_EQ(rig.LocalAsRemote(), rig.Remote());
}

// The real file system, where the pass's listing of the sync folder (the
// first step of its scan) can be held: the one moment a test knows the pass
// has read the server and the base but not yet this computer. Only the first
// listing after Arm waits; others (a command's own scan) go through.
class ScanGate : public fsx::FsWrapper, public testsupport::Gate {
 public:
  explicit ScanGate(std::string root)
      : FsWrapper(&fsx::RealFs()), Gate(Holds::kFirst), root_(std::move(root)) {}

  Result<std::vector<fsx::DirEntry>> ReadDir(const std::string& path) override {
    if (path == root_) Pass();
    return FsWrapper::ReadDir(path);
  }

 private:
  const std::string root_;
};

// The engine's log lines, to wait for one.
class LogLines {
 public:
  LogFunc Func() {
    return [this](const std::string& line) {
      std::lock_guard<std::mutex> g(mu_);
      lines_.push_back(line);
    };
  }
  int Count(const std::string& part) {
    std::lock_guard<std::mutex> g(mu_);
    return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& l) {
      return l.find(part) != std::string::npos;
    }));
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

constexpr char kStoppedLine[] = "the pass stopped";

// Pause while a pass is under way: the pass does nothing more (the edit
// made here stays here, the server's new files stay there), and the status
// says paused, never "Up to date", until Resume; then both go through.
TEST(EngineSelection, PausingStopsAPassUnderWay) {
  ServerProcess* srv = sharedServer();
  if (!srv) GTEST_SKIP() << "no local server";
  EngineRig rig(srv);
  const std::string& ws = rig.account.workspace_id;
  ASSERT_TRUE(srv->PutFile(ws, "docs/a.txt", "a").ok());
  auto gate = std::make_shared<ScanGate>(rig.root());
  LogLines log;
  ASSERT_NO_FATAL_FAILURE(rig.Start([&](Config& c) {
    c.fs = gate;
    c.log = log.Func();
  }));
  rig.SyncUntilUpToDate();
  rig.SyncUntilUpToDate();

  writeLocal(rig, "docs/a.txt", "edited here");
  ASSERT_TRUE(srv->PutFile(ws, "docs/new.txt", "new there").ok());
  const Side remote = rig.Remote();
  const Side local = rig.Local();
  gate->Arm();
  rig.engine->SyncNow();
  ASSERT_TRUE(gate->WaitHeld());
  ASSERT_TRUE(rig.engine->Pause().ok());
  gate->Release();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return log.Count(kStoppedLine) > 0; },
                                     std::chrono::seconds(60)));
  plan::Status s = rig.engine->Status();
  EXPECT_EQ(s.state, plan::State::kPaused);
  EXPECT_EQ(s.message, "Syncing is paused.");
  EXPECT_TRUE(s.paused);
  // The front ends show what the status says: the tray, for one.
  tray::Menu menu = tray::MenuForWith(tray::UIState{}, s);
  EXPECT_EQ(menu.icon, tray::kIconPaused);
  EXPECT_EQ(menu.tooltip, "Pellix Files — Syncing is paused.");
  EXPECT_EQ(rig.Remote(), remote);
  EXPECT_EQ(rig.Local(), local);
  // A sync asked for while paused changes neither side nor the status.
  rig.engine->SyncNow();
  EXPECT_EQ(rig.engine->Status().state, plan::State::kPaused);

  ASSERT_TRUE(rig.engine->Resume().ok());
  upToDateOrStuck(rig);
  rig.SyncUntilUpToDate();
  EXPECT_EQ(rig.Remote().at("docs/a.txt"), "=" + Sha256Hex("edited here"));
  EXPECT_EQ(readFile(fs::path(rig.root()) / "docs" / "new.txt"), "new there");
  EXPECT_EQ(rig.LocalAsRemote(), rig.Remote());
}

// A folder left out while a pass is under way: the pass had read the old
// selection, and the folder's removal from this computer comes before its
// scan. It must not carry that removal to the server; the next pass works
// with the new selection.
TEST(EngineSelection, LeavingAFolderOutDuringAPass) {
  ServerProcess* srv = sharedServer();
  if (!srv) GTEST_SKIP() << "no local server";
  EngineRig rig(srv);
  const std::string& ws = rig.account.workspace_id;
  const std::string clean = uniqueName("clean");
  ASSERT_TRUE(srv->PutFile(ws, clean + "/a.txt", "a").ok());
  ASSERT_TRUE(srv->PutFile(ws, clean + "/sub/b.txt", "b").ok());
  ASSERT_TRUE(srv->PutFile(ws, "top.txt", "top").ok());
  auto gate = std::make_shared<ScanGate>(rig.root());
  LogLines log;
  ASSERT_NO_FATAL_FAILURE(rig.Start([&](Config& c) {
    c.fs = gate;
    c.log = log.Func();
  }));
  rig.SyncUntilUpToDate();
  rig.SyncUntilUpToDate();
  const Side remote = rig.Remote();

  gate->Arm();
  rig.engine->SyncNow();
  ASSERT_TRUE(gate->WaitHeld());
  ASSERT_TRUE(rig.engine->SetSelected(clean, false).ok());
  EXPECT_FALSE(fs::exists(fs::path(rig.root()) / clean));
  gate->Release();
  ASSERT_TRUE(testsupport::WaitUntil([&] { return log.Count(kStoppedLine) > 0; },
                                     std::chrono::seconds(60)));
  rig.SyncUntilUpToDate();
  EXPECT_EQ(rig.Remote(), remote);
  EXPECT_EQ(serverTrashUnder(rig, clean), Side());

  // Taken back in, it comes back from the server whole.
  ASSERT_TRUE(rig.engine->SetSelected(clean, true).ok());
  rig.SyncUntilUpToDate();
  rig.SyncUntilUpToDate();
  EXPECT_EQ(rig.LocalAsRemote(), remote);
  EXPECT_EQ(rig.Remote(), remote);
}

}  // namespace
}  // namespace pellix::engine::testing
