// Starting and stopping pellix-local-server as a child process.
#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "base/text.h"
#include "server_process.h"

#ifndef PELLIX_LOCAL_SERVER_BIN
#error "PELLIX_LOCAL_SERVER_BIN must name the pellix-local-server program"
#endif

namespace pellix::localserver::testing {

namespace {

// Reads the server's lines until "ready", the end of its output, or the time
// limit.
Error readStartLines(testsupport::Child& child, std::vector<std::string>* lines) {
  // One deadline covers the whole start: every read gets just the time that is left, so a server
  // printing many lines cannot stretch it. The steady clock ignores changes to the system time.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Error::New("pellix-local-server did not become ready in 30s");
    std::string line = child.ReadReport('\n', left);
    // A line without its newline means the output ended or the time ran out; the clock tells
    // which.
    if (line.empty() || line.back() != '\n') {
      if (std::chrono::steady_clock::now() >= deadline) {
        return Error::New("pellix-local-server did not become ready in 30s");
      }
      return Error::New("pellix-local-server exited before it was ready");
    }
    line.pop_back();
    if (line == "ready") return Error();
    lines->push_back(line);
  }
}

}  // namespace

Error ServerProcess::spawn(const std::vector<std::string>& args) {
  // True on the first start only. A restart finds data_dir_ set and so keeps the folder, and args_
  // stays free of the --port that Restart() adds.
  if (data_dir_.empty()) {
    const char* tmp = std::getenv("TMPDIR");
    std::string templ = std::string(tmp && *tmp ? tmp : "/tmp") + "/pellix-test-server-XXXXXX";
    // mkdtemp() overwrites the X's in place, so templ holds the real folder name afterwards.
    if (!mkdtemp(templ.data())) return Error::New("mkdtemp: " + std::string(std::strerror(errno)));
    data_dir_ = templ;
    remove_data_ = true;
    args_ = args;
  }
  std::vector<std::string> argv_s = {PELLIX_LOCAL_SERVER_BIN, "--data", data_dir_};
  bool has_port = false;
  for (const std::string& a : args) has_port |= HasPrefix(a, "--port");
  // Port 0 lets the system pick a free port, which is then learned from the "listening" line.
  if (!has_port) argv_s.push_back("--port=0");
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  testsupport::ChildOptions o;
  o.args = argv_s;
  o.report = testsupport::ChildOptions::Report::kStdout;
  // The server must not outlive a test program that crashes.
  o.end_with_parent = true;
  Result<std::unique_ptr<testsupport::Child>> child = testsupport::Child::Start(o);
  if (!child.ok()) return child.error();
  // Stored before the output is read, so that stop() can end the child if the start fails.
  child_ = std::move(*child);
  std::vector<std::string> lines;
  Error e = readStartLines(*child_, &lines);
  child_->CloseReport();
  if (!e.ok()) {
    stop();
    return e;
  }
  for (const std::string& l : lines) {
    // The offsets are the prefix lengths: "listening " has 10 characters, so the rest is the
    // address.
    if (HasPrefix(l, "listening ")) url_ = l.substr(10);
    if (HasPrefix(l, "admin-token ")) admin_token_ = l.substr(12);
    if (HasPrefix(l, "pairing-code ")) pairing_code_ = l.substr(13);
  }
  if (url_.empty() || admin_token_.empty()) {
    stop();
    return Error::New("pellix-local-server did not print its address and admin token");
  }
  size_t colon = url_.rfind(':');
  port_ = std::atoi(url_.c_str() + colon + 1);
  return Error();
}

// May run more than once: child_ is reset after the first call, so a later one finds no process to
// end.
void ServerProcess::stop() {
  if (child_) {
    // Asked first, so the server closes its store; killed when it does not
    // end in time.
    child_->Terminate();
    if (!child_->Wait(std::chrono::seconds(10))) child_->Kill();
    child_.reset();
  }
  // Restart() also comes through here, with destroying_ still false, and its data must survive.
  if (remove_data_ && !attached_ && destroying_) {
    // With an error code, a failed removal is ignored instead of throwing out of the destructor.
    std::error_code ec;
    std::filesystem::remove_all(data_dir_, ec);
  }
}

}  // namespace pellix::localserver::testing
