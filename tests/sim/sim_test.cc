// The whole-engine simulation: a real Engine (its pass, planner and
// executor) on an in-memory folder and an in-process model of the Pellix
// Files service, under a seed that fixes every random choice: the starting
// trees, user actions on both sides between passes and during them (create,
// edit, delete, move, rename, case-only rename, file/folder swap), faults on
// the disk and the server (before the server acts, and after it acted with
// the answer lost), and crashes (the pass abandoned at a request, the state
// database rolled back to that moment, a fresh engine on the same store and
// disk). After the run settles with faults off: both sides agree, every
// file version nobody replaced still exists somewhere (either side, either
// trash, the working folder's "removed" folder), no pass deleted more than
// the thresholds allow, no working files are left, the journal is empty and
// the store reopens to a pass with nothing to do.
//
// PELLIX_SIM_SEEDS=N runs N seeds (default 3000; a longer run is just a
// larger N), PELLIX_SIM_FIRST=S starts at seed S, PELLIX_SIM_JOBS=J runs J
// seeds at once (default 2), PELLIX_SIM_MAX_FAILED=F stops after F failing
// seeds (default 5); PELLIX_SIM_SEED=S replays one seed with its log
// printed. Those seeds run on a disk like Windows's, which matches names
// without regard to case, unless PELLIX_SIM_CASE_SENSITIVE asks for one
// that tells letter case apart (as on Linux); PELLIX_SIM_CASE_SEEDS=N more
// (default 1000), the ones after them, always run on such a disk.
// Another device edits files during the passes of odd seeds (racing
// edits); PELLIX_SIM_RACING_EDITS=1 or 0 turns that on or off for every
// seed.
// In passes without crashes the user also gives commands at random moments
// during the pass (pause and resume, leaving a folder out and taking it back
// in, moving the sync folder, answering held deletions), with their own
// checks: nothing inside a left-out folder is deleted on the server, nothing
// moves while paused (and the status says paused), and a moved sync folder
// starts clean (nothing is deleted on the server until it has been synced
// once). PELLIX_SIM_COMMANDS=0 turns the commands off.
// Parallel transfers may finish in any order; every fault and crash is
// chosen from the seed and the request itself (never from a shared
// sequence), so a seed's choices hardly depend on that order (only the
// keys of upload sessions do).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "api/errors.h"
#include "api/testing/service_double.h"
#include "base/crypto.h"
#include "engine/engine.h"
#include "engine/engine_impl.h"
#include "engine/real_parts.h"
#include "exec/executor.h"
#include "fsx/errors.h"
#include "fsx/testing/fs_wrapper.h"
#include "fsx/testing/mem_fs.h"
#include "pathx/path.h"
#include "secret/secret.h"
#include "state/store.h"
#include "testsupport/temp_dir.h"

namespace pellix::engine {

// One pass, run on the test's thread, always with a scan (as after a
// watcher's wake-up).
struct EngineTestPeer {
  Engine& e;
  Engine::Impl& impl() { return *e.impl_; }
  void pass(const Context& ctx) {
    e.SyncNow();
    impl().pass(ctx);
  }
};

}  // namespace pellix::engine

namespace pellix::sim {
namespace {

namespace sfs = std::filesystem;

uint64_t mix(uint64_t x) {
  x += 0x9e3779b97f4a7c15ull;
  x = (x ^ (x >> 30)) * 0xbf58476d1ce4e5b9ull;
  x = (x ^ (x >> 27)) * 0x94d049bb133111ebull;
  return x ^ (x >> 31);
}
uint64_t hashText(uint64_t h, const std::string& s) {
  for (unsigned char c : s) h = mix(h ^ c);
  return h;
}
double unit(uint64_t h) { return static_cast<double>(h >> 11) / 9007199254740992.0; }

// Names users give, some differing only in case or normalization, some
// with spaces and non-ASCII letters.
const std::vector<std::string> kNames = {"a",     "B",     "c.txt", "C.TXT", "d e",
                                         "f.md",  "h\xc3\xa9", "Z"};
// Names users give here: also one written decomposed (NFD, as files copied
// from a Mac often are), which the disk keeps as it is; the server only
// ever holds composed names.
const std::vector<std::string> kLocalNames = [] {
  std::vector<std::string> v = kNames;
  v.push_back("he\xcc\x81");
  return v;
}();
// The other normalization of a name holding the one accented letter of
// the names above; the name itself when it has none.
std::string otherForm(const std::string& n) {
  std::string out = n;
  if (size_t at = out.find("\xc3\xa9"); at != std::string::npos) return out.replace(at, 2, "e\xcc\x81");
  if (size_t at = out.find("e\xcc\x81"); at != std::string::npos) return out.replace(at, 3, "\xc3\xa9");
  return out;
}

// ---------------------------------------------------------------------------
// Faults and crashes, decided from the seed, the pass and the request.

struct Chaos {
  uint64_t seed = 0;
  std::atomic<int> pass{0};
  double fault_rate = 0;  // server and disk faults this pass
  double crash_rate = 0;  // chance per request that the process dies there
  std::atomic<bool> crashed{false};
  std::mutex mu;
  std::map<std::string, int> seen;  // request key -> times seen this run
  std::function<void()> on_crash;

  // A fresh draw for one request: the same request gets the same draws in
  // every replay of the seed.
  double draw(const std::string& key) {
    int n;
    {
      std::lock_guard<std::mutex> g(mu);
      n = seen[key]++;
    }
    return unit(mix(hashText(seed * 1000003 + static_cast<uint64_t>(pass.load()), key) +
                    static_cast<uint64_t>(n)));
  }
  bool crashNow(const std::string& key) {
    if (crashed.load() || crash_rate <= 0) return crashed.load();
    if (draw("crash " + key) >= crash_rate) return false;
    bool expected = false;
    if (crashed.compare_exchange_strong(expected, true) && on_crash) on_crash();
    return true;
  }
};

// ---------------------------------------------------------------------------
// The disk: MemFs with faults, a record of what went to the trash, and
// nothing written at all once the process "died".

class SimFile : public fsx::FileWrapper {
 public:
  SimFile(std::unique_ptr<fsx::File> f, Chaos* chaos) : FileWrapper(std::move(f)), chaos_(chaos) {}
  Result<size_t> Write(std::span<const char> buf) override {
    if (chaos_->crashed) return Error::New("the process has ended");
    return FileWrapper::Write(buf);
  }
  using File::Write;
  Error Truncate(int64_t size) override {
    if (chaos_->crashed) return Error::New("the process has ended");
    return FileWrapper::Truncate(size);
  }

 private:
  Chaos* chaos_;
};

class SimFs : public fsx::FsWrapper {
 public:
  SimFs(fsx::MemFs* mem, Chaos* chaos) : FsWrapper(mem), mem_(mem), chaos_(chaos) {}

