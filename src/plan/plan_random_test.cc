// Randomized planner testing against an in-memory model of both sides.
//
// Each seed builds a synced tree with hostile names, changes both sides by
// random edits, creations, deletions, moves, renames, case-only renames and
// file/folder swaps, and then runs passes: snapshot both sides, plan, carry
// out the plan on the model the way the executor does (transfers in a
// shuffled order), plan again, until nothing is left to do. It checks that
// the passes end, that both sides agree apart from what the planner
// explained (held deletions, refused, blocked and excluded items: each
// difference explained at its own key, or at a folder above it whose state
// keeps its contents apart, by a reason that fits the way the sides
// differ), that no operation keeps failing, that no
// file version is lost unless it was a synced version deleted or replaced on
// one side, that a rename or move to a name the other side refuses never
// removes the other side's copy, that what the server's trash holds adds
// nothing to the snapshot, that no deletion beyond the threshold goes out unconfirmed, that
// the inputs stay unchanged and that the same inputs give the same plan.
//
// PELLIX_PLAN_SEEDS sets the number of seeds (default per build, see
// plan_seeds_*_test.cc; a long run is PELLIX_PLAN_SEEDS=1000000),
// PELLIX_PLAN_SEED_START the first one, PELLIX_PLAN_THREADS the threads. A
// failing seed prints itself, and the line to run it alone (which also
// traces every pass); it then belongs in kRegressionSeeds.
#include <algorithm>
#include <cstdio>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "api/types.h"
#include "base/text.h"
#include "plan/plan.h"
#include "state/store.h"
#include "pathx/names.h"

namespace pellix::plan {

int DefaultPlanSeeds();
unsigned DefaultPlanThreads();

namespace {

using pathx::Fold;

// Seeds that once failed; they run first on every build.
const uint64_t kRegressionSeeds[] = {
    95586,   // a synced folder renamed on the server, a new one under its old name
    2620,    // moved here into a folder the server renamed to a name refused here
    219699,  // moved on the server into a folder whose place here a kept file holds
    15423,   // moved here into a folder deleted on the server, its trashing held
    3300,    // a file the server renamed to a name refused here became a folder here
    17,      // new files inside a new folder whose name the server refuses
    398327,  // new on the server inside a folder whose place here a kept file holds
};

class Rng {
 public:
  explicit Rng(uint64_t seed) : s_(seed * 0x9e3779b97f4a7c15ULL + 0x632be59bd9b4e019ULL) {}
  uint64_t Next() {
    // splitmix64: the same sequence on every platform and compiler.
    uint64_t z = (s_ += 0x9e3779b97f4a7c15ULL);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    return z ^ (z >> 31);
  }
  size_t Below(size_t n) { return n == 0 ? 0 : static_cast<size_t>(Next() % n); }
  bool Chance(int percent) { return static_cast<int>(Below(100)) < percent; }
  template <class T>
  const T& Pick(const std::vector<T>& v) {
    return v[Below(v.size())];
  }
  template <class T>
  void Shuffle(std::vector<T>& v) {
    for (size_t i = v.size(); i > 1; i--) std::swap(v[i - 1], v[Below(i)]);
  }

 private:
  uint64_t s_;
};

std::string shaOf(int64_t ver) { return StrFormat("%064llx", static_cast<unsigned long long>(ver)); }

bool below(std::string_view key, std::string_view root) {
  return key == root || (key.size() > root.size() && key.starts_with(root) && key[root.size()] == '/');
}

// --- the two sides -----------------------------------------------------------

struct LItem {
  std::string path;
  bool dir = false;
  bool link = false;
  int64_t ver = 0;
  int64_t size = 0;
  int64_t mtime = 0;
  uint64_t ident = 0;
  bool operator==(const LItem&) const = default;
};
// A case-insensitive local folder: items by path key.
using LocalFs = std::map<std::string, LItem>;

struct RItem {
  std::string id;
  std::string parent;
  std::string name;
  bool dir = false;
  int64_t ver = 0;
  int64_t size = 0;
  int64_t mtime = 0;
  int64_t created = 0;
  std::string sha;
  bool operator==(const RItem&) const = default;
};
// The server: items by identifier; siblings may differ only in case.
using RemoteFs = std::map<std::string, RItem>;

struct Model {
  LocalFs local;
  RemoteFs remote;
  state::BaseMap base;
  int64_t clock = 1000;
  uint64_t next_ident = 1;
  int64_t next_id = 1;
  std::set<int64_t> trashed;  // versions moved to the local or server trash
  RemoteFs server_trash;      // what the server's trash folder holds, at any depth
  std::set<int64_t> overwritten;  // versions a transfer replaced in place
  static constexpr const char* kTrashID = "trash";

  int64_t tick() { return ++clock; }
  std::string newID() { return "id" + std::to_string(next_id++); }

  std::string remotePath(const RItem& it) const {
    std::string p = pathx::NFC(it.name);
    for (std::string parent = it.parent; !parent.empty();) {
      auto f = remote.find(parent);
      if (f == remote.end()) return "?orphan/" + p;
      p = pathx::NFC(f->second.name) + "/" + p;
      parent = f->second.parent;
    }
    return p;
  }
  std::vector<std::string> children(const std::string& parent) const {
    std::vector<std::string> out;
    for (const auto& [id, it] : remote) {
      if (it.parent == parent) out.push_back(id);
    }
    return out;
  }
  void remoteSubtree(const std::string& id, std::vector<std::string>& out) const {
    out.push_back(id);
    for (const std::string& c : children(id)) remoteSubtree(c, out);
  }
  void removeRemote(const std::string& id) {
    std::vector<std::string> ids;
    remoteSubtree(id, ids);
    for (const std::string& i : ids) {
      if (!remote[i].dir) trashed.insert(remote[i].ver);
      // Into the server's "Deleted files" folder, which its tree lists.
      RItem gone = remote[i];
      if (i == id) gone.parent = kTrashID;
      server_trash[i] = gone;
      remote.erase(i);
    }
  }
  bool remoteIsAncestor(const std::string& anc, std::string id) const {
    while (!id.empty()) {
      if (id == anc) return true;
      auto f = remote.find(id);
      if (f == remote.end()) return false;
      id = f->second.parent;
    }
    return false;
  }

