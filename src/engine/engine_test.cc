#include "engine/engine.h"
#include "engine/engine_impl.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iostream>

#include "base/crypto.h"
#include "base/json.h"
#include "engine/engine_internal.h"
#include "engine/real_parts.h"
#include "fsx/errors.h"
#include "fsx/private_file.h"
#include "fsx/testing/fs_wrapper.h"
#include "fsx/testing/mem_fs.h"
#include "fsx/user_dirs.h"
#include "secret/secret.h"
#include "testsupport/temp_dir.h"

namespace pellix::engine {

// Reaches the engine's internals for the rules that have no public door.
struct EngineTestPeer {
  Engine& e;
  Engine::Impl& impl() { return *e.impl_; }
  const Config& cfg() { return impl().cfg_; }
  void addProblem(int i) {
    impl().addProblem("p" + std::to_string(i), plan::ProblemKind::kSkipped, "m", false);
  }
  void addActivity(int i) {
    plan::Activity a;
    a.path = "a" + std::to_string(i);
    impl().addActivity({a});
  }
  void addActivities(const std::vector<plan::Activity>& list) { impl().addActivity(list); }
  void recordDeletes(int s, int l) { impl().recordDeletes(s, l); }
  void checkUpdate() { impl().checkUpdate(Context::Background()); }
  std::string tokenKey(const std::string& email) { return impl().tokenKey(email); }
  using Verdict = Engine::Impl::MarkerVerdict;
  Result<Verdict> checkMarker(int files) { return impl().checkMarker(files); }
  std::vector<std::string> excluded() {
    MutexLock g(impl().mu_);
    return impl().meta_.excluded;
  }
  void setMeta(const std::function<void(state::Meta&)>& f) {
    MutexLock g(impl().mu_);
    f(impl().meta_);
  }
};

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using testsupport::TempDir;

// An engine on temporary folders with a file store and a fake clock; no
// server is ever reached (the loop does not run).
struct Rig {
  TempDir dir;
  std::shared_ptr<FakeClock> clock = std::make_shared<FakeClock>();
  std::atomic<int> update_calls{0};
  std::unique_ptr<Engine> engine;

  explicit Rig(bool start = true, std::shared_ptr<fsx::FS> fs = nullptr) {
    Config c;
    c.fs = std::move(fs);
    c.server_base = "http://127.0.0.1:9";
    c.config_dir = dir.Join("settings");
    c.root = dir.Join("folder");
    c.secrets = secret::NewFileStore(c.config_dir);
    c.clock = clock;
    c.manual = true;
    c.updates = [this](const Context&, const std::string&) -> Result<update::CheckResult> {
      ++update_calls;
      update::CheckResult r;
      r.latest = "9.9.9";
      r.available = true;
      r.url = "http://127.0.0.1:9/download";
      return r;
    };
    UseRealParts(c);
    engine = Engine::New(c).value();
    if (start) {
      EXPECT_TRUE(engine->Start(Context::Background()).ok());
    }
  }
  EngineTestPeer peer() { return EngineTestPeer{*engine}; }
};

TEST(EngineNew, EmptyServerBaseIsRefused) {
  Result<std::unique_ptr<Engine>> e = Engine::New(Config{});
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.error().Text(), "the server address is not configured");
}

// Every part comes from the caller; a missing one is refused by name, not
// replaced by a real one behind the caller's back.
TEST(EngineNew, AMissingPartIsRefused) {
  struct Case {
    const char* name;
    std::function<void(Config&)> drop;
    const char* error;
  } cases[] = {
      {"fs", [](Config& c) { c.fs = nullptr; }, "the engine has no file system"},
      {"secrets", [](Config& c) { c.secrets = nullptr; }, "the engine has no credential store"},
      {"clock", [](Config& c) { c.clock = nullptr; }, "the engine has no clock"},
      {"new_client", [](Config& c) { c.new_client = nullptr; },
       "the engine has no way to make a server client"},
      {"sign_in", [](Config& c) { c.sign_in = nullptr; }, "the engine has no way to sign in"},
      {"updates", [](Config& c) { c.updates = nullptr; }, "the engine has no update check"},
  };
  TempDir dir;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Config c;
    c.server_base = "http://127.0.0.1:9";
    c.config_dir = dir.Join("settings");
    c.secrets = secret::NewFileStore(c.config_dir);
    UseRealParts(c);
    ASSERT_TRUE(Engine::New(c).ok());
    k.drop(c);
    Result<std::unique_ptr<Engine>> e = Engine::New(c);
    ASSERT_FALSE(e.ok());
    EXPECT_EQ(e.error().Text(), k.error);
  }
}

