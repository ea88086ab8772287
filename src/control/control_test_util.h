// Test helpers for the control channel: a recording Commands and raw
// requests with any headers.
#ifndef PELLIX_CONTROL_CONTROL_TEST_UTIL_H_
#define PELLIX_CONTROL_CONTROL_TEST_UTIL_H_

#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "control/control.h"
#include "testsupport/temp_dir.h"

namespace pellix::control::testing {

// Records every call; SetSelected refuses an empty folder the way the
// daemon does.
class RecordingCommands : public Commands {
 public:
  OrderedJson ActivityJSON() override { return note("activity", OrderedJson::array()); }
  // Fails every time, so a /folders request goes through writeJSON's error branch: status 400 with
  // this text under "error". The call is recorded all the same.
  Result<OrderedJson> FoldersJSON() override {
    note("folders", nullptr);
    return Error::New("the folder list is not available yet; it appears after the first sync");
  }
  Error Pause() override { return noteErr("pause"); }
  OrderedJson ProblemsJSON() override { return note("problems", OrderedJson::array()); }
  // The call is recorded before quit_ is set, so a test released by WaitForQuit already finds
  // "quit" in calls().
  void Quit() override {
    note("quit", nullptr);
    // note has taken and released mu_ by now. The mutex is not recursive, so calling note below
    // this lock would deadlock.
    std::lock_guard<std::mutex> l(mu_);
    quit_ = true;
    cv_.notify_all();
  }
  Error ResolveHeldDeletes(bool remove) override {
    return noteErr(remove ? "holds remove" : "holds keep");
  }
  Error Resume() override { return noteErr("resume"); }
  Error SetSelected(const std::string& folder, bool selected) override {
    // Recorded before the folder is checked, so a refused empty folder still shows up, as "select
    // " or "deselect " with nothing after the space.
    note((selected ? "select " : "deselect ") + folder, nullptr);
    if (folder.empty()) return Error::New("that is not a folder inside the Pellix Files folder");
    return Error();
  }
  Error SignOut(const Context&) override { return noteErr("signout"); }
  OrderedJson StatusJSON() override {
    OrderedJson j;
    j["state"] = "up_to_date";
    j["message"] = "Up to date.";
    return note("status", j);
  }
  void SyncNow() override { note("sync", nullptr); }

  // Hands out a copy made under the lock, because server threads may still be adding calls while
  // the test reads.
  std::vector<std::string> calls() {
    std::lock_guard<std::mutex> l(mu_);
    return calls_;
  }
  // Calls other than the /status that Dial makes.
  std::vector<std::string> changes() {
    // calls() takes mu_ itself, so it must not be held here.
    std::vector<std::string> out;
    for (const std::string& c : calls()) {
      if (c != "status") out.push_back(c);
    }
    return out;
  }
  // True once Quit has run, even if that was before this call, since the predicate is tested
  // before the first wait; false when the limit passes first. The server calls Quit from another
  // thread about 100 ms after answering /quit, so a test cannot look for it right after the reply.
  bool WaitForQuit(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, limit, [&] { return quit_; });
  }

 private:
  // Gives v back so that a query method can record the call and answer it in one expression.
  OrderedJson note(const std::string& what, OrderedJson v) {
    std::lock_guard<std::mutex> l(mu_);
    calls_.push_back(what);
    return v;
  }
  Error noteErr(const std::string& what) {
    note(what, nullptr);
    return Error();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  bool quit_ = false;
};

using TempDir = testsupport::TempDir;

struct Answer {
  int status = 0;  // 0: no answer
  std::string body;
  httplib::Headers headers;
};

// One request to 127.0.0.1:port with exactly these extra headers (a "Host"
// among them replaces the usual one).
inline Answer Send(int port, const std::string& method, const std::string& path,
                   const httplib::Headers& headers, const std::string& body = "",
                   const std::string& content_type = "") {
  httplib::Client cli("127.0.0.1", port);
  cli.set_keep_alive(false);
  // Ten seconds without data end the request, so a server that never answers fails the test
  // instead of hanging it.
  cli.set_read_timeout(10, 0);
  httplib::Request req;
  req.method = method;
  req.path = path;
  // Headers is a multimap: a name given twice goes out twice, which is how a test can reach the
  // server's checks for exactly one Host and one secret.
  req.headers = headers;
  req.body = body;
  // Has to follow the assignment of headers, which would drop it.
  if (!content_type.empty()) req.set_header("Content-Type", content_type);
  httplib::Response res;
  httplib::Error err = httplib::Error::Success;
  if (!cli.send(req, res, err)) return Answer{};
  return Answer{res.status, res.body, res.headers};
}

}  // namespace pellix::control::testing

#endif  // PELLIX_CONTROL_CONTROL_TEST_UTIL_H_
