// pellix_bench_api: figures for the server client.
//  1. Decoding sync_tree answers of 64 MiB (~485k items) and of 1M items
//     with the streamed decoder, against a plain RapidJSON SAX parse of the
//     same bytes into plain structs: time and peak heap.
//  2. Small actions per second against the local server.
//  3. Chunked upload and ranged download throughput of a large file over
//     loopback, through UploadChunk and Download, against the curl program
//     moving the same bytes to the same server.
//   pellix_bench_api [--big-mib N]
#include <rapidjson/reader.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <new>
#include <string>
#include <vector>

#include "api/decode.h"
#include "api/http.h"
#include "base/crypto.h"
#include "base/text.h"

#include "local-server/testing/server_process.h"

// Heap accounting for the peak figures.
namespace {
std::atomic<int64_t> g_live{0};
std::atomic<int64_t> g_peak{0};
void noteAlloc(int64_t n) {
  int64_t now = g_live.fetch_add(n) + n;
  int64_t p = g_peak.load();
  while (now > p && !g_peak.compare_exchange_weak(p, now)) {
  }
}
}  // namespace

void* operator new(size_t n) {
  void* p = std::malloc(n + 16);
  if (!p) throw std::bad_alloc();
  *static_cast<size_t*>(p) = n;
  noteAlloc(static_cast<int64_t>(n));
  return static_cast<char*>(p) + 16;
}
void operator delete(void* p) noexcept {
  if (!p) return;
  char* base = static_cast<char*>(p) - 16;
  g_live.fetch_sub(static_cast<int64_t>(*reinterpret_cast<size_t*>(base)));
  std::free(base);
}
void operator delete(void* p, size_t) noexcept { operator delete(p); }

using namespace pellix;
using SteadyClock = std::chrono::steady_clock;

namespace {

double since(SteadyClock::time_point t) {
  return std::chrono::duration<double>(SteadyClock::now() - t).count();
}

std::string makeTree(size_t items) {
  std::string out = R"({"success":true,"workspace_id":7,"fingerprint":"e-1","server_time":1700000000,"trash_id":"3","items":[)";
  std::string hash = Sha256Hex("x");
  for (size_t i = 0; i < items; i++) {
    if (i) out += ',';
    out += StrFormat(R"(["%zu",%zu,"f","document number %zu.txt",%zu,1700000000123,"%s",1700000000])",
                     i + 10, i / 50 + 1, i, i * 37, hash.c_str());
  }
  out += "]}";
  return out;
}

struct PlainItem {
  std::string id, parent, type, name, sha;
  int64_t size = 0, mtime = 0, created = 0;
};

// The plain baseline: a SAX parse of the same bytes into plain structs.
struct PlainHandler : rapidjson::BaseReaderHandler<rapidjson::UTF8<>, PlainHandler> {
  std::vector<PlainItem> items;
  int depth = 0;
  int field = 0;
  bool in_items = false;
  std::string key;
  bool StartObject() { depth++; return true; }
  bool EndObject(rapidjson::SizeType) { depth--; return true; }
  bool StartArray() {
    depth++;
    if (depth == 2 && key == "items") in_items = true;
    if (in_items && depth == 3) {
      items.emplace_back();
      field = 0;
    }
    return true;
  }
  bool EndArray(rapidjson::SizeType) {
    if (depth == 2) in_items = false;
    depth--;
    return true;
  }
  bool Key(const char* s, rapidjson::SizeType n, bool) {
    if (depth == 1) key.assign(s, n);
    return true;
  }
  bool value(std::string_view v) {
    if (in_items && depth == 3) {
      PlainItem& it = items.back();
      switch (field++) {
        case 0: it.id = v; break;
        case 1: it.parent = v; break;
        case 2: it.type = v; break;
        case 3: it.name = v; break;
        case 4: it.size = std::strtoll(std::string(v).c_str(), nullptr, 10); break;
        case 5: it.mtime = std::strtoll(std::string(v).c_str(), nullptr, 10); break;
        case 6: it.sha = v; break;
        case 7: it.created = std::strtoll(std::string(v).c_str(), nullptr, 10); break;
      }
    }
    return true;
  }
  bool String(const char* s, rapidjson::SizeType n, bool) { return value({s, n}); }
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) { return value({s, n}); }
  bool Null() { return value(""); }
  bool Bool(bool) { return value(""); }
};

void benchDecode(size_t items) {
  std::string json = makeTree(items);
  int64_t base_live = g_live.load();

  // Best of three runs each, alternating, against the noise of a shared
  // machine; the peak is the same every run.
  double plain_s = 1e9, ours_s = 1e9;
  int64_t plain_peak = 0, ours_peak = 0;
  size_t plain_n = 0, ours_n = 0;
  for (int run = 0; run < 3; run++) {
    g_peak = g_live.load();
    auto t = SteadyClock::now();
    {
      PlainHandler h;
      rapidjson::StringStream ss(json.c_str());
      rapidjson::Reader reader;
      reader.Parse<rapidjson::kParseNumbersAsStringsFlag>(ss, h);
      plain_n = h.items.size();
    }
    plain_s = std::min(plain_s, since(t));
    plain_peak = g_peak.load() - base_live;

    g_peak = g_live.load();
    t = SteadyClock::now();
    {
      api::TreeAnswer a = api::DecodeTreeText(json);
      ours_n = a.tree.items.size();
    }
    ours_s = std::min(ours_s, since(t));
    ours_peak = g_peak.load() - base_live;
  }

  std::printf("tree decode %zu items (%.1f MiB): stream %.3f s, %.1f MiB peak; plain SAX %.3f s, "
              "%.1f MiB peak; time x%.2f, memory x%.2f (%zu/%zu items)\n",
              items, json.size() / 1048576.0, ours_s, ours_peak / 1048576.0, plain_s,
              plain_peak / 1048576.0, ours_s / plain_s,
              static_cast<double>(ours_peak) / static_cast<double>(plain_peak), ours_n, plain_n);
}