TEST(EngineNew, DefaultsAreFilledIn) {
  Config c;
  c.server_base = "https://files.example";
  c.secrets = secret::NewFileStore("unused");
  UseRealParts(c);
  Result<std::unique_ptr<Engine>> e = Engine::New(c);
  if (!e.ok() && !fsx::ConfigDir().ok()) GTEST_SKIP() << "no per-user settings folder here";
  ASSERT_TRUE(e.ok()) << e.error().Text();
  const Config& got = EngineTestPeer{**e}.cfg();
  EXPECT_EQ(got.poll_interval, 30s);
  EXPECT_EQ(got.rescan_interval, 15min);
  EXPECT_EQ(got.settle_delay, 2s);
  EXPECT_EQ(got.update_interval, 24h);
  EXPECT_EQ(got.device_name, fsx::DeviceName());  // "Windows PC" on Windows
  EXPECT_EQ(got.computer, fsx::Hostname());
  EXPECT_EQ(got.config_dir, fsx::ConfigDir().value());
  EXPECT_TRUE(got.fs && got.secrets && got.clock && got.new_client && got.sign_in && got.updates);
  plan::Status s = (*e)->Status();
  EXPECT_EQ(s.state, plan::State::kStarting);
  EXPECT_EQ(s.message, "Starting…");
  EXPECT_FALSE(s.version.empty());
}

TEST(EngineLifecycle, CommandsBeforeStartAndAfterClose) {
  Rig rig(false);
  EXPECT_EQ(rig.engine->Pause().Text(), "the engine is not started");
  EXPECT_EQ(rig.engine->Resume().Text(), "the engine is not started");
  EXPECT_TRUE(rig.engine->Close().ok());
  EXPECT_TRUE(rig.engine->Close().ok());
  Subscription sub = rig.engine->Subscribe();
  EXPECT_TRUE(sub.updates->Closed());
  EXPECT_FALSE(sub.updates->Take().has_value());
  sub.cancel();
}

// A control file that is a link is a problem at the start; the daemon then
// writes its own control file in its place, and the problem goes with it.
TEST(EngineLifecycle, AReplacedLinkInTheSettingsFolderIsNoLongerAProblem) {
  Rig rig(false);
  const std::string settings = rig.dir.Join("settings");
  const std::string control = settings + "/control.json";
  fs::create_directories(settings);
  std::ofstream(rig.dir.Join("elsewhere.json")) << "{}";
  std::error_code ec;
  fs::create_symlink(rig.dir.Join("elsewhere.json"), control, ec);
  if (ec) GTEST_SKIP() << "this system makes no file links for a program: " << ec.message();
  ASSERT_TRUE(rig.engine->Start(Context::Background()).ok());
  const std::string warning =
      control + " is a shortcut, not a file. Pellix Files will not use it; move it out of the way.";
  auto listed = [&] {
    for (const plan::Problem& p : rig.engine->Problems()) {
      if (p.message == warning) return true;
    }
    return false;
  };
  ASSERT_TRUE(listed());
  EXPECT_EQ(rig.engine->Status().problem_count, 1);

  ASSERT_TRUE(fsx::ReplaceFile(control, "{}", 0600).ok());
  EXPECT_FALSE(listed());
  EXPECT_EQ(rig.engine->Status().problem_count, 0);
}

TEST(EngineLifecycle, ManualStartOpensTheDatabaseAndSetsTheStatus) {
  Rig rig;
  plan::Status s = rig.engine->Status();
  EXPECT_EQ(s.state, plan::State::kSignedOut);
  EXPECT_EQ(s.attention, plan::Attention::kSignedOut);
  EXPECT_EQ(s.message, "Sign in to start syncing.");
  EXPECT_EQ(s.root, rig.dir.Join("folder"));
  EXPECT_TRUE(fs::exists(rig.dir.Join("settings/sync.db")));
  // Manual: no pass ran, so the folder was not even created.
  EXPECT_FALSE(fs::exists(rig.dir.Join("folder")));
  EXPECT_FALSE(rig.engine->Start(Context::Background()).ok());
}

