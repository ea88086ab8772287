// The contract the service keeps with the client, as one parameterised test
// suite driven through the api::Client interface. The in-process double
// (service_double.h) may stand in for the service only while it passes
// this suite beside the local server. It covers the actions a sync pass
// makes on the tree and its files; accounts, sessions, storage use and
// clearing the trash are outside it, and the double does not model them
// (its answers there are empty).
//
// Include this header in exactly one test file of a test program and
// instantiate the suite with the services to check:
//
//   INSTANTIATE_TEST_SUITE_P(Service, ServiceContract,
//                            ::testing::Values(DoubleFactory(), LocalServerFactory()),
//                            ServiceContractName);
#ifndef PELLIX_API_TESTING_SERVICE_CONTRACT_H_
#define PELLIX_API_TESTING_SERVICE_CONTRACT_H_

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "api/client.h"
#include "api/errors.h"
#include "base/crypto.h"

namespace pellix::api::testing {

// One service under test: a fresh, empty workspace and two signed-in
// devices of it (the second acts as another computer would).
struct ServiceUnderTest {
  std::unique_ptr<Client> client;
  std::unique_ptr<Client> other;
  // Why the service cannot be tested here; empty when it can.
  std::string skip;
  std::function<void()> cleanup;
};

struct ServiceFactory {
  std::string name;
  std::function<ServiceUnderTest()> make;
};

inline void PrintTo(const ServiceFactory& f, std::ostream* os) { *os << f.name; }

inline std::string ServiceContractName(const ::testing::TestParamInfo<ServiceFactory>& info) {
  return info.param.name;
}

// The kind of the failure err carries; kUnknown for none.
inline Kind KindOf(const Error& err) {
  const Failure* f = AsFailure(err);
  return f ? f->kind : Kind::kUnknown;
}

// A whole upload through a session, chunk by chunk as the session asks.
inline Result<UploadResult> UploadAll(Client& c, const std::string& parent_id,
                                      const std::string& name, const std::string& content,
                                      const std::string& replace_id = "", int64_t mtime_ms = 0) {
  const Context& ctx = Context::Background();
  if (content.empty()) {
    PutEmptyReq r;
    r.name = name;
    r.parent_id = parent_id;
    r.replace_id = replace_id;
    r.mtime_ms = mtime_ms;
    return c.PutEmpty(ctx, r);
  }
  UploadInitReq r;
  r.name = name;
  r.size = static_cast<int64_t>(content.size());
  r.parent_id = parent_id;
  r.sync = true;
  r.mtime_ms = mtime_ms;
  r.sha256 = Sha256Hex(content);
  r.replace_id = replace_id;
  PELLIX_ASSIGN_OR_RETURN(UploadSession s, c.UploadInit(ctx, r));
  for (int64_t i : s.missing_chunks) {
    std::string_view part = std::string_view(content).substr(
        static_cast<size_t>(i * s.chunk_size), static_cast<size_t>(s.chunk_size));
    PELLIX_RETURN_IF_ERROR(c.UploadChunk(ctx, s.key, i, part, Sha256Hex(part)));
  }
  return c.UploadComplete(ctx, s.key, Sha256Hex(content), mtime_ms);
}

// The whole content of a file, through a signed link, from offset.
inline Result<std::string> DownloadAll(Client& c, const std::string& id, int64_t offset = 0) {
  const Context& ctx = Context::Background();
  PELLIX_ASSIGN_OR_RETURN(std::string url, c.SignedURL(ctx, id, 600));
  PELLIX_ASSIGN_OR_RETURN(DownloadStream s, c.Download(ctx, url, offset));
  std::string out;
  char buf[4096];
  for (;;) {
    PELLIX_ASSIGN_OR_RETURN(size_t n, s.body->Read(buf, sizeof buf));
    if (n == 0) return out;
    out.append(buf, n);
  }
}

class ServiceContract : public ::testing::TestWithParam<ServiceFactory> {
 protected:
  void SetUp() override {
    t_ = GetParam().make();
    if (!t_.skip.empty()) GTEST_SKIP() << t_.skip;
    ASSERT_TRUE(t_.client != nullptr && t_.other != nullptr);
  }
  void TearDown() override {
    t_.client.reset();
    t_.other.reset();
    if (t_.cleanup) t_.cleanup();
  }

