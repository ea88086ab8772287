// Executor figures against the local server on loopback: a 1 GiB upload and
// download end to end, and a first sync of many small files each way, each
// beside its yardstick measured in the same run (sha_file for the hashing
// the transfers must do; rclone copying the same files to "rclone serve
// webdav" for the small files). Prints, never asserts. See exec_bench.sh.
//
//   pellix_bench_exec upload|download|small|replace [--sha-file PATH]
//                     [--rclone PATH] [--mib N] [--files N] [--edits N] [--runs N]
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
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "api/http.h"
#include "base/text.h"
#include "exec/executor.h"
#include "fsx/fs.h"
#include "local-server/testing/server_process.h"
#include "plan/plan.h"
#include "plan/remote.h"
#include "plan/scan.h"
#include "state/store.h"

namespace pellix::exec {
namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Elapsed seconds since t, taken from the steady clock, so a change of the system time during a
// run can't distort a figure.
double since(Clock::time_point t) { return std::chrono::duration<double>(Clock::now() - t).count(); }

// Takes its argument by value because it sorts it. With an even count the upper of the two middle
// values wins: {1, 2, 3, 4} gives index 2, which is 3. An empty list gives 0, which the callers
// read as "no yardstick".
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The high-water mark over the whole life of this process, in KiB on Linux. RUSAGE_SELF leaves out
// child processes such as rclone and curl.
long peakKiB() {
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

// Runs a command, returns its wall time (seconds) or -1.
double timed(const std::string& cmd) {
  auto t = Clock::now();
  // The command goes through the shell, so callers must quote anything the shell would interpret,
  // and the time includes starting that shell. A nonzero exit gives -1, so a failed command isn't
  // mistaken for a fast one.
  int rc = std::system((cmd + " >/dev/null 2>&1").c_str());
  return rc == 0 ? since(t) : -1;
}

// Counts the requests the executor makes, by operation.
class CountingClient : public api::Client {
 public:
  // Borrows the client it forwards to; c must outlive this object.
  explicit CountingClient(api::Client* c) : c_(c) {}
  // The counters are atomic so that calls running at the same time can add to them. The keys must
  // already be there by then, see prepare().
  std::map<std::string, std::atomic<int64_t>> n;
  std::map<std::string, std::atomic<int64_t>> us;  // time spent in each, microseconds
  void add(const char* k) { n[k]++; }
  // Adds the time from its construction to its destruction to a slot. Calls that overlap each add
  // their own full duration, so a slot can hold more than the wall time of the run.
  struct Timer {
    std::atomic<int64_t>* slot;
    Clock::time_point t = Clock::now();
    ~Timer() {
      *slot += std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t).count();
    }
  };
  // The result must be kept in a named local: as a discarded temporary it would be destroyed at
  // once and time nothing. Methods below declare it before the forwarded call, so it ends after
  // that call has returned.
  Timer time(const char* k) { return Timer{&us[k]}; }
  int64_t total() const {
    int64_t t = 0;
    for (auto& [k, v] : n) t += v.load();
    return t;
  }
  // Inserts every key up front, before the client is handed to the executor, so that add() and
  // time() find existing entries and never grow the maps during a run. A name newly used in a
  // method below has to be added here too.
  void prepare() {
    for (const char* k : {"app_config", "create_folder", "download", "logout", "move", "put_empty",
                          "rename", "session", "signed_url", "storage_info", "sync_delete",
                          "trash_free", "sync_tree", "sync_tree_known", "upload_abort", "upload_chunk",
                          "upload_complete", "upload_init"}) {
      n[k] = 0;
      us[k] = 0;
    }
  }

  pellix::Result<api::AppConfig> AppConfig(const Context& ctx) override { add("app_config"); return c_->AppConfig(ctx); }
  std::string BaseURL() const override { return c_->BaseURL(); }
  pellix::Result<std::string> CreateFolder(const Context& ctx, const std::string& name, const std::string& p) override {
    add("create_folder");
    auto timer = time("create_folder");
    return c_->CreateFolder(ctx, name, p);
  }
  pellix::Result<api::DownloadStream> Download(const Context& ctx, const std::string& a, int64_t off) override {
    add("download");
    // Covers only the call that returns the stream; reading the body from that stream happens
    // afterwards and isn't in this time.
    auto timer = time("download");
    return c_->Download(ctx, a, off);
  }
  Error Logout(const Context& ctx) override { add("logout"); return c_->Logout(ctx); }
  Error Move(const Context& ctx, const std::vector<std::string>& ids, const std::string& p) override {
    // Operations that are counted but not timed, like this one, keep 0 in us and appear in the
    // request mix without seconds.
    add("move");
    return c_->Move(ctx, ids, p);
  }
  pellix::Result<api::UploadResult> PutEmpty(const Context& ctx, const api::PutEmptyReq& r) override {
    add("put_empty");
    auto timer = time("put_empty");
    return c_->PutEmpty(ctx, r);
  }
  Error Rename(const Context& ctx, const std::string& id, const std::string& name) override {
    add("rename");
    return c_->Rename(ctx, id, name);
  }
  pellix::Result<api::Session> Session(const Context& ctx) override { add("session"); return c_->Session(ctx); }
  pellix::Result<std::string> SignedURL(const Context& ctx, const std::string& id, int64_t ttl) override {
    add("signed_url");
    auto timer = time("signed_url");
    return c_->SignedURL(ctx, id, ttl);
  }
  pellix::Result<api::StorageInfo> StorageInfo(const Context& ctx) override { add("storage_info"); return c_->StorageInfo(ctx); }
  pellix::Result<api::DeleteResult> SyncDelete(const Context& ctx, const std::vector<std::string>& ids) override {
    add("sync_delete");
    return c_->SyncDelete(ctx, ids);
  }
  pellix::Result<int64_t> SyncTrashFree(const Context& ctx, int64_t b) override { add("trash_free"); return c_->SyncTrashFree(ctx, b); }
  pellix::Result<api::Tree> SyncTree(const Context& ctx, const std::string& k) override {
    add("sync_tree");
    // A read that passes a non-empty k is counted under both names, so the mix shows how many of
    // the tree reads were of that kind.
    if (!k.empty()) add("sync_tree_known");
    auto timer = time("sync_tree");
    return c_->SyncTree(ctx, k);
  }
  Error UploadAbort(const Context& ctx, const std::string& k) override { add("upload_abort"); return c_->UploadAbort(ctx, k); }
  Error UploadChunk(const Context& ctx, const std::string& k, int64_t i, std::string_view d, const std::string& s) override {
    add("upload_chunk");
    auto timer = time("upload_chunk");
    return c_->UploadChunk(ctx, k, i, d, s);
  }
  pellix::Result<api::UploadResult> UploadComplete(const Context& ctx, const std::string& k, const std::string& s, int64_t m) override {
    add("upload_complete");
    auto timer = time("upload_complete");
    return c_->UploadComplete(ctx, k, s, m);
  }
  pellix::Result<api::UploadSession> UploadInit(const Context& ctx, const api::UploadInitReq& r) override {
    add("upload_init");
    auto timer = time("upload_init");
    return c_->UploadInit(ctx, r);
  }

 private:
  api::Client* c_;
};

// Filled from the command line by main(). An empty tool path means that its yardstick is skipped
// and printed as 0 or left out.
struct Opts {
  std::string mode;
  std::string sha_file;
  std::string rclone;
  int64_t mib = 1024;
  int files = 10000;
  // Used by the replace mode only, which caps it at the number of files.
  int edits = 1000;
  int runs = 3;
  std::string json_bench;  // the yardstick decoding a tree answer
  std::string tree_json;   // a tree answer of --files items for it
};

// Holds what the modes share. main() must have set server and tmp before any of the other methods
// run, since client() dereferences the server and freshDir() builds its paths under tmp.
struct Bench {
  Opts o;
  std::unique_ptr<localserver::testing::ServerProcess> server;
  std::string tmp;