TEST(EngineLifecycle, PauseAndResumePersist) {
  Rig rig;
  ASSERT_TRUE(rig.engine->Pause().ok());
  EXPECT_TRUE(rig.engine->Paused());
  EXPECT_EQ(rig.engine->Status().state, plan::State::kPaused);
  ASSERT_TRUE(rig.engine->Resume().ok());
  EXPECT_FALSE(rig.engine->Paused());
  EXPECT_EQ(rig.engine->Status().message, "Starting…");
}

// A settings folder others can open is made private before anything is
// kept in it, as its files are.
TEST(EngineLifecycle, SettingsFolderOpenToOthersIsMadePrivate) {
  if (fsx::RealFs().OS() == pathx::OS::kWindows) {
    GTEST_SKIP() << "Windows keeps rights in access lists, which the engine leaves as they are";
  }
  Rig rig(false);
  const fs::path settings = rig.dir.Join("settings");
  fs::create_directories(settings);
  fs::permissions(settings, fs::perms::all);
  ASSERT_EQ(fs::status(settings).permissions() & fs::perms::all, fs::perms::all);
  ASSERT_TRUE(rig.engine->Start(Context::Background()).ok());
  EXPECT_EQ(fs::status(settings).permissions() & fs::perms::all, fs::perms::owner_all);
  EXPECT_TRUE(rig.engine->Problems().empty());
}

// Only a path inside the sync folder, written as one, is ever stored: a
// front end's cleaning would turn "/etc" into "etc" and "C:\Windows" into
// "C:/Windows".
TEST(EngineSelection, NamesThatAreNoFolderInsideAreRefused) {
  Rig rig;
  struct Case {
    const char* name;
    std::string folder;
    std::string error;
  };
  const std::string kNot = "that is not a folder inside the Pellix Files folder: ";
  const std::string kFull = kNot + "it is a full path; give the folder's path inside the Pellix "
                                   "Files folder";
  const Case cases[] = {
      {"empty", "", "choose a folder inside Pellix Files"},
      {"absolute", "/etc", kFull},
      {"drive", "C:\\Windows", kFull},
      {"backslashes", "Photos\\2024", kNot + "folder names are separated by \"/\", not by \"\\\""},
      {"nul", std::string("Pho\0tos", 7), kNot + "it holds a control character"},
      {"leaves the folder", "../outside", kNot + "\".\" and \"..\" are not folder names"},
      {"trailing slash", "Photos/", kNot + "it has an empty folder name"},
  };
  for (bool selected : {false, true}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(c.name) + (selected ? ", select" : ", deselect"));
      Error e = rig.engine->SetSelected(c.folder, selected);
      EXPECT_EQ(e.Text(), c.error);
    }
  }
  EXPECT_TRUE(rig.peer().excluded().empty());
  EXPECT_TRUE(rig.engine->Problems().empty());
  // A name that is one is stored by its key, whatever its normalization.
  ASSERT_TRUE(rig.engine->SetSelected("Photos/Cafe\u0301", false).ok());
  EXPECT_EQ(rig.peer().excluded(), std::vector<std::string>{"photos/caf\u00e9"});
}

TEST(EngineStatus, ASlowSubscriberHoldsOnlyTheNewest) {
  Rig rig;
  Subscription sub = rig.engine->Subscribe();
  ASSERT_TRUE(rig.engine->Pause().ok());
  ASSERT_TRUE(rig.engine->Resume().ok());
  std::optional<plan::Status> got = sub.updates->TryTake();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->state, plan::State::kStarting);
  EXPECT_FALSE(sub.updates->TryTake());
  sub.cancel();
  sub.cancel();
  EXPECT_TRUE(sub.updates->Closed());
  // Close closes the ones still registered.
  Subscription other = rig.engine->Subscribe();
  ASSERT_TRUE(rig.engine->Close().ok());
  EXPECT_TRUE(other.updates->Closed());
}

TEST(EngineStatus, ProblemAndActivityListsAreBounded) {
  Rig rig;
  EngineTestPeer p = rig.peer();
  for (int i = 0; i < 501; ++i) p.addProblem(i);
  std::vector<plan::Problem> problems = rig.engine->Problems();
  ASSERT_EQ(problems.size(), 500u);
  EXPECT_EQ(problems.front().path, "p1");
  EXPECT_EQ(rig.engine->Status().problem_count, 500);
  for (int i = 0; i < 250; ++i) p.addActivity(i);
  std::vector<plan::Activity> act = rig.engine->RecentActivity();
  ASSERT_EQ(act.size(), 200u);
  EXPECT_EQ(act.front().path, "a249");
  EXPECT_EQ(act.back().path, "a50");
}

