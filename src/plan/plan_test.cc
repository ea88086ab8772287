/*
 * Checks the planner by giving it three hand-built states, the local snapshot, the remote snapshot
 * and the base, and comparing the operations and problems it returns with expected lines of text.
 * A World starts out fully synced because file() and dir() write the same item to all three; a
 * case then edits what it needs and calls plan(), which hands everything to MakePlan. Folders have
 * to be added before what they hold, since parent ids are looked up in the base. Each table case
 * builds its own World, so cases share no state. Some tests replace the remote side with one built
 * by BuildRemote from a server item tree, so that refused names and the trash folder take part as
 * well.
 */
#include "plan/plan.h"
#include "state/store.h"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "api/types.h"
#include "pathx/names.h"

namespace pellix::plan {
namespace {

using pathx::Fold;

// Three states built by hand: a synced item is in the base and on both
// sides, and each case then changes what it needs.
struct World {
  LocalSnapshot local;
  RemoteSnapshot remote;
  state::BaseMap base;
  PlanOptions opts;
  // Hands every local item its own file identity, which is what lets the planner recognise a moved
  // file. The count starts at 100 and the worlds that use the hand-picked identity 9999 stay far
  // below it, so that one matches nothing else.
  uint64_t next_ident = 100;
  // One counter serves the "d", "f" and "n" ids, so an id's number follows the order of creation:
  // dir("docs") then file("report.txt") gives d1 and f2. Expected ids in the cases depend on this
  // order, so adding an item earlier in a world shifts them.
  int next_id = 1;

  // The computer name and date are fixed because they end up inside the names of conflicted
  // copies, and the expected strings spell those out in full.
  World() {
    opts.computer = "LAPTOP";
    opts.date = "2024-05-01";
  }

  // Looks the parent up in the base and nowhere else. The result is empty for a top-level path,
  // and also for a parent that exists on the server but was never synced, so a test that needs the
  // id of a new server folder sets parent_id itself.
  std::string parentID(const std::string& path) {
    std::string parent = pathx::Parent(path);
    if (parent.empty()) return "";
    auto it = base.find(Fold(parent));
    return it == base.end() ? "" : it->second.remote_id;
  }

  // A file synced at path: identical on both sides and in the base.
  state::Entry& file(const std::string& path, int64_t size = 10, int64_t mtime = 1000) {
    state::Entry e;
    e.path = path;
    e.remote_id = "f" + std::to_string(next_id++);
    e.remote_parent_id = parentID(path);
    e.remote_name = pathx::Base(path);
    e.remote_size = size;
    e.remote_mtime_ms = mtime;
    e.remote_sha = std::string(64, 'a');
    e.local_size = size;
    // The base and the remote side keep milliseconds, the local side nanoseconds: the default 1000
    // becomes 1,000,000,000. The two have to describe the same moment, or an untouched file would
    // start out looking edited.
    e.local_mtime_unix_nano = mtime * 1000000;
    e.local_ident = fsx::FileID{1, next_ident++};
    base[Fold(path)] = e;
    local.Add(LocalNode{path, false, size, e.local_mtime_unix_nano, e.local_ident, 0644});
    remote.Add(RemoteNode{path, false, e.remote_id, e.remote_parent_id, e.remote_name, size,
                          mtime, e.remote_sha, next_id});
    // Returns the entry inside the base, not a copy, so a caller can change it in place. Tests
    // that read ids after further changes to the world store the entry by value.
    return base[Fold(path)];
  }

  state::Entry& dir(const std::string& path) {
    state::Entry e;
    e.path = path;
    e.is_dir = true;
    e.remote_id = "d" + std::to_string(next_id++);
    e.remote_parent_id = parentID(path);
    e.remote_name = pathx::Base(path);
    e.local_ident = fsx::FileID{1, next_ident++};
    base[Fold(path)] = e;
    // A folder gets the fixed modification time 5 and size 0; a case that rebuilds a folder node
    // by hand repeats these values so that only the name differs.
    local.Add(LocalNode{path, true, 0, 5, e.local_ident, 0755});
    remote.Add(RemoteNode{path, true, e.remote_id, e.remote_parent_id, e.remote_name, 0, 0, "",
                          next_id});
    return base[Fold(path)];
  }

  // Rebuilds one side without the keys `drop` says, and with `extra` nodes.
  void rebuildLocal(const std::function<bool(const LocalNode&)>& keep,
                    const std::vector<LocalNode>& extra = {}) {
    // Starts from a new snapshot and adds the surviving nodes to it, so keys marked with Block()
    // on the old one are not carried over. Setups therefore remove items first and block keys
    // afterwards.
    LocalSnapshot s;
    for (size_t i = 0; i < local.Size(); i++) {
      LocalNode n = local.NodeAt(i);
      if (keep(n)) s.Add(n);
    }
    for (const LocalNode& n : extra) s.Add(n);
    local = std::move(s);
  }
  void rebuildRemote(const std::function<bool(const RemoteNode&)>& keep,
                     const std::vector<RemoteNode>& extra = {}) {
    RemoteSnapshot s;
    for (size_t i = 0; i < remote.Size(); i++) {
      RemoteNode n = remote.NodeAt(i);
      if (keep(n)) s.Add(n);
    }
    for (const RemoteNode& n : extra) s.Add(n);
    // The pending renames are not nodes, so the loop above does not copy them; without this line a
    // later removal or edit on the remote side would drop them.
    s.dedupe = remote.dedupe;
    remote = std::move(s);
  }
  void removeLocal(const std::string& path) {
    // Compares folded keys, so the spelling of the argument does not matter. The slash in the
    // prefix test limits the removal to the item and what lies under it: removing "a" drops
    // "a/x.txt" but would leave "ab.txt".
    std::string k = Fold(path);
    rebuildLocal([&](const LocalNode& n) {
      std::string nk = Fold(n.path);
      return nk != k && !nk.starts_with(k + "/");
    });
  }
  void removeRemote(const std::string& path) {
    std::string k = Fold(path);
    rebuildRemote([&](const RemoteNode& n) {
      std::string nk = Fold(n.path);
      return nk != k && !nk.starts_with(k + "/");
    });
  }
  // Returns a copy, so a test can take the node, remove the original and add it back under another
  // path with its identity intact. The path has to exist, because the lookup result is
  // dereferenced without a check.
  LocalNode localNode(const std::string& path) { return *local.Get(path); }
  RemoteNode remoteNode(const std::string& path) { return *remote.Get(path); }
  void setLocal(const LocalNode& n) {
    // Drops the node with the same folded key and adds the new one, leaving anything below it
    // alone. Because the key is folded, a node spelled "Report.txt" takes the place of
    // "report.txt" instead of standing beside it.
    std::string k = Fold(n.path);
    rebuildLocal([&](const LocalNode& o) { return Fold(o.path) != k; }, {n});
  }
  void setRemote(const RemoteNode& n) {
    std::string k = Fold(n.path);
    rebuildRemote([&](const RemoteNode& o) { return Fold(o.path) != k; }, {n});
  }
  // A local file that is not in the base.
  void newLocalFile(const std::string& path, int64_t size = 7) {
    local.Add(LocalNode{path, false, size, 777, fsx::FileID{1, next_ident++}, 0644});
  }
  void newLocalDir(const std::string& path) {
    local.Add(LocalNode{path, true, 0, 777, fsx::FileID{1, next_ident++}, 0755});
  }
  void newRemoteFile(const std::string& path, int64_t size = 9) {
    // The base is left untouched, which is what makes the item new to the planner. No hash is set,
    // and the parent id is empty unless the parent folder is already in the base.
    RemoteNode n;
    n.path = path;
    n.id = "n" + std::to_string(next_id++);
    n.parent_id = parentID(path);
    n.name = pathx::Base(path);
    n.size = size;
    n.mtime_ms = 5;
    remote.Add(n);
  }
  void newRemoteDir(const std::string& path) {
    RemoteNode n;
    n.path = path;
    n.is_dir = true;
    n.id = "n" + std::to_string(next_id++);
    n.parent_id = parentID(path);
    n.name = pathx::Base(path);
    remote.Add(n);
  }