  Client& c() { return *t_.client; }
  Client& other() { return *t_.other; }
  const Context& ctx() { return ctx_; }

  Tree tree() {
    Result<Tree> t = c().SyncTree(ctx(), "");
    EXPECT_TRUE(t.ok()) << t.error().Text();
    return t.ok() ? *t : Tree{};
  }
  // The listed item with this name under this parent, or null.
  static const Item* find(const Tree& t, const std::string& parent_id, const std::string& name) {
    for (const Item& it : t.items) {
      if (it.parent_id == parent_id && it.name == name) return &it;
    }
    return nullptr;
  }
  static const Item* byId(const Tree& t, const std::string& id) {
    for (const Item& it : t.items) {
      if (it.id == id) return &it;
    }
    return nullptr;
  }
  std::string folder(const std::string& name, const std::string& parent_id = "") {
    Result<std::string> id = c().CreateFolder(ctx(), name, parent_id);
    EXPECT_TRUE(id.ok()) << id.error().Text();
    return id.ok() ? *id : std::string();
  }
  std::string file(const std::string& name, const std::string& content,
                   const std::string& parent_id = "") {
    Result<UploadResult> r = UploadAll(c(), parent_id, name, content);
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r.ok() ? r->file_id : std::string();
  }
  void trash(const std::string& id) {
    Result<DeleteResult> r = c().SyncDelete(ctx(), {id});
    ASSERT_TRUE(r.ok()) << r.error().Text();
  }

  ServiceUnderTest t_;
  Context ctx_ = Context::Background();
};

TEST_P(ServiceContract, TreeListsItemsWithParentsHashesAndTheTrash) {
  std::string docs = folder("Docs");
  std::string a = file("a.txt", "hello, world", docs);
  std::string e = file("empty.txt", "");
  Tree t = tree();
  EXPECT_FALSE(t.workspace_id.empty());
  EXPECT_FALSE(t.fingerprint.empty());
  EXPECT_FALSE(t.unchanged);
  ASSERT_FALSE(t.trash_id.empty());
  const Item* trash = byId(t, t.trash_id);
  ASSERT_NE(trash, nullptr);
  EXPECT_TRUE(trash->IsDir());
  EXPECT_EQ(trash->parent_id, "");

  const Item* d = find(t, "", "Docs");
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->id, docs);
  EXPECT_TRUE(d->IsDir());
  EXPECT_EQ(d->sha256, "");
  const Item* f = find(t, docs, "a.txt");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->id, a);
  EXPECT_EQ(f->type, ItemType::kFile);
  EXPECT_EQ(f->size, 12);
  EXPECT_EQ(f->sha256, Sha256Hex("hello, world"));
  const Item* z = find(t, "", "empty.txt");
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(z->id, e);
  EXPECT_EQ(z->size, 0);
  EXPECT_EQ(z->sha256, Sha256Hex(""));
  EXPECT_EQ(t.items.size(), 4u);
}