// The newest activity outlives a restart: what the lists showed before is
// there again, newest first, with its times and sizes.
TEST(EngineStatus, RecentActivityIsKeptAcrossARestart) {
  Rig rig;
  const Config cfg = rig.peer().cfg();
  const plan::TimePoint at = plan::TimePoint(std::chrono::milliseconds(1700000000123));
  std::vector<plan::Activity> done;
  for (int i = 0; i < 60; ++i) {
    plan::Activity a;
    a.at = at + std::chrono::seconds(i);
    a.path = "a" + std::to_string(i);
    a.kind = plan::OpKind::kUpload;
    a.action = "upload";
    a.bytes = i;
    done.push_back(a);
  }
  rig.peer().addActivities({done.begin(), done.begin() + 30});
  rig.peer().addActivities({done.begin() + 30, done.end()});
  ASSERT_TRUE(rig.engine->Close().ok());

  auto again = Engine::New(cfg);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  ASSERT_TRUE((*again)->Start(Context::Background()).ok());
  std::vector<plan::Activity> back = (*again)->RecentActivity();
  ASSERT_EQ(back.size(), 50u);
  EXPECT_EQ(back.front(), done.back());
  EXPECT_EQ(back.back(), done[10]);
  EXPECT_TRUE((*again)->Close().ok());
}

