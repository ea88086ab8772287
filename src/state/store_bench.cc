// Figures for the state store: LoadBase against a plain ordered scan of the
// same table into a hash map, ApplyBase in sorted and random key order,
// UpdateMeta latency and the integrity check made on opening.
//
//   pellix_bench_state [folder [meta|apply|load]]
//   (default: every part, in a new folder in the temp folder)
//
// Prints figures; asserts nothing.
#include <sqlite3.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "base/crypto.h"
#include "state/store.h"

namespace {

using namespace pellix;
using namespace pellix::state;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// Peak resident memory in MiB from /proc (Linux); -1 where it is not known.
double peakMiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}
double currentMiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return -1;
}

// This program's own path, to run single measurements in a fresh process.
std::string self;

Entry makeEntry(int i, std::mt19937_64& rng) {
  Entry e;
  e.path = "Projects/Folder " + std::to_string(i % 997) + "/Document " + std::to_string(i) +
           ".docx";
  e.remote_id = "f_" + std::to_string(1000000 + i);
  e.remote_parent_id = "d_" + std::to_string(i % 997);
  e.remote_name = "Document " + std::to_string(i) + ".docx";
  e.remote_size = static_cast<int64_t>(rng() % 10'000'000);
  e.remote_mtime_ms = 1'700'000'000'000 + static_cast<int64_t>(rng() % 1'000'000'000);
  std::string raw(32, '\0');
  for (auto& c : raw) c = static_cast<char>(rng());
  e.remote_sha = HexEncode(raw);
  e.local_size = e.remote_size;
  e.local_mtime_unix_nano = e.remote_mtime_ms * 1'000'000;
  e.local_ident.volume = 0x1234abcd;
  e.local_ident.index = rng();
  e.synced_sha = e.remote_sha;
  return e;
}

std::string keyOf(const Entry& e) { return pathx::Fold(e.path); }

void fill(Store& s, int n) {
  std::mt19937_64 rng(1);
  std::vector<BaseChange> changes;
  changes.reserve(50000);
  for (int i = 0; i < n; i++) {
    Entry e = makeEntry(i, rng);
    std::string k = keyOf(e);
    changes.push_back({std::move(k), std::move(e), false});
    if (changes.size() == 50000) {
      if (Error err = s.ApplyBase(changes); !err.ok()) std::printf("fill: %s\n", err.Text().c_str());
      changes.clear();
    }
  }
  if (Error err = s.ApplyBase(changes); !err.ok()) std::printf("fill: %s\n", err.Text().c_str());
}

// The yardstick: the same ordered scan, keys and values copied into a hash
// map, no decoding.
std::unordered_map<std::string, std::string> plainScan(const std::string& path) {
  sqlite3* db = nullptr;
  sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr);
  sqlite3_stmt* st = nullptr;
  sqlite3_prepare_v2(db, "SELECT k, v FROM base ORDER BY k", -1, &st, nullptr);
  std::unordered_map<std::string, std::string> m;
  {
    // Sized like LoadBase sizes its map.
    sqlite3_stmt* c = nullptr;
    sqlite3_prepare_v2(db, "SELECT count(*) FROM base", -1, &c, nullptr);
    if (sqlite3_step(c) == SQLITE_ROW) m.reserve(static_cast<size_t>(sqlite3_column_int64(c, 0)));
    sqlite3_finalize(c);
  }
  while (sqlite3_step(st) == SQLITE_ROW) {
    std::string k(static_cast<const char*>(sqlite3_column_blob(st, 0)),
                  static_cast<size_t>(sqlite3_column_bytes(st, 0)));
    std::string v(static_cast<const char*>(sqlite3_column_blob(st, 1)),
                  static_cast<size_t>(sqlite3_column_bytes(st, 1)));
    m.insert_or_assign(std::move(k), std::move(v));
  }
  sqlite3_finalize(st);
  sqlite3_close(db);
  return m;
}