TEST_P(ServiceContract, FingerprintTellsWhetherTheTreeChanged) {
  std::string a = file("a.txt", "one");
  Tree t0 = tree();
  Result<Tree> same = other().SyncTree(ctx(), t0.fingerprint);
  ASSERT_TRUE(same.ok()) << same.error().Text();
  EXPECT_TRUE(same->unchanged);
  EXPECT_TRUE(same->items.empty());
  EXPECT_EQ(same->trash_id, t0.trash_id);

  // Every kind of change shows, whichever device made it.
  struct Step {
    const char* name;
    std::function<void()> change;
  };
  std::string fp = t0.fingerprint;
  const Step steps[] = {
      {"folder", [&] { folder("F"); }},
      {"rename", [&] { ASSERT_TRUE(other().Rename(ctx(), a, "b.txt").ok()); }},
      {"replace", [&] { ASSERT_TRUE(UploadAll(other(), "", "b.txt", "two", a).ok()); }},
      {"delete", [&] { trash(a); }},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    s.change();
    Result<Tree> t = c().SyncTree(ctx(), fp);
    ASSERT_TRUE(t.ok()) << t.error().Text();
    EXPECT_FALSE(t->unchanged);
    EXPECT_NE(t->fingerprint, fp);
    fp = t->fingerprint;
  }
  // A rename to the name an item has changes nothing.
  ASSERT_TRUE(c().Rename(ctx(), find(tree(), "", "F")->id, "F").ok());
  Result<Tree> t = c().SyncTree(ctx(), fp);
  ASSERT_TRUE(t.ok());
  EXPECT_TRUE(t->unchanged);
}

TEST_P(ServiceContract, ReplaceKeepsTheIdAndANewUploadTakesAFreeName) {
  std::string a = file("a.txt", "first version");
  Result<UploadResult> r = UploadAll(c(), "", "a.txt", "second version", a, 1700000000000);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->file_id, a);
  EXPECT_TRUE(r->replaced);
  EXPECT_EQ(r->name, "a.txt");
  Tree t = tree();
  const Item* f = byId(t, a);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->sha256, Sha256Hex("second version"));
  EXPECT_EQ(f->mtime_ms, 1700000000000);

  // Names are matched without regard to case: a new file never takes a
  // name a sibling holds in any case, it gets the next free one.
  struct Case {
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"a.txt", "a (2).txt"},
      {"A.TXT", "A (3).TXT"},
      {"noext", "noext"},
      {"NoExt", "NoExt (2)"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Result<UploadResult> n = UploadAll(c(), "", k.name, "new");
    ASSERT_TRUE(n.ok()) << n.error().Text();
    EXPECT_FALSE(n->replaced);
    EXPECT_NE(n->file_id, a);
    EXPECT_EQ(n->name, k.want);
  }
  Result<UploadResult> e = UploadAll(c(), "", "a.txt", "");
  ASSERT_TRUE(e.ok()) << e.error().Text();
  EXPECT_EQ(e->name, "a (4).txt");
}

TEST_P(ServiceContract, ReplaceNeedsALiveFile) {
  std::string docs = folder("Docs");
  std::string gone = file("gone.txt", "old");
  trash(gone);
  struct Case {
    const char* name;
    std::string replace_id;
    Kind want;
  };
  const Case cases[] = {
      {"in the trash", gone, Kind::kNotFound},
      {"unknown", "999999", Kind::kNotFound},
      {"a folder", docs, Kind::kRejected},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(KindOf(UploadAll(c(), "", "x.txt", "data", k.replace_id).error()), k.want);
    EXPECT_EQ(KindOf(UploadAll(c(), "", "x.txt", "", k.replace_id).error()), k.want);
  }
  EXPECT_EQ(find(tree(), "", "x.txt"), nullptr);
}

TEST_P(ServiceContract, AReplacedFileThatWentAwayMeanwhileBecomesANewOne) {
  std::string a = file("a.txt", "first");
  UploadInitReq r;
  r.name = "a.txt";
  r.size = 6;
  r.replace_id = a;
  r.sha256 = Sha256Hex("second");
  Result<UploadSession> s = c().UploadInit(ctx(), r);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  trash(a);
  for (int64_t i : s->missing_chunks) {
    std::string_view part = std::string_view("second").substr(
        static_cast<size_t>(i * s->chunk_size), static_cast<size_t>(s->chunk_size));
    ASSERT_TRUE(c().UploadChunk(ctx(), s->key, i, part, Sha256Hex(part)).ok());
  }
  Result<UploadResult> done = c().UploadComplete(ctx(), s->key, Sha256Hex("second"), 0);
  ASSERT_TRUE(done.ok()) << done.error().Text();
  EXPECT_FALSE(done->replaced);
  EXPECT_NE(done->file_id, a);
  EXPECT_EQ(done->name, "a.txt");
  Tree t = tree();
  const Item* f = byId(t, done->file_id);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->sha256, Sha256Hex("second"));
}