int runCurl(const std::string& args) {
  std::string cmd = "curl -s -S -o /dev/null " + args;
  return std::system(cmd.c_str());
}

void benchServer(int64_t big_mib) {
  using localserver::testing::ServerProcess;
  localserver::testing::StartOptions so;
  so.args = {"--quota=0"};
  auto srv = ServerProcess::Start(so);
  if (!srv.ok()) {
    std::printf("local server: not available (%s)\n", srv.error().Text().c_str());
    return;
  }
  auto acct = (*srv)->CreateUser("", 0, true);
  if (!acct.ok()) return;
  api::HTTPOptions o;
  o.base = (*srv)->url();
  o.token = std::make_shared<api::StaticToken>(acct->token);
  auto c = std::move(*api::New(o));
  Context ctx = Context::Background();

  int n = 2000;
  auto t = SteadyClock::now();
  for (int i = 0; i < n; i++) (void)c->StorageInfo(ctx);
  std::printf("small actions (storage_info, one connection): %.0f per second\n", n / since(t));

  std::string data(static_cast<size_t>(big_mib) << 20, '\0');
  for (size_t i = 0; i < data.size(); i += 4096) data[i] = static_cast<char>(i * 7);
  api::UploadInitReq r;
  r.name = "big.bin";
  r.size = static_cast<int64_t>(data.size());
  auto up = c->UploadInit(ctx, r);
  if (!up.ok()) {
    std::printf("upload_init failed: %s\n", up.error().Text().c_str());
    return;
  }
  int64_t cs = up->chunk_size;
  t = SteadyClock::now();
  for (int64_t i : up->missing_chunks) {
    std::string_view chunk = std::string_view(data).substr(i * cs, cs);
    if (Error e = c->UploadChunk(ctx, up->key, i, chunk, ""); !e.ok()) {
      std::printf("upload_chunk failed: %s\n", e.Text().c_str());
      return;
    }
  }
  double up_s = since(t);
  auto done = c->UploadComplete(ctx, up->key, "", 0);
  if (!done.ok()) return;

  // curl: the same chunks to a second session, one process, one connection.
  r.name = "big2.bin";
  auto up2 = c->UploadInit(ctx, r);
  auto dir = std::filesystem::temp_directory_path() / "pellix-bench-api-chunks";
  std::filesystem::create_directories(dir);
  std::string args;
  for (int64_t i : up2->missing_chunks) {
    auto f = dir / StrFormat("c%lld", static_cast<long long>(i));
    std::ofstream(f, std::ios::binary).write(data.data() + i * cs,
                                             std::min<int64_t>(cs, r.size - i * cs));
    if (!args.empty()) args += " --next -s -S -o /dev/null ";
    args += StrFormat("-H 'Authorization: Bearer %s' -H 'Content-Type: application/octet-stream' "
                      "--data-binary @%s '%s/api?action=upload_chunk&index=%lld&upload_key=%s'",
                      acct->token.c_str(), f.string().c_str(), (*srv)->url().c_str(),
                      static_cast<long long>(i), up2->key.c_str());
  }
  t = SteadyClock::now();
  int rc = runCurl(args);
  double curl_up_s = since(t);
  std::filesystem::remove_all(dir);

  auto link = c->SignedURL(ctx, done->file_id, 600);
  if (!link.ok()) return;
  t = SteadyClock::now();
  int64_t got = 0;
  {
    auto d = c->Download(ctx, *link, 0);
    if (!d.ok()) return;
    std::vector<char> buf(1 << 20);
    while (true) {
      auto k = d->body->Read(buf.data(), buf.size());
      if (!k.ok() || *k == 0) break;
      got += static_cast<int64_t>(*k);
    }
  }
  double down_s = since(t);
  t = SteadyClock::now();
  int rc2 = runCurl("'" + *link + "'");
  double curl_down_s = since(t);
  double mib = static_cast<double>(big_mib);
  std::printf("upload %lld MiB in %lld-byte chunks: UploadChunk %.0f MiB/s, curl %.0f MiB/s%s\n",
              static_cast<long long>(big_mib), static_cast<long long>(cs), mib / up_s,
              mib / curl_up_s, rc ? " (curl failed)" : "");
  std::printf("download %lld MiB: Download %.0f MiB/s (%lld bytes), curl %.0f MiB/s%s\n",
              static_cast<long long>(big_mib), mib / down_s, static_cast<long long>(got),
              mib / curl_down_s, rc2 ? " (curl failed)" : "");
}

}  // namespace

int main(int argc, char** argv) {
  int64_t big_mib = 256;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--big-mib")) big_mib = std::atoll(argv[i + 1]);
  }
  benchDecode(485000);
  benchDecode(1000000);
  benchServer(big_mib);
  return 0;
}