void benchLoad(const std::string& folder, int n) {
  std::string path = folder + "/load-" + std::to_string(n) + ".db";
  auto t = Clock::now();
  auto r = Store::Open(path);
  if (!r.ok()) {
    std::printf("open: %s\n", r.error().Text().c_str());
    return;
  }
  fill(*r->store, n);
  double fill_ms = msSince(t);
  (void)r->store->Close();
  std::printf("\n%d entries: file %.1f MiB, written in %.0f ms\n", n,
              std::filesystem::file_size(path) / 1048576.0, fill_ms);

  t = Clock::now();
  r = Store::Open(path);
  double open_ms = msSince(t);
  std::printf("  Open with the integrity check: %.0f ms\n", open_ms);
  Store& s = *r->store;

  (void)s.Close();
  // Each read runs in a fresh copy of this program, so that its peak memory
  // is its own; the page cache is warmed first so both see the same cache.
  (void)plainScan(path);
  for (int round = 0; round < 2; round++) {
    auto run = [&](const char* mode) {
      std::string cmd = "\"" + self + "\" " + mode + " \"" + path + "\"";
      FILE* p = popen(cmd.c_str(), "r");
      double ms = -1, peak = -1, warm = -1;
      size_t count = 0;
      if (p) {
        if (std::fscanf(p, "%lf %zu %lf %lf", &ms, &count, &peak, &warm) != 4) ms = -1;
        pclose(p);
      }
      return std::tuple{ms, count, peak, warm};
    };
    auto [load_ms, loaded, load_peak, load_warm] = run("--load");
    auto [scan_ms, got, scan_peak, scan_warm] = run("--scan");
    std::printf(
        "  round %d: LoadBase %zu entries %.0f ms (peak +%.0f MiB), again %.0f ms; "
        "plain scan into a hash map %zu rows %.0f ms (peak +%.0f MiB), again %.0f ms; "
        "ratio %.2f, again %.2f\n",
        round + 1, loaded, load_ms, load_peak, load_warm, got, scan_ms, scan_peak, scan_warm,
        load_ms / scan_ms, load_warm / scan_warm);
  }
}

void benchApply(const std::string& folder) {
  std::string path = folder + "/apply.db";
  auto r = Store::Open(path);
  if (!r.ok()) return;
  Store& s = *r->store;
  fill(s, 100000);
  std::mt19937_64 rng(9);
  auto changes = [&](bool shuffled) {
    std::vector<BaseChange> out;
    for (int i = 0; i < 10000; i++) {
      int idx = static_cast<int>(rng() % 120000);  // some new, most replacing
      Entry e = makeEntry(idx, rng);
      out.push_back({keyOf(e), e, false});
    }
    if (!shuffled) std::sort(out.begin(), out.end(), [](auto& a, auto& b) { return a.key < b.key; });
    return out;
  };
  for (int round = 0; round < 3; round++) {
    auto list = changes(true);
    auto t = Clock::now();
    Error err = s.ApplyBase(list);
    std::printf("  ApplyBase of 10k changes (random order given) into 100k: %.0f ms%s\n",
                msSince(t), err.ok() ? "" : " FAILED");
  }
  // A pass usually changes one part of the tree: a run of neighbouring keys.
  auto loaded = s.LoadBase();
  std::vector<std::string> keys;
  if (loaded.ok()) {
    loaded->ForEach([&](std::string_view k, const Entry&) { keys.emplace_back(k); });
  }
  std::sort(keys.begin(), keys.end());
  for (int round = 0; round < 2 && keys.size() > 20000; round++) {
    std::vector<BaseChange> list;
    size_t first = rng() % (keys.size() - 10000);
    for (size_t i = first; i < first + 10000; i++) {
      Entry e = loaded->Get(keys[i]).value();
      e.remote_size++;
      list.push_back({keys[i], e, false});
    }
    std::shuffle(list.begin(), list.end(), rng);
    auto t = Clock::now();
    Error err = s.ApplyBase(list);
    std::printf("  ApplyBase of 10k changes to neighbouring entries (given shuffled): %.0f ms%s\n",
                msSince(t), err.ok() ? "" : " FAILED");
  }
  // The same writes without the sort inside ApplyBase, to show what it saves.
  sqlite3* db = nullptr;
  (void)s.Close();
  sqlite3_open(path.c_str(), &db);
  sqlite3_exec(db, "PRAGMA journal_mode = WAL; PRAGMA synchronous = FULL", nullptr, nullptr,
               nullptr);
  for (int round = 0; round < 2; round++) {
    auto list = changes(true);
    auto t = Clock::now();
    sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr);
    sqlite3_stmt* st = nullptr;
    sqlite3_prepare_v2(db, "INSERT OR REPLACE INTO base(k, v) VALUES(?1, ?2)", -1, &st, nullptr);
    for (auto& c : list) {
      std::string v = c.entry->Encode();
      sqlite3_bind_blob(st, 1, c.key.data(), static_cast<int>(c.key.size()), SQLITE_STATIC);
      sqlite3_bind_blob(st, 2, v.data(), static_cast<int>(v.size()), SQLITE_TRANSIENT);
      sqlite3_step(st);
      sqlite3_reset(st);
    }
    sqlite3_finalize(st);
    sqlite3_exec(db, "COMMIT", nullptr, nullptr, nullptr);
    std::printf("  the same 10k written unsorted (for comparison): %.0f ms\n", msSince(t));
  }
  sqlite3_close(db);
}

