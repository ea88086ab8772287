// Names written decomposed on disk (NFD, as files copied from a Mac often
// are) sync like any other: the server keeps the composed (NFC) name, every
// local change reaches the item through the name it has on disk, and
// nothing gets a composed twin beside it. Folders with such names hold what
// is synced into them.
#include <functional>
#include <set>
#include <vector>

#include "engine_rig.h"
#include "pathx/path.h"

namespace pellix::engine::testing {
namespace {

// "Crème.txt" and "Café" written decomposed, and their composed forms.
const std::string kFile = "Cre\xcc\x80me.txt";
const std::string kFileNFC = "Cr\xc3\xa8me.txt";
const std::string kDir = "Cafe\xcc\x81";
const std::string kDirNFC = "Caf\xc3\xa9";
const std::string kGone = "Gone\xcc\x81.txt";
const std::string kGoneNFC = "Gon\xc3\xa9.txt";

// UTF-8 text to a path and back, the same on every build (a narrow string
// is in the ANSI code page on Windows).
fs::path u8(const std::string& s) { return fs::path(std::u8string(s.begin(), s.end())); }
std::string text(const fs::path& p) {
  std::u8string u = p.generic_u8string();
  return std::string(u.begin(), u.end());
}

class NamesRig : public EngineRig {
 public:
  using EngineRig::EngineRig;