  std::unique_ptr<api::HTTP> client(const localserver::testing::Account& a) {
    api::HTTPOptions h;
    h.client.transport = api::NewPlatformTransport();
    h.base = server->url();
    h.token = std::make_shared<api::StaticToken>(a.token);
    h.workspace_id = a.workspace_id;
    // Retries happen inside this client, below CountingClient, so the counts are the calls the
    // executor made and not the attempts on the wire.
    h.max_retries = 3;
    return std::move(*api::New(std::move(h)));
  }

  // Times are in seconds, except tree_us in microseconds. The field tree is the read that pass()
  // makes itself for planning, while tree_reads and tree_us cover only the reads made through the
  // counting client during the run.
  struct PassFigures {
    double scan = 0, tree = 0, plan = 0, run = 0;
    size_t ops = 0;
    int phases = 0;
    RunResult result;
    int64_t requests = 0;
    std::string request_mix;
    int64_t tree_reads = 0, tree_us = 0;  // the executor's own tree reads
  };

  // One pass over root with its own store; the base starts empty.
  PassFigures pass(const localserver::testing::Account& a, const std::string& root,
                   const std::string& store_path) {
    PassFigures f;
    auto http = client(a);
    // Wraps http by pointer, so http is declared first and destroyed last.
    CountingClient counting(http.get());
    counting.prepare();
    auto st = state::Store::Open(store_path);
    if (!st.ok()) {
      std::fprintf(stderr, "store: %s\n", st.error().Text().c_str());
      std::exit(1);
    }
    // A store from an earlier pass brings its base: the pass then syncs
    // what changed since.
    auto loaded = st->store->LoadBase();
    // A base that can't be loaded is treated as an empty one, and the pass is then planned as a
    // first sync.
    state::Base base = loaded.ok() ? std::move(*loaded) : state::Base();
    fsx::FS& fsys = fsx::RealFs();
    auto t = Clock::now();
    auto local = plan::Scan(Context::Background(), fsys, root, plan::ScanOptions{});
    f.scan = since(t);
    t = Clock::now();
    // Goes through http and not through counting, which keeps this planning read out of the
    // request figures and out of tree_reads.
    auto tree = http->SyncTree(Context::Background(), "");
    f.tree = since(t);
    if (!local.ok() || !tree.ok()) {
      std::fprintf(stderr, "scan or tree failed\n");
      std::exit(1);
    }
    // The plan time includes turning the tree answer into a snapshot, not just comparing the
    // sides.
    t = Clock::now();
    plan::RemoteSnapshot remote = plan::BuildRemote(*tree, fsys.OS());
    plan::PlanOptions po;
    po.os = fsys.OS();
    plan::Plan p = plan::MakePlan(*local, remote, base, po);
    f.plan = since(t);
    f.ops = p.ops.size();
    plan::OpPhase last = plan::OpPhase::kNone;
    // Counts the changes of phase along the list: phases A, A, B, B, B give 2. This equals the
    // number of phases only as long as the operations of one phase stand together in the plan.
    for (const plan::Op& op : p.ops) {
      if (op.phase != last) f.phases++;
      last = op.phase;
    }
    Settings s;
    s.fs = &fsys;
    s.client = &counting;
    s.store = st->store.get();
    s.root = root;
    s.computer = "BENCH";
    s.stable_age = std::chrono::nanoseconds(1);
    // Lets a setting be tried without rebuilding. atoi gives 0 for text that isn't a number, so
    // such a value, zero or a negative one leaves the executor's default in place.
    if (const char* cp = std::getenv("PELLIX_BENCH_CHUNK_PARALLEL"); cp && std::atoi(cp) > 0) {
      s.chunk_parallel = std::atoi(cp);
    }
    if (const char* tr = std::getenv("PELLIX_BENCH_TRANSFERS"); tr && std::atoi(tr) > 0) {
      s.transfers = std::atoi(tr);
    }
    // The settings carry raw pointers to the file system, the counting client and the store, so
    // all three have to stay alive until Run has returned.
    Executor ex(s);
    // Restarted before the staging recovery, so f.run covers that step as well as the plan itself.
    t = Clock::now();
    (void)ex.RecoverStaging(Context::Background());
    f.result = ex.Run(Context::Background(), p, remote, base);
    f.run = since(t);
    f.requests = counting.total();
    f.tree_reads = counting.n["sync_tree"].load();
    f.tree_us = counting.us["sync_tree"].load();
    // The map is ordered, so the mix lists operations alphabetically and two runs are easy to
    // compare. Operations with no calls are dropped. Three calls taking 2,500,000 microseconds in
    // total print as "=3 (2.50 s)".
    for (auto& [k, v] : counting.n) {
      if (v.load() > 0) {
        f.request_mix += " " + k + "=" + std::to_string(v.load());
        if (counting.us[k] > 0) f.request_mix += StrFormat(" (%.2f s)", counting.us[k] / 1e6);
      }
    }
    (void)st->store->Close();
    // Failures are reported but the figures are still returned; a caller that can't go on after a
    // failure has to look at result.failed itself.
    if (f.result.failed > 0) {
      std::fprintf(stderr, "the pass failed %d operations: %s\n", f.result.failed,
                   f.result.problems.empty() ? "" : f.result.problems[0].String().c_str());
    }
    return f;
  }

