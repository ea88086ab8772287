// The server fault matrix: every fault the local server can inject, at every
// kind of request a pass makes, before and after the server carried the
// request out. Each cell runs a real Engine (one pass at a time, called
// directly) on a real folder: the faulty pass must end with an honest status
// and a back-off, never promote or store content nobody wrote, never delete
// or move a server item twice, and the next fault-free passes converge on
// exactly the expected tree.
#include <set>

#include "engine/engine_impl.h"
#include "engine_rig.h"
#include "plan/model.h"

namespace pellix::engine {

// Runs passes synchronously, so that each step of a cell is exactly one pass.
// Each pass is asked for with a scan, as the folder watcher would after a
// change.
struct EngineTestPeer {
  Engine& e;
  Engine::Impl& impl() { return *e.impl_; }
  void pass() {
    e.SyncNow();
    impl().pass(Context::Background());
  }
};

namespace testing {
namespace {

constexpr int64_t kChunk = 65536;

// The server for this program: small chunks, so a modest file takes three
// chunk requests. A started server gets them as an option. An attached one
// (the shared server of the Wine run) is this program's alone while it runs,
// since the programs that use it take turns; it gets them as a setting for
// the length of the run, and its own chunk size and a clean fault list back
// at the end.
class FaultServer : public ::testing::Environment {
 public:
  static ServerProcess* Get() { return srv_.get(); }

  void SetUp() override {
    localserver::testing::StartOptions o;
    o.args = {"--chunk-size=" + std::to_string(kChunk)};
    Result<std::unique_ptr<ServerProcess>> s = ServerProcess::Start(o);
    if (!s.ok()) return;
    srv_ = std::move(*s);
    if (!srv_->attached()) return;
    (void)srv_->ClearFaults();
    Result<Json> now = srv_->Admin("settings");
    if (now.ok()) restore_chunk_ = now->value("chunk_size", int64_t{0});
    if (Error e = srv_->SetSettings({{"chunk_size", kChunk}}); !e.ok()) srv_.reset();
  }
  void TearDown() override {
    if (!srv_ || !srv_->attached()) return;
    (void)srv_->ClearFaults();
    if (restore_chunk_ > 0) (void)srv_->SetSettings({{"chunk_size", restore_chunk_}});
  }

