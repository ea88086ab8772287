// Every guard of a pass stops it with the user's message and changes
// nothing on either side.
#include <sqlite3.h>

#include "engine_rig.h"
#include "state/store.h"

namespace pellix::engine::testing {
namespace {

// An EngineRig on the shared server. The tests check sharedServer() and skip before they build
// one, because without a server there is nothing to sync with.
struct GuardRig : EngineRig {
  GuardRig() : EngineRig(sharedServer()) {}
  // A server tree with nested folders, synced once.
  void Prepare() {
    ASSERT_TRUE(srv().PutFile(account.workspace_id, "top.txt", "top").ok());
    ASSERT_TRUE(srv().PutFile(account.workspace_id, "docs/a.txt", "alpha").ok());
    ASSERT_TRUE(srv().PutFile(account.workspace_id, "docs/deep/b.txt", "beta").ok());
  }
};

// Each case syncs once, spoils one thing, starts a second engine and expects it to stop with the
// given state, word and message while both trees stay as they were.
TEST(EngineGuards, EachStopsThePassAndChangesNothing) {
  if (!sharedServer()) GTEST_SKIP() << "no local server";
  struct Case {
    const char* name;
    // Changes the setting before the engine starts; the rig is signed in
    // already and the folder synced.
    std::function<void(EngineRig&)> arrange;
    plan::State state;
    plan::Attention word;
    // Only the start is compared, because the rest can vary from run to run, such as a folder's
    // path.
    const char* message_start;
    // Changes the second engine's settings; null where the case needs only arrange.
    std::function<void(Config&, EngineRig&)> adjust;
  } cases[] = {
      {"the drive is unplugged", [](EngineRig& r) { fs::remove_all(r.root()); },
       plan::State::kAttention, plan::Attention::kFolderMissing,
       "The Pellix Files folder is not there (", nullptr},
      {"the marker was removed",
       [](EngineRig& r) { fs::remove(fs::path(r.root()) / ".pellix-sync"); },
       plan::State::kAttention, plan::Attention::kNotOurFolder,
       "The Pellix Files folder no longer has its marker file", nullptr},
      {"the marker is another install's",
       [](EngineRig& r) {
         // The account is the right one, so only the install id can stop the pass.
         writeFile(fs::path(r.root()) / ".pellix-sync",
                   "{\"install_id\":\"someone-else\",\"account\":\"" + r.account.email + "\"}");
       },
       plan::State::kAttention, plan::Attention::kNotOurFolder,
       "This folder was set up by another Pellix Files install", nullptr},
      {"the marker names another account",
       [](EngineRig& r) {
         // Only the address is replaced in the marker the first engine wrote. Its install id stays
         // valid, so the account check is the one that must object.
         std::string text = readFile(fs::path(r.root()) / ".pellix-sync");
         size_t at = text.find(r.account.email);
         // Without a match there would be nothing to replace, and the case would test an intact
         // marker.
         ASSERT_NE(at, std::string::npos);
         text.replace(at, r.account.email.size(), "other@example.com");
         fs::remove(fs::path(r.root()) / ".pellix-sync");
         writeFile(fs::path(r.root()) / ".pellix-sync", text);
       },
       plan::State::kAttention, plan::Attention::kWrongAccount, "This folder belongs to other@example.com",
       nullptr},
      {"the server answers for another workspace", [](EngineRig&) {}, plan::State::kAttention,
       plan::Attention::kWorkspaceGone, "Pellix Files answered for a different workspace",
       [](Config& c, EngineRig&) {
         // The client asks without naming the folder's workspace, so the
         // server answers for the account's current one, which the
         // metadata below does not name.
         c.new_client = [](const std::string& base, const std::string& token, const std::string&,
                           std::function<void()> on_unauth,
                           const LogFunc& log) -> Result<std::shared_ptr<api::Client>> {
           api::HTTPOptions o;
           o.client.transport = api::NewPlatformTransport();
           o.base = base;
           o.token = std::make_shared<api::StaticToken>(token);
           o.on_unauth = std::move(on_unauth);
           o.log = log;
           PELLIX_ASSIGN_OR_RETURN(std::unique_ptr<api::HTTP> h, api::New(std::move(o)));
           return std::shared_ptr<api::Client>(std::move(h));
         };
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new rig for each case, so that the damage done in one does not carry over into the next.
    GuardRig rig;
    rig.Prepare();
    // A first engine syncs the folder and writes the marker.
    rig.Start();
    rig.SyncUntilUpToDate();
    // The first engine must be closed before its store and folder are changed behind its back.
    ASSERT_TRUE(rig.engine->Close().ok());
    // The case is found by its name, so renaming the row means changing this text too. It needs
    // the store, which arrange does not open.
    if (std::string(c.name) == "the server answers for another workspace") {
      Result<state::OpenResult> o = state::Store::Open(rig.configDir() + "/sync.db");
      ASSERT_TRUE(o.ok());
      // The stored id now differs from the workspace the server answers for, and that difference
      // is what the guard has to notice.
      ASSERT_TRUE(o->store->UpdateMeta([](state::Meta& m) { m.workspace_id = "999999"; }).ok());
      ASSERT_TRUE(o->store->Close().ok());
    }
    c.arrange(rig);
    // Both trees are recorded after arrange, so the comparison at the end shows only what the
    // second engine did and not the damage itself.
    Side local = rig.Local();
    Side remote = rig.Remote();

    Config cfg = rig.config();
    if (c.adjust) c.adjust(cfg, rig);
    rig.engine = Engine::New(cfg).value();
    // Subscribed before Start, so that no status of the first pass is missed.
    rig.sub = rig.engine->Subscribe();
    ASSERT_TRUE(rig.engine->Start(Context::Background()).ok());
    plan::Status s = rig.WaitFor([&](const plan::Status& st) { return st.state == c.state; });
    EXPECT_EQ(s.attention, c.word);
    // Cuts the message to the length of the expected start; the full message is printed on a
    // mismatch.
    EXPECT_EQ(s.message.substr(0, std::string(c.message_start).size()), c.message_start)
        << s.message;
    // Closed before the comparison, so that no pass is still at work while the trees are read.
    ASSERT_TRUE(rig.engine->Close().ok());
    EXPECT_EQ(rig.Local(), local);
    EXPECT_EQ(rig.Remote(), remote);
  }
}

// A base entry that cannot be read must not be taken for a file that was deleted. The engine is
// expected to rebuild the record, report it and bring the missing file back.
TEST(EngineGuards, ADamagedBaseIsRebuiltWithoutDeleting) {
  if (!sharedServer()) GTEST_SKIP() << "no local server";
  GuardRig rig;
  rig.Prepare();
  rig.Start();
  rig.SyncUntilUpToDate();
  ASSERT_TRUE(rig.engine->Close().ok());
  // One entry that does not decode, and a file gone on each side: with a
  // sound base both would be deletions; after the rebuild they come back.
  {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((rig.configDir() + "/sync.db").c_str(), &db), SQLITE_OK);
    // The keys are stored as blobs, and SQLite never finds a text equal to a blob, hence the cast.
    ASSERT_EQ(sqlite3_exec(db, "UPDATE base SET v = x'ff00ff' WHERE k = CAST('top.txt' AS BLOB)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Makes sure that the entry was there and is now damaged; an update that matches no row also
    // returns SQLITE_OK.
    EXPECT_EQ(sqlite3_changes(db), 1);
    sqlite3_close(db);
  }
  // Gone on the local side only. With an intact base this would count as the user's deletion and
  // be passed on to the server.
  fs::remove(fs::path(rig.root()) / "docs" / "a.txt");
  Side remote_before = rig.Remote();
  rig.engine = Engine::New(rig.config()).value();
  rig.sub = rig.engine->Subscribe();
  ASSERT_TRUE(rig.engine->Start(Context::Background()).ok());
  rig.WaitFor([](const plan::Status& s) { return s.state == plan::State::kUpToDate; });
  bool told = false;
  for (const plan::Problem& p : rig.engine->Problems()) {
    // rfind with position 0 matches only at the start of the message.
    told |= p.message.rfind("The sync record was damaged", 0) == 0;
  }
  EXPECT_TRUE(told);
  // An unchanged server shows that the local removal was not passed on; the equal trees below then
  // show that docs/a.txt was fetched again.
  EXPECT_EQ(rig.Remote(), remote_before);
  EXPECT_EQ(rig.LocalAsRemote(), rig.Remote());
}

// The server's trash folder must not be treated as a synced folder, even when the base says so.
// The engine has to report it and remove nothing.
TEST(EngineGuards, TheTrashNamedAsASyncedFolderIsIgnored) {
  if (!sharedServer()) GTEST_SKIP() << "no local server";
  GuardRig rig;
  rig.Prepare();
  rig.Start();
  rig.SyncUntilUpToDate();
  ASSERT_TRUE(rig.engine->Close().ok());
  // The base records the server's trash folder id for "docs".
  {
    Result<state::OpenResult> o = state::Store::Open(rig.configDir() + "/sync.db");
    ASSERT_TRUE(o.ok());
    Result<state::Base> base = o->store->LoadBase();
    ASSERT_TRUE(base.ok());
    std::optional<state::Entry> docs = base->Get("docs");
    ASSERT_TRUE(docs);
    // Only the id changes; the entry keeps its path "docs", so the base now ties that folder to
    // the trash.
    docs->remote_id = rig.account.trash_id;
    ASSERT_TRUE(o->store->PutEntry(*docs).ok());
    // The store is closed again before the next engine opens it.
    ASSERT_TRUE(o->store->Close().ok());
  }
  // Taken after the change to the base, which touches neither tree.
  Side local = rig.Local();
  Side remote = rig.Remote();
  rig.engine = Engine::New(rig.config()).value();
  rig.sub = rig.engine->Subscribe();
  ASSERT_TRUE(rig.engine->Start(Context::Background()).ok());
  // Either state ends the wait, because the test is about the reported problem and the files, not
  // about the final state.
  rig.WaitFor([](const plan::Status& s) {
    return s.state == plan::State::kUpToDate || s.state == plan::State::kAttention;
  });
  bool told = false;
  for (const plan::Problem& p : rig.engine->Problems()) {
    // Kind and wording must both match, so that another server problem does not pass for this one.
    told |= p.kind == plan::ProblemKind::kServer &&
            p.message.find("\"Deleted files\" folder") != std::string::npos;
  }
  EXPECT_TRUE(told);
  // Stops the engine first, so that the trees no longer change while they are compared.
  ASSERT_TRUE(rig.engine->Close().ok());
  // Nothing was removed on either side.
  for (const auto& [path, v] : local) EXPECT_TRUE(rig.Local().count(path)) << path;
  // Looks for each earlier path and leaves contents aside: the test is about removals.
  for (const auto& [path, v] : remote) EXPECT_TRUE(rig.Remote().count(path)) << path;
}

}  // namespace
}  // namespace pellix::engine::testing