  // Deletes whatever an earlier call left under the same name. A store placed in a directory from
  // here therefore starts without a base, and calling this again for a store that should be kept
  // would lose it.
  std::string freshDir(const std::string& name) {
    std::string d = tmp + "/" + name;
    fs::remove_all(d);
    fs::create_directories(d);
    return d;
  }

  void writeBig(const std::string& path) {
    // The fixed seed gives the same bytes in every invocation, and random data leaves nothing for
    // compression to gain.
    std::mt19937_64 rng(42);
    // 2^17 words of 8 bytes are 2^20 bytes, the length written per round below.
    std::vector<uint64_t> block(1 << 17);  // 1 MiB
    std::ofstream out(path, std::ios::binary);
    for (int64_t i = 0; i < o.mib; ++i) {
      for (auto& w : block) w = rng();
      out.write(reinterpret_cast<const char*>(block.data()), 1 << 20);
    }
    // Closed before the time is set, because flushing buffered data later would move the
    // modification time back to now.
    out.close();
    // Old enough to count as finished.
    fs::last_write_time(path, fs::last_write_time(path) - std::chrono::hours(1));
  }

  // Serves both upload and download. A download run needs the upload first, as that is what puts
  // the file on the server; the second pass then syncs the same account into an empty folder with
  // a new store.
  int bigTransfers() {
    const double bytes = static_cast<double>(o.mib) * (1 << 20);
    std::string src = freshDir("up");
    std::string file = src + "/big.bin";
    writeBig(file);
    std::vector<double> yard_up, yard_down, ours_up, ours_down, curl_down, disk;
    std::string id, last_mix;
    for (int r = 0; r < o.runs; ++r) {
      if (!o.sha_file.empty()) {
        yard_up.push_back(timed(o.sha_file + " " + file + " 1048576 whole+chunk 8388608"));
        yard_down.push_back(timed(o.sha_file + " " + file));
      }
      // A new account for every run, together with a new store, means the server holds nothing yet
      // and the whole file is sent each time.
      auto acct = server->CreateUser("", 0, true);
      if (!acct.ok()) return 1;
      PassFigures up = pass(*acct, src, freshDir("st-up-" + std::to_string(r)) + "/sync.db");
      ours_up.push_back(up.run);
      last_mix = up.request_mix;
      if (o.mode == "download") {
        std::string dst = freshDir("down");
        PassFigures down = pass(*acct, dst, freshDir("st-down-" + std::to_string(r)) + "/sync.db");
        ours_down.push_back(down.run);
        last_mix = down.request_mix;
        // curl fetching the same signed link, to /dev/null.
        auto http = client(*acct);
        auto tree = http->SyncTree(Context::Background(), "");
        // The signed link needs the server's id for the file, which is found by its name in the
        // tree.
        for (const auto& it : tree->items) {
          if (it.name == "big.bin") id = it.id;
        }
        auto link = http->SignedURL(Context::Background(), id, 3600);
        // Single quotes keep the shell from interpreting characters of the link such as "&". With
        // -f curl exits nonzero on an HTTP error, so an error page isn't timed as a download.
        if (link.ok()) curl_down.push_back(timed("curl -sf -o /dev/null '" + *link + "'"));
        // What the disk takes: a download is flushed to it before it is put
        // in place.
        disk.push_back(timed("dd if=/dev/zero of=" + tmp + "/dd.bin bs=1M count=" +
                             std::to_string(o.mib) + " conv=fsync"));
        // Removing this file and the downloaded copy keeps disk use from growing with the number
        // of runs.
        fs::remove(tmp + "/dd.bin");
        fs::remove_all(dst);
      }
      (void)server->Admin("delete", Json{{"workspace_id", acct->workspace_id}, {"path", "big.bin"},
                                         {"permanent", true}});
    }
    // Turns seconds into MiB/s: 1024 MiB in 2 s give 512. A time of 0 (no samples) or -1 (a failed
    // command) becomes 0.
    auto rate = [&](double s) { return s > 0 ? bytes / s / (1 << 20) : 0; };
    if (o.mode == "upload") {
      // The ratio divides times, yardstick by ours, which equals our speed as a share of the
      // yardstick's: 1 s against 2 s gives 0.50.
      std::printf("upload %lld MiB: ours %.0f MiB/s (median of %d), yardstick sha_file whole+chunk %.0f MiB/s, ratio %.2f (goal 0.5)\n",
                  static_cast<long long>(o.mib), rate(median(ours_up)), o.runs, rate(median(yard_up)),
                  median(yard_up) > 0 ? median(yard_up) / median(ours_up) : 0);
    } else {
      std::printf("download %lld MiB incl. verification: ours %.0f MiB/s (median of %d), yardstick sha_file %.0f MiB/s, ratio %.2f (goal 0.75); curl to /dev/null %.0f MiB/s\n",
                  static_cast<long long>(o.mib), rate(median(ours_down)), o.runs, rate(median(yard_down)),
                  median(yard_down) > 0 ? median(yard_down) / median(ours_down) : 0, rate(median(curl_down)));
      std::printf("  writing as much to this disk with a flush (dd conv=fsync): %.0f MiB/s\n", rate(median(disk)));
    }
    std::printf("  requests of the last run:%s\n", last_mix.c_str());
    std::printf("peak memory of the benchmark process: %ld MiB\n", peakKiB() / 1024);
    return 0;
  }