TEST_P(ServiceContract, UploadSessionsCheckChunksAndTheWholeFile) {
  const std::string content = "0123456789abcdefghij";  // several chunks on a small chunk size
  UploadInitReq r;
  r.name = "f.bin";
  r.size = static_cast<int64_t>(content.size());
  Result<UploadSession> s = c().UploadInit(ctx(), r);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_FALSE(s->key.empty());
  EXPECT_GT(s->chunk_size, 0);
  ASSERT_FALSE(s->missing_chunks.empty());
  EXPECT_EQ(static_cast<int64_t>(s->missing_chunks.size()), s->total_chunks);

  std::string_view first = std::string_view(content).substr(0, static_cast<size_t>(s->chunk_size));
  EXPECT_EQ(KindOf(c().UploadChunk(ctx(), s->key, 0, first, Sha256Hex("other"))),
            Kind::kChunkChecksum);
  EXPECT_EQ(KindOf(c().UploadChunk(ctx(), "up_nosuchkey", 0, first, Sha256Hex(first))),
            Kind::kUploadGone);
  // Not every chunk has arrived.
  EXPECT_EQ(KindOf(c().UploadComplete(ctx(), s->key, Sha256Hex(content), 0).error()),
            Kind::kRejected);
  for (int64_t i : s->missing_chunks) {
    std::string_view part = std::string_view(content).substr(
        static_cast<size_t>(i * s->chunk_size), static_cast<size_t>(s->chunk_size));
    ASSERT_TRUE(c().UploadChunk(ctx(), s->key, i, part, Sha256Hex(part)).ok());
  }
  // A whole file that does not match its hash is refused and its session
  // ends.
  EXPECT_EQ(KindOf(c().UploadComplete(ctx(), s->key, Sha256Hex("other"), 0).error()),
            Kind::kRejected);
  EXPECT_EQ(KindOf(c().UploadComplete(ctx(), s->key, Sha256Hex(content), 0).error()),
            Kind::kUploadGone);
  EXPECT_EQ(find(tree(), "", "f.bin"), nullptr);

  // An aborted session is gone.
  Result<UploadSession> s2 = c().UploadInit(ctx(), r);
  ASSERT_TRUE(s2.ok()) << s2.error().Text();
  EXPECT_TRUE(c().UploadAbort(ctx(), s2->key).ok());
  EXPECT_EQ(KindOf(c().UploadChunk(ctx(), s2->key, 0, first, Sha256Hex(first))),
            Kind::kUploadGone);
}