  std::vector<std::string> localSubtree(std::string_view key) const {
    std::vector<std::string> out;
    for (auto it = local.lower_bound(std::string(key)); it != local.end() && it->first.starts_with(key); ++it) {
      if (below(it->first, key)) out.push_back(it->first);
    }
    return out;
  }
  void removeLocal(std::string_view key) {
    for (const std::string& k : localSubtree(key)) {
      if (!local[k].dir && !local[k].link) trashed.insert(local[k].ver);
      local.erase(k);
    }
  }
  // Moves the item at key (and everything below) to path.
  void moveLocal(std::string_view key, const std::string& path) {
    std::string from = local.at(std::string(key)).path;
    std::vector<LItem> items;
    for (const std::string& k : localSubtree(key)) {
      items.push_back(local[k]);
      local.erase(k);
    }
    for (LItem& it : items) {
      it.path = pathx::Rebase(it.path, from, path);
      local[Fold(it.path)] = it;
    }
  }
  bool localDirAt(std::string_view path) const {
    if (path.empty()) return true;
    auto f = local.find(Fold(path));
    return f != local.end() && f->second.dir;
  }
  // Creates the folder and its parents; false when a file is in the way.
  bool mkdirAll(std::string_view path) {
    if (path.empty()) return true;
    std::string parent = pathx::Parent(path);
    if (!mkdirAll(parent)) return false;
    auto f = local.find(Fold(path));
    if (f != local.end()) return f->second.dir;
    std::string real = parent.empty() ? pathx::NFC(pathx::Base(path))
                                      : local.at(Fold(parent)).path + "/" + pathx::NFC(pathx::Base(path));
    local[Fold(path)] = LItem{real, true, false, 0, 0, tick(), next_ident++};
    return true;
  }
  // The path of a child the user makes, its name as given (perhaps not
  // composed).
  std::string localRawChild(std::string_view parent, std::string_view name) const {
    if (parent.empty()) return std::string(name);
    return local.at(Fold(parent)).path + "/" + std::string(name);
  }
  // The display path a new child of a local folder gets.
  std::string localChildPath(std::string_view parent, std::string_view name) const {
    if (parent.empty()) return pathx::NFC(name);
    return local.at(Fold(parent)).path + "/" + pathx::NFC(name);
  }
  std::string uniqueSibling(std::string_view dir, const std::string& name) const {
    for (int i = 1; i < 10000; i++) {
      std::string cand = i == 1 ? name : pathx::DedupName(name, i);
      if (!local.count(Fold(pathx::Join(dir, cand)))) return cand;
    }
    return name;
  }
};

// --- names -------------------------------------------------------------------

const std::vector<std::string>& goodNames() {
  static const std::vector<std::string> v = {
      "a", "b", "docs", "Docs2", "report.txt", "Report", "notes.md", "caf\xc3\xa9", "\xc3\x9f",
      "\xce\xa3igma", "photo.JPG", "x.tar.gz", "con.tar.gz", "data", "z", "M\xc3\xbcnchen.txt",
      ".hidden", "song.mp3", "2024", "archive.", "mixed Case", "\xe6\x97\xa5\xe6\x9c\xac"};
  return v;
}

const std::vector<std::string>& hostileNames() {
  static const std::vector<std::string> v = {
      "REPORT.TXT", "Report.txt", "cafe\xcc\x81",  // NFD of the base's NFC name
      "CAF\xc3\x89", "CON", "aux.txt", "lpt1", "name.", "name ", " lead", "setup.exe",
      "script.SH", "Thumbs.db", "notes.tmp", "~$lock.docx", "a:b", "a<b", "tab\tname",
      "\xe2\x80\x8bhidden", "SS", "\xcf\x83igma", std::string(251, 'L'), std::string(256, 'x') + ".txt",
      "A", "B", "DOCS", "Z"};
  return v;
}

std::string randomName(Rng& rng, bool hostile) {
  if (hostile && rng.Chance(50)) return rng.Pick(hostileNames());
  std::string n = rng.Pick(goodNames());
  if (rng.Chance(30)) n += std::to_string(rng.Below(5));
  return n;
}

// The name as a disk may hold it written decomposed (NFD), as files copied
// from a Mac often are; names without such letters come back unchanged.
std::string decompose(std::string name) {
  static const std::pair<const char*, const char*> kLetters[] = {
      {"\xc3\xa9", "e\xcc\x81"}, {"\xc3\x89", "E\xcc\x81"}, {"\xc3\xbc", "u\xcc\x88"},
      {"\xc3\xa8", "e\xcc\x80"}};
  for (const auto& [nfc, nfd] : kLetters) {
    for (size_t at = name.find(nfc); at != std::string::npos; at = name.find(nfc, at)) {
      name.replace(at, std::strlen(nfc), nfd);
      at += std::strlen(nfd);
    }
  }
  return name;
}

// Whether each component of the path the plan's names reach on disk is the
// model's where the model's is not composed: the local operations reach
// items by those names (letter case aside, the model's disk not telling it).
bool reaches(const LocalNames& names, std::string_view p, std::string_view real) {
  const std::string got = names.OnDisk(p);
  std::string_view a = got, b = real;
  for (;;) {
    size_t sa = a.find('/'), sb = b.find('/');
    std::string_view ca = a.substr(0, sa), cb = b.substr(0, sb);
    if (pathx::NFC(cb) != cb && ca != cb) return false;
    if (sa == std::string_view::npos || sb == std::string_view::npos) return sa == sb;
    a.remove_prefix(sa + 1);
    b.remove_prefix(sb + 1);
  }
}

// Changes the letter case of an ASCII name (keeps its key).
std::string recase(Rng& rng, std::string name) {
  for (char& c : name) {
    if (c >= 'a' && c <= 'z' && rng.Chance(50)) c = static_cast<char>(c - 32);
    else if (c >= 'A' && c <= 'Z' && rng.Chance(50)) c = static_cast<char>(c + 32);
  }
  return name;
}

// Whether a component of the path has a name that is never synced.
bool ignoredPath(std::string_view p);

// --- one seed ------------------------------------------------------------------

struct Failure {
  std::string text;
};

class World {
 public:
  explicit World(uint64_t seed, bool trace = false) : rng_(seed), trace_(trace) {}

  void Run();
  std::vector<std::string> violations;

 private:
  void violation(std::string s) {
    if (violations.size() < 8) violations.push_back(std::move(s));
  }
  void buildBase();
  void editLocal();
  void editRemote();
  LocalSnapshot localSnapshot(bool shuffled);
  RemoteSnapshot remoteSnapshot(bool shuffled, bool with_trash);
  void execute(const Plan& plan, const RemoteSnapshot& rs, std::vector<const Op*>& failed);
  bool one(const Op& op);
  std::string parentID(const std::string& path, bool* ok);
  void checkPlan(const Plan& p, const PlanOptions& o);
  void checkEnd(const Plan& last, const PlanOptions& o, const std::vector<const Op*>& failed,
                const LocalSnapshot& ls, const RemoteSnapshot& rs);
  std::vector<int64_t> versions(bool with_ignored) const;
  void touchLocal(std::string_view key);
  void touchRemote(const std::string& id);