  void writeSmall(const std::string& root) {
    std::string data(4096, 's');
    for (int i = 0; i < o.files; ++i) {
      // A hundred files to a directory: file 250 becomes d2/f250.txt. The directory is made when
      // its first file, number 200 here, comes up.
      std::string dir = root + "/d" + std::to_string(i / 100);
      if (i % 100 == 0) fs::create_directories(dir);
      std::string p = dir + "/f" + std::to_string(i) + ".txt";
      std::memcpy(data.data(), &i, sizeof i);  // distinct contents
      // The temporary stream is destroyed at the end of this statement, which closes the file
      // before the next one is opened.
      std::ofstream(p, std::ios::binary).write(data.data(), data.size());
    }
  }

  // rclone copying the folder to a WebDAV server of its own on loopback, and
  // back into an empty folder; files per second each way, or 0.
  std::pair<double, double> rclone(const std::string& src) {
    if (o.rclone.empty()) return {0, 0};
    std::string served = freshDir("webdav");
    // Derived from the process id, giving 20000 to 39999, so that benchmarks running side by side
    // are unlikely to pick the same port.
    int port = 20000 + static_cast<int>(getpid() % 20000);
    pid_t pid = fork();
    if (pid == 0) {
      std::string addr = "127.0.0.1:" + std::to_string(port);
      freopen("/dev/null", "w", stderr);
      execl(o.rclone.c_str(), "rclone", "serve", "webdav", "--addr", addr.c_str(), served.c_str(),
            static_cast<char*>(nullptr));
      // Reached only if execl failed. _exit leaves without flushing the stdio buffers or running
      // the exit handlers the child inherited from the parent.
      _exit(127);
    }
    std::string remote = ":webdav,url='http://127.0.0.1:" + std::to_string(port) + "':";
    // Lists the remote until it answers, at most 50 times with 100 ms between tries. If it never
    // answers, the copies below fail too and their rates come out as 0.
    for (int i = 0; i < 50 && timed(o.rclone + " lsd \"" + remote + "\"") < 0; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the server starting
    }
    double up = timed(o.rclone + " copy " + src + " \"" + remote + "\"");
    std::string back = freshDir("rclone-back");
    double down = timed(o.rclone + " copy \"" + remote + "\" " + back);
    kill(pid, SIGTERM);
    // Waits for the child to end, so neither a zombie nor a running server is left behind while
    // our own passes are measured.
    waitpid(pid, nullptr, 0);
    return {up > 0 ? o.files / up : 0, down > 0 ? o.files / down : 0};
  }