// An upload begun again (after a crash or a lost answer) picks up its
// session where it stopped, unless it is another file or other content.
TEST_P(ServiceContract, TheSameUploadResumesItsSession) {
  UploadInitReq probe;
  probe.name = "probe.bin";
  probe.size = 1;
  Result<UploadSession> p = c().UploadInit(ctx(), probe);
  ASSERT_TRUE(p.ok()) << p.error().Text();
  ASSERT_TRUE(c().UploadAbort(ctx(), p->key).ok());
  const int64_t cs = p->chunk_size;
  const int64_t size = cs + cs / 2;  // two chunks
  const std::string content(static_cast<size_t>(size), 'r');

  UploadInitReq r;
  r.name = "r.bin";
  r.size = size;
  r.mtime_ms = 1700000000000;
  r.sha256 = Sha256Hex(content);
  Result<UploadSession> s = c().UploadInit(ctx(), r);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_FALSE(s->resumed);
  EXPECT_EQ(s->missing_chunks, (std::vector<int64_t>{0, 1}));
  std::string_view first = std::string_view(content).substr(0, static_cast<size_t>(cs));
  ASSERT_TRUE(c().UploadChunk(ctx(), s->key, 0, first, Sha256Hex(first)).ok());
  // Chunks of the wrong length or outside the file are refused.
  EXPECT_EQ(KindOf(c().UploadChunk(ctx(), s->key, 1, "x", "")), Kind::kRejected);
  EXPECT_EQ(KindOf(c().UploadChunk(ctx(), s->key, 2, "x", "")), Kind::kRejected);

  Result<UploadSession> again = other().UploadInit(ctx(), r);
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_TRUE(again->resumed);
  EXPECT_EQ(again->key, s->key);
  EXPECT_EQ(again->missing_chunks, std::vector<int64_t>{1});

  struct Case {
    const char* name;
    std::function<void(UploadInitReq&)> change;
  };
  const Case others[] = {
      {"another name", [](UploadInitReq& q) { q.name = "other.bin"; }},
      {"another size", [](UploadInitReq& q) { q.size += 1; }},
      {"another folder", [&](UploadInitReq& q) { q.parent_id = folder("Elsewhere"); }},
  };
  for (const Case& k : others) {
    SCOPED_TRACE(k.name);
    UploadInitReq q = r;
    k.change(q);
    Result<UploadSession> o = c().UploadInit(ctx(), q);
    ASSERT_TRUE(o.ok()) << o.error().Text();
    EXPECT_FALSE(o->resumed);
    EXPECT_NE(o->key, s->key);
  }

  // Finished without a hash or a time: the ones told at the start hold.
  std::string_view rest = std::string_view(content).substr(static_cast<size_t>(cs));
  ASSERT_TRUE(c().UploadChunk(ctx(), s->key, 1, rest, Sha256Hex(rest)).ok());
  Result<UploadResult> done = c().UploadComplete(ctx(), s->key, "", 0);
  ASSERT_TRUE(done.ok()) << done.error().Text();
  Tree t = tree();
  const Item* f = byId(t, done->file_id);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->sha256, Sha256Hex(content));
  EXPECT_EQ(f->mtime_ms, 1700000000000);

  // Other content under the same name and size opens a new session.
  Result<UploadSession> s2 = c().UploadInit(ctx(), r);
  ASSERT_TRUE(s2.ok());
  EXPECT_FALSE(s2->resumed);  // the finished session is gone
  UploadInitReq changed = r;
  changed.sha256 = Sha256Hex(std::string(static_cast<size_t>(size), 'x'));
  Result<UploadSession> s3 = c().UploadInit(ctx(), changed);
  ASSERT_TRUE(s3.ok());
  EXPECT_FALSE(s3->resumed);
  EXPECT_NE(s3->key, s2->key);
}

TEST_P(ServiceContract, DownloadsTheContentAndResumesAtAnOffset) {
  const std::string content = "the quick brown fox jumps over the lazy dog";
  std::string id = file("fox.txt", content);
  Result<std::string> all = DownloadAll(c(), id);
  ASSERT_TRUE(all.ok()) << all.error().Text();
  EXPECT_EQ(*all, content);
  Result<std::string> tail = DownloadAll(other(), id, 10);
  ASSERT_TRUE(tail.ok()) << tail.error().Text();
  EXPECT_EQ(*tail, content.substr(10));

  Result<std::string> url = c().SignedURL(ctx(), id, 600);
  ASSERT_TRUE(url.ok());
  Result<DownloadStream> s = c().Download(ctx(), *url, 0);
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(s->total, static_cast<int64_t>(content.size()));
  // A start past the end is refused.
  Result<DownloadStream> past = c().Download(ctx(), *url, 1000);
  ASSERT_FALSE(past.ok());
  const Failure* f = AsFailure(past.error());
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->kind, Kind::kUnknown);
  EXPECT_EQ(f->server_code, "bad_range");

  // A link to a version that was replaced leads nowhere.
  ASSERT_TRUE(UploadAll(other(), "", "fox.txt", "a new fox", id).ok());
  EXPECT_EQ(KindOf(c().Download(ctx(), *url, 0).error()), Kind::kNotFound);
  Result<std::string> now = DownloadAll(c(), id);
  ASSERT_TRUE(now.ok()) << now.error().Text();
  EXPECT_EQ(*now, "a new fox");

  std::string docs = folder("Docs");
  EXPECT_EQ(KindOf(c().SignedURL(ctx(), docs, 600).error()), Kind::kRejected);
  EXPECT_EQ(KindOf(c().SignedURL(ctx(), "999999", 600).error()), Kind::kNotFound);
}

