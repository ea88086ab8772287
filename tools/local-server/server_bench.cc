// pellix_bench_server: figures for the local server over real HTTP on
// 127.0.0.1. Prints small-action rates on one and eight connections, the
// rate of small uploads with three in flight at growing workspace sizes, the
// sync_tree answer time for large trees, and upload and download throughput.
//   pellix_bench_server [--big-mib N] [--items N,N,...] [--uploads N]
//                       [--upload-at N,N,...] [--only uploads]
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "names.h"
#include "server.h"
#include "test_client.h"

using namespace pellix;
using namespace pellix::localserver;
using Clock = std::chrono::steady_clock;

namespace {

// Durations come from the steady clock named above, so a change of the system time during a run
// can't distort a figure.
double secondsSince(Clock::time_point t) {
  return std::chrono::duration<double>(Clock::now() - t).count();
}

// strtoll writes the end of the number back into p, so the loop walks the text in place: "0,30000"
// gives 0 with p on the comma, then 30000 with p at the end. Empty text gives an empty list, and
// the section that uses it then runs no rounds.
std::vector<int64_t> parseList(char* p) {
  std::vector<int64_t> out;
  while (*p) {
    out.push_back(std::strtoll(p, &p, 10));
    if (*p == ',') p++;
  }
  return out;
}

// n uploads of distinct 4 KiB files (upload_init, one chunk, upload_complete,
// as the desktop client sends a small file), three in flight, over HTTP or,
// with `direct`, straight into the service (its own cost without the HTTP
// layers). Returns files/s.
double smallUploads(Server& server, const std::string& token, const std::string& folder, int n,
                    bool direct) {
  // The identity is looked up once here and shared by the worker threads; only the direct path
  // needs it, since a TestClient sends its token itself.
  const std::string url = server.url();
  Caller who;
  (void)server.service().Authenticate(token, "", &who);
  constexpr int kInFlight = 3;
  // Bodies and hashes are made before the clock starts, so client-side hashing isn't part of the
  // rate.
  std::vector<std::string> bodies(static_cast<size_t>(n)), sums(static_cast<size_t>(n));
  for (int i = 0; i < n; i++) {
    std::string b(4096, 'x');
    std::string tag = folder + "/" + std::to_string(i);
    // Overwrites the first bytes with "folder/i", as many as the tag is long. The body therefore
    // keeps the 4096 bytes that upload_init announces, while each file's content and hash differ.
    b.replace(0, tag.size(), tag);
    sums[static_cast<size_t>(i)] = Sha256Hex(b);
    bodies[static_cast<size_t>(i)] = std::move(b);
  }
  // The threads draw file numbers from next. Each takes the next free index until it draws one of
  // n or more, so no file is sent twice and a slow thread doesn't hold back the others.
  std::atomic<int> next{0}, failed{0};
  std::vector<std::thread> ts;
  auto t = Clock::now();
  for (int k = 0; k < kInFlight; k++) {
    ts.emplace_back([&] {
      // Each thread has its own client, so the three uploads in flight don't share a connection.
      TestClient c(url, token);
      Service& svc = server.service();
      for (int i = next++; i < n; i = next++) {
        const std::string& sha = sums[static_cast<size_t>(i)];
        if (direct) {
          Reply init = svc.UploadInit(who, {{"name", "s" + std::to_string(i) + ".txt"},
                                            {"parent_id", folder},
                                            {"size", "4096"},
                                            {"sha256", sha}});
          // If upload_init failed, the key falls back to an empty string and the next two calls
          // run anyway; the status check below then counts the file as failed once.
          std::string key = init.body.value("upload_key", "");
          Reply a = svc.UploadChunk(who, {{"upload_key", key}, {"index", "0"}, {"sha256", sha}},
                                    bodies[static_cast<size_t>(i)]);
          Reply done = svc.UploadComplete(who, {{"upload_key", key}, {"sha256", sha}});
          // failed++ is reached only when a status is bad, so it counts failed files, and only the
          // first one prints its replies.
          if ((init.status != 200 || a.status != 200 || done.status != 200) && failed++ == 0) {
            std::fprintf(stderr, "upload: %s %s %s\n", init.body.dump().c_str(),
                         a.body.dump().c_str(), done.body.dump().c_str());
          }
          continue;
        }
        Answer init = c.Call("upload_init", {{"name", "s" + std::to_string(i) + ".txt"},
                                             {"parent_id", folder},
                                             {"size", "4096"},
                                             {"sha256", sha}});
        // Without a session there is no key to send a chunk to, so this file ends here and the
        // thread draws the next index.
        if (!init.ok()) {
          if (failed++ == 0) std::fprintf(stderr, "upload_init: %s\n", init.text.c_str());
          continue;
        }
        std::string key = init.body["upload_key"];
        Answer a = c.Chunk(key, 0, bodies[static_cast<size_t>(i)], sha);
        Answer done = c.Call("upload_complete", {{"upload_key", key}, {"sha256", sha}});
        if ((!a.ok() || !done.ok()) && failed++ == 0) {
          std::fprintf(stderr, "upload: %s %s\n", a.text.c_str(), done.text.c_str());
        }
      }
    });
  }
  for (auto& th : ts) th.join();
  // The time runs from before the first thread starts until the last has joined: 3000 files in 2 s
  // give 1500 files/s.
  double rate = n / secondsSince(t);
  // One failed file turns the whole result into 0, so a run that skipped work can't be read as a
  // fast one.
  return failed ? 0 : rate;
}

}  // namespace