  std::set<std::string> trashed;  // contents that went to the trash
  int trashed_files = 0;
  std::mutex mu;
  void SetRoot(const std::string& root) { prefix = root; }

  Result<std::unique_ptr<fsx::File>> CreateExcl(const std::string& p, fsx::FileMode m) override {
    if (Error e = gate("create " + p); !e.ok()) return e;
    auto f = FsWrapper::CreateExcl(p, m);
    if (!f.ok()) return f.error();
    return std::unique_ptr<fsx::File>(new SimFile(std::move(*f), chaos_));
  }
  Result<std::unique_ptr<fsx::File>> OpenForAppend(const std::string& p) override {
    if (Error e = gate("append " + p); !e.ok()) return e;
    auto f = FsWrapper::OpenForAppend(p);
    if (!f.ok()) return f.error();
    return std::unique_ptr<fsx::File>(new SimFile(std::move(*f), chaos_));
  }
  Error Mkdir(const std::string& p, fsx::FileMode m) override {
    if (Error e = gate("mkdir " + p); !e.ok()) return e;
    return FsWrapper::Mkdir(p, m);
  }
  Error MkdirAll(const std::string& p, fsx::FileMode m) override {
    if (Error e = gate("mkdirall " + p); !e.ok()) return e;
    return FsWrapper::MkdirAll(p, m);
  }
  Error Remove(const std::string& p) override {
    if (Error e = gate("remove " + p); !e.ok()) return e;
    return FsWrapper::Remove(p);
  }
  Error RemoveAll(const std::string& p) override {
    if (Error e = gate("removeall " + p); !e.ok()) return e;
    return FsWrapper::RemoveAll(p);
  }
  Error Rename(const std::string& a, const std::string& b) override {
    if (Error e = gate("rename " + a); !e.ok()) return e;
    return FsWrapper::Rename(a, b);
  }
  Error RenameNoReplace(const std::string& a, const std::string& b) override {
    if (Error e = gate("renamenr " + a); !e.ok()) return e;
    return FsWrapper::RenameNoReplace(a, b);
  }
  Error Chtimes(const std::string& p, fsx::TimePoint t) override {
    if (Error e = gate("chtimes " + p); !e.ok()) return e;
    return FsWrapper::Chtimes(p, t);
  }
  Error Trash(const std::string& p) override {
    if (Error e = gate("trash " + p); !e.ok()) return e;
    std::set<std::string> got;
    int files = collect(p, got);
    Error err = FsWrapper::Trash(p);
    if (err.ok()) {
      std::lock_guard<std::mutex> g(mu);
      trashed.insert(got.begin(), got.end());
      trashed_files += files;
    }
    return err;
  }

  // Every file content at or below p; the number of files.
  int collect(const std::string& p, std::set<std::string>& out) {
    Result<fsx::FileInfo> st = mem_->Lstat(p);
    if (!st.ok()) return 0;
    if (!st->is_dir) {
      if (Result<std::string> c = mem_->ReadFile(p); c.ok()) out.insert(*c);
      return 1;
    }
    Result<std::vector<fsx::DirEntry>> list = mem_->ReadDir(p);
    if (!list.ok()) return 0;
    int n = 0;
    for (const fsx::DirEntry& e : *list) n += collect(p + "/" + e.name, out);
    return n;
  }

 private:
  // The sync folder's own path differs between runs; draws are keyed on
  // what lies below it, so a seed replays the same in any process.
  std::string prefix;
  Error gate(std::string key) {
    if (size_t at = prefix.empty() ? std::string::npos : key.find(prefix); at != std::string::npos) {
      key.erase(at, prefix.size());
    }
    if (chaos_->crashed) return Error::New("the process has ended");
    if (chaos_->fault_rate > 0 && chaos_->draw("fs " + key) < chaos_->fault_rate / 2) {
      return Error::From(fsx::kErrPermission);
    }
    return Error();
  }
  fsx::MemFs* mem_;
  Chaos* chaos_;
};

// ---------------------------------------------------------------------------
// The service: the in-process double, one workspace with the rules of the
// real one where a client depends on them.
using Service = api::testing::ServiceDouble;
using Item = Service::Item;

// The engine's view of the service. Each call may fail before it acts,
// act and lose its answer, run a user's action first, or be the moment the
// process dies.
class SimClient : public api::testing::DoubleClient {
 public:
  SimClient(Service* svc, Chaos* chaos, std::function<void(const std::string&)> during)
      : DoubleClient(svc), svc_(svc), chaos_(chaos), during_(std::move(during)) {}
  // Called with the path of each live item a deletion asks for, before
  // anything of the request happens (a command given during it included).
  std::function<void(const std::string&)> deleting;
  // Called at every request before it acts: the moment for a command.
  std::function<void(const std::string&)> commanding;

  enum Gate { kGo, kBefore, kAfter };
  Gate gate(const std::string& action, const std::string& key) {
    std::string k = action + " " + key;
    if (chaos_->crashNow(k)) return kBefore;
    if (commanding) commanding(k);
    if (during_ && chaos_->fault_rate > 0 && chaos_->draw("user " + k) < 0.05) during_(k);
    if (chaos_->fault_rate <= 0) return kGo;
    double d = chaos_->draw(k);
    if (d < chaos_->fault_rate / 2) return kBefore;
    if (d < chaos_->fault_rate) return kAfter;
    return kGo;
  }
  static Error lost(const std::string& action) {
    return api::ToError(api::MakeFailure(api::Kind::kNetwork, action));
  }
  // A call through the gate: lost before the service acts, or after it
  // acted when it succeeded.
  template <typename T, typename Call>
  T gated(const std::string& action, const std::string& key, Call call) {
    Gate g = gate(action, key);
    if (g == kBefore) return lost(action);
    T r = call();
    if (g == kAfter && r.ok()) return lost(action);
    return r;
  }

