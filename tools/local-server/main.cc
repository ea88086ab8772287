// pellix-local-server: the local Pellix Files server for tests, benchmarks
// and demonstrations. It prints machine-readable lines on stdout once it
// listens, then serves until SIGINT or SIGTERM.
#include <signal.h>
#include <stdlib.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "base/text.h"
#include "names.h"
#include "server.h"

namespace {

// Printed whole by -help on stdout, and on stderr after an unknown option or a missing value. The
// --chunk-size range is repeated as numbers in main, so the two must change together.
const char* kUsage =
    "usage: pellix-local-server [options]\n"
    "  --port N                 port on 127.0.0.1 (0, the default: a free port)\n"
    "  --data DIR               data folder (default: a new temporary folder)\n"
    "  --demo                   create the demo account and print a pairing code\n"
    "  --admin-token TEXT       admin token (default: random, printed)\n"
    "  --fault RULE             fault rule ACTION:KIND[=VALUE][*COUNT|%P] (repeatable)\n"
    "  --fault-seed N           seed for probabilistic faults (default 1)\n"
    "  --chunk-size BYTES       upload chunk size (65536..67108864, default 4194304)\n"
    "  --max-file-size BYTES    largest accepted file, 0 for no limit (default 0)\n"
    "  --blocked-extensions L   comma-separated list (default: the standard 29)\n"
    "  --min-desktop-version V  minimum desktop version in app_config (default 1.0.0)\n"
    "  --latest-version V       version in /desktop/latest.json; empty: 404 (default 1.0.1)\n"
    "  --min-supported V        min_supported in /desktop/latest.json (default 1.0.0)\n"
    "  --quota BYTES            storage quota of new accounts, 0 for none (default 10 GiB)\n"
    "  --session-ttl SECONDS    idle lifetime of upload sessions (default 86400)\n"
    "  --authorize MODE         browser sign-in: approve or deny (default approve)\n"
    "  --threads N              worker threads (default 64)\n"
    "  --log                    log every request on stderr\n";

// Succeeds only when strtoll consumed the whole string: "12" gives 12, while "12k" and an empty
// string fail. *out is written on success only, so a caller's initial value survives a failure.
bool parseNum(const char* s, int64_t* out) {
  char* end = nullptr;
  long long v = std::strtoll(s, &end, 10);
  // The first test is needed because for an empty string strtoll leaves end on the terminator,
  // which *end alone would take for success.
  if (!*s || *end) return false;
  *out = v;
  return true;
}

}  // namespace