int main(int argc, char** argv) {
  int64_t big_mib = 1024;
  std::vector<int64_t> tree_sizes = {100000, 1000000};
  std::vector<int64_t> upload_at = {0, 30000, 100000};
  int uploads = 3000;
  bool only_uploads = false;
  // Arguments are read as pairs of name and value. A last name without a value is ignored, and so
  // is a pair whose name is unknown.
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--big-mib")) big_mib = std::atoll(argv[i + 1]);
    if (!std::strcmp(argv[i], "--items")) tree_sizes = parseList(argv[i + 1]);
    if (!std::strcmp(argv[i], "--upload-at")) upload_at = parseList(argv[i + 1]);
    if (!std::strcmp(argv[i], "--uploads")) uploads = std::atoi(argv[i + 1]);
    if (!std::strcmp(argv[i], "--only")) only_uploads = !std::strcmp(argv[i + 1], "uploads");
  }
  // mkdtemp writes the chosen name over the X's in this very string, so from the next line on
  // templ is the path of the new folder.
  std::string templ = (std::filesystem::temp_directory_path() / "pellix-bench-XXXXXX").string();
  if (!mkdtemp(templ.data())) return 1;
  ServerOptions o;
  o.data_dir = templ;
  o.settings.blocked_extensions = DefaultBlockedExtensions();
  // Must equal cs in the big-file section below: the server checks a chunk's length against this
  // setting and refuses one of another size.
  o.settings.chunk_size = 8 << 20;
  o.settings.default_quota = 0;
  Server server(o);
  if (Error e = server.Start(); !e.ok()) {
    std::fprintf(stderr, "%s\n", e.Text().c_str());
    return 1;
  }
  Json u = server.service().Admin("create_user", {{"email", "bench@pellix.example"}, {"token", true}}).body;
  std::string token = u["token"], ws = u["workspace_id"];
  std::printf("server %s, data %s\n", server.url().c_str(), templ.c_str());

  // Small uploads at growing workspace sizes, in an account with a quota
  // (every upload is then checked against the bytes used): a flat rate
  // shows the per-upload cost does not grow with the workspace.
  {
    // The quota is 2^50 bytes, far above what these 4 KiB files add up to, so the check runs on
    // each upload without refusing one.
    Json q = server.service()
                 .Admin("create_user", {{"email", "uploads@pellix.example"},
                                        {"token", true},
                                        {"quota", int64_t{1} << 50}})
                 .body;
    std::string qtoken = q["token"], qws = q["workspace_id"];
    int64_t have = 0;
    int round = 0;
    for (int64_t at : upload_at) {
      // Only the shortfall is added, so the sizes should be given in rising order. With the
      // defaults the first round leaves 6002 items, and the round at 30000 adds 23998.
      if (at > have) {
        server.service().Admin("populate", {{"workspace_id", qws}, {"count", at - have}});
        have = at;
      }
      TestClient c(server.url(), qtoken);
      // round goes up twice per pass, giving up0 and up1, then up2 and up3. Each run gets an empty
      // folder of its own, so the repeated names s0.txt, s1.txt and so on don't clash.
      std::string folder =
          FlexText(c.Call("create_folder", {{"name", "up" + std::to_string(round++)}}).body["id"]);
      std::string folder2 =
          FlexText(c.Call("create_folder", {{"name", "up" + std::to_string(round++)}}).body["id"]);
      double rate = smallUploads(server, qtoken, folder, uploads, false);
      double direct = smallUploads(server, qtoken, folder2, uploads, true);
      // Each of the two runs added its files and one folder: 2 * (3000 + 1) = 6002 items with the
      // default count.
      have += 2 * (uploads + 1);
      std::printf("small uploads at %7lld items, 3 in flight: uploads_per_s=%.0f "
                  "service_only_per_s=%.0f\n",
                  static_cast<long long>(at), rate, direct);
    }
  }
  if (only_uploads) {
    server.Stop();
    std::error_code ec;
    std::filesystem::remove_all(templ, ec);
    return 0;
  }

  // Small actions: a read (storage_info) and a write (rename back and forth).
  {
    TestClient c(server.url(), token);
    std::string id = FlexText(c.Call("create_folder", {{"name", "r0"}}).body["id"]);
    for (const char* kind : {"storage_info", "rename"}) {
      int n = 3000;
      auto t = Clock::now();
      // The folder starts as r0, so the first rename keeps its name and each later one really
      // changes it, between r1 and r0.
      for (int i = 0; i < n; i++) {
        // kind is a char pointer; wrapping it in a std::string compares the text and not the
        // address.
        Answer a = std::string(kind) == "rename"
                       ? c.Call("rename", {{"id", id}, {"name", "r" + std::to_string(i % 2)}})
                       : c.Call("storage_info");
        if (!a.ok()) std::fprintf(stderr, "%s failed: %s\n", kind, a.text.c_str());
      }
      std::printf("%-14s 1 connection : %8.0f actions/s\n", kind, n / secondsSince(t));
    }
    for (const char* kind : {"storage_info", "rename"}) {
      constexpr int kConns = 8, kEach = 1500;
      std::vector<std::thread> ts;
      // The clock also covers starting the threads and one create_folder each, which the 8 * 1500
      // = 12000 counted actions leave out.
      auto t = Clock::now();
      for (int k = 0; k < kConns; k++) {
        ts.emplace_back([&, k] {
          TestClient cc(server.url(), token);
          // In the rename pass the folder already exists from the storage_info pass. create_folder
          // then answers with the existing folder's id, so both passes can run the same code.
          std::string fid = FlexText(cc.Call("create_folder", {{"name", "c" + std::to_string(k) + "-0"}}).body["id"]);
          for (int i = 0; i < kEach; i++) {
            if (std::string(kind) == "rename") {
              cc.Call("rename", {{"id", fid}, {"name", "c" + std::to_string(k) + "-" + std::to_string(i % 2)}});
            } else {
              cc.Call("storage_info");
            }
          }
        });
      }
      for (auto& th : ts) th.join();
      std::printf("%-14s 8 connections: %8.0f actions/s\n", kind, kConns * kEach / secondsSince(t));
    }
  }

  // Upload and download throughput of one big file in 8 MiB chunks, two in
  // flight as the desktop client sends them. Chunk hashes are made before
  // the clock starts, so the figure is the server's: receiving, checking
  // each chunk's SHA-256, storing, and hashing the whole file on completion.
  if (big_mib > 0) {
    TestClient c(server.url(), token);
    int64_t size = big_mib << 20, cs = 8 << 20;
    // Rounds up, so a rest gets a chunk of its own: 1024 MiB make 128 chunks, and 20 MiB make 3,
    // the last of 4 MiB.
    int64_t total = (size + cs - 1) / cs;
    std::string chunk(static_cast<size_t>(cs), '\0');
    for (size_t i = 0; i < chunk.size(); i++) chunk[i] = static_cast<char>((i * 2654435761u) >> 13);
    // Makes chunk i from the shared pattern, cut short for the last one, and marks its first byte
    // with i so that neighbouring chunks differ. It only reads shared data, so both senders may
    // call it at once.
    auto part = [&](int64_t i) {
      std::string p = chunk.substr(0, static_cast<size_t>(std::min(cs, size - i * cs)));
      p[0] = static_cast<char>(i);
      return p;
    };
    std::vector<std::string> sums;
    Sha256 whole;
    // The whole-file hash depends on the order of the bytes, so it is built here in chunk order;
    // the senders below may finish their chunks in another order.
    for (int64_t i = 0; i < total; i++) {
      std::string p = part(i);
      whole.Update(p);
      sums.push_back(Sha256Hex(p));
    }
    std::string whole_sha = HexEncode(whole.Final());
    Answer init = c.Call("upload_init", {{"name", "big.bin"}, {"size", std::to_string(size)}});
    std::string key = init.body["upload_key"];
    auto t = Clock::now();
    std::atomic<int64_t> next{0};
    std::vector<std::thread> senders;
    for (int k = 0; k < 2; k++) {
      senders.emplace_back([&] {
        TestClient cc(server.url(), token);
        for (int64_t i = next++; i < total; i = next++) {
          Answer a = cc.Chunk(key, i, part(i), sums[static_cast<size_t>(i)]);
          if (!a.ok()) std::fprintf(stderr, "chunk %lld: %s\n", static_cast<long long>(i), a.text.c_str());
        }
      });
    }
    for (auto& th : senders) th.join();
    double chunks = secondsSince(t);
    // May only be sent after the join above, since the server refuses to complete a session that
    // still lacks chunks.
    Answer done = c.Call("upload_complete", {{"upload_key", key}, {"sha256", whole_sha}});
    double up = secondsSince(t);
    if (!done.ok()) std::fprintf(stderr, "complete: %s\n", done.text.c_str());
    std::printf("upload   %lld MiB: %6.1f MiB/s (%.2fs: chunks %.2fs, upload_complete %.2fs)\n",
                static_cast<long long>(big_mib), big_mib / up, up, chunks, up - chunks);
    std::string url = c.Call("mobile_signed_url", {{"id", FlexText(done.body["file_id"])}}).body["url"];
    std::string path = url.substr(url.find('/', 8));
    int64_t got = 0;
    t = Clock::now();
    // The receiver counts the bytes and drops them, so a large file isn't held in memory;
    // returning true keeps the transfer going.
    auto res = c.raw().Get(path.c_str(), [&](const char*, size_t n) {
      got += static_cast<int64_t>(n);
      return true;
    });
    double down = secondsSince(t);
    std::printf("download %lld MiB: %6.1f MiB/s (%.2fs, %lld bytes, status %d)\n",
                static_cast<long long>(big_mib), big_mib / down, down, static_cast<long long>(got),
                res ? res->status : 0);
  }

  // sync_tree answers for large trees.
  int64_t have = 0;
  for (int64_t n : tree_sizes) {
    Reply r = server.service().Admin("populate", {{"workspace_id", ws}, {"count", n - have}});
    if (r.status != 200) std::fprintf(stderr, "populate: %s\n", r.body.dump().c_str());
    have = n;
    TestClient c(server.url(), token);
    for (int round = 0; round < 2; round++) {
      // As the desktop client asks: no compressed answer.
      httplib::Headers h = {{"Authorization", "Bearer " + token}, {"Accept-Encoding", "identity"}};
      auto t = Clock::now();
      auto res = c.raw().Post("/api", h, httplib::Params{{"action", "sync_tree"}});
      double answer = secondsSince(t);
      t = Clock::now();
      // Parsing without exceptions yields a discarded value for a broken body; that isn't an
      // object, so the line reports 0 items and the run goes on.
      Json j = res ? Json::parse(res->body, nullptr, false) : Json();
      double parse = secondsSince(t);
      size_t items = j.is_object() ? j["items"].size() : 0;
      std::printf("sync_tree %7lld items: %6.3fs to the last byte, %5.1f MiB, %zu items (client JSON parse %.3fs)\n",
                  static_cast<long long>(n), answer, res ? res->body.size() / 1048576.0 : 0.0, items, parse);
    }
    {
      // Calls the service directly, so the difference from the figures above is the cost of HTTP
      // and the transfer.
      Caller who;
      (void)server.service().Authenticate(token, "", &who);
      auto t = Clock::now();
      Reply r = server.service().SyncTree(who, {});
      std::printf("sync_tree %7lld items: %6.3fs to build the answer in the server (%zu bytes)\n",
                  static_cast<long long>(n), secondsSince(t), r.raw.size());
    }
    // The first call only fetches the current fingerprint and isn't timed; sending it back as
    // known asks for the short "unchanged" answer.
    std::string fp = c.Call("sync_tree").body["fingerprint"];
    auto t = Clock::now();
    c.Call("sync_tree", {{"known", fp}});
    std::printf("sync_tree %7lld items, unchanged: %6.4fs\n", static_cast<long long>(n), secondsSince(t));
  }
  // The server is stopped before its data folder is removed, so no request is still working on the
  // files.
  server.Stop();
  std::error_code ec;
  std::filesystem::remove_all(templ, ec);
  return 0;
}
