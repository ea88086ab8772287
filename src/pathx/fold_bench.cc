// Prints how many paths per second Fold (and Clean) handle over a generated
// set that looks like a real sync folder: mostly ASCII names of mixed case,
// some accented names in composed and decomposed form, some CJK and
// Cyrillic, one to seven levels deep.
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "pathx/path.h"

namespace {

using namespace pellix::pathx;

std::vector<std::string> generate(size_t n, unsigned seed, int non_ascii_percent) {
  const char* words[] = {"Documents", "Photos", "Invoices", "project", "Report", "notes",    "Budget",
                         "draft",     "Final",  "src",      "README",  "Meeting", "backup", "2024"};
  const char* foreign[] = {"Caf\xC3\xA9",                     // composed é
                           "Cafe\xCC\x81",                    // decomposed é
                           "R\xC3\xA9sum\xC3\xA9",            // Résumé
                           "\xC3\x9C" "bersicht",             // Übersicht
                           "\xE6\x96\x87\xE6\x9B\xB8",        // 文書
                           "\xD0\x9E\xD1\x82\xD1\x87\xD1\x91\xD1\x82",  // Отчёт
                           "Stra\xC3\x9F" "e"};
  const char* exts[] = {".txt", ".docx", ".PDF", ".jpg", ".xlsx", ".md", ""};
  std::mt19937 rng(seed);
  std::vector<std::string> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    int depth = 1 + static_cast<int>(rng() % 7);
    std::string p;
    for (int d = 0; d < depth; ++d) {
      if (d > 0) p.push_back('/');
      if (static_cast<int>(rng() % 100) < non_ascii_percent) {
        p += foreign[rng() % (sizeof(foreign) / sizeof(foreign[0]))];
      } else {
        p += words[rng() % (sizeof(words) / sizeof(words[0]))];
      }
      if (rng() % 3 == 0) p += " " + std::to_string(rng() % 100);
    }
    p += exts[rng() % (sizeof(exts) / sizeof(exts[0]))];
    out.push_back(std::move(p));
  }
  return out;
}

template <class F>
double perSecond(const std::vector<std::string>& paths, F f) {
  using clock = std::chrono::steady_clock;
  size_t sink = 0;
  size_t done = 0;
  auto start = clock::now();
  double secs = 0;
  while (secs < 1.0) {
    for (const std::string& p : paths) sink += f(p);
    done += paths.size();
    secs = std::chrono::duration<double>(clock::now() - start).count();
  }
  if (sink == 1) std::printf(" ");  // keeps the work from being optimised away
  return static_cast<double>(done) / secs;
}

}  // namespace

int main() {
  struct Set {
    const char* name;
    int non_ascii_percent;
  };
  const Set sets[] = {{"ascii only", 0}, {"realistic (5% non-ASCII names)", 5}, {"all non-ASCII names", 100}};
  for (const Set& s : sets) {
    std::vector<std::string> paths = generate(100000, 42, s.non_ascii_percent);
    size_t bytes = 0;
    for (const auto& p : paths) bytes += p.size();
    double fold = perSecond(paths, [](const std::string& p) { return Fold(p).size(); });
    double clean = perSecond(paths, [](const std::string& p) { return Clean(p)->size(); });
    std::printf("%-32s %8.0f paths/s Fold  %8.0f paths/s Clean  (%zu paths, %.1f bytes average)\n", s.name,
                fold, clean, paths.size(), static_cast<double>(bytes) / paths.size());
  }
  return 0;
}