  Result<std::string> CreateFolder(const Context& ctx, const std::string& name,
                                   const std::string& parent_id) override {
    return gated<Result<std::string>>("create_folder", parent_id + "/" + name, [&] {
      return DoubleClient::CreateFolder(ctx, name, parent_id);
    });
  }
  Result<api::DownloadStream> Download(const Context& ctx, const std::string& address,
                                       int64_t offset) override {
    if (gate("download", address) != kGo) return lost("download");
    return DoubleClient::Download(ctx, address, offset);
  }
  Error Move(const Context& ctx, const std::vector<std::string>& ids,
             const std::string& parent_id) override {
    return gated<Error>("paste", parent_id + ":" + (ids.empty() ? "" : ids[0]),
                        [&] { return DoubleClient::Move(ctx, ids, parent_id); });
  }
  Result<api::UploadResult> PutEmpty(const Context& ctx, const api::PutEmptyReq& req) override {
    return gated<Result<api::UploadResult>>("sync_put_empty", req.parent_id + "/" + req.name,
                                            [&] { return DoubleClient::PutEmpty(ctx, req); });
  }
  Error Rename(const Context& ctx, const std::string& item_id, const std::string& name) override {
    return gated<Error>("rename", item_id + ":" + name,
                        [&] { return DoubleClient::Rename(ctx, item_id, name); });
  }
  Result<std::string> SignedURL(const Context& ctx, const std::string& item_id,
                                int64_t ttl) override {
    if (gate("mobile_signed_url", item_id) != kGo) return lost("mobile_signed_url");
    return DoubleClient::SignedURL(ctx, item_id, ttl);
  }
  Result<api::DeleteResult> SyncDelete(const Context& ctx,
                                       const std::vector<std::string>& ids) override {
    if (deleting) {
      std::vector<std::string> paths;
      {
        std::lock_guard<std::mutex> l(svc_->mu);
        for (const std::string& s : ids) {
          auto it = svc_->items.find(s.empty() ? 0 : std::stoll(s));
          if (it != svc_->items.end() && it->first != Service::kTrash && !svc_->inTrash(it->first)) {
            paths.push_back(svc_->path(it->first));
          }
        }
      }
      for (const std::string& p : paths) deleting(p);
    }
    return gated<Result<api::DeleteResult>>("sync_delete", ids.empty() ? "" : ids[0],
                                            [&] { return DoubleClient::SyncDelete(ctx, ids); });
  }
  Result<api::Tree> SyncTree(const Context& ctx, const std::string& known) override {
    if (gate("sync_tree", "") != kGo) return lost("sync_tree");
    return DoubleClient::SyncTree(ctx, known);
  }
  Error UploadAbort(const Context& ctx, const std::string& key) override {
    return gated<Error>("upload_abort", key, [&] { return DoubleClient::UploadAbort(ctx, key); });
  }
  Error UploadChunk(const Context& ctx, const std::string& key, int64_t index,
                    std::string_view data, const std::string& sha256) override {
    return gated<Error>("upload_chunk", key + ":" + std::to_string(index),
                        [&] { return DoubleClient::UploadChunk(ctx, key, index, data, sha256); });
  }
  Result<api::UploadResult> UploadComplete(const Context& ctx, const std::string& key,
                                           const std::string& sha256, int64_t mtime_ms) override {
    return gated<Result<api::UploadResult>>("upload_complete", key, [&] {
      return DoubleClient::UploadComplete(ctx, key, sha256, mtime_ms);
    });
  }
  Result<api::UploadSession> UploadInit(const Context& ctx, const api::UploadInitReq& req) override {
    return gated<Result<api::UploadSession>>("upload_init", req.parent_id + "/" + req.name,
                                             [&] { return DoubleClient::UploadInit(ctx, req); });
  }

 private:
  Service* svc_;
  Chaos* chaos_;
  std::function<void(const std::string&)> during_;
};

// ---------------------------------------------------------------------------
// One seed.


struct World {
  uint64_t seed;
  std::mt19937_64 rng;
  // Windows-like unless asked: names match without regard to case.
  fsx::MemFs mem;
  Chaos chaos;
  SimFs fs{&mem, &chaos};
  Service svc;
  bool racing = false;  // another device edits files during passes
  std::mutex user_mu;  // one user action at a time
  int writes = 0;
  // Every file content a user wrote and nobody replaced or deleted since.
  std::set<std::string> live;
  std::vector<std::string> log;
  bool verbose = false;
  std::string root;  // the sync folder

  // --- the user's commands during a pass ---
  engine::Engine* eng = nullptr;
  bool commands = false;     // this pass may see commands
  std::mt19937_64 cmd_rng;   // apart from rng, so that a seed's other choices stay
  std::mutex cmd_mu;
  bool paused = false;
  bool paused_in_pass = false;  // a pause came during the running pass
  // Left out: folded key -> the path given.
  std::map<std::string, std::string> left_out;
  // The sync folder moved during the running pass, or before the pass now
  // running (the first in the new folder, which deletes nothing).
  bool moved = false;
  bool moved_in_pass = false;
  std::string first_root;
  std::vector<std::string> old_roots;
  int moves = 0;
  std::function<void(const std::string&)> moved_to;
  std::vector<std::string> faults;

  World(uint64_t s, bool case_sensitive)
      : seed(s), rng(mix(s)), mem(fsx::MemFs::Options{.case_insensitive = !case_sensitive}),
        cmd_rng(mix(s ^ 0x636f6d6d616e64ull)) {
    chaos.seed = s;
  }

  int below(int n) { return static_cast<int>(rng() % static_cast<uint64_t>(n)); }
  bool chance(double p) { return unit(rng()) < p; }
  void note(const std::string& s) {
    log.push_back(s);
    if (verbose) std::printf("  %s\n", s.c_str());
  }
  std::string fresh() { return "s" + std::to_string(seed) + "w" + std::to_string(++writes); }

  // --- the local user ---
  struct LocalItem {
    std::string rel;
    bool dir;
  };
  std::vector<LocalItem> localItems(const std::string& rel = "") {
    std::vector<LocalItem> out;
    std::string abs = rel.empty() ? root : root + "/" + rel;
    Result<std::vector<fsx::DirEntry>> list = mem.ReadDir(abs);
    if (!list.ok()) return out;
    for (const fsx::DirEntry& e : *list) {
      if (rel.empty() && e.name.rfind(".pellix", 0) == 0) continue;
      std::string r = rel.empty() ? e.name : rel + "/" + e.name;
      out.push_back({r, e.is_dir});
      if (e.is_dir) {
        auto sub = localItems(r);
        out.insert(out.end(), sub.begin(), sub.end());
      }
    }
    return out;
  }
  bool localClash(const std::string& parent, const std::string& name, const std::string& except) {
    for (const LocalItem& it : localItems(parent)) {
      if (pathx::Parent(it.rel) == parent && it.rel != except &&
          pathx::FoldName(pathx::Base(it.rel)) == pathx::FoldName(name)) {
        return true;
      }
    }
    return false;
  }
  std::string abs(const std::string& rel) { return root + "/" + rel; }
  void writeLocal(const std::string& rel) {
    std::string c = fresh();
    note("  (local " + rel + " = " + c + ")");
    // During a pass the engine may take the name between a user's delete
    // and write (a download making its folder): a write that failed wrote
    // no version.
    if (Error e = mem.WriteFile(abs(rel), c); !e.ok()) {
      note("  (the write failed: " + e.Text() + ")");
      return;
    }
    (void)mem.Chtimes(abs(rel), fsx::TimePoint(std::chrono::seconds(1500000000 + writes)));
    live.insert(c);
  }
  void forgetLocal(const std::string& rel) {
    std::set<std::string> gone;
    fs.collect(abs(rel), gone);
    for (const std::string& c : gone) live.erase(c);
  }
  std::string localFolder() {
    std::vector<std::string> dirs = {""};
    for (const LocalItem& it : localItems()) {
      if (it.dir && std::count(it.rel.begin(), it.rel.end(), '/') < 2) dirs.push_back(it.rel);
    }
    return dirs[static_cast<size_t>(below(static_cast<int>(dirs.size())))];
  }
  std::string join(const std::string& parent, const std::string& name) {
    return parent.empty() ? name : parent + "/" + name;
  }
  static std::string flipCase(const std::string& n) {
    std::string out = n;
    for (char& c : out) {
      if (c >= 'a' && c <= 'z') {
        c = static_cast<char>(c - 32);
        return out;
      }
      if (c >= 'A' && c <= 'Z') {
        c = static_cast<char>(c + 32);
        return out;
      }
    }
    return out;
  }

