// The status page against a recording test back end, for the browser tests.
// It prints "addr <host:port>" and then answers one command per input line:
//   url <section>   prints "url <one-time link>"
//   calls           prints each back end operation so far, then "end"
//   clear           forgets the recorded operations; prints "ok"
//   holds           puts the held deletions back into the status; prints "ok"
//   calm            everything up to date, nothing stuck; prints "ok"
//   signedout       signed out, the account of the last sign-in kept (as the
//                   engine keeps it); prints "ok"
//   firststart      signed out, nobody ever signed in here; prints "ok"
//   signingin       a browser sign-in is waiting; prints "ok"
//   quit            closes the server and exits
// The data is a busy, realistic account, with hostile names among it.
#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>

#include "trayui/server.h"
#include "trayui/testing/fake_backend.h"

namespace pellix::trayui {
namespace {

using status::OpKind;
using status::ProblemKind;
using testing::FakeBackend;

// Text that would run script if the page let it through.
constexpr const char* kHostile =
    "<img src=x onerror=\"window.__pwned=1\"><script>window.__pwned=2</script>";

void holds(FakeBackend::Data& d) {
  d.status.held_deletes = 3;
  d.status.held_file_count = 412;
}

void fill(FakeBackend::Data& d) {
  auto now = std::chrono::system_clock::now();
  using std::chrono::minutes;
  status::Status& s = d.status;
  s.state = status::State::kAttention;
  s.attention = status::Attention::kHeldDeletes;
  s.message = "412 files disappeared at once; nothing is deleted until you answer. "
              "Details: javascript:window.__pwned=3";
  s.account = "ada@lovelace.example";
  s.root = "/home/ada/Pellix Files";
  s.device = "ada-laptop";
  s.pending = 14;
  s.pending_bytes = 52'428'800;
  s.transfers = {{"Photos/2024/harbour-at-dawn.jpg", true, 3'355'443, 4'194'304},
                 {"Projects/thesis/chapter-3.pdf", false, 524'288, 2'097'152}};
  s.synced_files = 12'840;
  s.last_sync = now - minutes(2);
  s.version = "1.0.1";
  s.update_available = "1.1.0";
  s.update_url = "https://pellix.example/download/1.1.0";
  holds(d);
  d.problems = {
      {"", ProblemKind::kAccess, "The settings folder could not be protected from other users.",
       false},
      {"Documents/CON.txt", ProblemKind::kName,
       "Not synced to this computer: the name is reserved on Windows.", false},
      {"Documents/report:final.docx", ProblemKind::kName,
       "Not synced to this computer: the name holds a character Windows does not allow (:).",
       false},
      {std::string("Projects/") + kHostile, ProblemKind::kServer,
       std::string("Pellix Files refused the name ") + kHostile + ".", false},
      {"Videos/holiday-raw.mov", ProblemKind::kTransfer,
       "The upload stopped: the connection was reset.", true},
  };
  s.problem_count = static_cast<int>(d.problems.size());
  d.activity = {
      {now - minutes(1), "Photos/2024/harbour-at-dawn.jpg", OpKind::kUpload, "upload", "",
       4'194'304},
      {now - minutes(3), "Projects/thesis/notes.md", OpKind::kDownload, "download", "", 18'204},
      {now - minutes(7), "Projects/old-drafts", OpKind::kLocalTrash, "move to trash", "", 0},
      {now - minutes(12), "Documents/Taxes 2025", OpKind::kRemoteMkdir, "create folder on Pellix",
       "", 0},
      {now - minutes(30), std::string("Projects/") + kHostile, OpKind::kDownload, "download", "",
       912},
  };
  d.folders = {{"Documents", true, false},      {"Documents/Taxes 2025", true, false},
               {"Photos", true, false},         {"Photos/2024", true, false},
               {"Projects", true, false},       {std::string("Projects/") + kHostile, true, false},
               {"Videos", false, false}};
  d.info.version = "1.0.1";
  d.info.server = "https://pellix.example";
  d.info.config_dir = "/home/ada/.config/pellix-files";
  d.info.log_path = "/home/ada/.local/state/pellix-files/pellix-files.log";
  d.info.token_store = "the Secret Service (login keyring)";
  d.info.autostart = "~/.config/autostart/pellix-files.desktop.";
  d.info.links = {"https://pellix.example", "https://account.pellix.example/storage",
                  "https://pellix.example/download", "https://help.pellix.example"};
}

void calm(FakeBackend::Data& d) {
  status::Status& s = d.status;
  s.state = status::State::kUpToDate;
  s.attention = status::Attention::kNone;
  s.message = "Up to date.";
  s.transfers.clear();
  s.pending = 0;
  s.pending_bytes = 0;
  s.held_deletes = 0;
  s.held_file_count = 0;
  s.update_available.clear();
  s.update_url.clear();
  d.problems.clear();
  s.problem_count = 0;
  d.signing_in = false;
}

void signedOut(FakeBackend::Data& d) {
  calm(d);
  d.status.state = status::State::kSignedOut;
  d.status.attention = status::Attention::kSignedOut;
  d.status.message =
      "Signed out. Your files are still on this computer; sign in again to keep them in sync.";
}

void firstStart(FakeBackend::Data& d) {
  signedOut(d);
  d.status.message = "Sign in to start syncing.";
  d.status.account.clear();
  d.status.root.clear();
  d.status.synced_files = 0;
  d.status.last_sync = {};
  d.activity.clear();
  d.folders.clear();
  d.folders_error =
      Error::New("the folder list is not available yet; it appears after the first sync");
}

int run() {
  FakeBackend backend;
  backend.With(fill);
  auto server = Server::New(&backend, [](std::string_view line) {
    std::cerr << "log: " << line << std::endl;
  });
  if (!server.ok()) {
    std::cerr << server.error().Text() << std::endl;
    return 1;
  }
  std::cout << "addr " << (*server)->Addr() << std::endl;
  std::string line;
  while (std::getline(std::cin, line)) {
    if (line.rfind("url", 0) == 0) {
      std::cout << "url " << (*server)->URL(line.size() > 4 ? line.substr(4) : "") << std::endl;
    } else if (line == "calls") {
      for (const std::string& c : backend.Calls()) std::cout << "call " << c << "\n";
      std::cout << "end" << std::endl;
    } else if (line == "clear") {
      backend.ClearCalls();
      std::cout << "ok" << std::endl;
    } else if (line == "holds") {
      backend.With(holds);
      std::cout << "ok" << std::endl;
    } else if (line == "calm") {
      backend.With(calm);
      std::cout << "ok" << std::endl;
    } else if (line == "signedout") {
      backend.With(signedOut);
      std::cout << "ok" << std::endl;
    } else if (line == "firststart") {
      backend.With(firstStart);
      std::cout << "ok" << std::endl;
    } else if (line == "signingin") {
      backend.With([](FakeBackend::Data& d) { d.signing_in = true; });
      std::cout << "ok" << std::endl;
    } else if (line == "quit") {
      break;
    } else {
      std::cout << "unknown command" << std::endl;
    }
  }
  return (*server)->Close().ok() ? 0 : 1;
}

}  // namespace
}  // namespace pellix::trayui

int main() { return pellix::trayui::run(); }