 private:
  static inline std::unique_ptr<ServerProcess> srv_;
  int64_t restore_chunk_ = 0;
};

[[maybe_unused]] ::testing::Environment* const kFaultServer =
    ::testing::AddGlobalTestEnvironment(new FaultServer);

std::string bigContent(char seed) {
  std::string s(2 * kChunk + 1234, seed);
  for (size_t i = 0; i < s.size(); i += 97) s[i] = static_cast<char>('a' + (i / 97) % 26);
  return s;
}

// What one cell starts from, changes, and must end with.
struct Scenario {
  const char* name;
  // The actions this scenario's pass sends that faults are put on.
  std::vector<std::string> actions;
  // The change made after the folder is in sync (local folder, server).
  std::function<void(EngineRig&)> change;
  // The expected tree afterwards, from the starting one (server terms).
  std::function<void(Side&)> expect;
  // Items the change legitimately puts in the server's trash.
  int trashed = 0;
};

void writeLocal(EngineRig& rig, const std::string& rel, const std::string& data) {
  fs::path p = fs::path(rig.root()) / rel;
  writeFile(p, data);
  fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::minutes(5));
}

std::string hashed(const std::string& content) { return "=" + Sha256Hex(content); }

const std::vector<Scenario>& scenarios() {
  static const std::vector<Scenario> all = {
      {"tree", {"sync_tree"}, [](EngineRig&) {}, [](Side&) {}},
      {"upload",
       {"upload_init", "upload_chunk", "upload_complete"},
       [](EngineRig& rig) { writeLocal(rig, "up.bin", bigContent('u')); },
       [](Side& s) { s["up.bin"] = hashed(bigContent('u')); }},
      {"replace",
       {"upload_init", "upload_chunk", "upload_complete"},
       [](EngineRig& rig) { writeLocal(rig, "a.txt", bigContent('r')); },
       [](Side& s) { s["a.txt"] = hashed(bigContent('r')); }},
      {"empty_file",
       {"sync_put_empty"},
       [](EngineRig& rig) { writeLocal(rig, "empty.txt", ""); },
       [](Side& s) { s["empty.txt"] = hashed(""); }},
      {"download",
       {"mobile_signed_url", "download"},
       [](EngineRig& rig) {
         ASSERT_TRUE(
             rig.srv().PutFile(rig.account.workspace_id, "down.bin", bigContent('d')).ok());
       },
       [](Side& s) { s["down.bin"] = hashed(bigContent('d')); }},
      {"rename",
       {"rename"},
       [](EngineRig& rig) {
         fs::rename(fs::path(rig.root()) / "a.txt", fs::path(rig.root()) / "a2.txt");
       },
       [](Side& s) {
         s["a2.txt"] = s["a.txt"];
         s.erase("a.txt");
       }},
      {"move",
       {"paste"},
       [](EngineRig& rig) {
         fs::rename(fs::path(rig.root()) / "a.txt", fs::path(rig.root()) / "sub/a.txt");
       },
       [](Side& s) {
         s["sub/a.txt"] = s["a.txt"];
         s.erase("a.txt");
       }},
      {"delete",
       {"sync_delete"},
       [](EngineRig& rig) { fs::remove(fs::path(rig.root()) / "b.txt"); },
       [](Side& s) { s.erase("b.txt"); },
       1},
      {"folder",
       {"create_folder"},
       [](EngineRig& rig) { fs::create_directories(fs::path(rig.root()) / "newdir/inner"); },
       [](Side& s) {
         s["newdir"] = "";
         s["newdir/inner"] = "";
       }},
  };
  return all;
}

// Every fault kind, with the actions it applies to ("*" all actions,
// "download" the signed-link GET) and values that keep a cell short.
struct FaultKind {
  const char* rule;  // the KIND[=VALUE] part
  enum Applies { kActions, kDownload, kBoth, kChunk, kChunkComplete, kDownloadAndLink } applies;
};

const std::vector<FaultKind>& faultKinds() {
  static const std::vector<FaultKind> all = {
      {"500", FaultKind::kBoth},          {"500=503", FaultKind::kBoth},
      {"html", FaultKind::kBoth},         {"429=10", FaultKind::kBoth},
      {"429h=1", FaultKind::kBoth},       {"wait=10", FaultKind::kActions},
      {"quota", FaultKind::kActions},     {"drop", FaultKind::kBoth},
      {"drop_after", FaultKind::kActions}, {"drop_reused", FaultKind::kBoth},
      {"slow=300", FaultKind::kBoth},     {"badjson", FaultKind::kActions},
      {"truncate=1000", FaultKind::kDownload}, {"no_range", FaultKind::kDownload},
      {"expired", FaultKind::kDownloadAndLink}, {"gone", FaultKind::kChunkComplete},
      {"reject_chunk", FaultKind::kChunk},
  };
  return all;
}

bool applies(const FaultKind& k, const std::string& action) {
  bool download = action == "download";
  switch (k.applies) {
    case FaultKind::kActions:
      return !download;
    case FaultKind::kDownload:
      return download;
    case FaultKind::kBoth:
      return true;
    case FaultKind::kChunk:
      return action == "upload_chunk";
    case FaultKind::kChunkComplete:
      return action == "upload_chunk" || action == "upload_complete";
    case FaultKind::kDownloadAndLink:
      return download || action == "mobile_signed_url";
  }
  return false;
}

// Every piece of content this test ever wrote, as hashes: anything else on
// either side is content nobody wrote (a torn or unverified file).
std::set<std::string> knownHashes() {
  std::set<std::string> out;
  for (const char* c : {"alpha", "beta", "gamma", ""}) out.insert(hashed(c));
  for (char c : {'u', 'r', 'd'}) out.insert(hashed(bigContent(c)));
  return out;
}

int trashCount(EngineRig& rig) {
  Result<localserver::testing::AdminTree> t = rig.srv().Tree(rig.account.workspace_id);
  if (!t.ok()) return -1;
  int n = 0;
  for (const auto& item : t->items) {
    if (item.in_trash && item.id != t->trash_id && item.parent_id == t->trash_id) ++n;
  }
  return n;
}

// Whether the cell's one-shot fault rule fired (its count went to 0).
bool faultFired(EngineRig& rig) {
  Result<Json> f = rig.srv().Admin("faults");
  if (!f.ok()) return false;
  if (!f->contains("faults") || !(*f)["faults"].is_array()) return false;
  for (const Json& r : (*f)["faults"]) {
    if (r.value("remaining", int64_t{1}) == 0) return true;
  }
  return false;
}

std::string show(const Side& s) {
  std::string out;
  for (const auto& [k, v] : s) out += k + (v.empty() ? "/" : v.substr(0, 9)) + " ";
  return out;
}

struct CellFigures {
  int cells = 0;
  int fired = 0;
};

// One cell: a fresh account and folder in sync, the change, one pass with
// the fault, then fault-free passes until the folder is up to date.
void runCell(ServerProcess* srv, const Scenario& sc, const std::string& action,
             const FaultKind& kind, CellFigures& fig) {
  std::string rule = action + ":" + kind.rule + "*1";
  SCOPED_TRACE(rule);
  EngineRig rig(srv);
  const std::string& ws = rig.account.workspace_id;
  ASSERT_TRUE(srv->PutFile(ws, "a.txt", "alpha").ok());
  ASSERT_TRUE(srv->PutFile(ws, "b.txt", "beta").ok());
  ASSERT_TRUE(srv->PutFile(ws, "sub/c.txt", "gamma").ok());
  rig.Start([](Config& c) { c.manual = true; });
  EngineTestPeer peer{*rig.engine};
  peer.pass();
  peer.pass();
  Side start = rig.Remote();
  ASSERT_EQ(rig.LocalAsRemote(), start);
  ASSERT_EQ(rig.engine->Status().state, plan::State::kUpToDate);

  sc.change(rig);
  Side want = start;
  sc.expect(want);

  ASSERT_TRUE(srv->SetFault(rule).ok());
  peer.pass();
  bool fired = faultFired(rig);
  (void)srv->ClearFaults();
  ++fig.cells;
  if (fired) ++fig.fired;

  plan::Status s = rig.engine->Status();
  Side local = rig.LocalAsRemote(), remote = rig.Remote();
  bool converged = local == want && remote == want;
  // A pass that left work undone must say so and wait before trying again;
  // "Up to date." is only for a pass that did everything.
  if (!converged) {
    EXPECT_NE(s.message, "Up to date.") << "local " << show(local) << "\nremote " << show(remote);
    EXPECT_FALSE(s.state == plan::State::kUpToDate && s.problem_count == 0 && s.pending == 0)
        << s.message;
    if (s.state == plan::State::kOffline || s.state == plan::State::kSyncing) {
      EXPECT_FALSE(s.next_retry_in.empty()) << plan::ToString(s.state) << ": " << s.message;
    }
  }
  std::set<std::string> known = knownHashes();
  for (const auto& [path, v] : local) {
    EXPECT_TRUE(v.empty() || known.count(v)) << "unknown content at local " << path;
  }
  for (const auto& [path, v] : remote) {
    EXPECT_TRUE(v.empty() || known.count(v)) << "unknown content at server " << path;
  }

  for (int i = 0; i < 4; ++i) {
    if (rig.engine->Status().state == plan::State::kUpToDate &&
        rig.engine->Status().problem_count == 0 && rig.LocalAsRemote() == want &&
        rig.Remote() == want) {
      break;
    }
    peer.pass();
  }
  s = rig.engine->Status();
  EXPECT_EQ(s.state, plan::State::kUpToDate) << s.message;
  EXPECT_EQ(rig.Remote(), want) << show(rig.Remote());
  EXPECT_EQ(rig.LocalAsRemote(), want) << show(rig.LocalAsRemote());
  EXPECT_EQ(trashCount(rig), sc.trashed);
  EXPECT_TRUE(s.next_retry_in.empty());
  // No working files are left behind once everything is done.
  fs::path staging = fs::path(rig.root()) / ".pellix-tmp";
  if (fs::exists(staging)) {
    for (const auto& e : fs::directory_iterator(staging)) {
      EXPECT_EQ(e.path().filename().string(), "removed") << e.path();
    }
  }
}

class FaultMatrix : public ::testing::TestWithParam<int> {};

TEST_P(FaultMatrix, EveryFaultAtEveryRequest) {
  ServerProcess* srv = FaultServer::Get();
  if (!srv) GTEST_SKIP() << "no local server";
  const Scenario& sc = scenarios()[static_cast<size_t>(GetParam())];
  CellFigures fig;
  for (const std::string& action : sc.actions) {
    for (const FaultKind& kind : faultKinds()) {
      if (!applies(kind, action)) continue;
      runCell(srv, sc, action, kind, fig);
      if (HasFatalFailure()) return;
    }
  }
  std::printf("fault matrix %s: %d cells, %d with the fault fired\n", sc.name, fig.cells,
              fig.fired);
}

INSTANTIATE_TEST_SUITE_P(Requests, FaultMatrix,
                         ::testing::Range(0, static_cast<int>(scenarios().size())),
                         [](const ::testing::TestParamInfo<int>& info) {
                           return std::string(scenarios()[static_cast<size_t>(info.param)].name);
                         });

}  // namespace
}  // namespace testing
}  // namespace pellix::engine