TEST_P(ServiceContract, CreateFolderFindsItsOwnFolderAndRefusesAFilesName) {
  std::string docs = folder("Docs");
  // A repeated create (its answer lost) finds the folder, in any case.
  for (const char* name : {"Docs", "DOCS", "docs"}) {
    SCOPED_TRACE(name);
    Result<std::string> again = other().CreateFolder(ctx(), name, "");
    ASSERT_TRUE(again.ok()) << again.error().Text();
    EXPECT_EQ(*again, docs);
  }
  std::string sub = folder("Sub", docs);
  EXPECT_EQ(byId(tree(), sub)->parent_id, docs);
  file("a.txt", "x");
  EXPECT_EQ(KindOf(c().CreateFolder(ctx(), "A.txt", "").error()), Kind::kRejected);
  // The trash folder holds its name at the top level, but is not one to
  // find again.
  Tree t = tree();
  const Item* trash = byId(t, t.trash_id);
  ASSERT_NE(trash, nullptr);
  std::string bin = trash->name;
  EXPECT_EQ(KindOf(c().CreateFolder(ctx(), bin, "").error()), Kind::kRejected);
}

TEST_P(ServiceContract, ItemsGoOnlyIntoLiveFolders) {
  std::string a = file("a.txt", "x");
  std::string gone = folder("Gone");
  trash(gone);
  std::string trash_id = tree().trash_id;
  struct Case {
    const char* name;
    std::string parent;
    Kind want;
  };
  const Case cases[] = {
      {"unknown", "999999", Kind::kNotFound},
      {"a file", a, Kind::kRejected},
      {"in the trash", gone, Kind::kRejected},
      {"the trash", trash_id, Kind::kRejected},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    EXPECT_EQ(KindOf(c().CreateFolder(ctx(), "F", k.parent).error()), k.want);
    EXPECT_EQ(KindOf(UploadAll(c(), k.parent, "n.txt", "data").error()), k.want);
    EXPECT_EQ(KindOf(UploadAll(c(), k.parent, "n.txt", "").error()), k.want);
    EXPECT_EQ(KindOf(c().Move(ctx(), {a}, k.parent)), k.want);
  }
  Tree t = tree();
  EXPECT_EQ(t.items.size(), 2u);  // the trash and a.txt
}

TEST_P(ServiceContract, RenameKeepsFoldedNamesUnique) {
  std::string a = file("a.txt", "a");
  std::string b = file("b.txt", "b");
  for (const char* taken : {"b.txt", "B.TXT"}) {
    SCOPED_TRACE(taken);
    EXPECT_EQ(KindOf(c().Rename(ctx(), a, taken)), Kind::kRejected);
  }
  // A case-only rename of itself is a rename.
  ASSERT_TRUE(c().Rename(ctx(), a, "A.txt").ok());
  ASSERT_TRUE(c().Rename(ctx(), b, "c.txt").ok());
  Tree t = tree();
  EXPECT_EQ(byId(t, a)->name, "A.txt");
  EXPECT_EQ(byId(t, b)->name, "c.txt");
  EXPECT_EQ(KindOf(c().Rename(ctx(), "999999", "z.txt")), Kind::kNotFound);
  EXPECT_EQ(KindOf(c().Rename(ctx(), t.trash_id, "Bin")), Kind::kRejected);
}

