// A Backend for tests of the status page: it answers from fields a test
// sets and records every operation the page carries out, as one line each
// ("SyncNow", "SetSelected Photos off", "SetRoot /tmp/x"). Thread-safe: the
// server calls it from its own threads while the test reads it.
#ifndef PELLIX_TRAYUI_TESTING_FAKE_BACKEND_H_
#define PELLIX_TRAYUI_TESTING_FAKE_BACKEND_H_

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "trayui/backend.h"

namespace pellix::trayui::testing {

class FakeBackend : public Backend {
 public:
  // What the page reads. Change them under Lock() while a server runs.
  struct Data {
    status::Status status;
    std::vector<status::Problem> problems;
    std::vector<status::Activity> activity;
    std::vector<status::Folder> folders;
    Error folders_error;
    trayui::Info info;
    bool signing_in = false;
    bool autostart_supported = true;
    bool autostart = false;
    Error autostart_error;
    // Errors returned by operations, by name ("Pause", "SetRoot", ...).
    std::map<std::string, Error> fail;
  };

  FakeBackend() = default;

  template <class F>
  void With(F f) {
    std::lock_guard<std::mutex> g(mu_);
    f(data_);
  }

  // Every operation carried out so far, in order.
  std::vector<std::string> Calls() const {
    std::lock_guard<std::mutex> g(mu_);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard<std::mutex> g(mu_);
    calls_.clear();
  }
  // Waits until `call` has been recorded, up to `limit`.
  bool WaitFor(const std::string& call, std::chrono::milliseconds limit) const {
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, limit, [&] {
      for (const std::string& c : calls_) {
        if (c == call) return true;
      }
      return false;
    });
  }

  status::Status Status() override { return read(&Data::status); }
  std::vector<status::Problem> Problems() override { return read(&Data::problems); }
  std::vector<status::Activity> Activity() override { return read(&Data::activity); }
  Result<std::vector<status::Folder>> Folders() override {
    std::lock_guard<std::mutex> g(mu_);
    if (!data_.folders_error.ok()) return data_.folders_error;
    return data_.folders;
  }
  trayui::Info Info() override { return read(&Data::info); }
  bool SigningIn() override { return read(&Data::signing_in); }
  bool AutostartSupported() override { return read(&Data::autostart_supported); }
  Result<bool> Autostart() override {
    std::lock_guard<std::mutex> g(mu_);
    if (!data_.autostart_error.ok()) return data_.autostart_error;
    return data_.autostart;
  }

  void SyncNow() override { (void)record("SyncNow"); }
  Error Pause() override {
    return record("Pause", [](Data& d) { d.status.paused = true; });
  }
  Error Resume() override {
    return record("Resume", [](Data& d) { d.status.paused = false; });
  }
  Error OpenSyncFolder() override { return record("OpenSyncFolder"); }
  void SignIn() override { (void)record("SignIn"); }
  void CancelSignIn() override { (void)record("CancelSignIn"); }
  Error SignOut() override { return record("SignOut"); }
  Error SetRoot(const std::string& path) override {
    return record("SetRoot", [&](Data& d) { d.status.root = path; }, " " + path);
  }
  Error SetSelected(const pathx::Path& folder, bool selected) override {
    return record(
        "SetSelected",
        [&](Data& d) {
          for (status::Folder& f : d.folders) {
            if (f.path == folder) f.selected = selected;
          }
        },
        " " + folder + (selected ? " on" : " off"));
  }
  Error ResolveHeldDeletes(bool remove) override {
    return record(
        "ResolveHeldDeletes",
        [](Data& d) {
          d.status.held_deletes = 0;
          d.status.held_file_count = 0;
        },
        remove ? " remove" : " keep");
  }
  Error SetAutostart(bool on) override {
    return record("SetAutostart", [&](Data& d) { d.autostart = on; }, on ? " on" : " off");
  }
  void Quit() override { (void)record("Quit"); }

 private:
  template <class T>
  T read(T Data::*field) const {
    std::lock_guard<std::mutex> g(mu_);
    return data_.*field;
  }

  // Records the call; applies `effect` unless the test made the call fail.
  template <class F = void (*)(Data&)>
  Error record(const std::string& name, F effect = [](Data&) {}, const std::string& args = "") {
    Error err;
    {
      std::lock_guard<std::mutex> g(mu_);
      calls_.push_back(name + args);
      auto it = data_.fail.find(name);
      if (it != data_.fail.end()) {
        err = it->second;
      } else {
        effect(data_);
      }
    }
    cv_.notify_all();
    return err;
  }

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  Data data_;
  std::vector<std::string> calls_;
};

}  // namespace pellix::trayui::testing

#endif  // PELLIX_TRAYUI_TESTING_FAKE_BACKEND_H_