void benchMeta(const std::string& folder) {
  auto r = Store::Open(folder + "/meta.db");
  if (!r.ok()) return;
  Store& s = *r->store;
  std::vector<double> ms;
  for (int i = 0; i < 200; i++) {
    auto t = Clock::now();
    auto m = s.UpdateMeta([&](Meta& m) {
      m.remote_deleted_files++;
      m.last_fingerprint = "fp-" + std::to_string(i);
    });
    ms.push_back(msSince(t));
  }
  std::sort(ms.begin(), ms.end());
  std::printf("\nUpdateMeta (one full-sync commit each): median %.2f ms, p90 %.2f ms, max %.2f ms\n",
              ms[ms.size() / 2], ms[ms.size() * 9 / 10], ms.back());
}

}  // namespace

// "--load FILE" / "--scan FILE": one read in a fresh process, printing
// "<ms> <entries> <peak MiB above the start>".
int measureOnce(const std::string& mode, const std::string& path) {
  std::unique_ptr<Store> store;
  if (mode == "--load") {
    auto r = Store::Open(path);
    if (!r.ok()) return 1;
    store = std::move(r->store);
  }
  // What was read is kept until the clock has stopped: freeing it is not
  // part of reading.
  Base base;
  std::unordered_map<std::string, std::string> rows;
  auto once = [&]() -> size_t {
    if (mode == "--scan") {
      rows = plainScan(path);
      return rows.size();
    }
    auto got = store->LoadBase();
    if (!got.ok()) return 0;
    base = std::move(*got);
    return base.Size();
  };
  double start_rss = currentMiB();
  auto t = Clock::now();
  size_t n = once();
  double cold_ms = msSince(t);
  double peak = peakMiB() - start_rss;
  base = Base();
  rows = {};
  // Again with the heap already grown, as in every pass after the first.
  t = Clock::now();
  once();
  double warm_ms = msSince(t);
  std::printf("%.0f %zu %.0f %.0f\n", cold_ms, n, peak, warm_ms);
  return 0;
}

int main(int argc, char** argv) {
  if (argc == 3 && (std::string(argv[1]) == "--load" || std::string(argv[1]) == "--scan")) {
    return measureOnce(argv[1], argv[2]);
  }
  self = argv[0];
  std::string folder;
  if (argc > 1) {
    folder = argv[1];
  } else {
    auto suffix = RandomString(6);
    folder = (std::filesystem::temp_directory_path() /
              ("pellix-bench-state-" + HexEncode(suffix.ok() ? *suffix : "x")))
                 .string();
  }
  std::filesystem::create_directories(folder);
  std::printf("state store figures in %s (SQLite %s)\n", folder.c_str(), sqlite3_libversion());
  // An optional second argument picks one part: meta, apply or load.
  std::string only = argc > 2 ? argv[2] : "";
  if (only.empty() || only == "meta") benchMeta(folder);
  if (only.empty() || only == "apply") {
    std::printf("\nApplyBase\n");
    benchApply(folder);
  }
  if (only.empty() || only == "load") {
    benchLoad(folder, 100000);
    benchLoad(folder, 1000000);
  }
  if (argc <= 1) std::filesystem::remove_all(folder);
  return 0;
}