  // Both passes use one account but separate stores. The second starts from an empty folder and an
  // empty base, so it has to fetch every file the first one sent.
  int smallFiles() {
    std::string src = freshDir("small");
    writeSmall(src);
    // Old enough to upload.
    for (auto& e : fs::recursive_directory_iterator(src)) {
      if (e.is_regular_file()) fs::last_write_time(e.path(), fs::last_write_time(e.path()) - std::chrono::hours(1));
    }
    auto [r_up, r_down] = rclone(src);
    auto acct = server->CreateUser("", 0, true);
    if (!acct.ok()) return 1;
    PassFigures up = pass(*acct, src, freshDir("st-small-up") + "/sync.db");
    std::string dst = freshDir("small-back");
    PassFigures down = pass(*acct, dst, freshDir("st-small-down") + "/sync.db");
    // The files/s figure divides by the executor's run alone; scan, tree and plan are printed
    // beside it and aren't part of it. The rclone figure covers its whole copy command.
    auto line = [&](const char* way, const PassFigures& f, double rc) {
      std::printf("first sync %s, %d files of 4 KiB: ours %.0f files/s (run %.2f s; scan %.2f s, tree %.2f s, plan %.2f s), rclone %.0f files/s (goal 1000)\n",
                  way, o.files, o.files / f.run, f.run, f.scan, f.tree, f.plan, rc);
      std::printf("  %zu operations, %.2f requests per file:%s; %d store transactions (one per phase)\n",
                  f.ops, static_cast<double>(f.requests) / o.files, f.request_mix.c_str(), f.phases);
    };
    line("up", up, r_up);
    line("down", down, r_down);
    std::printf("peak memory of the benchmark process: %ld MiB\n", peakKiB() / 1024);
    return 0;
  }