  void localAction() {
    std::vector<LocalItem> items = localItems();
    int kind = below(7);
    if (items.empty()) kind = below(2);
    if (kind <= 1) {  // create a file or a folder
      std::string parent = localFolder();
      std::string name = kLocalNames[static_cast<size_t>(below(static_cast<int>(kLocalNames.size())))];
      if (localClash(parent, name, "")) return;
      std::string rel = join(parent, name);
      if (kind == 0) {
        writeLocal(rel);
      } else {
        (void)mem.MkdirAll(abs(rel), 0755);
      }
      note("local create " + std::string(kind == 0 ? "file " : "folder ") + rel);
      return;
    }
    const LocalItem it = items[static_cast<size_t>(below(static_cast<int>(items.size())))];
    switch (kind) {
      case 2:  // edit
        if (it.dir) return;
        forgetLocal(it.rel);
        writeLocal(it.rel);
        note("local edit " + it.rel);
        return;
      case 3:  // delete
        forgetLocal(it.rel);
        (void)mem.RemoveAll(abs(it.rel));
        note("local delete " + it.rel);
        return;
      case 4: {  // move or rename
        std::string parent = localFolder();
        std::string name = chance(0.5) ? pathx::Base(it.rel)
                                       : kLocalNames[static_cast<size_t>(below(static_cast<int>(kLocalNames.size())))];
        std::string to = join(parent, name);
        if (to == it.rel || (to + "/").rfind(it.rel + "/", 0) == 0) return;
        if (localClash(parent, name, it.rel)) return;
        (void)mem.RenameNoReplace(abs(it.rel), abs(to));
        note("local move " + it.rel + " -> " + to);
        return;
      }
      case 5: {  // case-only rename, or one that only changes the normalization
        const bool form = otherForm(pathx::Base(it.rel)) != pathx::Base(it.rel) && chance(0.5);
        std::string to = join(pathx::Parent(it.rel), form ? otherForm(pathx::Base(it.rel))
                                                          : flipCase(pathx::Base(it.rel)));
        // Two names that differ only in case in one folder are a clash the
        // planner reports and leaves alone; the users here never make one.
        if (to == it.rel || localClash(std::string(pathx::Parent(it.rel)), pathx::Base(to), it.rel)) {
          return;
        }
        (void)mem.Rename(abs(it.rel), abs(to));
        note("local case rename " + it.rel + " -> " + to);
        return;
      }
      default:  // a file becomes a folder or the other way round
        forgetLocal(it.rel);
        (void)mem.RemoveAll(abs(it.rel));
        if (it.dir) {
          writeLocal(it.rel);
        } else {
          (void)mem.MkdirAll(abs(it.rel), 0755);
        }
        note("local swap " + it.rel);
        return;
    }
  }

  // --- another device on the server ---
  // during: the action lands while a pass runs. Another device's edit of
  // a file then races this computer's upload of its own edit, which
  // replaces the file by its id: the protocol cannot say "only if it is
  // still the version I saw", so the client reads the tree before it
  // completes. An edit after that read, before the completion, is one no
  // client can see; so edits during a pass come only in racing seeds, and
  // never to a file an upload replaces once a tree was read since the
  // upload began.
  void remoteAction(bool during) {
    std::lock_guard<std::mutex> l(svc.mu);
    std::vector<int64_t> ids, dirs = {0};
    for (auto& [id, it] : svc.items) {
      if (id == Service::kTrash || svc.inTrash(id)) continue;
      ids.push_back(id);
      std::string p = svc.path(id);
      if (it.dir && std::count(p.begin(), p.end(), '/') < 2) dirs.push_back(id);
    }
    int kind = below(7);
    if (ids.empty()) kind = below(2);
    auto forget = [&](int64_t id, auto&& self) -> void {
      Item& it = svc.items[id];
      if (!it.dir) live.erase(it.content);
      for (auto& [cid, c] : svc.items) {
        if (c.parent == id) self(cid, self);
      }
    };
    if (kind <= 1) {
      int64_t parent = dirs[static_cast<size_t>(below(static_cast<int>(dirs.size())))];
      std::string name = kNames[static_cast<size_t>(below(static_cast<int>(kNames.size())))];
      if (svc.child(parent, name)) return;
      std::string c = kind == 0 ? fresh() : "";
      int64_t id = svc.add(parent, kind == 1, name, c);
      if (kind == 0) note("  (remote = " + c + ")");
      if (kind == 0) live.insert(c);
      note("remote create " + svc.path(id));
      return;
    }
    int64_t id = ids[static_cast<size_t>(below(static_cast<int>(ids.size())))];
    Item& it = svc.items[id];
    if (during && !it.dir && (kind == 2 || kind == 6)) {
      if (!racing) return;
      for (auto& [k, u] : svc.uploads) {
        if (u.replace == id && u.read) return;
      }
    }
    switch (kind) {
      case 2:
        if (it.dir) return;
        live.erase(it.content);
        it.content = fresh();
        note("  (remote = " + it.content + ")");
        live.insert(it.content);
        it.mtime_ms += 1000;
        ++svc.version;
        note("remote edit " + svc.path(id));
        return;
      case 3:
        forget(id, forget);
        note("remote delete " + svc.path(id));
        svc.trash(id);
        return;
      case 4: {
        int64_t parent = dirs[static_cast<size_t>(below(static_cast<int>(dirs.size())))];
        for (int64_t p = parent; p != 0; p = svc.items[p].parent) {
          if (p == id) return;
        }
        std::string name = chance(0.5) ? it.name
                                       : kNames[static_cast<size_t>(below(static_cast<int>(kNames.size())))];
        if (svc.child(parent, name, id)) return;
        std::string from = svc.path(id);
        it.parent = parent;
        it.name = name;
        ++svc.version;
        note("remote move " + from + " -> " + svc.path(id));
        return;
      }
      case 5:
        it.name = flipCase(it.name);
        ++svc.version;
        note("remote case rename " + svc.path(id));
        return;
      default: {
        forget(id, forget);
        std::string p = svc.path(id);
        int64_t parent = it.parent;
        std::string name = it.name;
        bool was_dir = it.dir;
        svc.trash(id);
        std::string c = was_dir ? fresh() : "";
        svc.add(parent, !was_dir, name, c);
        if (was_dir) note("  (remote = " + c + ")");
        if (was_dir) live.insert(c);
        note("remote swap " + p);
        return;
      }
    }
  }