TEST_P(ServiceContract, NamesTheServerRefuses) {
  std::string a = file("a.txt", "a");
  const char* bad[] = {"", "a/b", "a\\b", " lead", "trail ", "tab\tin"};
  for (const char* name : bad) {
    SCOPED_TRACE(name);
    EXPECT_EQ(KindOf(c().CreateFolder(ctx(), name, "").error()), Kind::kRejected);
    EXPECT_EQ(KindOf(UploadAll(c(), "", name, "data").error()), Kind::kRejected);
    EXPECT_EQ(KindOf(UploadAll(c(), "", name, "").error()), Kind::kRejected);
    EXPECT_EQ(KindOf(c().Rename(ctx(), a, name)), Kind::kRejected);
  }
  EXPECT_EQ(tree().items.size(), 2u);
}

TEST_P(ServiceContract, MoveSkipsItemsInPlaceAndRefusesCyclesAndClashes) {
  std::string docs = folder("Docs");
  std::string sub = folder("Sub", docs);
  std::string a = file("a.txt", "a");
  std::string clash = file("A.TXT", "other", docs);
  ASSERT_FALSE(clash.empty());
  EXPECT_EQ(KindOf(c().Move(ctx(), {a}, docs)), Kind::kRejected);
  EXPECT_EQ(KindOf(c().Move(ctx(), {docs}, sub)), Kind::kRejected);
  EXPECT_EQ(KindOf(c().Move(ctx(), {docs}, docs)), Kind::kRejected);
  EXPECT_EQ(KindOf(c().Move(ctx(), {"999999"}, docs)), Kind::kNotFound);
  EXPECT_EQ(KindOf(c().Move(ctx(), {tree().trash_id}, docs)), Kind::kRejected);
  Result<Tree> before = c().SyncTree(ctx(), "");
  ASSERT_TRUE(before.ok());
  // Already there: a repeated move changes nothing.
  ASSERT_TRUE(c().Move(ctx(), {sub}, docs).ok());
  Result<Tree> after = c().SyncTree(ctx(), before->fingerprint);
  ASSERT_TRUE(after.ok());
  EXPECT_TRUE(after->unchanged);

  ASSERT_TRUE(c().Move(ctx(), {a}, sub).ok());
  ASSERT_TRUE(other().Move(ctx(), {sub}, "").ok());
  Tree t = tree();
  EXPECT_EQ(byId(t, a)->parent_id, sub);
  EXPECT_EQ(byId(t, sub)->parent_id, "");
}

TEST_P(ServiceContract, DeleteTrashesAndAMoveBringsBack) {
  std::string docs = folder("Docs");
  std::string a = file("a.txt", "a", docs);
  std::string b = file("b.txt", "b");
  Result<DeleteResult> r = c().SyncDelete(ctx(), {docs, "999999"});
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->deleted, std::vector<std::string>{docs});
  EXPECT_EQ(r->missing, std::vector<std::string>{"999999"});
  Tree t = tree();
  EXPECT_EQ(byId(t, docs), nullptr);
  EXPECT_EQ(byId(t, a), nullptr);
  // Deleting again is deleted again, and changes nothing.
  Result<DeleteResult> again = other().SyncDelete(ctx(), {docs});
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->deleted, std::vector<std::string>{docs});
  EXPECT_TRUE(c().SyncTree(ctx(), t.fingerprint)->unchanged);
  // The trash folder itself stays.
  EXPECT_EQ(KindOf(c().SyncDelete(ctx(), {t.trash_id}).error()), Kind::kRejected);
  EXPECT_NE(byId(tree(), b), nullptr);

  // Out of the trash with a move: the folder and what it holds are back.
  ASSERT_TRUE(c().Move(ctx(), {docs}, "").ok());
  t = tree();
  ASSERT_NE(byId(t, docs), nullptr);
  ASSERT_NE(byId(t, a), nullptr);
  EXPECT_EQ(byId(t, a)->parent_id, docs);
}

}  // namespace pellix::api::testing

#endif  // PELLIX_API_TESTING_SERVICE_CONTRACT_H_