  // Replacing uploads on a big tree: every one completes only after a tree
  // read that began once it was ready confirms the server still holds the
  // version the plan saw. A first sync of --files small files, then --edits
  // of them edited here and synced; the figures are that pass's, with the
  // tree reads the confirmations made beside the upload requests, and the
  // pass's own tree read of the same tree as the unit of their cost.
  int replacing() {
    std::string src = freshDir("replace");
    writeSmall(src);
    auto age = [](const std::string& p) {
      fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1));
    };
    for (auto& e : fs::recursive_directory_iterator(src)) {
      if (e.is_regular_file()) age(e.path().string());
    }
    auto acct = server->CreateUser("", 0, true);
    if (!acct.ok()) return 1;
    // Both passes use this one path. The second opens the store the first one left, finds its base
    // there, and so plans only the edits instead of a first sync.
    std::string store = freshDir("st-replace") + "/sync.db";
    PassFigures first = pass(*acct, src, store);
    // Without a complete first sync the second pass would mix first uploads with replacing ones,
    // and its figures would mean something else.
    if (first.result.failed > 0) return 1;
    const int edits = std::min(o.edits, o.files);
    std::string data(4096, 'e');
    for (int i = 0; i < edits; ++i) {
      // Spreads the edits evenly over the tree: with 10000 files and 1000 edits, edit 3 hits file
      // 30. As edits never exceeds files, no file is picked twice. The product is formed in 64
      // bits because it can exceed an int.
      int f = static_cast<int>(static_cast<int64_t>(i) * o.files / edits);
      std::string p = src + "/d" + std::to_string(f / 100) + "/f" + std::to_string(f) + ".txt";
      // The new content has the same 4096 bytes in length as the old, but its filler is 'e'
      // instead of 's', so every edited file really differs.
      std::memcpy(data.data(), &i, sizeof i);
      std::ofstream(p, std::ios::binary | std::ios::trunc).write(data.data(), data.size());
      // Set from the current clock, the time is an hour old and yet later than the one the first
      // round gave this file.
      age(p);
    }
    PassFigures second = pass(*acct, src, store);
    std::printf("%d replacing uploads of 4 KiB on a tree of %d files: run %.2f s (%.0f files/s); scan %.2f s, the pass's tree read %.3f s, plan %.2f s\n",
                edits, o.files, second.run, edits / second.run, second.scan, second.tree,
                second.plan);
    std::printf("  %zu operations, %d done, %d skipped, %d failed; requests:%s\n", second.ops,
                second.result.done, second.result.skipped, second.result.failed,
                second.request_mix.c_str());
    // The last figure expresses the summed time of the reads in units of this pass's own read: 1.5
    // s in all against a read of 0.5 s gives 3.0.
    std::printf("  confirming reads: %lld (%.2f per replacing upload), %.2f s in all = %.1f of the pass's own tree read\n",
                static_cast<long long>(second.tree_reads),
                static_cast<double>(second.tree_reads) / std::max(1, edits),
                second.tree_us / 1e6, second.tree > 0 ? second.tree_us / 1e6 / second.tree : 0);
    if (!o.json_bench.empty() && !o.tree_json.empty() && second.tree_reads > 0) {
      // The yardstick: reading and decoding a tree answer of as many items.
      std::vector<double> yard;
      for (int r = 0; r < 5; ++r) {
        // popen instead of timed(), since the figure wanted is the one the tool prints, not the
        // wall time of starting and running it.
        FILE* p = popen((o.json_bench + " rj-sax " + o.tree_json).c_str(), "r");
        if (p == nullptr) break;
        char line[512] = {0};
        std::string out;
        while (std::fgets(line, sizeof line, p) != nullptr) out += line;
        pclose(p);
        size_t at = out.find("total_s=");
        // 8 is the length of "total_s=". atof stops at the first character that can't belong to
        // the number, so the rest of the output does no harm. Output without the marker adds no
        // sample.
        if (at != std::string::npos) yard.push_back(std::atof(out.c_str() + at + 8));
      }
      // The check on tree_reads above keeps this from dividing by zero.
      const double per_read = second.tree_us / 1e6 / static_cast<double>(second.tree_reads);
      if (!yard.empty() && median(yard) > 0) {
        std::printf("  one confirming read %.1f ms, yardstick json_bench rj-sax on %d items %.1f ms, ratio %.1f; the reads in all = %.0f yardstick decodes for %d uploads\n",
                    per_read * 1e3, o.files, median(yard) * 1e3, per_read / median(yard),
                    second.tree_us / 1e6 / median(yard), edits);
      }
    }
    std::printf("peak memory of the benchmark process: %ld MiB\n", peakKiB() / 1024);
    return 0;
  }

  int main() {
    auto s = localserver::testing::ServerProcess::Start();
    if (!s.ok()) {
      std::fprintf(stderr, "no local server: %s\n", s.error().Text().c_str());
      return 1;
    }
    server = std::move(*s);
    // The process id in the name keeps benchmarks running at the same time out of each other's
    // files.
    tmp = (fs::temp_directory_path() / ("exec-bench-" + std::to_string(getpid()))).string();
    fs::create_directories(tmp);
    // upload and download share bigTransfers(), which looks at the mode itself.
    int rc = o.mode == "small"     ? smallFiles()
             : o.mode == "replace" ? replacing()
                                   : bigTransfers();
    // Also reached when a mode returned 1, so its files don't stay behind.
    fs::remove_all(tmp);
    return rc;
  }
};

}  // namespace
}  // namespace pellix::exec

int main(int argc, char** argv) {
  pellix::exec::Opts o;
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s upload|download|small|replace [--sha-file P] [--rclone P] [--mib N] [--files N] [--edits N] [--runs N]\n", argv[0]);
    return 2;
  }
  o.mode = argv[1];
  // Options are read as pairs of name and value. A last name without a value ends the loop unread,
  // and an unknown name is skipped together with its value.
  for (int i = 2; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--sha-file") o.sha_file = v;
    else if (k == "--rclone") o.rclone = v;
    else if (k == "--mib") o.mib = std::atoll(v.c_str());
    else if (k == "--files") o.files = std::atoi(v.c_str());
    else if (k == "--runs") o.runs = std::atoi(v.c_str());
    else if (k == "--edits") o.edits = std::atoi(v.c_str());
    else if (k == "--json-bench") o.json_bench = v;
    else if (k == "--tree-json") o.tree_json = v;
  }
  // The server and the temporary directory start out empty here; Bench::main() sets both before it
  // runs a mode.
  pellix::exec::Bench b{o, nullptr, ""};
  return b.main();
}