  // A command at this moment of the pass. Each is one a user can give from
  // the tray or the console at any time.
  void command() {
    auto pick = [&](int n) { return static_cast<int>(cmd_rng() % static_cast<uint64_t>(n)); };
    switch (pick(4)) {
      case 0:
        if (!paused) {
          if (Error e = eng->Pause(); e.ok()) {
            paused = true;
            paused_in_pass = true;
            note("command pause");
          }
        } else if (Error e = eng->Resume(); e.ok()) {
          paused = false;
          paused_in_pass = false;
          note("command resume");
        }
        return;
      case 1: {
        std::string back;
        {
          std::lock_guard<std::mutex> g(cmd_mu);
          if (!left_out.empty() && pick(2) == 0) {
            auto it = left_out.begin();
            std::advance(it, pick(static_cast<int>(left_out.size())));
            back = it->second;
          }
        }
        if (!back.empty()) {
          if (eng->SetSelected(back, true).ok()) {
            std::lock_guard<std::mutex> g(cmd_mu);
            left_out.erase(pathx::Fold(back));
            note("command take back in " + back);
          }
          return;
        }
        std::vector<std::string> dirs;
        {
          std::lock_guard<std::mutex> l(svc.mu);
          for (auto& [p, it] : svc.live()) {
            if (it->dir) dirs.push_back(p);
          }
        }
        if (dirs.empty()) return;
        std::string out = dirs[static_cast<size_t>(pick(static_cast<int>(dirs.size())))];
        // Recorded first: the folder is left out from the moment the
        // command is given, before it returns.
        {
          std::lock_guard<std::mutex> g(cmd_mu);
          left_out[pathx::Fold(out)] = out;
        }
        if (!eng->SetSelected(out, false).ok()) {
          std::lock_guard<std::mutex> g(cmd_mu);
          left_out.erase(pathx::Fold(out));
          return;
        }
        note("command leave out " + out);
        return;
      }
      case 2: {
        std::string to = first_root + "-moved" + std::to_string(++moves);
        if (!eng->SetRoot(to).ok()) return;
        {
          std::lock_guard<std::mutex> g(cmd_mu);
          moved = true;
          moved_in_pass = true;
        }
        old_roots.push_back(root);
        root = eng->Root();
        if (moved_to) moved_to(root);
        note("command move the sync folder to " + root);
        return;
      }
      default: {
        if (eng->Status().held_deletes == 0) return;
        bool remove = pick(2) == 0;
        if (eng->ResolveHeldDeletes(remove).ok()) {
          note(std::string("command answer held deletions: ") + (remove ? "remove" : "put back"));
        }
        return;
      }
    }
  }

  // At a request of a pass: now and then one command.
  void maybeCommand(const std::string& why) {
    std::lock_guard<std::mutex> g(user_mu);
    if (!commands || eng == nullptr || chaos.crashed || cmd_rng() % 12 != 0) return;
    note("during " + why + ":");
    command();
  }

  // What a deletion on the server may not take.
  void checkDeleting(const std::string& path) {
    std::string key = pathx::Fold(path);
    std::lock_guard<std::mutex> g(cmd_mu);
    if (moved) {
      faults.push_back("a pass deleted " + path +
                       " on the server around a move of the sync folder, which starts clean");
    }
    for (const auto& [ex, given] : left_out) {
      bool inside = key == ex || key.rfind(ex + "/", 0) == 0;
      bool holding = ex.rfind(key + "/", 0) == 0;
      if (inside || holding) {
        faults.push_back("a pass deleted " + path + " on the server, which holds or lies in the left-out folder " + given);
      }
    }
  }

  void userAction(const std::string& why) {
    std::lock_guard<std::mutex> g(user_mu);
    if (!why.empty()) note("during " + why + ":");
    if (chance(0.5)) {
      localAction();
    } else {
      remoteAction(!why.empty());
    }
  }