// Exit status 2 means a bad command line, 1 a failure to set up or start, and 0 the help text or a
// stop by signal.
int main(int argc, char** argv) {
  using pellix::localserver::Server;
  using pellix::localserver::ServerOptions;
  ServerOptions o;
  // Set before the loop so that -blocked-extensions replaces this list rather than adding to it.
  o.settings.blocked_extensions = pellix::localserver::DefaultBlockedExtensions();
  bool demo = false;
  std::string faults;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    // One dash is cut off, so the names below are all compared with a single dash; a bare "--" is
    // left as it is.
    if (pellix::HasPrefix(a, "--") && a.size() > 2) a = a.substr(1);  // -x and --x alike
    std::string val;
    // Only the first '=' splits, so "--fault=RULE" keeps an '=' inside the rule, and
    // "--latest-version=" passes an empty value.
    if (auto eq = a.find('='); eq != std::string::npos) {
      val = a.substr(eq + 1);
      a = a.substr(0, eq);
    } else if (a != "-demo" && a != "-log" && a != "-help" && a != "-h") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "pellix-local-server: %s needs a value\n%s", argv[i], kUsage);
        return 2;
      }
      val = argv[++i];
    }
    int64_t n = 0;
    // Tried on every value, but a failure counts only for options that call needNum, so text
    // values pass through untouched.
    bool num_ok = parseNum(val.c_str(), &n);
    auto needNum = [&]() {
      if (!num_ok) {
        std::fprintf(stderr, "pellix-local-server: %s needs a number\n", a.c_str());
        std::exit(2);
      }
      return n;
    };
    if (a == "-help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (a == "-demo") {
      demo = true;
    } else if (a == "-log") {
      o.log_requests = true;
    } else if (a == "-port") {
      o.port = static_cast<int>(needNum());
    } else if (a == "-data") {
      o.data_dir = val;
    } else if (a == "-admin-token") {
      o.admin_token = val;
    } else if (a == "-fault") {
      // Repeated options add up in order: X and then Y become "X;Y;".
      faults += val + ";";
    } else if (a == "-fault-seed") {
      o.fault_seed = static_cast<uint64_t>(needNum());
    } else if (a == "-chunk-size") {
      o.settings.chunk_size = needNum();
      // The bounds are inclusive. The setting is stored before this test, but a value out of range
      // ends the program before any server is made.
      if (n < 65536 || n > 67108864) {
        std::fprintf(stderr, "pellix-local-server: --chunk-size must be from 65536 to 67108864\n");
        return 2;
      }
    } else if (a == "-max-file-size") {
      o.settings.max_file_size = needNum();
    } else if (a == "-blocked-extensions") {
      o.settings.blocked_extensions.clear();
      size_t start = 0;
      // With ".EXE, bat," the pieces are ".EXE", " bat" and an empty one, and the list becomes
      // "exe", "bat". The loop ends because start moves to one past the end of the string after
      // the last piece.
      while (start <= val.size()) {
        size_t end = val.find(',', start);
        if (end == std::string::npos) end = val.size();
        std::string e(pellix::TrimSpace(val.substr(start, end - start)));
        if (!e.empty() && e[0] == '.') e = e.substr(1);
        if (!e.empty()) o.settings.blocked_extensions.push_back(pellix::AsciiLower(e));
        start = end + 1;
      }
    } else if (a == "-min-desktop-version") {
      o.settings.min_desktop_version = val;
    } else if (a == "-latest-version") {
      o.settings.latest_version = val;
    } else if (a == "-min-supported") {
      o.settings.min_supported = val;
    } else if (a == "-quota") {
      o.settings.default_quota = needNum();
    } else if (a == "-session-ttl") {
      o.settings.session_ttl_seconds = needNum();
    } else if (a == "-authorize") {
      if (val != "approve" && val != "deny") {
        std::fprintf(stderr, "pellix-local-server: --authorize must be approve or deny\n");
        return 2;
      }
      o.settings.authorize_mode = val;
    } else if (a == "-threads") {
      o.threads = static_cast<int>(needNum());
    } else {
      std::fprintf(stderr, "pellix-local-server: unknown option %s\n%s", argv[i], kUsage);
      return 2;
    }
  }
  // The rules are parsed only in Server::Start, so a malformed one ends with status 1 rather than
  // 2.
  o.faults = faults;
  if (o.data_dir.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/pellix-local-server-XXXXXX";
    // mkdtemp replaces the X's in place, so templ must be writable and holds the real folder name
    // afterwards.
    if (!mkdtemp(templ.data())) {
      std::perror("pellix-local-server: mkdtemp");
      return 1;
    }
    o.data_dir = templ;
  }

  // Signals are taken by sigwait below; every thread inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // This must come before Start creates threads: a thread without the mask could take SIGINT by
  // its default action and end the process without Stop.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  // A write to a connection the client has closed then fails with an error instead of killing the
  // process.
  signal(SIGPIPE, SIG_IGN);

  Server server(o);
  if (pellix::Error e = server.Start(); !e.ok()) {
    std::fprintf(stderr, "pellix-local-server: %s\n", e.Text().c_str());
    return 1;
  }
  std::printf("listening %s\n", server.url().c_str());
  // Read from the server, not from o: the server has its own copy of the options, and Start fills
  // in a missing token there.
  std::printf("admin-token %s\n", server.admin_token().c_str());
  std::printf("data %s\n", o.data_dir.c_str());
  if (demo) {
    // Needs a started server, since Start is what opens the service.
    auto code = server.service().EnsureDemo();
    if (!code.ok()) {
      std::fprintf(stderr, "pellix-local-server: %s\n", code.error().Text().c_str());
      return 1;
    }
    std::printf("demo-user demo@pellix.example\n");
    std::printf("pairing-code %s\n", code->c_str());
  }
  // Printed last, so a reader that waits for it has all the lines before it. The flush is needed
  // because stdout is fully buffered on a pipe and the process now blocks.
  std::printf("ready\n");
  std::fflush(stdout);

  int sig = 0;
  // A signal that came during the start stayed pending because of the mask, and is taken here at
  // once.
  sigwait(&set, &sig);
  server.Stop();
  return 0;
}