  // Works on the current state and changes nothing in it, so a test can plan, alter the world or
  // its options, and plan again.
  Plan plan() const { return MakePlan(local, remote, state::ToBase(base), opts); }
};

// One line per operation: "<phase> <kind> <path>[ <- <from>]".
std::vector<std::string> summary(const Plan& p) {
  // Keeps the order of the plan, so comparing the lines also checks the order of operations. Ids,
  // reasons, sizes and base entries are left out; a case that cares about those looks at them in
  // its check function.
  std::vector<std::string> out;
  for (const Op& op : p.ops) {
    std::string s = std::to_string(static_cast<int>(op.phase)) + " " + std::string(ToString(op.kind)) + " " + op.path;
    if (!op.from.empty()) s += " <- " + op.from;
    out.push_back(s);
  }
  return out;
}

std::vector<std::string> problemLines(const Plan& p) {
  // The retrying flag is not part of these lines, so a test that depends on it has to look at the
  // problem itself.
  std::vector<std::string> out;
  for (const Problem& pr : p.problems) {
    out.push_back(std::string(ToString(pr.kind)) + " " + pr.String());
  }
  return out;
}

struct Case {
  const char* name;
  std::function<void(World&)> setup;
  std::vector<std::string> ops;
  std::vector<std::string> problems;
  // Optional, and run after the operations matched, so it may index p.ops up to the expected count
  // without testing the size first.
  std::function<void(const Plan&)> check;
};

// The name expected for a conflicted copy of report.txt in a World: the computer and date from the
// constructor, placed before the extension.
const std::string kCopy = "report (conflicted copy LAPTOP 2024-05-01).txt";

TEST(MakePlan, Comparison) {
  const Case cases[] = {
      {"nothing changed", [](World&) {}, {}, {}, nullptr},
      {"edited here",
       [](World& w) {
         LocalNode n = w.localNode("report.txt");
         n.size = 11;
         w.setLocal(n);
       },
       {"6 upload report.txt"},
       {},
       [](const Plan& p) {
         // An edit keeps the server's item: replace_id names the existing f2, so the upload
         // becomes a new version of it instead of a second file beside it.
         EXPECT_EQ(p.ops[0].replace_id, "f2");
         EXPECT_EQ(p.ops[0].id, "f2");
         EXPECT_EQ(p.ops[0].name, "report.txt");
         EXPECT_EQ(p.ops[0].size, 11);
         EXPECT_EQ(p.ops[0].reason, "changed on this computer");
       }},
      {"replaced by a copy with the same size and time",
       [](World& w) {
         LocalNode n = w.localNode("report.txt");
         // Size and time still equal the base, and just the identity differs from the 101 that
         // file() assigned. A change found by size and time alone would be missed here.
         n.ident = fsx::FileID{1, 9999};
         w.setLocal(n);
       },
       {"6 upload report.txt"},
       {},
       nullptr},
      {"replaced on the server",
       [](World& w) {
         RemoteNode n = w.remoteNode("report.txt");
         // Size, time and hash stay equal, so the new id by itself has to cause the download. The
         // operation then carries both ids: the old f2 in replace_id and the new one in id.
         n.id = "new";
         w.setRemote(n);
       },
       {"6 download report.txt <- report.txt"},
       {},
       [](const Plan& p) {
         EXPECT_EQ(p.ops[0].replace_id, "f2");
         EXPECT_EQ(p.ops[0].id, "new");
         EXPECT_EQ(p.ops[0].reason, "changed on Pellix Files");
         EXPECT_EQ(p.ops[0].size, 10);
       }},
      {"only the server's time changed",
       [](World& w) {
         RemoteNode n = w.remoteNode("report.txt");
         // The time moves from 1000 to 4242 while size, hash and id stay the same, so no bytes
         // need to travel. The operation brings a new base entry with the server's time, and
         // without it the same difference would turn up on the next pass.
         n.mtime_ms = 4242;
         w.setRemote(n);
       },
       {"9 already in sync report.txt"},
       {},
       [](const Plan& p) {
         ASSERT_TRUE(p.ops[0].base);
         EXPECT_EQ(p.ops[0].base->remote_mtime_ms, 4242);
         EXPECT_EQ(p.ops[0].base->local_size, 10);
         EXPECT_EQ(p.ops[0].reason, "metadata refresh");
       }},
      {"the server's hash appears where the base had none",
       [](World& w) {
         // The server still reports its hash, and nothing else differs. A missing hash in the base
         // is no evidence of an edit, so the hash is recorded and the file is not downloaded.
         w.base[Fold("report.txt")].remote_sha.clear();
       },
       {"9 already in sync report.txt"},
       {},
       [](const Plan& p) {
         ASSERT_TRUE(p.ops[0].base);
         EXPECT_EQ(p.ops[0].base->remote_sha, std::string(64, 'a'));
       }},
      // An edit on another device that kept the size keeps the id: the hash
      // is what tells it, and the new version is fetched, never recorded as
      // synced unseen.
      {"edited on the server with the size kept",
       [](World& w) {
         RemoteNode n = w.remoteNode("report.txt");
         n.sha = std::string(64, 'b');
         n.mtime_ms = 4242;
         w.setRemote(n);
       },
       {"6 download report.txt <- report.txt"},
       {},
       [](const Plan& p) { EXPECT_EQ(p.ops[0].remote_sha, std::string(64, 'b')); }},
      {"edited on both sides",
       [](World& w) {
         LocalNode l = w.localNode("report.txt");
         // One nanosecond is enough to count as a local change, since the base stores the exact
         // local time.
         l.mtime_nano++;
         w.setLocal(l);
         RemoteNode r = w.remoteNode("report.txt");
         r.size = 99;
         w.setRemote(r);
       },
       {"6 compare and keep both if they differ report.txt <- " + kCopy},
       {},
       [](const Plan& p) {
         // For this kind of operation path is the file itself and from is the name its copy would
         // get, the reverse of "keep a conflicted copy", where path is the copy. Bytes() is the
         // server's 99, not the local 10, because the server's version has to be fetched for the
         // comparison.
         EXPECT_EQ(p.ops[0].reason, "changed on both sides");
         EXPECT_EQ(p.ops[0].Bytes(), 99);
       }},
      {"first sync with the same name on both sides",
       [](World& w) { w.base.clear(); },
       {"6 compare and keep both if they differ report.txt <- " + kCopy,
        "6 compare and keep both if they differ docs/a.txt <- "
        "docs/a (conflicted copy LAPTOP 2024-05-01).txt",
        "9 already in sync docs"},
       {},
       nullptr},
      {"case-only rename here",
       [](World& w) {
         LocalNode l = w.localNode("report.txt");
         // Both spellings fold to the same key, so the item still matches its base entry and no
         // move is planned. The base takes the new local spelling in path and keeps the server's
         // in remote_name.
         l.path = "Report.txt";
         w.setLocal(l);
       },
       {"9 already in sync Report.txt"},
       {},
       [](const Plan& p) {
         EXPECT_EQ(p.ops[0].base->path, "Report.txt");
         EXPECT_EQ(p.ops[0].base->remote_name, "report.txt");
       }},
      {"case-only rename on the server",
       [](World& w) {
         RemoteNode r = w.remoteNode("report.txt");
         // The mirror case: the server's new spelling goes into remote_name, while the local file
         // and the base path keep theirs.
         r.path = r.name = "REPORT.txt";
         w.setRemote(r);
       },
       {"9 already in sync report.txt"},
       {},
       [](const Plan& p) { EXPECT_EQ(p.ops[0].base->remote_name, "REPORT.txt"); }},
      {"gone from both sides",
       [](World& w) {
         w.removeLocal("report.txt");
         w.removeRemote("report.txt");
       },
       {"9 forget report.txt"},
       {},
       nullptr},
      {"a base folder became a file on the server",
       [](World& w) {
         // Removes docs and docs/a.txt from the server, then puts a file under the freed key.
         // Locally docs is still a folder, so the two kinds meet at one path.
         w.removeRemote("docs");
         RemoteNode r;
         r.path = r.name = "docs";
         r.id = "x1";
         r.size = 3;
         w.remote.Add(r);
       },
       // The server's folder went, and the unchanged file inside with it.
       {"2 rename on Pellix docs", "4 create folder on Pellix docs",
        "7 move to trash docs/a.txt"},
       {"conflict docs: A folder and a file have the same name. The file on Pellix Files was "
        "renamed to \"docs (conflicted copy LAPTOP 2024-05-01)\"."},
       [](const Plan& p) {
         // For a rename on the server, path is the current place and name the new one. "docs" has
         // no extension, so the suffix goes at the end.
         EXPECT_EQ(p.ops[0].name, "docs (conflicted copy LAPTOP 2024-05-01)");
         EXPECT_EQ(p.ops[0].id, "x1");
       }},
      {"a local file against a server folder",
       [](World& w) {
         // Without its base entry the local file counts as new, so it may not be dropped in favour
         // of the server's folder. It is set aside first (phase 2), the folder takes the name
         // (phase 3), and the copy is uploaded under its new name (phase 6).
         w.base.erase("report.txt");
         w.removeRemote("report.txt");
         w.newRemoteDir("report.txt");
       },
       {"2 keep a conflicted copy " + kCopy + " <- report.txt", "3 create local folder report.txt",
        "6 upload " + kCopy},
       {"conflict report.txt: A file and a folder have the same name. Your file was renamed to "
        "\"" + kCopy + "\"."},
       [](const Plan& p) {
         EXPECT_TRUE(p.ops[1].base && p.ops[1].base->is_dir);
         EXPECT_EQ(p.ops[2].reason, "conflicted copy");
       }},
      {"a blocked extension new here",
       [](World& w) { w.newLocalFile("setup.exe"); },
       {},
       {"name setup.exe: Not uploaded: the server does not accept .exe files."},
       nullptr},
      {"a file larger than the server takes",
       [](World& w) {
         // The file is one byte above the limit, 101 against 100, the smallest size that has to be
         // turned down.
         w.opts.rules.MaxFileSize = 100;
         w.newLocalFile("big.bin", 101);
       },
       {},
       {"too_big big.bin: Not uploaded: the file is larger than the server's maximum file size."},
       nullptr},
      {"two server siblings differing in case",
       [](World& w) {
         RemoteNode r = w.remoteNode("report.txt");
         r.size = 55;  // would be a download, but the key waits
         w.setRemote(r);
         // The two server names fold to one key, so until one is renamed the planner cannot tell
         // which of them the local file belongs to. Hence a single rename and no download,
         // although the size also changed.
         w.remote.dedupe.push_back(DedupeRename{"dup", "Report.txt", "Report (2).txt"});
       },
       {"1 rename on Pellix Report.txt"},
       {},
       [](const Plan& p) { EXPECT_EQ(p.ops[0].name, "Report (2).txt"); }},
      {"new on both sides, folder and files",
       [](World& w) {
         // Folders are created in phases 3 and 4 and files transferred in phase 6, so each file
         // finds its folder in place when its turn comes.
         w.newLocalDir("new");
         w.newLocalFile("new/x.txt");
         w.newRemoteDir("srv");
         w.newRemoteFile("srv/y.txt");
       },
       {"3 create local folder srv", "4 create folder on Pellix new", "6 upload new/x.txt",
        "6 download srv/y.txt"},
       {},
       nullptr},
      {"a server name this computer cannot hold",
       [](World& w) {
         w.opts.os = pathx::OS::kWindows;
         w.newRemoteFile("bad.");
       },
       {},
       {"name bad.: Not synced to this computer: Windows does not allow names ending in a dot "
        "or a space."},
       nullptr},
      {"excluded and blocked keys are left alone",
       [](World& w) {
         // With docs excluded, neither its removal here nor the new server file inside it leads to
         // an operation. Without the exclusion the removal would be a deletion to carry over to
         // the server.
         w.opts.excluded = {"docs"};
         w.removeLocal("docs");
         w.newRemoteFile("docs/new.txt");
         // A key blocked on one side stops the item of that name on the other side from being
         // copied over. "LINK2" against "link2" shows that blocking goes by the folded key. Both
         // calls come after removeLocal(), which would have started a snapshot without them.
         w.local.Block("link");
         w.newRemoteFile("link");
         w.remote.Block("LINK2");
         w.newLocalFile("link2");
       },
       {},
       {},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    // The folder comes first so that docs/a.txt finds its parent id, and the order fixes the ids
    // d1, f2 and f3 that the checks name.
    w.dir("docs");
    w.file("report.txt");
    w.file("docs/a.txt");
    c.setup(w);
    Plan p = w.plan();
    EXPECT_EQ(summary(p), c.ops);
    EXPECT_EQ(problemLines(p), c.problems);
    // A failed EXPECT_EQ does not stop the test, so the match is tested again before check runs;
    // otherwise p.ops[0] could read past the end of an empty plan.
    if (c.check && summary(p) == c.ops) c.check(p);
  }
}

// Every case starts from the synced folders a (d1) and b (d2) and the files a/x.txt (f3) and
// b/y.txt (f4). A move shows up as a base entry that vanished from its path together with an item
// elsewhere that carries the same file identity or server id.
TEST(MakePlan, MovesAndDeletes) {
  const Case cases[] = {
      {"moved here into another folder",
       [](World& w) {
         // The node is copied before the removal and added back with its identity, size and time
         // unchanged. That match with the vanished base entry is what turns an upload and a
         // deletion into one move.
         LocalNode n = w.localNode("a/x.txt");
         w.removeLocal("a/x.txt");
         n.path = "b/x.txt";
         w.local.Add(n);
       },
       {"5 move on Pellix b/x.txt <- a/x.txt"},
       {},
       [](const Plan& p) {
         EXPECT_EQ(p.ops[0].name, "x.txt");
         EXPECT_EQ(p.ops[0].reason, "moved on this computer");
         EXPECT_EQ(p.ops[0].base->path, "b/x.txt");
       }},
      {"renamed here",
       [](World& w) {
         LocalNode n = w.localNode("a/x.txt");
         w.removeLocal("a/x.txt");
         n.path = "a/y.txt";
         w.local.Add(n);
       },
       {"5 rename on Pellix a/y.txt <- a/x.txt"},
       {},
       [](const Plan& p) { EXPECT_EQ(p.ops[0].name, "y.txt"); }},
      {"moved and edited here is no move",
       [](World& w) {
         LocalNode n = w.localNode("a/x.txt");
         w.removeLocal("a/x.txt");
         n.path = "b/x.txt";
         // The identity still matches but the size is 11 instead of 10, so the file is handled as
         // a new one at b/x.txt and a vanished one at a/x.txt.
         n.size++;
         w.local.Add(n);
       },
       {"6 upload b/x.txt", "8 delete on Pellix a/x.txt"},
       {},
       nullptr},
      {"two new paths share the identity of a vanished entry",
       [](World& w) {
         LocalNode n = w.localNode("a/x.txt");
         w.removeLocal("a/x.txt");
         n.path = "b/x.txt";
         w.local.Add(n);
         // Both nodes carry the identity of a/x.txt, as two hard links would. There is no telling
         // which of them is the moved file, so neither is treated as a move.
         n.path = "b/z.txt";
         w.local.Add(n);
       },
       {"6 upload b/x.txt", "6 upload b/z.txt", "8 delete on Pellix a/x.txt"},
       {},
       nullptr},
      {"a folder moved on the server",
       [](World& w) {
         std::vector<RemoteNode> moved;
         for (size_t i = 0; i < w.remote.Size(); i++) {
           RemoteNode n = w.remote.NodeAt(i);
           if (Fold(n.path) == "a" || Fold(n.path).starts_with("a/")) {
             // The nodes keep their ids while their paths are rebased, for example "a/x.txt" to
             // "New/x.txt". The folder alone gets a new name; the file's own name is unchanged.
             // One operation for the folder is expected, as its contents travel with it.
             n.path = pathx::Rebase(n.path, "a", "New");
             if (n.is_dir) n.name = "New";
             moved.push_back(n);
           }
         }
         w.removeRemote("a");
         for (auto& n : moved) w.remote.Add(n);
         w.newRemoteFile("New/inside.txt");  // waits for the next pass
       },
       {"5 move locally New <- a"},
       {},
       [](const Plan& p) {
         EXPECT_TRUE(p.ops[0].is_dir);
         EXPECT_EQ(p.ops[0].base->remote_name, "New");
       }},
      // The move is carried out; the content stays what the base knew, so
      // the next pass sees the edit at the new place and downloads it.
      {"moved and edited on the server",
       [](World& w) {
         RemoteNode r = w.remoteNode("a/x.txt");
         w.removeRemote("a/x.txt");
         r.path = "b/x.txt";
         r.parent_id = w.base["b"].remote_id;
         r.sha = std::string(64, 'c');
         w.remote.Add(r);
       },
       {"5 move locally b/x.txt <- a/x.txt"},
       {},
       [](const Plan& p) {
         EXPECT_EQ(p.ops[0].base->remote_parent_id, "d2");
         EXPECT_EQ(p.ops[0].base->remote_sha, std::string(64, 'a'));
       }},
      {"moved on both sides",
       [](World& w) {
         // The file went to b/l.txt here and to b/r.txt on the server. Neither place wins: each
         // side receives the other's file, and the old base entry is forgotten, so no content is
         // lost.
         LocalNode l = w.localNode("a/x.txt");
         RemoteNode r = w.remoteNode("a/x.txt");
         w.removeLocal("a/x.txt");
         w.removeRemote("a/x.txt");
         l.path = "b/l.txt";
         w.local.Add(l);
         r.path = "b/r.txt";
         r.name = "r.txt";
         w.remote.Add(r);
       },
       {"6 upload b/l.txt", "6 download b/r.txt", "9 forget a/x.txt"},
       {},
       nullptr},
      {"first sync holds every deletion",
       [](World& w) {
         // One deletion is pending in each direction, and both are covered by a single problem. It
         // belongs to no path, which is why its line has nothing between the kind and the colon.
         w.opts.no_deletes = true;
         w.removeLocal("a/x.txt");
         w.removeRemote("b/y.txt");
       },
       {},
       {"skipped : First sync: nothing is being deleted on either side until both sides are "
        "known."},
       nullptr},
      // Making the folder again deletes nothing, and without it the new
      // file could never be uploaded, so the first sync would never end.
      {"first sync: a folder deleted on the server with a new file here",
       [](World& w) {
         w.opts.no_deletes = true;
         w.removeRemote("a");
         w.newLocalFile("a/new.txt");
       },
       {"4 create folder on Pellix a", "6 upload a/new.txt"},
       {"skipped : First sync: nothing is being deleted on either side until both sides are "
        "known."},
       nullptr},
      {"a folder deleted on the server with a new file here",
       [](World& w) {
         // The new file needs its folder on the server, so the folder is made again instead of
         // being trashed here. The unchanged a/x.txt still follows the server's deletion, in phase
         // 7, after the upload.
         w.removeRemote("a");
         w.newLocalFile("a/new.txt");
       },
       {"4 create folder on Pellix a", "6 upload a/new.txt", "7 move to trash a/x.txt"},
       {},
       nullptr},
      {"a folder deleted on the server",
       [](World& w) { w.removeRemote("a"); },
       {"7 move to trash a"},
       {},
       [](const Plan& p) { EXPECT_EQ(p.local_trash_files, 1); }},
      {"a folder deleted here",
       [](World& w) { w.removeLocal("a"); },
       {"8 delete on Pellix a"},
       {},
       [](const Plan& p) {
         // The folder's id is enough, since deleting it on the server takes the contents along.
         // The file count still includes a/x.txt, so the deletion guard sees what is really lost.
         EXPECT_EQ(p.ops[0].ids, std::vector<std::string>{"d1"});
         EXPECT_EQ(p.remote_delete_files, 1);
       }},
      // Deleting the folder would take the server's new file with it; the
      // base items inside go one by one and the new file comes down.
      {"a folder deleted here with a new file on the server",
       [](World& w) {
         w.removeLocal("a");
         w.newRemoteFile("a/new.txt");
       },
       {"6 download a/new.txt", "8 delete on Pellix a/x.txt"},
       {},
       nullptr},
      // The synced folder was renamed on the server and a new folder took
      // its name: deleting the base's identifier would delete the renamed
      // folder with its contents.
      {"a folder deleted here while the server renamed it and made a new one",
       [](World& w) {
         w.removeLocal("a");
         std::vector<RemoteNode> moved;
         for (size_t i = 0; i < w.remote.Size(); i++) {
           // The renamed items keep the ids that the base has under a, while the folder now called
           // a gets a new id. Matching by path alone would take the new folder for the synced one.
           RemoteNode n = w.remote.NodeAt(i);
           if (Fold(n.path) == "a" || Fold(n.path).starts_with("a/")) {
             n.path = pathx::Rebase(n.path, "a", "renamed");
             if (n.is_dir) n.name = "renamed";
             moved.push_back(n);
           }
         }
         w.removeRemote("a");
         for (auto& n : moved) w.remote.Add(n);
         w.newRemoteDir("a");
       },
       {"3 create local folder a", "3 create local folder renamed", "6 download renamed/x.txt",
        "9 forget a/x.txt"},
       {},
       nullptr},
      {"a folder deleted here holding a server name that cannot be held here",
       [](World& w) {
         w.removeLocal("a");
         // The blocked key stands for a server item with no node here. Deleting a as a whole would
         // take that item too, so the synced file inside is deleted on its own and the folder
         // stays.
         w.remote.Block("a/CON");
       },
       {"8 delete on Pellix a/x.txt"},
       {},
       nullptr},
      {"a file deleted on the server while edited here is uploaded again",
       [](World& w) {
         LocalNode n = w.localNode("a/x.txt");
         // The edit made here outweighs the deletion. The server has no item left to replace, so
         // replace_id has to be empty.
         n.size = 1;
         w.setLocal(n);
         w.removeRemote("a/x.txt");
       },
       {"6 upload a/x.txt"},
       {},
       [](const Plan& p) { EXPECT_EQ(p.ops[0].replace_id, ""); }},
      {"a file deleted here while changed on the server comes back",
       [](World& w) {
         RemoteNode r = w.remoteNode("a/x.txt");
         // A server change since the last sync outweighs the deletion here: the size is 1 where
         // the base has 10.
         r.size = 1;
         w.setRemote(r);
         w.removeLocal("a/x.txt");
       },
       {"6 download a/x.txt"},
       {},
       nullptr},
      // A name the server refuses is not a reason to delete the server's
      // copy: it stays at the old place, and so does the base entry.
      {"renamed here to a name the server refuses",
       [](World& w) {
         LocalNode n = w.localNode("a/x.txt");
         w.removeLocal("a/x.txt");
         n.path = "a/x.exe";
         w.local.Add(n);
       },
       {},
       {"name a/x.exe: Not renamed on Pellix Files: the server does not accept .exe files."},
       [](const Plan& p) { EXPECT_TRUE(p.problems[0].retrying); }},
      {"folder renamed here to a name the server refuses",
       [](World& w) {
         // Rebuilds the folder and its file under "a " with the identities from the base and the
         // times dir() and file() assign, 5 and 1,000,000,000, so that nothing but the name
         // changed. The folder alone is reported, not the file inside as well.
         w.rebuildLocal([](const LocalNode& n) { return n.path != "a" && !n.path.starts_with("a/"); },
                        {LocalNode{"a ", true, 0, 5, w.base["a"].local_ident, 0755},
                         LocalNode{"a /x.txt", false, 10, 1000000000, w.base["a/x.txt"].local_ident, 0644}});
       },
       {},
       {"name a : Not renamed on Pellix Files: the name starts or ends with a space, which the server "
        "does not accept."},
       nullptr},
      {"moved here into a new folder the server refuses",
       [](World& w) {
         LocalNode n = w.localNode("a/x.txt");
         w.removeLocal("a/x.txt");
         // The folder is new and the file in it is a moved one, so they get different messages.
         // The move cannot reach the server while the folder is refused, and the server's copy at
         // a/x.txt is kept, not deleted.
         w.newLocalDir("b/new ");
         n.path = "b/new /x.txt";
         w.local.Add(n);
       },
       {},
       {"name b/new : Not uploaded: the name starts or ends with a space, which the server does not "
        "accept.",
        "name b/new /x.txt: Not renamed on Pellix Files: the name starts or ends with a space, which "
        "the server does not accept."},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.dir("a");
    w.dir("b");
    w.file("a/x.txt");
    w.file("b/y.txt");
    c.setup(w);
    Plan p = w.plan();
    EXPECT_EQ(summary(p), c.ops);
    EXPECT_EQ(problemLines(p), c.problems);
    if (c.check && summary(p) == c.ops) c.check(p);
  }
}

// A disk that tells letter case apart holds the synced folder as 'Docs'
// while the server (and so the folder's base entry) spells it 'docs': every
// operation on this computer names the local spelling, or it would miss
// the item or make a second one beside it.
TEST(MakePlan, LocalOperationsUseTheLocalNames) {
  // "Notes" has no extension, so its suffix is appended at the end of the name.
  const std::string kNotes = "Notes (conflicted copy LAPTOP 2024-05-01)";
  const Case cases[] = {
      {"nothing changed", [](World&) {}, {}, {}, nullptr},
      {"a new server file goes into the local folder",
       [](World& w) { w.newRemoteFile("docs/new.txt"); },
       {"6 download Docs/new.txt"},
       {},
       nullptr},
      {"a new server folder goes into the local folder",
       [](World& w) {
         // The server's path starts with "docs", yet the expected paths start with "Docs": the
         // part of the path that exists here takes the local spelling, and the new part takes the
         // server's.
         w.newRemoteDir("docs/sub");
         w.newRemoteFile("docs/sub/x.txt");
       },
       {"3 create local folder Docs/sub", "6 download Docs/sub/x.txt"},
       {},
       nullptr},
      {"a server edit replaces the local file under its name",
       [](World& w) {
         RemoteNode n = w.remoteNode("docs/a.txt");
         n.id = "new";
         w.setRemote(n);
       },
       {"6 download Docs/a.txt <- Docs/a.txt"},
       {},
       nullptr},
      {"the folder renamed on the server moves from its local name",
       [](World& w) {
         // Both nodes are copied before removeRemote() drops them. The file's parent id needs no
         // change, because the folder keeps its id when renamed.
         RemoteNode d = w.remoteNode("docs");
         RemoteNode f = w.remoteNode("docs/a.txt");
         w.removeRemote("docs");
         d.path = d.name = "papers";
         f.path = "papers/a.txt";
         w.remote.Add(d);
         w.remote.Add(f);
       },
       {"5 move locally papers <- Docs"},
       {},
       [](const Plan& p) { EXPECT_EQ(p.ops[0].base->path, "papers"); }},
      {"a file moved on the server into the folder goes into the local folder",
       [](World& w) {
         RemoteNode f = w.remoteNode("report.txt");
         w.removeRemote("report.txt");
         f.path = "docs/report.txt";
         f.parent_id = w.base[Fold("docs")].remote_id;
         w.remote.Add(f);
       },
       {"5 move locally Docs/report.txt <- report.txt"},
       {},
       [](const Plan& p) { EXPECT_EQ(p.ops[0].base->path, "Docs/report.txt"); }},
      {"deleted on the server: trashed under its local name",
       [](World& w) { w.removeRemote("docs"); },
       {"7 move to trash Docs"},
       {},
       nullptr},
      {"a folder on both sides is looked at under its local name",
       [](World& w) {
         // Neither folder is in the base, and they meet through the folded key. They are recorded
         // as one item under the local spelling, with no second folder made on either side.
         w.newLocalDir("Photos");
         w.newRemoteDir("photos");
       },
       {"9 already in sync Photos"},
       {},
       nullptr},
      // Should setting the file aside fail, the folder must fail too rather
      // than stand beside the file.
      {"a server folder where a file is here is made under the file's name",
       [](World& w) {
         w.newLocalFile("Notes");
         w.newRemoteDir("notes");
         w.newRemoteFile("notes/x.txt");
       },
       {"2 keep a conflicted copy " + kNotes + " <- Notes", "3 create local folder Notes",
        "6 upload " + kNotes, "6 download Notes/x.txt"},
       {"conflict Notes: A file and a folder have the same name. Your file was renamed to \"" +
        kNotes + "\"."},
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.dir("docs");
    w.file("docs/a.txt");
    w.file("report.txt");
    // dir() and file() write one spelling to all three states, so the local side is respelled
    // afterwards, before the case's own setup runs. "Docs" has the same length as "docs", and
    // identities and times are kept, so the plan for an unchanged world has to stay empty.
    LocalSnapshot respelled;
    for (size_t i = 0; i < w.local.Size(); i++) {
      LocalNode n = w.local.NodeAt(i);
      if (n.path == "docs" || n.path.starts_with("docs/")) n.path.replace(0, 4, "Docs");
      respelled.Add(n);
    }
    w.local = std::move(respelled);
    // A file's entry records its local path, a folder's the server's.
    w.base[Fold("docs/a.txt")].path = "Docs/a.txt";
    c.setup(w);
    Plan p = w.plan();
    EXPECT_EQ(summary(p), c.ops);
    EXPECT_EQ(problemLines(p), c.problems);
    if (c.check && summary(p) == c.ops) c.check(p);
  }
}

// The server's side built from its tree, as the pass does: a synced folder
// 'a' holding 'x.txt' against the server's items (and its trash folder).
TEST(MakePlan, RefusedNamesAndTrash) {
  // Uses the size, time and hash that World::file() stores by default (10, 1000 and 64 times 'a'),
  // so an item a case does not edit compares equal to the base.
  auto item = [](std::string id, std::string parent, std::string name, bool dir) {
    api::Item it;
    it.id = std::move(id);
    it.parent_id = std::move(parent);
    it.name = std::move(name);
    it.type = dir ? api::ItemType::kFolder : api::ItemType::kFile;
    it.size = dir ? 0 : 10;
    it.mtime_ms = dir ? 0 : 1000;
    it.sha256 = dir ? "" : std::string(64, 'a');
    return it;
  };
  struct TreeCase {
    const char* name;
    pathx::OS os;
    std::function<void(std::vector<api::Item>&)> edit;
    std::vector<std::string> ops;
    std::vector<std::string> problems;  // "<kind> <path>: <message>[ (retrying)]"
  };
  const std::string kNotInside = "This item is not inside any folder on Pellix Files and was skipped.";
  const TreeCase cases[] = {
      {"renamed on the server to a name this computer cannot use", pathx::OS::kWindows,
       [](std::vector<api::Item>& items) { items[1].name = "x:y.txt"; },
       {},
       {"name a/x:y.txt: Not synced to this computer: Windows does not allow \":\" in file names. "
        "(retrying)"}},
      {"moved on the server into a folder this computer cannot use", pathx::OS::kWindows,
       [&](std::vector<api::Item>& items) {
         // The file itself has a usable name; it is the folder above it that cannot exist here.
         // The local copy therefore stays where it is, and the problem is reported for the folder.
         items.push_back(item("d9", "", "b:c", true));
         items[1].parent_id = "d9";
       },
       {},
       {"name b:c: Not synced to this computer: Windows does not allow \":\" in file names. "
        "(retrying)"}},
      {"the same rename where the name is usable", pathx::OS::kLinux,
       [](std::vector<api::Item>& items) { items[1].name = "x:y.txt"; },
       {"5 move locally a/x:y.txt <- a/x.txt"},
       {}},
      {"deleted items at any depth of the trash", pathx::OS::kLinux,
       [&](std::vector<api::Item>& items) {
         // The chain runs from the trash through d5 and d6 to f7, so an item counts as deleted
         // through its ancestors and not just its direct parent. None of these may be downloaded
         // or reported as an orphan.
         items.push_back(item("d5", "trash", "old", true));
         items.push_back(item("d6", "d5", "older", true));
         items.push_back(item("f7", "d6", "gone.txt", false));
         items.push_back(item("f8", "trash", "x.txt", false));
       },
       {},
       {}},
      {"a synced file moved to the trash is deleted here", pathx::OS::kLinux,
       [](std::vector<api::Item>& items) { items[1].parent_id = "trash"; },
       {"7 move to trash a/x.txt"},
       {}},
      {"an item under an unknown parent is still an orphan", pathx::OS::kLinux,
       [&](std::vector<api::Item>& items) { items.push_back(item("f9", "nope", "lost.txt", false)); },
       {},
       {"server lost.txt: " + kNotInside}},
  };
  for (const TreeCase& c : cases) {
    SCOPED_TRACE(c.name);
    World w;
    w.opts.os = c.os;
    const state::Entry a = w.dir("a");
    const state::Entry x = w.file("a/x.txt");
    // The order matters to the edits: items[1] is the synced file. The ids come from the base
    // entries, which is how the tree's items are recognised as the synced ones.
    std::vector<api::Item> items = {item(a.remote_id, "", "a", true),
                                    item(x.remote_id, a.remote_id, "x.txt", false),
                                    item("trash", "", "Deleted files", true)};
    c.edit(items);
    api::Tree tree;
    tree.trash_id = "trash";
    tree.items = items;
    // Replaces the remote side that dir() and file() filled in. The same OS goes to BuildRemote
    // and to the options, so names are judged by one set of rules.
    w.remote = BuildRemote(tree, c.os);
    Plan p = w.plan();
    EXPECT_EQ(summary(p), c.ops);
    std::vector<std::string> problems;
    for (const Problem& pr : p.problems) {
      problems.push_back(std::string(ToString(pr.kind)) + " " + pr.String() +
                         (pr.retrying ? " (retrying)" : ""));
    }
    EXPECT_EQ(problems, c.problems);
  }
}

// Many synced files in folders f0..f9 of 100 files each.
World bigWorld(int files_per_folder = 100, int folders = 10) {
  // Gives files_per_folder times folders synced files, so bigWorld(10, 100) holds 1,000. The
  // folders do not count as files in the totals the tests check.
  World w;
  for (int d = 0; d < folders; d++) {
    std::string dir = "f" + std::to_string(d);
    w.dir(dir);
    for (int i = 0; i < files_per_folder; i++) w.file(dir + "/" + std::to_string(i) + ".txt");
  }
  return w;
}

// Covers the guard that holds deletions when too many files would go at once. The numbers fit a
// limit that is the larger of 25 files and a fifth of the synced files: 25 for 100 files, 200 for
// 1,000. Deletions up to and including the limit pass; one more and they are held.
TEST(MakePlan, Thresholds) {
  {
    SCOPED_TRACE("a deleted folder of 10 files among 1,000");
    World w = bigWorld(10, 100);
    w.removeLocal("f3");
    Plan p = w.plan();
    ASSERT_EQ(summary(p), std::vector<std::string>{"8 delete on Pellix f3"});
    // A single id deletes the folder, but the count is the 10 files inside, well under the limit
    // of 200.
    EXPECT_EQ(p.ops[0].ids.size(), 1u);
    EXPECT_EQ(p.remote_delete_files, 10);
    EXPECT_EQ(p.synced_files, 1000);
  }
  {
    SCOPED_TRACE("30 of 100 deleted here are held");
    World w = bigWorld(100, 1);
    for (int i = 0; i < 30; i++) w.removeLocal("f0/" + std::to_string(i) + ".txt");
    Plan p = w.plan();
    // 30 is above 25, so all 30 are held, not just the 5 in excess. Held files are absent from
    // remote_delete_files, which counts what the plan will really delete.
    EXPECT_TRUE(p.ops.empty());
    EXPECT_EQ(p.held_remote_deletes.size(), 30u);
    EXPECT_TRUE(std::is_sorted(p.held_remote_deletes.begin(), p.held_remote_deletes.end()));
    EXPECT_EQ(p.held_file_count, 30);
    EXPECT_EQ(p.remote_delete_files, 0);
  }
  {
    SCOPED_TRACE("25 of 100 is not above the threshold");
    World w = bigWorld(100, 1);
    for (int i = 0; i < 25; i++) w.removeLocal("f0/" + std::to_string(i) + ".txt");
    Plan p = w.plan();
    EXPECT_EQ(p.remote_delete_files, 25);
    EXPECT_TRUE(p.held_remote_deletes.empty());
  }
  {
    SCOPED_TRACE("earlier trashing counts against the threshold");
    World w = bigWorld(100, 1);
    // The 20 files trashed earlier and the 10 new ones make 30, above 25. Otherwise a large
    // deletion arriving in small portions would slip under the limit. The held count below covers
    // the 10 of this plan.
    w.opts.recent_local_trashed = 20;
    for (int i = 0; i < 10; i++) w.removeRemote("f0/" + std::to_string(i) + ".txt");
    Plan p = w.plan();
    EXPECT_TRUE(p.ops.empty());
    EXPECT_EQ(p.held_local_trash.size(), 10u);
    EXPECT_EQ(p.held_local_file_count, 10);
  }
  {
    SCOPED_TRACE("a confirmed folder lets its contents through, the rest stays held");
    World w = bigWorld(20, 3);  // 60 files
    w.removeRemote("f0");
    w.removeRemote("f1");
    // The 40 deletions together exceed the limit. Confirming f0 covers the files inside it, and f1
    // stays held although its 20 files alone would be under 25: the total decides, not what is
    // left after the confirmation.
    w.opts.allow_local_trash_keys = {"f0"};
    Plan p = w.plan();
    EXPECT_EQ(summary(p), std::vector<std::string>{"7 move to trash f0"});
    EXPECT_EQ(p.local_trash_files, 20);
    EXPECT_EQ(p.held_local_trash.size(), 21u);  // f1 and each file inside
    EXPECT_EQ(p.held_local_file_count, 20);
  }
  {
    SCOPED_TRACE("1,200 confirmed server deletions go in batches of 500");
    World w = bigWorld(1200, 1);
    // Drops all the files in one rebuild and keeps the folder node; calling removeLocal() for each
    // would rebuild the snapshot 1,200 times.
    w.rebuildLocal([](const LocalNode& n) { return n.is_dir; });
    w.opts.allow_remote_delete_keys = {"f0"};
    w.newRemoteFile("f0/new-on-server.txt");  // keeps the folder itself
    Plan p = w.plan();
    ASSERT_EQ(p.ops.size(), 4u);
    EXPECT_EQ(p.ops[0].kind, OpKind::kDownload);
    std::vector<size_t> sizes;
    // Starts at 1 because the download belongs to an earlier phase than the server deletions. Ids
    // and paths in a batch have to stay the same length, and the batch's own path is the first of
    // them.
    for (size_t i = 1; i < p.ops.size(); i++) {
      sizes.push_back(p.ops[i].ids.size());
      EXPECT_EQ(p.ops[i].ids.size(), p.ops[i].paths.size());
      EXPECT_EQ(p.ops[i].path, p.ops[i].paths[0]);
    }
    EXPECT_EQ(sizes, (std::vector<size_t>{500, 500, 200}));
    EXPECT_EQ(p.remote_delete_files, 1200);
  }
  {
    SCOPED_TRACE("the fraction takes over above 125 files");
    World w = bigWorld(200, 5);  // threshold 200
    for (int i = 0; i < 150; i++) w.removeLocal("f0/" + std::to_string(i) + ".txt");
    w.removeLocal("f1");  // 200 more: 350 in all
    Plan p = w.plan();
    EXPECT_EQ(p.held_file_count, 350);
    // The 150 single files and f1 as one entry make 151, while the files inside f1 appear just in
    // the count of 350. Held local trash differs: there the files inside a folder are listed too.
    EXPECT_EQ(p.held_remote_deletes.size(), 151u);
    // Half of 1,000 synced files gives a limit of 500, so the same 350 deletions now pass.
    w.opts.guard_fraction = 0.5;
    EXPECT_EQ(w.plan().remote_delete_files, 350);
  }
}

// Moves whose new place is not ready on the other side wait (nothing is
// planned for either place) instead of failing on every pass.
TEST(MakePlan, MovesThatMustWait) {
  // Takes size, time, hash and id from the base entry, so the item differs from what was synced by
  // nothing but the given parent and name.
  auto item = [](const state::Entry& e, std::string parent, std::string name) {
    api::Item it;
    it.id = e.remote_id;
    it.parent_id = std::move(parent);
    it.name = std::move(name);
    it.type = e.is_dir ? api::ItemType::kFolder : api::ItemType::kFile;
    it.size = e.remote_size;
    it.mtime_ms = e.remote_mtime_ms;
    it.sha256 = e.remote_sha;
    return it;
  };
  auto moveLocal = [](World& w, const std::string& from, const std::string& to) {
    // Keeps identity, size and time, so the planner sees a move and not a deletion with a new
    // file.
    LocalNode n = w.localNode(from);
    w.removeLocal(from);
    n.path = to;
    w.local.Add(n);
  };
  {
    SCOPED_TRACE("moved here into a folder the server renamed to a name refused here");
    World w;
    w.opts.os = pathx::OS::kWindows;
    const state::Entry a = w.dir("a");
    const state::Entry x = w.file("a/x.txt");
    const state::Entry y = w.file("y.txt");
    moveLocal(w, "y.txt", "a/y.txt");
    api::Tree tree;
    // On the server the key "a" no longer exists, so y.txt has no folder to move into. It must not
    // be downloaded again at its old place either, and a/x.txt must not be trashed as if the
    // server had deleted it.
    tree.items = {item(a, "", "a:b"), item(x, a.remote_id, "x.txt"), item(y, "", "y.txt")};
    w.remote = BuildRemote(tree, w.opts.os);
    Plan p = w.plan();
    EXPECT_EQ(summary(p), std::vector<std::string>{});
    EXPECT_EQ(problemLines(p), std::vector<std::string>{
        "name a:b: Not synced to this computer: Windows does not allow \":\" in file names."});
  }
  {
    SCOPED_TRACE("moved on the server into a folder whose place here a file keeps");
    World w;
    w.file("p.txt");
    const state::Entry y = w.file("y.txt");
    // The rename here is refused, so the file keeps the key of the
    // server's new folder.
    moveLocal(w, "p.txt", "s.exe");
    w.newRemoteDir("s.exe");
    RemoteNode moved = w.remoteNode("y.txt");
    w.removeRemote("y.txt");
    moved.path = "s.exe/y.txt";
    // The folder is not in the base, so its id is read from the remote node. The path and parent
    // id have to agree, as both describe where the file now is.
    moved.parent_id = w.remoteNode("s.exe").id;
    w.remote.Add(moved);
    Plan p = w.plan();
    EXPECT_EQ(summary(p), std::vector<std::string>{});
    EXPECT_EQ(problemLines(p), std::vector<std::string>{
        "name s.exe: Not renamed on Pellix Files: the server does not accept .exe files."});
    // Confirms the setup, not the plan: the item under the new path is still the one synced as
    // y.txt, so the empty plan above really is about a move.
    EXPECT_EQ(y.remote_id, w.remote.Get("s.exe/y.txt")->id);
  }
  {
    SCOPED_TRACE("new on the server inside a folder whose place here a file keeps");
    World w;
    w.file("p.txt");
    moveLocal(w, "p.txt", "s.exe");
    w.newRemoteDir("s.exe");
    RemoteNode folder = w.remoteNode("s.exe");
    // Built by hand because newRemoteFile() looks for the parent in the base, where this folder is
    // not, and would leave parent_id empty.
    RemoteNode inside;
    inside.path = "s.exe/new.txt";
    inside.id = "n99";
    inside.parent_id = folder.id;
    inside.name = "new.txt";
    inside.size = 3;
    w.remote.Add(inside);
    Plan p = w.plan();
    EXPECT_EQ(summary(p), std::vector<std::string>{});
    EXPECT_EQ(problemLines(p), std::vector<std::string>{
        "name s.exe: Not renamed on Pellix Files: the server does not accept .exe files."});
  }
  {
    SCOPED_TRACE("a held folder deleted on the server that holds something new here");
    World w;
    // Lowers the limit to one file, so trashing a/x.txt and a/z.txt is enough to be held. Holding
    // those must not hold back the new file and the moved one: the folder is made again on the
    // server to receive them.
    w.opts.min_guard = 1;
    w.dir("a");
    w.file("a/x.txt");
    w.file("a/z.txt");
    w.file("y.txt");
    w.removeRemote("a");
    moveLocal(w, "y.txt", "a/y.txt");
    w.newLocalFile("a/new.txt");
    Plan p = w.plan();
    EXPECT_EQ(summary(p), (std::vector<std::string>{"4 create folder on Pellix a", "5 move on Pellix a/y.txt <- y.txt",
                                                    "6 upload a/new.txt"}));
    EXPECT_EQ(p.held_local_trash, (std::vector<pathx::Path>{"a", "a/x.txt", "a/z.txt"}));
  }
}

TEST(MakePlan, ReplacedHereWhileRefusedOnTheServer) {
  // The server renamed the synced file to a name this computer cannot use,
  // and here a folder took the file's place: the folder is new, not the
  // kept copy of the file, so it and its contents go to the server.
  World w;
  w.opts.os = pathx::OS::kWindows;
  const state::Entry x = w.file("x.txt");
  // The file has to go first, because the folder added next uses the same key. The folder also
  // gets a fresh identity, so it does not match the file's base entry.
  w.removeLocal("x.txt");
  w.newLocalDir("x.txt");
  w.newLocalFile("x.txt/c.txt");
  api::Item it;
  it.id = x.remote_id;
  it.name = "x:y.txt";
  it.type = api::ItemType::kFile;
  it.size = x.remote_size;
  api::Tree tree;
  tree.items = {it};
  w.remote = BuildRemote(tree, w.opts.os);
  Plan p = w.plan();
  EXPECT_EQ(summary(p), (std::vector<std::string>{"4 create folder on Pellix x.txt", "6 upload x.txt/c.txt"}));
  EXPECT_EQ(problemLines(p), std::vector<std::string>{
      "name x:y.txt: Not synced to this computer: Windows does not allow \":\" in file names."});
}

// The problem is reported once, for the outermost refused folder; its file, its subfolder and the
// file below that are skipped without messages of their own. other.txt shows that the rest of the
// plan goes on.
TEST(MakePlan, NothingIsUploadedIntoAFolderTheServerRefuses) {
  World w;
  w.newLocalDir("keep ");
  w.newLocalFile("keep /a.txt");
  w.newLocalDir("keep /sub");
  w.newLocalFile("keep /sub/b.txt");
  w.newLocalFile("other.txt");
  Plan p = w.plan();
  EXPECT_EQ(summary(p), std::vector<std::string>{"6 upload other.txt"});
  EXPECT_EQ(problemLines(p),
            std::vector<std::string>{"name keep : Not uploaded: the name starts or ends with a space, which the "
                                     "server does not accept."});
}

TEST(MakePlan, OrderAndCounts) {
  World w;
  w.dir("a");
  w.dir("a/b");
  w.dir("a/e");
  w.file("a/b/c.txt", 10);
  w.file("a/d.txt", 10);
  w.file("up.txt", 10);
  w.file("down.txt", 10);
  w.removeRemote("a");
  LocalNode l = w.localNode("up.txt");
  // The new sizes 40 and 30 differ from each other and from the synced 10, so the counts below
  // would reveal swapped directions or sizes taken from the base.
  l.size = 40;
  w.setLocal(l);
  RemoteNode r = w.remoteNode("down.txt");
  r.size = 30;
  w.setRemote(r);
  w.newLocalDir("z");
  Plan p = w.plan();
  EXPECT_EQ(summary(p), (std::vector<std::string>{"4 create folder on Pellix z",
                                                  "6 download down.txt <- down.txt",
                                                  "6 upload up.txt", "7 move to trash a"}));
  EXPECT_EQ(p.Counts(), (PlanCounts{1, 1, 40, 30, 1, 1}));
  EXPECT_TRUE(p.Work());

  // Trash goes deepest first when the folder cannot go as a whole.
  w.newLocalFile("a/b/keep.txt");
  // The new file keeps a/b, and through it a, from being trashed, so the unchanged items go one by
  // one. The empty folder a/e can still go as a whole.
  p = w.plan();
  std::vector<std::string> trash;
  for (const Op& op : p.ops) {
    if (op.kind == OpKind::kLocalTrash) trash.push_back(op.path);
  }
  EXPECT_EQ(trash, (std::vector<std::string>{"a/b/c.txt", "a/d.txt", "a/e"}));

  Plan adopt_only;
  Op adopt;
  adopt.kind = OpKind::kAdopt;
  adopt_only.ops.push_back(adopt);
  // An adopt operation moves no data, so it is not work, yet the plan is not empty either: the
  // base still has an entry to record. A caller that took the two for the same would skip that.
  EXPECT_FALSE(adopt_only.Work());
  EXPECT_FALSE(adopt_only.Empty());
  EXPECT_TRUE(Plan().Empty());
}

TEST(MakePlan, ConflictPathSkipsTakenNames) {
  World w;
  w.file("report.txt");
  // The first candidate is taken on the server already.
  w.newRemoteFile(kCopy);
  // The sizes 1 and 2 both differ from the synced 10, so each side counts as changed and a
  // conflicted copy needs a name.
  LocalNode l = w.localNode("report.txt");
  l.size = 1;
  w.setLocal(l);
  RemoteNode r = w.remoteNode("report.txt");
  r.size = 2;
  w.setRemote(r);
  Plan p = w.plan();
  // The plan may also hold an operation for the other server file, so the conflict is searched for
  // instead of expected at a fixed position. The flag makes the test fail when there is no
  // conflict at all, a case the loop alone would let through.
  bool found = false;
  for (const Op& op : p.ops) {
    if (op.kind == OpKind::kConflict) {
      EXPECT_EQ(op.from, "report (conflicted copy LAPTOP 2024-05-01) (2).txt");
      found = true;
    }
  }
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace pellix::plan