  Rng rng_;
  bool trace_ = false;
  Model m_;
  PlanOptions opts_;
  bool no_deletes_always_ = false;
  bool list_trash_ = false;  // the server's tree lists its trash folder's contents
  // Synced versions renamed or moved on one side to a name the other side
  // refuses: the other side's copy must stay (unless an edit deleted or
  // replaced it).
  std::set<int64_t> keep_remote_, keep_local_;
  bool refusedByServer(const std::string& path, bool is_dir, int64_t size) const;
  // The server never holds a name its fixed rules refuse (length, spaces
  // at the ends, control characters, slashes); only the rules it may change
  // later (blocked extensions, the size limit) can refuse what it holds.
  bool serverCanHold(const std::string& name) const {
    return static_cast<bool>(opts_.rules.AcceptableByServer(name, 0, true));
  }
  bool refusedHere(const std::string& path) const;
  bool underExcluded(const std::string& path) const;
  // Versions an edit deleted or replaced, on either side: the only ones that
  // may be gone at the end (the other side's copy goes with the deletion).
  std::set<int64_t> touched_;
  std::unordered_map<std::string, std::string> ids_;  // the executor's path key -> ID
  // The plan's names on disk as the executor keeps them during a run.
  LocalNames names_;
  // Whether a local operation on p reaches the model's item there.
  bool reached(std::string_view p) {
    auto l = m_.local.find(Fold(p));
    if (l == m_.local.end() || reaches(names_, p, l->second.path)) return true;
    violation("a local operation on " + std::string(p) + " reaches " + names_.OnDisk(p) +
              ", not " + l->second.path);
    return false;
  }
};

void World::buildBase() {
  const int n = 20 + static_cast<int>(rng_.Below(rng_.Chance(20) ? 400 : 160));
  struct Dir {
    std::string path;
    std::string id;
  };
  std::vector<Dir> dirs = {{"", ""}};
  std::map<std::string, std::set<std::string>> sibling_keys;
  for (int i = 0; i < n; i++) {
    const Dir d = rng_.Pick(dirs);
    std::string name = randomName(rng_, false);
    const bool is_dir = rng_.Chance(25);
    if (pathx::IsIgnored(name) || !pathx::ValidForOS(name, opts_.os) ||
        !opts_.rules.AcceptableByServer(name, 5, is_dir) ||
        !sibling_keys[d.path].insert(pathx::FoldName(name)).second) {
      continue;
    }
    std::string path = pathx::Join(d.path, name);
    std::string id = m_.newID();
    RItem r{id, d.id, pathx::NFC(name), is_dir, 0, 0, 0, m_.next_id, ""};
    LItem l{path, is_dir, false, 0, 0, 0, m_.next_ident++};
    state::Entry e;
    e.path = path;
    e.is_dir = is_dir;
    e.remote_id = id;
    e.remote_parent_id = d.id;
    e.remote_name = r.name;
    e.local_ident = fsx::FileID{1, l.ident};
    if (is_dir) {
      l.mtime = m_.tick();
      dirs.push_back({path, id});
    } else {
      int64_t ver = m_.next_id++;
      int64_t size = static_cast<int64_t>(rng_.Below(4));
      r.ver = l.ver = ver;
      r.size = l.size = size;
      r.sha = shaOf(ver);
      r.mtime = m_.tick();
      l.mtime = m_.tick() * 1000;
      e.remote_size = e.local_size = size;
      e.remote_mtime_ms = r.mtime;
      e.remote_sha = r.sha;
      e.synced_sha = r.sha;
      e.local_mtime_unix_nano = l.mtime;
    }
    m_.remote[id] = r;
    m_.local[Fold(path)] = l;
    m_.base[Fold(path)] = e;
  }
}

bool World::refusedByServer(const std::string& path, bool is_dir, int64_t size) const {
  if (!opts_.rules.AcceptableByServer(pathx::Base(path), size, is_dir)) return true;
  for (std::string dir = pathx::Parent(path); !dir.empty(); dir = pathx::Parent(dir)) {
    if (!opts_.rules.AcceptableByServer(pathx::Base(dir), 0, true)) return true;
  }
  return false;
}

bool World::refusedHere(const std::string& path) const {
  for (std::string p = path; !p.empty(); p = pathx::Parent(p)) {
    if (!pathx::ValidForOS(pathx::NFC(pathx::Base(p)), opts_.os)) return true;
  }
  return false;
}

bool World::underExcluded(const std::string& path) const {
  for (const std::string& e : opts_.excluded) {
    if (below(Fold(path), e)) return true;
  }
  return false;
}

void World::touchLocal(std::string_view key) {
  for (const std::string& k : m_.localSubtree(key)) {
    const LItem& it = m_.local[k];
    if (!it.dir) touched_.insert(it.ver);
  }
}

void World::touchRemote(const std::string& id) {
  std::vector<std::string> ids;
  m_.remoteSubtree(id, ids);
  for (const std::string& i : ids) {
    const RItem& it = m_.remote[i];
    if (!it.dir) touched_.insert(it.ver);
  }
}

void World::editLocal() {
  const int edits = static_cast<int>(rng_.Below(rng_.Chance(10) ? 40 : 12));
  for (int e = 0; e < edits; e++) {
    std::vector<std::string> keys;
    std::vector<std::string> dirs = {""};
    for (const auto& [k, it] : m_.local) {
      if (!it.link) keys.push_back(k);
      if (it.dir) dirs.push_back(it.path);
    }
    const int what = static_cast<int>(rng_.Below(11));
    if (keys.empty() && what < 8) continue;
    const std::string key = keys.empty() ? "" : rng_.Pick(keys);
    LItem* it = keys.empty() ? nullptr : &m_.local[key];
    switch (what) {
      case 0:  // edit a file
        if (it->dir) break;
        touchLocal(key);
        it->ver = m_.next_id++;
        it->size = static_cast<int64_t>(rng_.Below(4));
        it->mtime = m_.tick() * 1000;
        break;
      case 1:  // replaced by another file of the same size and time
        if (it->dir) break;
        touchLocal(key);
        it->ver = m_.next_id++;
        it->ident = m_.next_ident++;
        break;
      case 2:  // deleted
        touchLocal(key);
        m_.removeLocal(key);
        break;
      case 3:
      case 4: {  // moved or renamed
        std::string dir = rng_.Chance(50) ? pathx::Parent(it->path) : rng_.Pick(dirs);
        if (below(Fold(dir), key)) break;
        std::string name = rng_.Chance(50) ? pathx::Base(it->path) : randomName(rng_, true);
        std::string to = rng_.Chance(25) ? m_.localRawChild(dir, decompose(name)) : m_.localChildPath(dir, name);
        if (m_.local.count(Fold(to))) break;
        // A later move says again what must stay where.
        for (const std::string& k : m_.localSubtree(key)) keep_remote_.erase(m_.local[k].ver);
        // (A name refused here cannot be made here in the first place.)
        if (refusedByServer(to, it->dir, it->size) && !refusedHere(to) && !ignoredPath(to) &&
            !underExcluded(to)) {
          std::set<int64_t> on_server;
          for (const auto& [rid, r] : m_.remote) {
            if (!r.dir) on_server.insert(r.ver);
          }
          for (const std::string& k : m_.localSubtree(key)) {
            const LItem& i = m_.local[k];
            if (!i.dir && !i.link && on_server.count(i.ver)) keep_remote_.insert(i.ver);
          }
        }
        m_.moveLocal(key, to);
        break;
      }
      case 5: {  // case-only rename, or one that only composes or decomposes the name
        if (rng_.Chance(30)) {
          const std::string base = pathx::Base(it->path);
          const std::string other = pathx::NFC(base) == base ? decompose(base) : pathx::NFC(base);
          if (other == base) break;
          m_.moveLocal(key, m_.localRawChild(pathx::Parent(it->path), other));
          break;
        }
        std::string to = pathx::Join(pathx::Parent(it->path), recase(rng_, pathx::Base(it->path)));
        if (Fold(to) != key) break;
        m_.moveLocal(key, m_.localChildPath(pathx::Parent(it->path), pathx::Base(to)));
        break;
      }
      case 6: {  // file and folder swap places
        std::string path = it->path;
        touchLocal(key);
        bool was_dir = it->dir;
        m_.removeLocal(key);
        if (was_dir) {
          m_.local[key] = LItem{path, false, false, m_.next_id++, 1, m_.tick() * 1000, m_.next_ident++};
        } else {
          m_.local[key] = LItem{path, true, false, 0, 0, m_.tick(), m_.next_ident++};
          std::string child = path + "/" + randomName(rng_, false);
          m_.local[Fold(child)] = LItem{child, false, false, m_.next_id++, 2, m_.tick() * 1000, m_.next_ident++};
        }
        break;
      }
      case 7:  // a link
        if (!rng_.Chance(30)) break;
        [[fallthrough]];
      case 8:
      case 9:
      case 10: {  // something new
        std::string dir = rng_.Pick(dirs);
        std::string name = randomName(rng_, true);
        std::string path = rng_.Chance(25) ? m_.localRawChild(dir, decompose(name)) : m_.localChildPath(dir, name);
        if (m_.local.count(Fold(path))) break;
        LItem n{path, what == 10, what == 7, 0, 0, m_.tick() * 1000, m_.next_ident++};
        if (!n.dir && !n.link) {
          n.ver = m_.next_id++;
          n.size = static_cast<int64_t>(rng_.Below(4));
        }
        m_.local[Fold(path)] = n;
        break;
      }
    }
  }
}

void World::editRemote() {
  const int edits = static_cast<int>(rng_.Below(rng_.Chance(10) ? 40 : 12));
  for (int e = 0; e < edits; e++) {
    std::vector<std::string> ids;
    std::vector<std::string> dirs = {""};
    for (const auto& [id, it] : m_.remote) {
      ids.push_back(id);
      if (it.dir) dirs.push_back(id);
    }
    const int what = static_cast<int>(rng_.Below(11));
    if (ids.empty() && what < 8) continue;
    const std::string id = ids.empty() ? "" : rng_.Pick(ids);
    RItem* it = ids.empty() ? nullptr : &m_.remote[id];
    switch (what) {
      case 0: {  // a new version: the server gives it a new identifier
        if (it->dir) break;
        touchRemote(id);
        RItem n = *it;
        m_.remote.erase(id);
        n.id = m_.newID();
        n.ver = m_.next_id++;
        n.size = static_cast<int64_t>(rng_.Below(4));
        n.sha = shaOf(n.ver);
        n.mtime = m_.tick();
        m_.remote[n.id] = n;
        break;
      }
      case 1:  // only the time changed
        if (it->dir) break;
        it->mtime = m_.tick();
        break;
      case 2:
        touchRemote(id);
        m_.removeRemote(id);
        break;
      case 3:
      case 4: {  // moved or renamed
        std::string dir = rng_.Chance(50) ? it->parent : rng_.Pick(dirs);
        if (m_.remoteIsAncestor(id, dir)) break;
        it->parent = dir;
        if (rng_.Chance(60)) {
          std::string name = randomName(rng_, true);
          if (serverCanHold(name)) it->name = name;
        }
        {
          std::vector<std::string> moved;
          m_.remoteSubtree(id, moved);
          for (const std::string& i : moved) keep_local_.erase(m_.remote[i].ver);
        }
        if (const std::string to = m_.remotePath(*it);
            refusedHere(to) && !refusedByServer(to, it->dir, it->size) && !ignoredPath(to) &&
            !underExcluded(to)) {
          std::set<int64_t> here;
          for (const auto& [k, l] : m_.local) {
            if (!l.dir && !l.link) here.insert(l.ver);
          }
          std::vector<std::string> moved;
          m_.remoteSubtree(id, moved);
          for (const std::string& i : moved) {
            const RItem& r = m_.remote[i];
            if (!r.dir && here.count(r.ver)) keep_local_.insert(r.ver);
          }
        }
        break;
      }
      case 5:  // case-only or normalization-only rename
        it->name = rng_.Chance(70) ? recase(rng_, it->name)
                                   : (it->name == "caf\xc3\xa9" ? "cafe\xcc\x81" : it->name);
        break;
      case 6: {  // file and folder swap places
        touchRemote(id);
        RItem n = *it;
        m_.removeRemote(id);
        n.id = m_.newID();
        n.created = m_.next_id;
        n.dir = !n.dir;
        n.ver = n.dir ? 0 : m_.next_id++;
        n.size = n.dir ? 0 : 1;
        n.sha = n.dir ? "" : shaOf(n.ver);
        m_.remote[n.id] = n;
        if (n.dir) {
          RItem c{m_.newID(), n.id, randomName(rng_, false), false, m_.next_id++, 2, m_.tick(), m_.next_id, ""};
          c.sha = shaOf(c.ver);
          m_.remote[c.id] = c;
        }
        break;
      }
      default: {  // something new, maybe clashing with a sibling
        RItem n{m_.newID(), rng_.Pick(dirs), randomName(rng_, true), what == 10, 0, 0, m_.tick(),
                m_.next_id, ""};
        if (!serverCanHold(n.name)) break;
        if (!n.dir) {
          n.ver = m_.next_id++;
          n.size = static_cast<int64_t>(rng_.Below(4));
          n.sha = shaOf(n.ver);
        }
        m_.remote[n.id] = n;
        break;
      }
    }
  }
}

LocalSnapshot World::localSnapshot(bool shuffled) {
  std::vector<const LItem*> items;
  for (const auto& [k, it] : m_.local) {
    bool skip = false;
    // Ignored names are never listed; nothing inside an excluded folder is.
    std::string_view p = it.path;
    for (size_t start = 0; start <= p.size();) {
      size_t slash = p.find('/', start);
      if (slash == std::string_view::npos) slash = p.size();
      if (pathx::IsIgnored(p.substr(start, slash - start))) skip = true;
      if (slash < p.size() && std::find(opts_.excluded.begin(), opts_.excluded.end(),
                                        Fold(p.substr(0, slash))) != opts_.excluded.end()) {
        skip = true;
      }
      start = slash + 1;
    }
    if (!skip) items.push_back(&it);
  }
  if (shuffled) rng_.Shuffle(items);
  LocalSnapshot s;
  for (const LItem* it : items) {
    if (it->link) {
      s.Block(it->path);
      s.problems.push_back(Problem{pathx::NFC(it->path), ProblemKind::kSkipped, "Shortcuts and symbolic links are not synced.", false});
      continue;
    }
    // As the scan records it: the composed Path, the name on disk beside it.
    const std::string base = pathx::Base(it->path);
    s.Add(LocalNode{pathx::NFC(it->path), it->dir, it->dir ? 0 : it->size, it->mtime,
                    fsx::FileID{1, it->ident}, 0, pathx::NFC(base) == base ? "" : base});
  }
  sortProblems(s.problems);
  return s;
}

RemoteSnapshot World::remoteSnapshot(bool shuffled, bool with_trash) {
  api::Tree tree;
  tree.workspace_id = "ws";
  for (const auto& [id, it] : m_.remote) {
    api::Item item;
    item.id = id;
    item.parent_id = it.parent;
    item.type = it.dir ? api::ItemType::kFolder : api::ItemType::kFile;
    item.name = it.name;
    item.size = it.size;
    item.mtime_ms = it.mtime;
    item.sha256 = it.sha;
    item.created = it.created;
    tree.items.push_back(item);
  }
  if (with_trash) {
    tree.trash_id = Model::kTrashID;
    api::Item folder;
    folder.id = Model::kTrashID;
    folder.type = api::ItemType::kFolder;
    folder.name = "Deleted files";
    tree.items.push_back(folder);
    for (const auto& [id, it] : m_.server_trash) {
      api::Item item;
      item.id = id;
      item.parent_id = it.parent;
      item.type = it.dir ? api::ItemType::kFolder : api::ItemType::kFile;
      item.name = it.name;
      item.size = it.size;
      item.sha256 = it.sha;
      tree.items.push_back(item);
    }
  }
  if (shuffled) rng_.Shuffle(tree.items);
  return BuildRemote(tree, opts_.os);
}

std::string World::parentID(const std::string& path, bool* ok) {
  std::string parent = pathx::Parent(path);
  *ok = true;
  if (parent.empty()) return "";
  auto f = ids_.find(Fold(parent));
  // The server takes new items only inside a folder that exists.
  if (f == ids_.end() || f->second.empty() || !m_.remote.count(f->second) ||
      !m_.remote.at(f->second).dir) {
    *ok = false;
    return "";
  }
  return f->second;
}

void dropBelow(state::BaseMap& base, std::string_view key) {
  for (auto it = base.begin(); it != base.end();) {
    if (below(it->first, key)) {
      it = base.erase(it);
    } else {
      ++it;
    }
  }
}

void rebaseBase(state::BaseMap& base, const std::string& from, const std::string& to) {
  std::string key = Fold(from);
  std::vector<state::Entry> moved;
  for (auto it = base.begin(); it != base.end();) {
    if (below(it->first, key)) {
      state::Entry e = it->second;
      e.path = pathx::Rebase(e.path, from, to);
      moved.push_back(e);
      it = base.erase(it);
    } else {
      ++it;
    }
  }
  for (state::Entry& e : moved) base[Fold(e.path)] = e;
}

state::Entry fileEntry(const std::string& path, const std::string& id, const std::string& pid,
                       const std::string& name, const LItem& l, int64_t mtime_ms, const std::string& sha) {
  state::Entry e;
  e.path = path;
  e.remote_id = id;
  e.remote_parent_id = pid;
  e.remote_name = name.empty() ? pathx::Base(path) : name;
  e.remote_size = e.local_size = l.size;
  e.remote_mtime_ms = mtime_ms;
  e.remote_sha = e.synced_sha = sha;
  e.local_mtime_unix_nano = l.mtime;
  e.local_ident = fsx::FileID{1, l.ident};
  return e;
}

// Carries out one operation as the executor would, against the model.
// False when it fails or is skipped.
bool World::one(const Op& op) {
  const std::string key = Fold(op.path);
  switch (op.kind) {
    case OpKind::kUpload:
    case OpKind::kLocalTrash:
    case OpKind::kDownload:
    case OpKind::kConflict:
    case OpKind::kAdopt:
      (void)reached(op.path);
      break;
    case OpKind::kLocalMove:
    case OpKind::kConflictRename:
      (void)reached(op.from);
      break;
    default:
      break;
  }
  switch (op.kind) {
    case OpKind::kRemoteRename:
    case OpKind::kRemoteMove: {
      auto it = m_.remote.find(op.id);
      if (it == m_.remote.end()) return false;
      if (op.kind == OpKind::kRemoteMove) {
        bool ok;
        std::string pid = parentID(op.path, &ok);
        if (!ok || m_.remoteIsAncestor(op.id, pid)) return false;
        it->second.parent = pid;
        if (!op.name.empty() && op.name != pathx::Base(op.from)) it->second.name = op.name;
      } else {
        it->second.name = op.name;
      }
      if (!op.from.empty() && op.from != op.path) {
        rebaseBase(m_.base, op.from, op.path);
        ids_.erase(Fold(op.from));
      }
      ids_[key] = op.id;
      if (op.base) m_.base[key] = *op.base;
      return true;
    }
    case OpKind::kRemoteMkdir: {
      bool ok;
      std::string pid = parentID(op.path, &ok);
      if (!ok) return false;
      RItem n{m_.newID(), pid, op.name, true, 0, 0, m_.tick(), m_.next_id, ""};
      m_.remote[n.id] = n;
      ids_[key] = n.id;
      state::Entry e;
      e.path = op.path;
      e.is_dir = true;
      e.remote_id = n.id;
      e.remote_parent_id = pid;
      e.remote_name = op.name.empty() ? pathx::Base(op.path) : op.name;
      e.local_ident = op.ident;
      m_.base[key] = e;
      return true;
    }
    case OpKind::kRemoteDelete:
      for (size_t i = 0; i < op.ids.size(); i++) {
        if (m_.remote.count(op.ids[i])) m_.removeRemote(op.ids[i]);
        if (i < op.paths.size()) dropBelow(m_.base, Fold(op.paths[i]));
      }
      return true;
    case OpKind::kUpload: {
      auto l = m_.local.find(key);
      if (l == m_.local.end() || l->second.dir || l->second.size != op.size || l->second.mtime != op.mtime_nano) {
        return false;
      }
      bool ok;
      std::string pid = parentID(op.path, &ok);
      if (!ok) return false;
      const LItem li = l->second;
      const std::string sha = shaOf(li.ver);
      if (!op.remote_sha.empty() && op.remote_size == li.size && !op.id.empty() && sha == op.remote_sha) {
        m_.base[key] = fileEntry(op.path, op.id, pid, pathx::Base(op.path), li, op.remote_mtime_ms, op.remote_sha);
        return true;
      }
      const int64_t mtime_ms = li.mtime / 1000000;
      std::string id;
      auto r = op.replace_id.empty() ? m_.remote.end() : m_.remote.find(op.replace_id);
      if (r != m_.remote.end() && !r->second.dir) {
        m_.overwritten.insert(r->second.ver);
        r->second.ver = li.ver;
        r->second.size = li.size;
        r->second.sha = sha;
        r->second.mtime = mtime_ms;
        id = r->first;
      } else {
        RItem n{m_.newID(), pid, pathx::Base(op.path), false, li.ver, li.size, mtime_ms, m_.next_id, sha};
        m_.remote[n.id] = n;
        id = n.id;
      }
      m_.base[key] = fileEntry(op.path, id, pid, pathx::Base(op.path), li, mtime_ms, sha);
      return true;
    }
    case OpKind::kLocalMkdir: {
      if (!m_.mkdirAll(op.path)) return false;
      state::Entry e;
      if (op.base) {
        e = *op.base;
      } else {
        e.path = op.path;
        e.is_dir = true;
        e.remote_id = op.id;
        e.remote_name = pathx::Base(op.path);
      }
      e.local_ident = fsx::FileID{1, m_.local[key].ident};
      m_.base[key] = e;
      return true;
    }
    case OpKind::kLocalMove: {
      const std::string from = Fold(op.from);
      if (!m_.local.count(from) || m_.local.count(key)) return false;
      if (!m_.mkdirAll(pathx::Parent(op.path))) return false;
      m_.moveLocal(from, m_.localChildPath(pathx::Parent(op.path), pathx::Base(op.path)));
      names_.Moved(op.from, op.path);
      if (op.is_dir) {
        rebaseBase(m_.base, op.from, op.path);
      } else {
        m_.base.erase(from);
      }
      if (op.base) {
        state::Entry e = *op.base;
        const LItem& l = m_.local[key];
        e.local_ident = fsx::FileID{1, l.ident};
        e.local_size = l.dir ? 0 : l.size;
        e.local_mtime_unix_nano = l.dir ? 0 : l.mtime;
        m_.base[key] = e;
      }
      return true;
    }
    case OpKind::kLocalTrash: {
      auto l = m_.local.find(key);
      if (l == m_.local.end()) {
        m_.base.erase(key);
        return false;
      }
      if (!op.is_dir && !l->second.dir && (l->second.size != op.size || l->second.mtime != op.mtime_nano)) {
        return false;
      }
      m_.removeLocal(key);
      names_.Gone(op.path);
      dropBelow(m_.base, key);
      return true;
    }
    case OpKind::kDownload:
    case OpKind::kConflict: {
      auto r = m_.remote.find(op.id);
      if (r == m_.remote.end() || r->second.size != op.remote_size) return false;
      bool from_set = !op.from.empty() && op.kind == OpKind::kDownload;
      auto l = m_.local.find(key);
      if (op.kind == OpKind::kConflict) {
        if (l == m_.local.end() || l->second.dir || l->second.size != op.size || l->second.mtime != op.mtime_nano) {
          return false;
        }
        if (op.remote_size == l->second.size && !op.remote_sha.empty() && shaOf(l->second.ver) == op.remote_sha) {
          bool ok;
          std::string pid = parentID(op.path, &ok);
          m_.base[key] = fileEntry(op.path, op.id, pid, op.name, l->second, op.remote_mtime_ms, op.remote_sha);
          return true;
        }
        from_set = false;
      } else if (!m_.mkdirAll(pathx::Parent(op.path))) {
        return false;
      }
      l = m_.local.find(key);
      if (l != m_.local.end() &&
          (!from_set || l->second.dir || l->second.size != op.size || l->second.mtime != op.mtime_nano)) {
        if (l->second.dir) return false;
        // Kept as a conflicted copy before the download takes its name.
        std::string dir = pathx::Parent(op.path);
        std::string name = m_.uniqueSibling(dir, pathx::ConflictName(pathx::Base(op.path), opts_.computer, opts_.date));
        m_.moveLocal(key, m_.localChildPath(dir, name));
        names_.Gone(op.path);
        m_.base.erase(key);
      }
      LItem n{m_.localChildPath(pathx::Parent(op.path), pathx::Base(op.path)), false, false, r->second.ver,
              r->second.size, op.remote_mtime_ms > 0 ? op.remote_mtime_ms * 1000000 : m_.tick() * 1000,
              m_.next_ident++};
      if (auto old = m_.local.find(key); old != m_.local.end() && !old->second.dir) {
        m_.overwritten.insert(old->second.ver);
        n.path = old->second.path;  // a file replaced in place keeps its name on disk
      }
      m_.local[key] = n;
      auto pid = ids_.find(Fold(pathx::Parent(op.path)));
      m_.base[key] = fileEntry(op.path, op.id, pid == ids_.end() ? "" : pid->second, op.name, n,
                               op.remote_mtime_ms, op.remote_sha);
      return true;
    }
    case OpKind::kConflictRename: {
      const std::string from = Fold(op.from);
      if (!m_.local.count(from)) return false;
      std::string dir = pathx::Parent(op.path);
      if (!m_.localDirAt(dir)) return false;
      m_.moveLocal(from, m_.localChildPath(dir, m_.uniqueSibling(dir, pathx::Base(op.path))));
      names_.Gone(op.from);
      return true;
    }
    case OpKind::kAdopt: {
      if (!op.base) return false;
      state::Entry e = *op.base;
      auto l = m_.local.find(key);
      if (l != m_.local.end()) {
        e.local_ident = fsx::FileID{1, l->second.ident};
        if (!l->second.dir) {
          e.local_size = l->second.size;
          e.local_mtime_unix_nano = l->second.mtime;
        }
      }
      m_.base[key] = e;
      return true;
    }
    case OpKind::kForget:
      m_.base.erase(key);
      return true;
    default:
      return false;
  }
}

void World::execute(const Plan& plan, const RemoteSnapshot& rs, std::vector<const Op*>& failed) {
  ids_.clear();
  for (size_t i = 0; i < rs.Size(); i++) ids_[rs.KeyAt(i)] = rs.NodeAt(i).id;
  names_ = plan.local_names;
  for (size_t i = 0; i < plan.ops.size();) {
    size_t j = i;
    while (j < plan.ops.size() && plan.ops[j].phase == plan.ops[i].phase) j++;
    std::vector<const Op*> group;
    for (size_t k = i; k < j; k++) group.push_back(&plan.ops[k]);
    // Transfers run in parallel: any order may happen.
    if (plan.ops[i].phase == OpPhase::kTransfer) rng_.Shuffle(group);
    for (const Op* op : group) {
      if (!one(*op)) {
        failed.push_back(op);
        if (trace_) std::fprintf(stderr, "  failed: %s %s\n", std::string(ToString(op->kind)).c_str(), op->path.c_str());
      }
    }
    i = j;
  }
}

bool ignoredPath(std::string_view p) {
  for (size_t start = 0; start <= p.size();) {
    size_t slash = p.find('/', start);
    if (slash == std::string_view::npos) slash = p.size();
    if (pathx::IsIgnored(p.substr(start, slash - start))) return true;
    start = slash + 1;
  }
  return false;
}

// File versions on either side. Files with ignored names are never synced
// (and go with their folder when it is deleted), so they do not count.
std::vector<int64_t> World::versions(bool with_ignored) const {
  std::vector<int64_t> out;
  for (const auto& [k, it] : m_.local) {
    if (!it.dir && !it.link && (with_ignored || !ignoredPath(it.path))) out.push_back(it.ver);
  }
  for (const auto& [id, it] : m_.remote) {
    if (!it.dir && (with_ignored || !ignoredPath(m_.remotePath(it)))) out.push_back(it.ver);
  }
  return out;
}

// Everything a snapshot holds, as text, to tell whether it changed.
std::string contents(const LocalSnapshot& s) {
  std::string out;
  for (size_t i = 0; i < s.Size(); i++) {
    LocalNode n = s.NodeAt(i);
    out += StrFormat("%s|%s|%d|%lld|%lld|%llu\n", s.KeyAt(i).c_str(), n.path.c_str(), n.is_dir ? 1 : 0,
                     static_cast<long long>(n.size), static_cast<long long>(n.mtime_nano),
                     static_cast<unsigned long long>(n.ident.index));
  }
  for (const std::string& b : s.BlockedPaths()) out += "blocked " + b + "\n";
  for (const Problem& p : s.problems) out += p.String() + "\n";
  return out;
}

std::string contents(const RemoteSnapshot& s) {
  std::string out;
  for (size_t i = 0; i < s.Size(); i++) {
    RemoteNode n = s.NodeAt(i);
    out += StrFormat("%s|%s|%s|%s|%s|%lld|%lld|%s\n", s.KeyAt(i).c_str(), n.path.c_str(), n.id.c_str(),
                     n.parent_id.c_str(), n.name.c_str(), static_cast<long long>(n.size),
                     static_cast<long long>(n.mtime_ms), n.sha.c_str());
  }
  for (const std::string& b : s.BlockedPaths()) out += "blocked " + b + "\n";
  for (const DedupeRename& d : s.dedupe) out += "dedupe " + d.id + " " + d.path + " " + d.new_name + "\n";
  for (const Problem& p : s.problems) out += p.String() + "\n";
  return out;
}

bool samePlan(const Plan& a, const Plan& b) {
  return a.ops == b.ops && a.problems == b.problems && a.held_remote_deletes == b.held_remote_deletes &&
         a.held_file_count == b.held_file_count && a.held_local_trash == b.held_local_trash &&
         a.held_local_file_count == b.held_local_file_count && a.synced_files == b.synced_files &&
         a.remote_delete_files == b.remote_delete_files && a.local_trash_files == b.local_trash_files;
}

bool allowed(const std::set<std::string>& set, std::string_view key) {
  for (const std::string& k : set) {
    if (below(key, k)) return true;
  }
  return false;
}

void World::checkPlan(const Plan& p, const PlanOptions& o) {
  const int threshold = std::max(o.min_guard, static_cast<int>(o.guard_fraction * p.synced_files));
  int remote_files = 0, trash_files = 0;
  for (const Op& op : p.ops) {
    if (op.kind == OpKind::kRemoteDelete) {
      if (o.no_deletes) violation("a server deletion during a pass that holds every deletion: " + op.path);
      if (op.ids.size() > kRemoteDeleteBatch || op.ids.size() != op.paths.size()) violation("bad batch " + op.path);
      for (const std::string& path : op.paths) {
        std::string key = Fold(path);
        auto self = m_.base.find(key);
        if (self == m_.base.end()) {
          violation("a server deletion without a base entry: " + path);
        } else if (!self->second.is_dir) {
          remote_files++;  // a file (even with stale entries below it)
        } else {
          for (const auto& [k, e] : m_.base) {
            if (below(k, key) && !e.is_dir) remote_files++;
          }
        }
        if (p.remote_delete_files + o.recent_remote_deleted > threshold && !allowed(o.allow_remote_delete_keys, key)) {
          violation("an unconfirmed server deletion beyond the threshold: " + path);
        }
      }
    }
    if (op.kind == OpKind::kLocalTrash) {
      if (o.no_deletes) violation("a local deletion during a pass that holds every deletion: " + op.path);
      std::string key = Fold(op.path);
      if (p.local_trash_files + o.recent_local_trashed > threshold && !allowed(o.allow_local_trash_keys, key)) {
        violation("an unconfirmed local deletion beyond the threshold: " + op.path);
      }
      for (const std::string& k : m_.localSubtree(key)) {
        const LItem& it = m_.local.at(k);
        if (!it.dir && !it.link && m_.base.count(k) && !m_.base.at(k).is_dir) trash_files++;
      }
    }
  }
  if (remote_files != p.remote_delete_files) {
    violation(StrFormat("server deletions remove %d files, the plan says %d", remote_files, p.remote_delete_files));
  }
  if (trash_files != p.local_trash_files) {
    violation(StrFormat("local deletions remove %d files, the plan says %d", trash_files, p.local_trash_files));
  }
}

// How the two sides differ at one key at the end.
enum class Diff { kNone, kOnlyHere, kOnlyServer, kKind, kVersion };

const char* diffText(Diff d) {
  switch (d) {
    case Diff::kOnlyHere:
      return "only here";
    case Diff::kOnlyServer:
      return "only on the server";
    case Diff::kKind:
      return "file against folder";
    case Diff::kVersion:
      return "different versions";
    default:
      return "the same";
  }
}

void World::checkEnd(const Plan& last, const PlanOptions& o, const std::vector<const Op*>& failed,
                     const LocalSnapshot& ls, const RemoteSnapshot& rs) {
  // A key may differ between the sides only where the planner said why, at
  // that key or at a folder above it whose state keeps what is inside it
  // apart; the reason must fit the way the sides differ.
  std::multimap<std::string, const Problem*> problems;
  for (const Problem& pr : last.problems) problems.emplace(Fold(pr.path), &pr);
  auto problemAt = [&](const std::string& key, auto&& fits) {
    auto [lo, hi] = problems.equal_range(key);
    for (auto it = lo; it != hi; ++it) {
      if (fits(*it->second)) return true;
    }
    return false;
  };
  auto startsWith = [](const Problem& p, std::string_view prefix) { return p.message.starts_with(prefix); };
  // Refused on the way to the server: the upload of a file (name, size) or
  // the creation of a folder, or a rename or move made here.
  auto notUploaded = [&](const Problem& p) {
    return (p.kind == ProblemKind::kName || p.kind == ProblemKind::kTooBig) && startsWith(p, "Not uploaded: ");
  };
  auto notRenamed = [&](const Problem& p) {
    return p.kind == ProblemKind::kName && startsWith(p, "Not renamed on Pellix Files: ");
  };
  auto refusedHere = [&](const Problem& p) {
    return p.kind == ProblemKind::kName && startsWith(p, "Not synced to this computer: ");
  };
  auto diffAt = [&](const std::string& k) {
    std::optional<LocalNode> l = ls.Find(k);
    std::optional<RemoteNode> r = rs.Find(k);
    if (!l && !r) return Diff::kNone;
    if (!r) return Diff::kOnlyHere;
    if (!l) return Diff::kOnlyServer;
    if (l->is_dir != r->is_dir) return Diff::kKind;
    if (!l->is_dir && m_.local.at(k).ver != m_.remote.at(r->id).ver) return Diff::kVersion;
    return Diff::kNone;
  };
  // The blocked key of a snapshot at or above k (blocked sets cover what is
  // below them).
  auto blockedRoot = [](const std::vector<std::string>& roots, std::string_view k) -> const std::string* {
    for (const std::string& b : roots) {
      if (below(k, b)) return &b;
    }
    return nullptr;
  };
  const std::vector<std::string> local_blocked = ls.BlockedPaths();
  const std::vector<std::string> remote_blocked = rs.BlockedPaths();
  std::vector<std::string> held_remote, held_local;
  for (const auto& p : last.held_remote_deletes) held_remote.push_back(Fold(p));
  for (const auto& p : last.held_local_trash) held_local.push_back(Fold(p));
  // Where each local identity is now.
  std::map<uint64_t, std::string> idents;
  for (size_t i = 0; i < ls.Size(); i++) idents[ls.NodeAt(i).ident.index] = ls.KeyAt(i);
  std::set<std::string> keys;
  for (size_t i = 0; i < ls.Size(); i++) keys.insert(ls.KeyAt(i));
  for (size_t i = 0; i < rs.Size(); i++) keys.insert(rs.KeyAt(i));

  // Whether the local item at key t cannot go to the server by its path:
  // the server refused its rename or move, or it lies in a folder the
  // server holds under a name this computer cannot use, or in one the
  // server deleted while that deletion is held here.
  auto cannotReachServer = [&](const std::string& t) {
    if (blockedRoot(held_local, t)) return true;
    for (std::string a = t;; a = pathx::Parent(a)) {
      if (problemAt(a, notRenamed)) return true;
      if (a != t) {
        const auto ab = m_.base.find(a);
        if (ab != m_.base.end() && !ab->second.remote_id.empty() && rs.Refused(ab->second.remote_id) && !rs.Has(a) &&
            ls.Has(a) && ls.Find(a)->is_dir == ab->second.is_dir) {
          return true;
        }
      }
      if (a.empty()) return false;
    }
  };
  // Whether the server item at key t cannot come here by its path: a
  // folder above it clashes with a file here that stays for a stated
  // reason.
  auto cannotComeHere = [&](const std::string& t) {
    for (std::string a = pathx::Parent(t); !a.empty(); a = pathx::Parent(a)) {
      std::optional<LocalNode> l = ls.Find(a);
      std::optional<RemoteNode> r = rs.Find(a);
      if (l && r && !l->is_dir && r->is_dir && (problemAt(a, notRenamed) || problemAt(a, notUploaded))) return true;
    }
    return false;
  };
  // Why key k may differ as d; empty when nothing explains it.
  std::function<std::string(const std::string&, Diff)> why = [&](const std::string& k, Diff d) -> std::string {
    for (const std::string& e : o.excluded) {
      if (below(k, e)) return "excluded";
    }
    // Never synced in either direction; the snapshot that left it out says
    // why at the blocked key: a link here, a name or size refused there.
    if (const std::string* b = blockedRoot(local_blocked, k)) {
      return problemAt(*b, [](const Problem& p) { return p.kind == ProblemKind::kSkipped; }) ? "blocked here" : "";
    }
    if (const std::string* b = blockedRoot(remote_blocked, k)) {
      return problemAt(*b, [&](const Problem& p) { return refusedHere(p) || p.kind == ProblemKind::kServer; })
                 ? "blocked on the server"
                 : "";
    }
    // A held deletion keeps the item, and what is inside a held folder, on
    // the side it was not deleted from.
    if (d == Diff::kOnlyServer && blockedRoot(held_remote, k)) return "held server deletion";
    if (d == Diff::kOnlyHere && blockedRoot(held_local, k)) return "held local deletion";
    const auto base = m_.base.find(k);
    // While every deletion is held, an item gone from one side waits, and
    // the plan says so.
    if (o.no_deletes && base != m_.base.end() && (d == Diff::kOnlyHere || d == Diff::kOnlyServer) &&
        problemAt("", [](const Problem& p) {
          return p.kind == ProblemKind::kSkipped && p.message.starts_with("First sync: ");
        })) {
      return "waits for a deletion";
    }
    for (std::string a = k;; a = pathx::Parent(a)) {
      const bool self = a == k;
      const auto ab = m_.base.find(a);
      if (d == Diff::kOnlyHere || (self && (d == Diff::kVersion || d == Diff::kKind))) {
        // Refused by the server: the item, or the folder it is in, stays
        // here only.
        if (problemAt(a, notUploaded)) return "not uploaded";
        if (problemAt(a, notRenamed)) return "rename refused by the server";
      }
      if (d == Diff::kOnlyHere && ab != m_.base.end() && !ab->second.remote_id.empty() &&
          rs.Refused(ab->second.remote_id) && ls.Has(a) && ls.Find(a)->is_dir == ab->second.is_dir) {
        // The server renamed or moved the synced item to a name this
        // computer cannot hold: the copy here stays at its old place, and
        // the snapshot says why at the server's place.
        const std::string at = Fold(rs.RefusedPath(ab->second.remote_id));
        bool dedupe = false;
        for (const DedupeRename& dr : rs.dedupe) dedupe = dedupe || Fold(dr.path) == at;
        if (dedupe || problemAt(at, [&](const Problem& p) { return refusedHere(p) || p.kind == ProblemKind::kServer; })) {
          return "server name refused here";
        }
      }
      if (d == Diff::kOnlyServer && self && cannotComeHere(k)) return "inside a folder that cannot be made here";
      if (d == Diff::kOnlyHere && ab != m_.base.end() && !ab->second.remote_id.empty() && !rs.Has(a)) {
        // Moved on the server into such a folder: the copy here stays at
        // its old place.
        std::optional<RemoteNode> r = rs.FindByID(ab->second.remote_id);
        if (r && Fold(r->path) != a && diffAt(Fold(r->path)) == Diff::kOnlyServer && cannotComeHere(Fold(r->path))) {
          return "old place of a move that cannot be made here";
        }
      }
      if (d == Diff::kOnlyServer && ab != m_.base.end() && ab->second.local_ident.index != 0 &&
          !ls.Has(a)) {
        // Renamed or moved here to a name the server refuses, or into a
        // folder the server holds under a name refused here: the server
        // keeps the item at its old place.
        auto n = idents.find(ab->second.local_ident.index);
        // (The new place may clash with another item the server holds.)
        const Diff nd = n == idents.end() ? Diff::kNone : diffAt(n->second);
        if (nd != Diff::kNone && n->second != a && (nd == Diff::kOnlyHere || nd == Diff::kVersion || nd == Diff::kKind) &&
            cannotReachServer(n->second)) {
          return "old place of a move that cannot reach the server";
        }
      }
      if (a.empty()) break;
    }
    // A folder deleted here stays on the server while it holds something
    // that must stay there, which deleting the folder would take along.
    if (d == Diff::kOnlyServer && base != m_.base.end() && base->second.is_dir) {
      const std::string prefix = k + "/";
      for (const std::string& b : remote_blocked) {
        if (b.starts_with(prefix)) return "holds an item blocked on the server";
      }
      for (const std::string& e : o.excluded) {
        if (e.starts_with(prefix)) return "holds an excluded folder";
      }
      for (auto it = keys.upper_bound(prefix); it != keys.end() && it->starts_with(prefix); ++it) {
        Diff sub = diffAt(*it);
        if (sub == Diff::kOnlyServer && !why(*it, sub).empty()) return "holds an item that stays on the server";
      }
    }
    return "";
  };

  // The planner plans only what can be done: an operation that fails on
  // every pass is a fault, whatever else the plan says.
  for (const Op* op : failed) {
    violation("an operation keeps failing: " + std::string(ToString(op->kind)) + " " + op->path +
              (op->from.empty() ? "" : " <- " + op->from));
  }
  for (const std::string& k : keys) {
    Diff d = diffAt(k);
    if (d == Diff::kNone || !why(k, d).empty()) continue;
    std::optional<LocalNode> l = ls.Find(k);
    violation(std::string("the sides differ at ") + (l ? l->path : rs.Find(k)->path) + " (" + diffText(d) + ")");
  }
}

void World::Run() {
  opts_.os = rng_.Chance(50) ? pathx::OS::kWindows : pathx::OS::kLinux;
  opts_.computer = "PC";
  opts_.date = "2024-05-01";
  if (rng_.Chance(10)) opts_.rules.MaxFileSize = 2;
  buildBase();
  std::vector<std::string> base_dirs, base_keys;
  for (const auto& [k, e] : m_.base) {
    base_keys.push_back(k);
    if (e.is_dir) base_dirs.push_back(k);
  }
  std::sort(base_dirs.begin(), base_dirs.end());
  std::sort(base_keys.begin(), base_keys.end());
  if (!base_dirs.empty() && rng_.Chance(15)) opts_.excluded.push_back(rng_.Pick(base_dirs));
  bool no_deletes_first = rng_.Chance(20);
  no_deletes_always_ = rng_.Chance(5);
  if (rng_.Chance(30)) {
    opts_.recent_remote_deleted = static_cast<int>(rng_.Below(30));
    opts_.recent_local_trashed = static_cast<int>(rng_.Below(30));
  }
  if (!base_keys.empty() && rng_.Chance(20)) {
    for (int i = 0; i < 3; i++) {
      opts_.allow_remote_delete_keys.insert(rng_.Pick(base_keys));
      opts_.allow_local_trash_keys.insert(rng_.Pick(base_keys));
    }
  }
  if (rng_.Chance(10)) opts_.min_guard = 1 + static_cast<int>(rng_.Below(5));
  list_trash_ = rng_.Chance(70);

  // Edits: once before the first pass and now and then between the first
  // passes. A version that an edit deletes or replaces may go (with its
  // copy on the other side); every other version must survive.
  std::set<int64_t> start;
  auto editBoth = [&] {
    editLocal();
    editRemote();
    // A synced file renamed to a name that is never synced is gone as far
    // as the sync can tell: that counts as a deletion.
    for (const auto& [k, it] : m_.local) {
      if (!it.dir && ignoredPath(it.path)) touched_.insert(it.ver);
    }
    for (const auto& [id, it] : m_.remote) {
      if (!it.dir && ignoredPath(m_.remotePath(it))) touched_.insert(it.ver);
    }
    for (int64_t v : versions(false)) start.insert(v);
  };
  editBoth();
  if (trace_) {
    for (const std::string& e : opts_.excluded) std::fprintf(stderr, "excluded %s\n", e.c_str());
    std::fprintf(stderr, "base:\n");
    for (const auto& [k, e] : m_.base) std::fprintf(stderr, "  %s %s %s\n", e.is_dir ? "d" : "f", e.path.c_str(), e.remote_id.c_str());
    std::fprintf(stderr, "local:\n");
    for (const auto& [k, it] : m_.local) std::fprintf(stderr, "  %s %s v%lld\n", it.dir ? "d" : "f", it.path.c_str(), (long long)it.ver);
    std::fprintf(stderr, "remote:\n");
    for (const auto& [id, it] : m_.remote) std::fprintf(stderr, "  %s %s %s v%lld\n", it.dir ? "d" : "f", id.c_str(), m_.remotePath(it).c_str(), (long long)it.ver);
  }

  int decisions = 0;
  const int kMaxRounds = 14;
  for (int round = 0;; round++) {
    if (round == kMaxRounds) {
      violation("the passes did not end");
      break;
    }
    if (round >= 1 && round <= 3 && rng_.Chance(25)) {
      if (trace_) std::fprintf(stderr, "--- more edits\n");
      editBoth();
    }
    PlanOptions o = opts_;
    o.no_deletes = no_deletes_always_ || (no_deletes_first && round == 0);
    LocalSnapshot ls = localSnapshot(false);
    RemoteSnapshot rs = remoteSnapshot(false, list_trash_);
    const state::BaseMap base_before = m_.base;
    const std::string ls_before = round == 0 ? contents(ls) : "";
    const std::string rs_before = round == 0 ? contents(rs) : "";
    const state::Base base = state::ToBase(m_.base);
    Plan plan = MakePlan(ls, rs, base, o);
    if (round == 0) {
      if (!(base == state::ToBase(base_before))) violation("the planner changed its base");
      if (contents(ls) != ls_before || contents(rs) != rs_before) violation("the planner changed a snapshot");
      // The same states built in another order give the same plan.
      LocalSnapshot ls2 = localSnapshot(true);
      RemoteSnapshot rs2 = remoteSnapshot(true, list_trash_);
      // What the trash holds adds no node and no problem (checked now and
      // then: it costs a second snapshot).
      if (list_trash_ && rng_.Chance(20) && contents(remoteSnapshot(false, false)) != contents(rs)) {
        violation("the trash's contents changed the snapshot");
      }
      std::vector<std::string> keys;
      for (const auto& [k, e] : m_.base) keys.push_back(k);
      std::sort(keys.rbegin(), keys.rend());
      state::Base base2;
      base2.Reserve(keys.size() * 3 + 7);
      for (const std::string& k : keys) base2.Put(k, m_.base.at(k));
      if (!samePlan(plan, MakePlan(ls2, rs2, base2, o))) violation("the same inputs gave another plan");
      if (!samePlan(plan, MakePlan(ls, rs, base, o))) violation("planning twice gave another plan");
    }
    if (trace_) {
      std::fprintf(stderr, "--- round %d (no_deletes %d)\n", round, o.no_deletes ? 1 : 0);
      for (const Op& op : plan.ops) {
        std::fprintf(stderr, "  %d %s %s%s%s [%s]\n", static_cast<int>(op.phase), std::string(ToString(op.kind)).c_str(),
                     op.path.c_str(), op.from.empty() ? "" : " <- ", op.from.c_str(), op.reason.c_str());
        for (size_t i = 1; i < op.paths.size(); i++) std::fprintf(stderr, "      and %s\n", op.paths[i].c_str());
      }
      for (const Problem& pr : plan.problems) {
        std::fprintf(stderr, "  problem %s %s\n", std::string(ToString(pr.kind)).c_str(), pr.String().c_str());
      }
      for (const auto& h : plan.held_remote_deletes) std::fprintf(stderr, "  held remote %s\n", h.c_str());
      for (const auto& h : plan.held_local_trash) std::fprintf(stderr, "  held local %s\n", h.c_str());
    }
    checkPlan(plan, o);
    if (!violations.empty()) break;

    // The user answers held deletions now and then: confirm, or put back.
    bool decided = false;
    if ((!plan.held_remote_deletes.empty() || !plan.held_local_trash.empty()) && decisions < 2 &&
        rng_.Chance(70)) {
      decisions++;
      decided = true;
      const bool confirm = rng_.Chance(50);
      if (trace_) std::fprintf(stderr, "  the user chooses to %s\n", confirm ? "confirm" : "put back");
      if (confirm) {
        for (const auto& p : plan.held_remote_deletes) opts_.allow_remote_delete_keys.insert(Fold(p));
        for (const auto& p : plan.held_local_trash) opts_.allow_local_trash_keys.insert(Fold(p));
        opts_.recent_remote_deleted = opts_.recent_local_trashed = 0;
      } else {
        for (const auto& p : plan.held_remote_deletes) dropBelow(m_.base, Fold(p));
        for (const auto& p : plan.held_local_trash) dropBelow(m_.base, Fold(p));
      }
    }

    std::vector<const Op*> failed;
    const LocalFs local_before = m_.local;
    const RemoteFs remote_before = m_.remote;
    const state::BaseMap base_now = m_.base;
    execute(plan, rs, failed);
    const bool unchanged = m_.local == local_before && m_.remote == remote_before && m_.base == base_now &&
                           base_now == base_before;
    if (!decided && (plan.ops.empty() || unchanged)) {
      checkEnd(plan, o, failed, ls, rs);
      break;
    }
  }

  std::set<int64_t> now;
  for (int64_t v : versions(true)) now.insert(v);
  for (int64_t v : start) {
    if (now.count(v)) continue;
    if (touched_.count(v)) continue;
    violation(StrFormat("version %lld was lost", static_cast<long long>(v)));
  }
  // A copy kept on one side only because the other side refused a rename
  // is kept; a copy removed because of one is lost.
  std::set<int64_t> on_server, here;
  for (const auto& [id, it] : m_.remote) {
    if (!it.dir) on_server.insert(it.ver);
  }
  for (const auto& [k, it] : m_.local) {
    if (!it.dir && !it.link) here.insert(it.ver);
  }
  for (int64_t v : keep_remote_) {
    // (A transfer may replace the copy by what now has its path.)
    if (!touched_.count(v) && !on_server.count(v) && !m_.overwritten.count(v)) {
      violation(StrFormat("version %lld left the server after a rename the server refused",
                          static_cast<long long>(v)));
    }
  }
  for (int64_t v : keep_local_) {
    if (!touched_.count(v) && !here.count(v) && !m_.overwritten.count(v)) {
      violation(StrFormat("version %lld left this computer after a rename refused here",
                          static_cast<long long>(v)));
    }
  }
}

std::string describe(uint64_t seed, const std::vector<std::string>& v) {
  std::ostringstream out;
  out << "seed " << seed << " (PELLIX_PLAN_SEED_START=" << seed << " PELLIX_PLAN_SEEDS=1):";
  for (const std::string& s : v) out << "\n  " << s;
  return out.str();
}

uint64_t envNumber(const char* name, uint64_t fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  return std::strtoull(v, nullptr, 10);
}

TEST(PlanRandom, RegressionSeeds) {
  for (uint64_t seed : kRegressionSeeds) {
    World w(seed);
    w.Run();
    EXPECT_TRUE(w.violations.empty()) << describe(seed, w.violations);
  }
}

TEST(PlanRandom, Seeds) {
  const uint64_t first = envNumber("PELLIX_PLAN_SEED_START", 1);
  const uint64_t count = envNumber("PELLIX_PLAN_SEEDS", static_cast<uint64_t>(DefaultPlanSeeds()));
  if (count == 1) {
    World w(first, true);
    w.Run();
    EXPECT_TRUE(w.violations.empty()) << describe(first, w.violations);
    return;
  }
  std::atomic<uint64_t> next{first};
  std::mutex mu;
  std::vector<std::string> failures;
  const unsigned threads =
      std::max(1u, static_cast<unsigned>(envNumber("PELLIX_PLAN_THREADS", DefaultPlanThreads())));
  {
    std::vector<std::jthread> pool;
    for (unsigned t = 0; t < threads; t++) {
      pool.emplace_back([&] {
        for (;;) {
          uint64_t seed = next.fetch_add(1);
          if (seed >= first + count) return;
          World w(seed);
          w.Run();
          if (!w.violations.empty()) {
            std::lock_guard<std::mutex> lock(mu);
            if (failures.size() < 10) failures.push_back(describe(seed, w.violations));
          }
        }
      });
    }
  }
  for (const std::string& f : failures) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace pellix::plan
