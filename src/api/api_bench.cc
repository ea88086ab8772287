// pellix_bench_api: figures for the server client.
//  decode JSON_BENCH FILE... [--runs N]
//     sync_tree answers (from the yardsticks' gen_json.py) decoded by our
//     streamed decoder against the RapidJSON SAX yardstick (json_bench
//     rj-sax) on the same files: time and peak resident size, interleaved
//     runs, medians and ratios, one table row per file. bench/decode.sh
//     builds and runs it.
//  [--big-mib N]
//     Small actions per second against the local server; chunked upload and
//     ranged download throughput of a large file over loopback, through
//     UploadChunk and Download, against the curl program moving the same
//     bytes to the same server.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "api/decode.h"
#include "api/http_internal.h"
#include "base/crypto.h"
#include "base/text.h"

#include "local-server/testing/server_process.h"

using namespace pellix;
using SteadyClock = std::chrono::steady_clock;

namespace {

double since(SteadyClock::time_point t) {
  return std::chrono::duration<double>(SteadyClock::now() - t).count();
}

// --- Tree decoding against the RapidJSON SAX yardstick ----------------------
//
// Each run is a child process, so that its peak resident size is its own:
// the yardstick (json_bench rj-sax FILE: the file read into memory, then a
// SAX parse into owned item structs), our decoder over the same bytes held
// in memory the same way, and our decoder streaming the file as it streams
// an answer from the network. Runs alternate; the figures are medians.

std::string readFile(const char* path) {
  std::string buf;
  FILE* f = std::fopen(path, "rb");
  if (!f) return buf;
  std::fseek(f, 0, SEEK_END);
  long size = std::ftell(f);
  std::fseek(f, 0, SEEK_SET);
  buf.reserve(static_cast<size_t>(size) + 64);
  buf.resize(static_cast<size_t>(size));
  if (std::fread(buf.data(), 1, buf.size(), f) != buf.size()) buf.clear();
  std::fclose(f);
  return buf;
}

class FileBody : public api::Body {
 public:
  explicit FileBody(FILE* f) : f_(f) {}
  Result<size_t> Read(char* buf, size_t n) override { return std::fread(buf, 1, n, f_); }

 private:
  FILE* f_;
};

// The child: decodes FILE and prints its seconds and item count.
int decodeChild(const char* mode, const char* path) {
  api::TreeAnswer a;
  double secs = 0;
  if (!std::strcmp(mode, "memory")) {
    std::string buf = readFile(path);
    auto t = SteadyClock::now();
    a = api::DecodeTreeText(buf);
    secs = since(t);
  } else {
    FILE* f = std::fopen(path, "rb");
    if (!f) return 1;
    FileBody body(f);
    auto t = SteadyClock::now();
    a = api::DecodeTreeStream(body, api::kMaxTreeAnswerBytes);
    secs = since(t);
    std::fclose(f);
  }
  if (!a.result_err.ok() || !a.is_object) return 1;
  std::printf("items=%zu total_s=%.4f\n", a.tree.items.size(), secs);
  return 0;
}

struct ChildRun {
  bool ok = false;
  double secs = 0;
  double rss_mib = 0;
  size_t items = 0;
};

ChildRun runChild(const std::vector<std::string>& argv) {
  ChildRun r;
  int fds[2];
  if (pipe(fds) != 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    close(fds[0]);
    close(fds[1]);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  rusage ru{};
  if (wait4(pid, &status, 0, &ru) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return r;
  }
  auto field = [&](const char* key) -> std::string {
    size_t p = out.find(key);
    if (p == std::string::npos) return "";
    p += std::strlen(key);
    return out.substr(p, out.find_first_of(" \n", p) - p);
  };
  r.secs = std::atof(field("total_s=").c_str());
  r.items = static_cast<size_t>(std::atoll(field("items=").c_str()));
  r.rss_mib = static_cast<double>(ru.ru_maxrss) / 1024.0;  // kilobytes on Linux
  r.ok = r.items > 0;
  return r;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

int benchDecode(const std::string& self, const std::string& yardstick,
                const std::vector<std::string>& files, int runs) {
  std::printf("| answer | items | rj-sax s | ours s | time | rj-sax MiB | ours MiB | memory | "
              "ours streamed MiB | memory streamed |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
  for (const std::string& file : files) {
    std::vector<double> ys, yr, os, orss, srss;
    size_t items = 0;
    for (int i = 0; i < runs; i++) {
      ChildRun y = runChild({yardstick, "rj-sax", file});
      ChildRun o = runChild({self, "decode-child", "memory", file});
      ChildRun st = runChild({self, "decode-child", "stream", file});
      if (!y.ok || !o.ok || !st.ok || y.items != o.items || o.items != st.items) {
        std::fprintf(stderr, "decode bench: a run failed on %s\n", file.c_str());
        return 1;
      }
      items = o.items;
      ys.push_back(y.secs);
      yr.push_back(y.rss_mib);
      os.push_back(o.secs);
      orss.push_back(o.rss_mib);
      srss.push_back(st.rss_mib);
    }
    double y_s = median(ys), o_s = median(os), y_m = median(yr), o_m = median(orss),
           s_m = median(srss);
    std::printf("| %s | %zu | %.3f | %.3f | %.2fx | %.0f | %.0f | %.2fx | %.0f | %.2fx |\n",
                std::filesystem::path(file).filename().string().c_str(), items, y_s, o_s,
                o_s / y_s, y_m, o_m, o_m / y_m, s_m, s_m / y_m);
    std::fflush(stdout);
  }
  return 0;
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
  o.client.transport = api::NewPlatformTransport();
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
  if (argc >= 4 && !std::strcmp(argv[1], "decode-child")) return decodeChild(argv[2], argv[3]);
  if (argc >= 4 && !std::strcmp(argv[1], "decode")) {
    std::vector<std::string> files;
    int runs = 5;
    for (int i = 3; i < argc; i++) {
      if (!std::strcmp(argv[i], "--runs") && i + 1 < argc) {
        runs = std::atoi(argv[++i]);
      } else {
        files.push_back(argv[i]);
      }
    }
    char self[4096];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return 1;
    self[n] = '\0';
    return benchDecode(self, argv[2], files, runs);
  }
  int64_t big_mib = 256;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (!std::strcmp(argv[i], "--big-mib")) big_mib = std::atoll(argv[i + 1]);
  }
  benchServer(big_mib);
  return 0;
}