  fs::path at(const std::string& rel) const { return u8(root()) / u8(rel); }
  void write(const std::string& rel, const std::string& data) {
    writeFile(at(rel), data);
    fs::last_write_time(at(rel), fs::file_time_type::clock::now() - std::chrono::minutes(5));
  }
  // The local folder by the names on disk, as EngineRig::Local gives it.
  Side Raw() const {
    Side out;
    for (const auto& e : fs::recursive_directory_iterator(u8(root()))) {
      std::string rel = text(fs::relative(e.path(), u8(root())));
      if (rel.rfind(".pellix-", 0) == 0) continue;
      out[rel] = e.is_directory() ? "" : "=" + readFile(e.path());
    }
    return out;
  }
  // The local folder in the server's terms: composed names, content hashes.
  Side RawAsRemote() const {
    Side out;
    for (const auto& [path, v] : Raw()) {
      out[pathx::NFC(path)] = v.empty() ? "" : "=" + Sha256Hex(v.substr(1));
    }
    return out;
  }
  std::string idOf(const std::string& path) {
    Result<localserver::testing::AdminTree> t = srv().Tree(account.workspace_id);
    EXPECT_TRUE(t.ok());
    if (!t.ok()) return "";
    const localserver::testing::AdminItem* item = t->Find(path);
    EXPECT_NE(item, nullptr) << path;
    return item ? item->id : "";
  }
  // One pass to up to date, with both sides agreeing, no problem but the
  // note of a conflicted copy, and no name on disk standing twice (composed
  // and not).
  void agree(const char* step) {
    SCOPED_TRACE(step);
    SyncUntilUpToDate();
    EXPECT_EQ(RawAsRemote(), Remote());
    EXPECT_EQ(RawAsRemote().size(), Raw().size()) << "an item stands twice on disk";
    for (const plan::Problem& p : engine->Problems()) {
      if (p.kind != plan::ProblemKind::kConflict) ADD_FAILURE() << p.String();
    }
  }
};

TEST(EngineNames, DecomposedNamesSyncBothWays) {
  ServerProcess* srv = sharedServer();
  if (!srv) GTEST_SKIP() << "no local server";
  NamesRig rig(srv);
  const std::string& ws = rig.account.workspace_id;

  // What each case does, on which side, and what the end must look like
  // locally (by names on disk); the server's side is checked by agree().
  struct Case {
    const char* name;
    std::function<void()> before;  // the folder before the first sync
    std::function<void()> change;  // here while no engine runs
    std::function<void()> remote;  // on the server
    std::function<void()> check;
  };
  std::string norm_id;
  const std::vector<Case> cases = {
      {"new file and folder go up",
       [&] {
         rig.write("up/" + kFile, "u1");
         rig.write("up/" + kDir + "/" + kFile, "u2");
       },
       nullptr, nullptr,
       [&] {
         EXPECT_EQ(rig.Raw()["up/" + kDir + "/" + kFile], "=u2");
       }},
      {"edit here goes up",
       [&] { rig.write("edit/" + kDir + "/" + kFile, "e1"); },
       [&] { rig.write("edit/" + kDir + "/" + kFile, "e2 longer"); }, nullptr,
       [&] { EXPECT_EQ(rig.Raw()["edit/" + kDir + "/" + kFile], "=e2 longer"); }},
      {"rename here",
       [&] { rig.write("rename/" + kFile, "r1"); },
       [&] { fs::rename(rig.at("rename/" + kFile), rig.at("rename/renamed.txt")); }, nullptr,
       [&] { EXPECT_EQ(rig.Remote().count("rename/" + kFileNFC), 0u); }},
      {"move here into a decomposed folder",
       [&] {
         rig.write("move/" + kFile, "m1");
         fs::create_directories(rig.at("move/" + kDir));
       },
       [&] { fs::rename(rig.at("move/" + kFile), rig.at("move/" + kDir + "/" + kFile)); }, nullptr,
       [&] { EXPECT_EQ(rig.Raw()["move/" + kDir + "/" + kFile], "=m1"); }},
      {"delete here",
       [&] { rig.write("delete/" + kDir + "/" + kFile, "d1"); },
       [&] { fs::remove(rig.at("delete/" + kDir + "/" + kFile)); }, nullptr,
       [&] { EXPECT_EQ(rig.Remote().count("delete/" + kDirNFC + "/" + kFileNFC), 0u); }},
      {"edit on the server replaces the file in place",
       [&] { rig.write("remote/" + kDir + "/" + kFile, "x1"); }, nullptr,
       [&] { ASSERT_TRUE(srv->PutFile(ws, "remote/" + kDirNFC + "/" + kFileNFC, "x2 longer").ok()); },
       [&] { EXPECT_EQ(rig.Raw()["remote/" + kDir + "/" + kFile], "=x2 longer"); }},
      {"new on the server lands in the decomposed folder",
       [&] { fs::create_directories(rig.at("remote/" + kDir)); }, nullptr,
       [&] { ASSERT_TRUE(srv->PutFile(ws, "remote/" + kDirNFC + "/new.txt", "new").ok()); },
       [&] {
         EXPECT_EQ(rig.Raw()["remote/" + kDir + "/new.txt"], "=new");
         EXPECT_EQ(rig.Raw().count("remote/" + kDirNFC), 0u);
       }},
      {"rename on the server",
       [&] { rig.write("remote/" + kFile, "rr"); }, nullptr,
       [&] {
         ASSERT_TRUE(srv->RenameItem(ws, rig.idOf("remote/" + kFileNFC), "renamed.txt").ok());
       },
       [&] {
         EXPECT_EQ(rig.Raw()["remote/renamed.txt"], "=rr");
         EXPECT_EQ(rig.Raw().count("remote/" + kFile), 0u);
       }},
      {"delete on the server",
       [&] { rig.write("remote/" + kDir + "/" + kGone, "g"); }, nullptr,
       [&] { ASSERT_TRUE(srv->DeleteItem(ws, rig.idOf("remote/" + kDirNFC + "/" + kGoneNFC)).ok()); },
       [&] { EXPECT_EQ(rig.Raw().count("remote/" + kDir + "/" + kGone), 0u); }},
      {"changed on both sides keeps both",
       [&] { rig.write("conflict/" + kDir + "/" + kFile, "c1"); },
       [&] { rig.write("conflict/" + kDir + "/" + kFile, "c-here"); },
       [&] { ASSERT_TRUE(srv->PutFile(ws, "conflict/" + kDirNFC + "/" + kFileNFC, "c-server").ok()); },
       [&] {
         std::set<std::string> kept;
         for (const auto& [path, v] : rig.Raw()) {
           if (path.rfind("conflict/" + kDir + "/", 0) == 0 && !v.empty()) kept.insert(v);
         }
         EXPECT_EQ(kept, (std::set<std::string>{"=c-here", "=c-server"}));
       }},
      {"a rename that only composes the name changes nothing",
       [&] { rig.write("norm/" + kFile, "n1"); },
       [&] {
         norm_id = rig.idOf("norm/" + kFileNFC);
         fs::rename(rig.at("norm/" + kFile), rig.at("norm/" + kFileNFC));
       },
       nullptr,
       [&] {
         EXPECT_EQ(rig.idOf("norm/" + kFileNFC), norm_id);
         EXPECT_EQ(rig.Raw()["norm/" + kFileNFC], "=n1");
       }},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
  }
  rig.Start();
  ASSERT_NO_FATAL_FAILURE(rig.agree("first sync"));
  ASSERT_NO_FATAL_FAILURE(rig.agree("settled"));
  EXPECT_EQ(rig.Remote()["up/" + kDirNFC + "/" + kFileNFC], "=" + Sha256Hex("u2"));

  // Both sides change before the next pass looks at either.
  ASSERT_NO_FATAL_FAILURE(rig.ChangeWhileStopped([&] {
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      if (c.change) c.change();
      if (c.remote) c.remote();
    }
  }));
  // A conflicted copy is new here; the pass after the conflict uploads it.
  rig.SyncUntilUpToDate();
  ASSERT_NO_FATAL_FAILURE(rig.agree("after the changes"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.check();
  }
}

}  // namespace
}  // namespace pellix::engine::testing