TEST(Backoff, DoublesWithinItsSpreadUpToTheCeiling) {
  struct Case {
    const char* name;
    std::chrono::nanoseconds current;
    std::optional<uint64_t> random;
    std::chrono::nanoseconds want;
  } cases[] = {
      {"first, lowest draw", 0s, 0, 2500ms},
      {"first, highest draw", 0s, 2'500'000'000, 5s},
      {"first, random failed", 0s, std::nullopt, 5s},
      {"doubles the spread value", 3s, 0, 3s},
      {"ceiling", 299s, 150'000'000'000, 300s},
      {"ceiling, lowest", 300s, 0, 150s},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::nextBackoff(c.current, c.random), c.want);
  }
  // However many failures follow, never above 300 s nor below half of it
  // once the ceiling is reached.
  std::chrono::nanoseconds d{0};
  for (int i = 0; i < 50; ++i) {
    uint64_t r = 0;
    ASSERT_TRUE(RandomBytes(&r, sizeof r).ok());
    d = detail::nextBackoff(d, r);
    EXPECT_LE(d, 300s);
    EXPECT_GT(d, 0s);
  }
  EXPECT_EQ(detail::retryText(101'600ms), "1m42s");
  EXPECT_EQ(detail::retryText(2500ms), "3s");
}

TEST(PassMessages, SyncingAndHeld) {
  plan::PlanCounts c;
  c.uploads = 2;
  c.downloads = 1;
  EXPECT_EQ(detail::syncingMessage(c), "Syncing: 1 to download, 2 to upload.");
  c.removals = 1;
  EXPECT_EQ(detail::syncingMessage(c), "Syncing: 1 to download, 2 to upload, 1 to remove.");
  EXPECT_EQ(detail::syncingMessage(plan::PlanCounts{}), "Tidying up…");
  EXPECT_EQ(detail::heldMessage(2, 3, true, true),
            "5 files have disappeared on one side or the other. Delete them on the other side "
            "too, or put them all back?");
  EXPECT_EQ(detail::heldMessage(2, 0, true, false),
            "2 files are gone from this computer. Remove them from Pellix Files too, or put them "
            "back?");
  EXPECT_EQ(detail::heldMessage(0, 3, false, true),
            "3 files are gone from Pellix Files. Remove them from this computer too, or put them "
            "back?");
}

TEST(SignIn, TokenKey) {
  Rig rig(false);
  EngineTestPeer p = rig.peer();
  EXPECT_EQ(p.tokenKey("Anna.B@Example.com"), "http://127.0.0.1:9|anna.b@example.com");
  EXPECT_EQ(p.tokenKey(""), "http://127.0.0.1:9");
}

TEST(SignIn, AdoptSignInGuards) {
  Rig rig(false);
  api::SignInResult r{"pfx_a", "dev", "Anna@Example.com", "Anna", "ws1"};
  EXPECT_EQ(rig.engine->AdoptSignIn(Context::Background(), api::SignInResult{}).Text(),
            "that sign-in did not produce a token");
  // Starts the engine idle and binds the folder.
  ASSERT_TRUE(rig.engine->AdoptSignIn(Context::Background(), r).ok());
  EXPECT_EQ(rig.engine->Status().account, "Anna@Example.com");
  // Letter case of the account does not matter; an empty workspace is
  // accepted here.
  api::SignInResult same{"pfx_b", "", "anna@example.COM", "Anna", ""};
  EXPECT_TRUE(rig.engine->AdoptSignIn(Context::Background(), same).ok());
  api::SignInResult other{"pfx_c", "", "bob@example.com", "Bob", "ws1"};
  EXPECT_EQ(rig.engine->AdoptSignIn(Context::Background(), other).Text(),
            "this folder is already syncing anna@example.COM. Choose an empty folder for "
            "bob@example.com");
  api::SignInResult ws{"pfx_d", "", "anna@example.com", "Anna", "ws2"};
  EXPECT_EQ(rig.engine->AdoptSignIn(Context::Background(), ws).Text(),
            "this folder is syncing a different workspace. Switch back to that workspace on the "
            "website, or choose an empty folder for this one");
  // The token kept is the last accepted one, under the account's key.
  auto store = secret::NewFileStore(rig.dir.Join("settings"));
  EXPECT_EQ(store->Get("http://127.0.0.1:9|anna@example.com").value_or(""), "pfx_b");
}

TEST(SignIn, SignInWithEmptyWorkspaceOnABoundFolderFails) {
  TempDir dir;
  Config c;
  c.server_base = "http://127.0.0.1:9";
  c.config_dir = dir.Join("settings");
  c.root = dir.Join("folder");
  c.secrets = secret::NewFileStore(c.config_dir);
  c.manual = true;
  api::SignInResult next{"pfx_x", "", "anna@example.com", "Anna", ""};
  c.sign_in = [&](const Context&, const std::string&, const std::string&,
                  const LogFunc&) -> Result<api::SignInResult> { return next; };
  UseRealParts(c);
  auto e = Engine::New(c).value();
  ASSERT_TRUE(e->Start(Context::Background()).ok());
  ASSERT_TRUE(e->AdoptSignIn(Context::Background(),
                             api::SignInResult{"pfx_a", "", "anna@example.com", "A", "ws1"})
                  .ok());
  EXPECT_EQ(e->SignIn(Context::Background()).Text(),
            "this folder is syncing a different workspace. Switch back to that workspace on the "
            "website, or choose an empty folder for this one");
  next.workspace_id = "ws1";
  ASSERT_TRUE(e->SignIn(Context::Background()).ok());
  EXPECT_EQ(e->Status().message, "Signed in. Looking at your files…");
  ASSERT_TRUE(e->SignOut(Context::Background()).ok());
  EXPECT_EQ(e->Status().state, plan::State::kSignedOut);
  EXPECT_TRUE(Is(c.secrets->Get("http://127.0.0.1:9|anna@example.com").error(),
                 secret::kErrNoSavedSignIn));
}

TEST(Marker, EveryRefusal) {
  Rig rig;
  EngineTestPeer p = rig.peer();
  std::string root = rig.dir.Join("folder");
  std::string marker = rig.dir.Join("folder/.pellix-sync");
  p.setMeta([](state::Meta& m) {
    m.install_id = "inst1";
    m.account_email = "anna@example.com";
    m.workspace_id = "ws1";
  });
  auto writeMarker = [&](const std::string& text) { std::ofstream(marker, std::ios::trunc) << text; };
  auto marker_of = [](const std::string& install, const std::string& account) {
    return "{\"install_id\":\"" + install + "\",\"account\":\"" + account + "\"}";
  };
  struct Case {
    const char* name;
    std::function<void()> setup;
    int base_files;
    plan::Attention word;
    const char* message_start;  // "" for an accepted folder
  } cases[] = {
      {"folder missing", [&] { fs::remove_all(root); }, 3, plan::Attention::kFolderMissing,
       "The Pellix Files folder is not there ("},
      {"folder is a file",
       [&] {
         fs::remove_all(root);
         std::ofstream(root) << "x";
       },
       0, plan::Attention::kFolderMissing, "The Pellix Files folder is a file, not a folder ("},
      {"marker gone with files in the base",
       [&] {
         fs::remove_all(root);
         fs::create_directories(root);
       },
       2, plan::Attention::kNotOurFolder,
       "The Pellix Files folder no longer has its marker file"},
      {"damaged marker with files", [&] { writeMarker("{not json"); }, 1,
       plan::Attention::kNotOurFolder, "The marker file in the Pellix Files folder is damaged."},
      {"damaged marker, empty base", [&] { writeMarker("{not json"); }, 0, plan::Attention::kNone,
       ""},
      {"another install, same account", [&] { writeMarker(marker_of("inst2", "anna@example.com")); },
       0, plan::Attention::kNotOurFolder,
       "This folder was set up by another Pellix Files install (anna@example.com)."},
      {"another account", [&] { writeMarker(marker_of("inst1", "bob@example.com")); }, 0,
       plan::Attention::kWrongAccount,
       "This folder belongs to bob@example.com, not anna@example.com."},
      {"ours, account in other case", [&] { writeMarker(marker_of("inst1", "Anna@Example.com")); },
       5, plan::Attention::kNone, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.setup();
    auto v = p.checkMarker(c.base_files);
    ASSERT_TRUE(v.ok()) << v.error().Text();
    EXPECT_EQ(v->word, c.word);
    EXPECT_EQ(v->message.substr(0, std::string(c.message_start).size()), c.message_start)
        << v->message;
  }
  // A marker nobody can read in a folder nothing was synced into yet (what a
  // crash while it was first written leaves) is replaced by this install's
  // own, so the passes that record files go on accepting the folder.
  for (const char* left : {"", "{not json", "{\"install_id\":\"\"}"}) {
    SCOPED_TRACE(std::string("left: ") + left);
    writeMarker(left);
    auto first = p.checkMarker(0);
    ASSERT_TRUE(first.ok() && !first->refused());
    auto later = p.checkMarker(4);
    ASSERT_TRUE(later.ok());
    EXPECT_FALSE(later->refused()) << later->message;
    std::ifstream in(marker);
    std::string text(std::istreambuf_iterator<char>(in), {});
    EXPECT_NE(text.find("\"install_id\": \"inst1\""), std::string::npos) << text;
  }
  // Only the marker itself is left in the folder: its text went in under a
  // temporary name first.
  size_t entries = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(root)) ++entries;
  EXPECT_EQ(entries, 1u);
}

TEST(Marker, WrittenOnceWithItsFieldsInOrder) {
  Rig rig;
  EngineTestPeer p = rig.peer();
  std::string root = rig.dir.Join("folder");
  fs::create_directories(root);
  p.setMeta([](state::Meta& m) {
    m.install_id = "inst1";
    m.account_email = "anna@example.com";
    m.workspace_id = "ws1";
  });
  auto v = p.checkMarker(0);
  ASSERT_TRUE(v.ok() && !v->refused());
  std::ifstream in(rig.dir.Join("folder/.pellix-sync"));
  std::string text(std::istreambuf_iterator<char>(in), {});
  ASSERT_FALSE(text.empty());
  EXPECT_EQ(text.back(), '\n');
  Result<OrderedJson> j = ParseOrderedJson(text);
  ASSERT_TRUE(j.ok());
  std::vector<std::string> keys;
  for (auto it = j->begin(); it != j->end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"install_id", "account", "workspace", "created", "note"}));
  EXPECT_EQ((*j)["created"], "2023-11-14T22:13:20Z");  // the fake clock's start
  EXPECT_NE(text.find("\n  \"install_id\""), std::string::npos);
}

// The faults a real disk does not give on demand: a read that is refused,
// and a marker that appears between the check and the create.
class MarkerFaults : public fsx::FsWrapper {
 public:
  using FsWrapper::FsWrapper;
  enum class Fault { kNone, kReadDenied, kCreateRace };
  std::atomic<Fault> fault{Fault::kNone};

  Result<std::unique_ptr<fsx::File>> OpenNoFollow(const std::string& path) override {
    if (fault == Fault::kReadDenied) return fsx::PathError("open", path, Error::From(fsx::kErrPermission));
    return FsWrapper::OpenNoFollow(path);
  }
  Result<std::unique_ptr<fsx::File>> CreateExcl(const std::string& path, fsx::FileMode mode) override {
    if (fault == Fault::kCreateRace) {
      Result<std::unique_ptr<fsx::File>> other = FsWrapper::CreateExcl(path, mode);
      if (other.ok()) (void)(*other)->Close();
    }
    return FsWrapper::CreateExcl(path, mode);
  }
};

// The marker lives on the engine's own file system, like every other file
// the engine touches: an engine on an in-memory folder writes, reads and
// refuses its marker there, and never reads it through a link.
TEST(Marker, LivesOnTheEnginesFileSystem) {
  auto mem = std::make_shared<fsx::MemFs>();
  auto faults = std::make_shared<MarkerFaults>(mem.get());
  Rig rig(true, faults);
  EngineTestPeer p = rig.peer();
  std::string root = rig.dir.Join("folder");
  std::string marker = fsx::JoinPath(root, ".pellix-sync");
  ASSERT_TRUE(mem->MkdirAll(root, 0700).ok());
  p.setMeta([](state::Meta& m) {
    m.install_id = "inst1";
    m.account_email = "anna@example.com";
    m.workspace_id = "ws1";
  });

  auto v = p.checkMarker(0);
  ASSERT_TRUE(v.ok()) << v.error().Text();
  EXPECT_FALSE(v->refused()) << v->message;
  Result<std::string> written = mem->ReadFile(marker);
  ASSERT_TRUE(written.ok()) << written.error().Text();
  EXPECT_NE(written->find("\"install_id\": \"inst1\""), std::string::npos) << *written;
  EXPECT_TRUE(mem->IsHidden(marker));
  EXPECT_FALSE(fs::exists(marker));
  std::string ours = *written;

  auto putMarker = [&](const std::string& text) {
    (void)mem->Remove(marker);
    ASSERT_TRUE(mem->WriteFile(marker, text).ok());
  };
  struct Case {
    const char* name;
    std::function<void()> setup;
    int base_files;
    plan::Attention word;
    const char* message_start;  // "" for an accepted folder
  } cases[] = {
      {"ours, read back", [] {}, 3, plan::Attention::kNone, ""},
      {"another install", [&] { putMarker(R"({"install_id":"inst2","account":"bob@example.com"})"); },
       3, plan::Attention::kNotOurFolder,
       "This folder was set up by another Pellix Files install (bob@example.com)."},
      // Our own marker behind a link is still not read through the link.
      {"a link to our marker",
       [&] {
         ASSERT_TRUE(mem->WriteFile(fsx::JoinPath(root, "elsewhere"), ours).ok());
         (void)mem->Remove(marker);
         ASSERT_TRUE(mem->Symlink(fsx::JoinPath(root, "elsewhere"), marker).ok());
       },
       3, plan::Attention::kNotOurFolder,
       "The marker file in the Pellix Files folder could not be read ("},
      {"a read refused",
       [&] {
         putMarker(ours);
         faults->fault = MarkerFaults::Fault::kReadDenied;
       },
       3, plan::Attention::kNotOurFolder,
       "The marker file in the Pellix Files folder could not be read ("},
      {"a marker made meanwhile",
       [&] {
         (void)mem->Remove(marker);
         faults->fault = MarkerFaults::Fault::kCreateRace;
       },
       0, plan::Attention::kNotOurFolder,
       "The marker file in the Pellix Files folder could not be written."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    faults->fault = MarkerFaults::Fault::kNone;
    c.setup();
    auto got = p.checkMarker(c.base_files);
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(got->word, c.word);
    EXPECT_EQ(got->message.substr(0, std::string(c.message_start).size()), c.message_start)
        << got->message;
  }
  EXPECT_FALSE(fs::exists(marker));
}

// The real file system, on which one folder says it is a reparse point, as
// a junction does: Wine makes no junctions, and this way every build checks
// a sync folder that is one.
class JunctionFs : public fsx::FsWrapper {
 public:
  JunctionFs() : FsWrapper(&fsx::RealFs()) {}
  std::string junction;  // set before the engine looks
  Result<fsx::FileInfo> Lstat(const std::string& path) override {
    Result<fsx::FileInfo> info = FsWrapper::Lstat(path);
    if (info.ok() && !junction.empty() && path == junction) {
      info->attributes = fsx::kAttrDirectory | fsx::kAttrReparsePoint;
    }
    return info;
  }
};

// A sync folder that is itself a link gets no marker, neither in it nor in
// the folder it leads to; a link higher up its path is the user's layout
// and is followed.
TEST(Marker, NoneThroughASyncFolderThatIsALink) {
  auto jfs = std::make_shared<JunctionFs>();
  Rig rig(true, jfs);
  EngineTestPeer p = rig.peer();
  std::string real = rig.dir.Join("real");
  fs::create_directories(fs::path(real) / "folder");
  auto linkTo = [](const std::string& target, const std::string& link) {
    std::error_code ec;
    fs::create_directory_symlink(target, link, ec);
    return !ec;
  };
  struct Case {
    const char* name;
    std::function<bool(std::string& root, std::string& marker_at)> setup;  // false: cannot be made here
    const char* message_start;  // "" for an accepted folder
  } cases[] = {
      {"a symbolic link",
       [&](std::string& root, std::string& marker_at) {
         root = rig.dir.Join("link");
         marker_at = fsx::JoinPath(real, ".pellix-sync");
         return linkTo(real, root);
       },
       "The Pellix Files folder is a shortcut to another folder ("},
      {"a junction",
       [&](std::string& root, std::string& marker_at) {
         root = jfs->junction = rig.dir.Join("junction");
         marker_at = fsx::JoinPath(root, ".pellix-sync");
         fs::create_directories(root);
         return true;
       },
       "The Pellix Files folder is a shortcut to another folder ("},
      {"a link above the folder",
       [&](std::string& root, std::string& marker_at) {
         root = fsx::JoinPath(rig.dir.Join("via"), "folder");
         marker_at = fsx::JoinPath(fsx::JoinPath(real, "folder"), ".pellix-sync");
         return linkTo(real, rig.dir.Join("via"));
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string root, marker_at;
    if (!c.setup(root, marker_at)) {
      std::cout << c.name << ": skipped, no symbolic link can be made here\n";
      continue;
    }
    p.setMeta([&](state::Meta& m) {
      m.root = root;
      m.install_id = "inst1";
      m.account_email = "anna@example.com";
    });
    auto v = p.checkMarker(0);
    ASSERT_TRUE(v.ok()) << v.error().Text();
    EXPECT_EQ(v->message.substr(0, std::string(c.message_start).size()), c.message_start)
        << v->message;
    bool refused = *c.message_start != '\0';
    EXPECT_EQ(v->word, refused ? plan::Attention::kFolderMissing : plan::Attention::kNone);
    EXPECT_EQ(fs::exists(marker_at), !refused) << marker_at;
  }
}

TEST(Outcome, DeletionWindowLasts24Hours) {
  Rig rig;
  EngineTestPeer p = rig.peer();
  auto stored = [&] {
    state::Meta m;
    p.setMeta([&](state::Meta& cur) { m = cur; });
    return m;
  };
  p.recordDeletes(10, 0);
  rig.clock->Advance(11h);
  p.recordDeletes(0, 5);  // 11 hours later: same window
  state::Meta m = stored();
  EXPECT_EQ(m.remote_deleted_files, 10);
  EXPECT_EQ(m.local_trashed_files, 5);
  int64_t start = m.delete_window_start;
  rig.clock->Advance(13h + 30min);  // 24.5 hours after the first: a new window
  p.recordDeletes(2, 0);
  m = stored();
  EXPECT_GT(m.delete_window_start, start);
  EXPECT_EQ(m.remote_deleted_files, 2);
  EXPECT_EQ(m.local_trashed_files, 0);
  p.recordDeletes(0, 0);
  EXPECT_EQ(stored().remote_deleted_files, 2);
}

TEST(Outcome, UpdateCheckAtMostOncePerInterval) {
  Rig rig;
  EngineTestPeer p = rig.peer();
  p.checkUpdate();
  EXPECT_EQ(rig.update_calls, 1);
  EXPECT_EQ(rig.engine->Status().update_available, "9.9.9");
  for (int i = 0; i < 5; ++i) {
    rig.clock->Advance(4h);
    p.checkUpdate();
  }
  EXPECT_EQ(rig.update_calls, 1);
  rig.clock->Advance(4h);
  p.checkUpdate();
  EXPECT_EQ(rig.update_calls, 2);
}

}  // namespace
}  // namespace pellix::engine