  // --- the two sides as maps: folded path -> content ("/" for folders) ---
  std::map<std::string, std::string> localSide() {
    std::map<std::string, std::string> out;
    for (const LocalItem& it : localItems()) {
      std::string v = it.dir ? "/" : mem.ReadFile(abs(it.rel)).value_or("?");
      // On a disk that tells case apart the users never make two names
      // that differ only in case: one the engine made never agrees.
      auto [at, fresh] = out.emplace(pathx::Fold(it.rel), v);
      if (!fresh) at->second = "two items differing only in case, one at " + it.rel;
    }
    return out;
  }
  // The local tree under its real names, for replays.
  std::string localTree() {
    std::string out;
    for (const LocalItem& it : localItems()) out += " " + it.rel + (it.dir ? "/" : "");
    return out;
  }
  std::map<std::string, std::string> remoteSide() {
    std::lock_guard<std::mutex> l(svc.mu);
    std::map<std::string, std::string> out;
    for (auto& [p, it] : svc.live()) out[pathx::Fold(p)] = it->dir ? "/" : it->content;
    return out;
  }
  // Everything that still exists anywhere.
  std::set<std::string> everywhere() {
    std::set<std::string> out;
    fs.collect(root, out);  // the working folder's "removed" included
    for (const std::string& r : old_roots) fs.collect(r, out);
    {
      std::lock_guard<std::mutex> g(fs.mu);
      out.insert(fs.trashed.begin(), fs.trashed.end());
    }
    std::lock_guard<std::mutex> l(svc.mu);
    for (auto& [id, it] : svc.items) {
      if (!it.dir) out.insert(it.content);
    }
    return out;
  }
};

std::string showSide(const std::map<std::string, std::string>& s) {
  std::string out;
  for (const auto& [k, v] : s) out += "  " + k + (v == "/" ? "/" : " = " + v) + "\n";
  return out;
}

// Copies of the state database's files, the disk as it was when the
// process died.
struct DbCopy {
  std::map<std::string, std::string> files;
};

DbCopy copyDb(const std::string& dir) {
  DbCopy c;
  for (const char* suffix : {"", "-wal", "-journal"}) {
    std::string p = dir + "/sync.db" + suffix;
    std::ifstream in(p, std::ios::binary);
    if (!in) continue;
    c.files[p] = std::string(std::istreambuf_iterator<char>(in), {});
  }
  return c;
}

void restoreDb(const std::string& dir, const DbCopy& c) {
  for (const char* suffix : {"", "-wal", "-journal", "-shm"}) {
    std::error_code ec;
    sfs::remove(dir + "/sync.db" + suffix, ec);
  }
  for (const auto& [p, data] : c.files) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << data;
  }
}

// The folder for state databases: memory-backed when the system has one, so
// thousands of small transactions cost no disk flushes.
std::string scratchBase() {
  std::error_code ec;
  if (sfs::is_directory("/dev/shm", ec)) return "/dev/shm";
  return sfs::temp_directory_path().string();
}

struct Outcome {
  std::vector<std::string> violations;
  int passes = 0, crashes = 0;
};

// For the log of a failing seed: what the pass did (the activity newer than before) and the
// local tree after it.
void showPass(World& w, engine::Engine& eng, const std::vector<plan::Activity>& before) {
  std::vector<plan::Activity> now = eng.RecentActivity();
  size_t fresh = 0;
  while (fresh < now.size() && (before.empty() || !(now[fresh] == before.front()))) ++fresh;
  for (size_t i = fresh; i-- > 0;) w.note("  did " + now[i].action + " " + now[i].path);
  w.note("  local now:" + w.localTree());
}

Outcome runSeed(uint64_t seed, bool verbose, bool case_sensitive, bool racing, bool commands) {
  Outcome out;
  auto violation = [&](const std::string& v) { out.violations.push_back(v); };
  World w(seed, case_sensitive);
  w.racing = racing;
  w.verbose = verbose;
  std::string dir = scratchBase() + "/pellix-sim-" + std::to_string(::getpid()) + "-" +
                    std::to_string(seed);
  std::error_code ec;
  sfs::remove_all(dir, ec);
  sfs::create_directories(dir);
  // The sync folder exists in memory only, the folder marker included.
  w.root = dir + "/root";
  w.first_root = w.root;
  w.fs.SetRoot(w.root);
  (void)w.mem.MkdirAll(w.root, 0755);

  // Starting trees: some shared, some on one side only.
  int start = w.below(6);
  for (int i = 0; i < start; ++i) w.userAction("");

  std::shared_ptr<SimClient> client = std::make_shared<SimClient>(
      &w.svc, &w.chaos, [&](const std::string& why) { w.userAction(why); });
  client->deleting = [&](const std::string& path) { w.checkDeleting(path); };
  client->commanding = [&](const std::string& why) { w.maybeCommand(why); };
  engine::Config cfg;
  cfg.server_base = "https://files.example";
  cfg.config_dir = dir;
  cfg.root = w.root;
  cfg.fs = std::shared_ptr<fsx::FS>(&w.fs, [](fsx::FS*) {});
  cfg.secrets = secret::NewFileStore(dir);
  cfg.computer = "simpc";
  cfg.manual = true;
  cfg.stable_age = std::chrono::nanoseconds(1);
  cfg.new_client = [&](const std::string&, const std::string&, const std::string&,
                       std::function<void()>, const engine::LogFunc&)
      -> Result<std::shared_ptr<api::Client>> { return std::shared_ptr<api::Client>(client); };
  cfg.updates = [](const Context&, const std::string&) -> Result<update::CheckResult> {
    return Error::New("no update checks here");
  };
  if (verbose) cfg.log = [](const std::string& l) { std::printf("    log: %s\n", l.c_str()); };
  engine::UseRealParts(cfg);
  // A fresh engine after a crash keeps the folder the user moved to.
  w.moved_to = [&](const std::string& r) { cfg.root = r; };
  auto takeFaults = [&] {
    std::lock_guard<std::mutex> g(w.cmd_mu);
    for (std::string& f : w.faults) violation(f);
    w.faults.clear();
  };

  auto newEngine = [&]() -> std::unique_ptr<engine::Engine> {
    Result<std::unique_ptr<engine::Engine>> e = engine::Engine::New(cfg);
    if (!e.ok()) {
      violation("the engine could not be built: " + e.error().Text());
      return nullptr;
    }
    if (Error err = (*e)->StartIdle(Context::Background()); !err.ok()) {
      violation("the engine could not start: " + err.Text());
      return nullptr;
    }
    return std::move(*e);
  };
  std::unique_ptr<engine::Engine> eng = newEngine();
  if (!eng) return out;
  w.eng = eng.get();
  api::SignInResult signin{"pfx_sim", "sim device", "sim@example.com", "Sim", "1"};
  if (Error err = eng->AdoptSignIn(Context::Background(), signin); !err.ok()) {
    violation("sign-in: " + err.Text());
    return out;
  }

  DbCopy at_crash;
  w.chaos.on_crash = [&] {
    at_crash = copyDb(dir);
    w.note("crash");
  };

  // No pass deletes more files on either side than the thresholds allow
  // without the user's word (the users here never confirm during a run).
  auto deletions = [&] {
    std::lock_guard<std::mutex> g(w.fs.mu);
    std::lock_guard<std::mutex> l(w.svc.mu);
    return std::make_pair(w.fs.trashed_files, w.svc.engine_deleted_files);
  };
  auto checkDeletions = [&](std::pair<int, int> before, int base_files) {
    std::pair<int, int> now = deletions();
    int limit = std::max(25, base_files / 5);
    if (now.first - before.first > limit || now.second - before.second > limit) {
      violation("a pass deleted more files than the thresholds allow: " +
                std::to_string(now.first - before.first) + " here, " +
                std::to_string(now.second - before.second) + " on the server");
    }
  };

  int rounds = 3 + w.below(6);
  for (int round = 0; round < rounds && out.violations.empty(); ++round) {
    int actions = w.below(4);
    for (int i = 0; i < actions; ++i) w.userAction("");
    w.chaos.pass = round + 1;
    w.chaos.fault_rate = w.chance(0.5) ? 0.0 : 0.05 + 0.25 * unit(w.rng());
    w.chaos.crash_rate = w.chance(0.3) ? 0.02 + 0.2 * unit(w.rng()) : 0.0;
    w.chaos.crashed = false;
    w.note("pass " + std::to_string(round + 1) + " faults " + std::to_string(w.chaos.fault_rate) +
           " crash " + std::to_string(w.chaos.crash_rate));
    std::pair<int, int> before = deletions();
    int base_files = eng->Status().synced_files;
    std::vector<plan::Activity> did = eng->RecentActivity();
    w.commands = commands && w.chaos.crash_rate == 0 && w.cmd_rng() % 2 == 0;
    w.paused_in_pass = false;
    engine::EngineTestPeer{*eng}.pass(Context::Background());
    w.commands = false;
    ++out.passes;
    showPass(w, *eng, did);
    checkDeletions(before, std::max(base_files, eng->Status().synced_files));
    takeFaults();
    plan::Status after = eng->Status();
    {
      std::lock_guard<std::mutex> g(w.cmd_mu);
      if (w.moved_in_pass) {
        w.moved_in_pass = false;
      } else {
        w.moved = false;
      }
    }
    if (w.paused) {
      // Paused, everywhere, until Resume: also after a pass the pause
      // interrupted, which neither finishes nor shows "Up to date.".
      if (after.state != plan::State::kPaused && after.state != plan::State::kSignedOut) {
        violation("paused, but the status says " + std::string(plan::ToString(after.state)) +
                  ": " + after.message);
      }
      // Nothing moves while paused: a pass asked for now does nothing.
      auto local = w.localSide();
      auto remote = w.remoteSide();
      std::pair<int, int> del = deletions();
      std::vector<plan::Activity> act = eng->RecentActivity();
      engine::EngineTestPeer{*eng}.pass(Context::Background());
      if (w.localSide() != local || w.remoteSide() != remote || deletions() != del ||
          eng->RecentActivity() != act) {
        violation("a pass changed something while paused");
      }
      if (w.cmd_rng() % 2 == 0) {
        if (Error e = eng->Resume(); e.ok()) {
          w.paused = false;
          w.note("resume");
        }
      }
    }
    if (w.chaos.crashed) {
      ++out.crashes;
      (void)eng->Close();
      eng.reset();
      restoreDb(dir, at_crash);
      w.chaos.crashed = false;
      eng = newEngine();
      if (!eng) return out;
      w.eng = eng.get();
    }
  }

  // Settle: no faults, no crashes, no users; everything selected again.
  w.chaos.fault_rate = 0;
  w.chaos.crash_rate = 0;
  if (w.paused && eng->Resume().ok()) w.paused = false;
  {
    std::map<std::string, std::string> back;
    {
      std::lock_guard<std::mutex> g(w.cmd_mu);
      back.swap(w.left_out);
    }
    for (const auto& [key, path] : back) {
      if (Error e = eng->SetSelected(path, true); !e.ok()) violation("taking " + path + " back in: " + e.Text());
    }
  }
  bool settled = false;
  for (int i = 0; i < 12 && out.violations.empty(); ++i) {
    w.chaos.pass = 1000 + i;
    std::vector<plan::Activity> did = eng->RecentActivity();
    engine::EngineTestPeer{*eng}.pass(Context::Background());
    ++out.passes;
    showPass(w, *eng, did);
    takeFaults();
    plan::Status s = eng->Status();
    w.note("settling pass: " + std::string(plan::ToString(s.state)) + ": " + s.message);
    if (verbose) {
      for (const plan::Problem& p : eng->Problems()) w.note("  problem " + p.path + ": " + p.message);
    }
    if (s.state == plan::State::kAttention && s.attention == plan::Attention::kHeldDeletes) {
      (void)eng->ResolveHeldDeletes(true);
      continue;
    }
    if (s.state == plan::State::kUpToDate && s.message == "Up to date." &&
        w.localSide() == w.remoteSide()) {
      settled = true;
      break;
    }
  }
  plan::Status s = eng->Status();
  if (!settled && out.violations.empty()) {
    violation("did not settle: " + std::string(plan::ToString(s.state)) + ": " + s.message +
              "\nlocal:\n" + showSide(w.localSide()) + "remote:\n" + showSide(w.remoteSide()));
    for (const plan::Problem& p : eng->Problems()) violation("  problem " + p.path + ": " + p.message);
  }

  // Nothing a user still has is lost.
  std::set<std::string> all = w.everywhere();
  for (const std::string& c : w.live) {
    if (!all.count(c)) violation("the version " + c + " was lost");
  }
  (void)eng->Close();
  eng.reset();
  w.eng = nullptr;

  // The store reopens cleanly and its journal is empty; once the working
  // folder is tidied, as before every run, nothing but the "removed" folder
  // is left in it; and a fresh engine finds nothing to do.
  {
    Result<state::OpenResult> st = state::Store::Open(dir + "/sync.db");
    if (!st.ok()) {
      violation("the store did not reopen: " + st.error().Text());
    } else {
      if (st->rebuilt) violation("the store was damaged: " + st->reason);
      if (auto j = st->store->Journal(); !j.ok()) {
        violation("the journal could not be read: " + j.error().Text());
      } else if (!j->empty()) {
        std::string left;
        for (const state::JournalRecord& r : *j) left += " " + r.id;
        violation("the journal is not empty:" + left);
      }
      exec::Settings es;
      es.fs = &w.fs;
      es.client = client.get();
      es.store = st->store.get();
      es.root = w.root;
      exec::Executor tidy(std::move(es));
      (void)tidy.RecoverStaging(Context::Background());
      (void)st->store->Close();
    }
  }
  Result<std::vector<fsx::DirEntry>> staging = w.mem.ReadDir(w.root + "/.pellix-tmp");
  if (staging.ok()) {
    for (const fsx::DirEntry& e : *staging) {
      if (e.name != "removed") violation("a working file was left: " + e.name);
    }
  }
  if (settled) {
    eng = newEngine();
    w.eng = nullptr;
    if (eng) {
      w.chaos.pass = 2000;
      engine::EngineTestPeer{*eng}.pass(Context::Background());
      plan::Status again = eng->Status();
      if (again.message != "Up to date." || w.localSide() != w.remoteSide()) {
        violation("a fresh engine did not find everything in sync: " + again.message);
      }
      (void)eng->Close();
    }
  }
  sfs::remove_all(dir, ec);
  if (!out.violations.empty() && !verbose) {
    for (const std::string& l : w.log) out.violations.push_back("  | " + l);
  }
  return out;
}

uint64_t envNumber(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::strtoull(v, nullptr, 10);
}

bool envCaseSensitive() { return std::getenv("PELLIX_SIM_CASE_SENSITIVE") != nullptr; }

// Racing edits in odd seeds, unless PELLIX_SIM_RACING_EDITS says otherwise.
bool racingFor(uint64_t seed) {
  const char* v = std::getenv("PELLIX_SIM_RACING_EDITS");
  if (v != nullptr && *v != '\0') return std::strcmp(v, "0") != 0;
  return seed % 2 == 1;
}

// Commands during passes, unless PELLIX_SIM_COMMANDS=0.
bool envCommands() {
  const char* v = std::getenv("PELLIX_SIM_COMMANDS");
  return v == nullptr || *v == '\0' || std::strcmp(v, "0") != 0;
}

void reportFailure(uint64_t seed, bool case_sensitive, bool racing, bool commands,
                   const std::vector<std::string>& violations) {
  std::string text;
  for (const std::string& v : violations) text += v + "\n";
  ADD_FAILURE() << "seed " << seed << (case_sensitive ? " (case-sensitive disk)" : "")
                << " failed:\n"
                << text << "replay: " << (case_sensitive ? "PELLIX_SIM_CASE_SENSITIVE=1 " : "")
                << "PELLIX_SIM_RACING_EDITS=" << (racing ? 1 : 0)
                << " PELLIX_SIM_COMMANDS=" << (commands ? 1 : 0) << " PELLIX_SIM_SEED=" << seed
                << " ./tests/sim/pellix_sim_test --gtest_filter='Sim.Replay'";
}

void check(uint64_t seed, bool verbose, bool case_sensitive, bool racing, bool commands) {
  Outcome o = runSeed(seed, verbose, case_sensitive, racing, commands);
  if (!o.violations.empty()) reportFailure(seed, case_sensitive, racing, commands, o.violations);
}

// Runs n seeds from first, PELLIX_SIM_JOBS at a time, and reports each
// failing one with its replay line.
void runSeeds(uint64_t n, uint64_t first, bool case_sensitive) {
  const uint64_t max_failed = envNumber("PELLIX_SIM_MAX_FAILED", 5);
  const uint64_t jobs = std::max<uint64_t>(1, envNumber("PELLIX_SIM_JOBS", 2));
  // Seeds are independent; each worker takes the next one.
  std::atomic<uint64_t> next{first};
  std::atomic<int> passes{0}, crashes{0};
  std::mutex mu;
  std::map<uint64_t, std::vector<std::string>> failures;
  auto work = [&] {
    for (;;) {
      {
        std::lock_guard<std::mutex> g(mu);
        if (failures.size() >= max_failed) return;
      }
      uint64_t seed = next++;
      if (seed >= first + n) return;
      Outcome o = runSeed(seed, false, case_sensitive, racingFor(seed), envCommands());
      passes += o.passes;
      crashes += o.crashes;
      if (!o.violations.empty()) {
        std::lock_guard<std::mutex> g(mu);
        failures[seed] = std::move(o.violations);
      }
    }
  };
  std::vector<std::thread> workers;
  for (uint64_t i = 0; i < jobs; ++i) workers.emplace_back(work);
  for (std::thread& t : workers) t.join();
  for (const auto& [seed, violations] : failures) {
    reportFailure(seed, case_sensitive, racingFor(seed), envCommands(), violations);
  }
  std::printf("simulation%s: %llu seeds from %llu, %d passes, %d crashes, %zu failed\n",
              case_sensitive ? " (case-sensitive disk)" : "", static_cast<unsigned long long>(n),
              static_cast<unsigned long long>(first), passes.load(), crashes.load(),
              failures.size());
}

// Seeds that once found a fault, kept so it stays mended: a server edit
// that kept the size (14), a move whose old name is taken in the new folder
// and whose new name in the old one (174), a first sync with new files in a
// folder gone from the server (530), a folder made again under its name and
// then moved on the server (593), a file moved and edited on the server
// (668), an upload session a failure left open for a file deleted here
// before any later pass had work to do (101988), a download placed beside
// a folder the user made during the pass under the same name written
// decomposed (114346).
const uint64_t kRegressionSeeds[] = {14, 174, 530, 593, 668, 101988, 114346};

// The same on a disk that tells case apart, where a local name may differ
// in case from the server's: a folder moved on the server from its local
// name (12), a new folder (27) and a new file (92) put into a local folder
// under its local name, a move on the server into such a folder (55), a
// server edit written over the local file under its name (160), and a
// server folder made under the name of the local file it replaces, so that
// it is refused while that file could not be set aside (484), and a
// download into a folder renamed here in case during the pass, which must
// not make the old spelling again (6760), and a kept copy named free in
// every case, not beside an older copy spelled otherwise (15551), and a new
// item placed beside a name the user made during the pass in other case
// (1668, 11845, 16767).
const uint64_t kCaseSensitiveRegressionSeeds[] = {12,  27,   55,    92,   160,
                                                  484, 6760, 15551, 1668, 11845, 16767};

// With racing edits: another device's edit landing during this computer's
// replacing upload of the same file (249).
const uint64_t kRacingRegressionSeeds[] = {249};
// Both: a folder the user made while a file of the same name in other case
// was downloading into the folder (77365).
const uint64_t kCaseSensitiveRacingRegressionSeeds[] = {77365};

// They replay as they were found, without the user's commands.
TEST(Sim, RegressionSeeds) {
  for (uint64_t seed : kRegressionSeeds) check(seed, false, false, false, false);
  for (uint64_t seed : kCaseSensitiveRegressionSeeds) check(seed, false, true, false, false);
  for (uint64_t seed : kRacingRegressionSeeds) check(seed, false, false, true, false);
  for (uint64_t seed : kCaseSensitiveRacingRegressionSeeds) check(seed, false, true, true, false);
}

// The seeds as on Windows (names match without regard to case), or, with
// PELLIX_SIM_CASE_SENSITIVE, on a disk that tells case apart.
TEST(Sim, Seeds) {
  if (std::getenv("PELLIX_SIM_SEED") != nullptr) GTEST_SKIP() << "replaying one seed";
  runSeeds(envNumber("PELLIX_SIM_SEEDS", 3000), envNumber("PELLIX_SIM_FIRST", 1),
           envCaseSensitive());
}

// A share of seeds on a disk that tells case apart, as on Linux: the
// seeds after those of Seeds, so that each run tries new ones.
TEST(Sim, CaseSensitiveSeeds) {
  if (std::getenv("PELLIX_SIM_SEED") != nullptr) GTEST_SKIP() << "replaying one seed";
  const uint64_t first = envNumber("PELLIX_SIM_FIRST", 1) + envNumber("PELLIX_SIM_SEEDS", 3000);
  runSeeds(envNumber("PELLIX_SIM_CASE_SEEDS", 1000), first, true);
}

TEST(Sim, Replay) {
  const char* v = std::getenv("PELLIX_SIM_SEED");
  if (v == nullptr) GTEST_SKIP() << "set PELLIX_SIM_SEED to replay a seed";
  const uint64_t seed = std::strtoull(v, nullptr, 10);
  check(seed, true, envCaseSensitive(), racingFor(seed), envCommands());
}

}  // namespace
}  // namespace pellix::sim
