// Prints how many lines per second the log takes: Redact alone, one thread
// writing through the Logger (with rotation at the default 4 MiB), and four
// threads at once. Lines look like the engine's: mostly plain, some with an
// address and query, a few with a header or token to mask.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/crypto.h"
#include "logx/logger.h"
#include "logx/redact.h"

namespace {

using namespace pellix;
using namespace pellix::logx;
using steady = std::chrono::steady_clock;

std::vector<std::string> sampleLines() {
  std::vector<std::string> lines;
  for (int i = 0; i < 100; ++i) {
    switch (i % 10) {
      case 0:
        lines.push_back("request sync_tree failed: GET https://files.pellix.example/api?action=tree&since=" +
                        std::to_string(i) + " returned 503");
        break;
      case 1:
        lines.push_back("retrying with Authorization: Bearer pfx_AbCdEf0123456789" + std::to_string(i));
        break;
      default:
        lines.push_back("uploaded Documents/Projects/Report " + std::to_string(i) +
                        ".docx (48213 bytes) in 120ms, pass 17 of the sync loop");
    }
  }
  return lines;
}

double seconds(steady::time_point start) {
  return std::chrono::duration<double>(steady::now() - start).count();
}

}  // namespace

int main() {
  std::vector<std::string> lines = sampleLines();

  {
    size_t n = 0, sink = 0;
    auto start = steady::now();
    while (seconds(start) < 1.0) {
      for (const auto& l : lines) sink += Redact(l).size();
      n += lines.size();
    }
    std::printf("Redact:             %10.0f lines/s (sink %zu)\n", n / seconds(start), sink % 10);
  }

  Result<std::string> suffix = RandomString(6);
  if (!suffix.ok()) return 1;
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("pellix-log-bench-" + HexEncode(*suffix));
  std::string path = (dir / "pellix-files.log").string();

  for (int threads : {1, 4}) {
    Result<std::shared_ptr<Logger>> log = Logger::New(path);
    if (!log.ok()) {
      std::fprintf(stderr, "%s\n", log.error().Text().c_str());
      return 1;
    }
    const int per_thread = 200000 / threads;
    auto start = steady::now();
    {
      std::vector<std::jthread> workers;
      for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
          for (int i = 0; i < per_thread; ++i) (*log)->Print(lines[(i + t) % lines.size()]);
        });
      }
    }
    double secs = seconds(start);
    (void)(*log)->Close();
    std::printf("Logger, %d thread%s:  %10.0f lines/s (%d lines, rotating at 4 MiB)\n", threads,
                threads == 1 ? " " : "s", per_thread * threads / secs, per_thread * threads);
  }
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
  return 0;
}
