// The notifier on Windows: one ReadDirectoryChangesW request in flight per
// folder (not recursive), all completing on one I/O completion port that a
// thread of the notifier drains.
//
// A folder that is deleted ends its watch: either its own request fails, or
// (Wine reports nothing on the folder's own handle) its parent reports the
// name removed, and the request is cancelled. The handle is then closed (an
// open handle keeps a folder of the same name from being made again) and the
// watcher hears that the watch is gone.
#include <windows.h>

#include <mutex>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/os_error.h"
#include "base/thread_annotations.h"
#include "base/win/scoped_handle.h"
#include "base/win/wide.h"
#include "engine/watch.h"
#include "fsx/long_path.h"

namespace pellix::engine {
namespace {

constexpr DWORD kFilter = FILE_NOTIFY_CHANGE_FILE_NAME | FILE_NOTIFY_CHANGE_DIR_NAME |
                          FILE_NOTIFY_CHANGE_SIZE | FILE_NOTIFY_CHANGE_LAST_WRITE |
                          FILE_NOTIFY_CHANGE_ATTRIBUTES | FILE_NOTIFY_CHANGE_CREATION;
constexpr ULONG_PTR kStopKey = 0;

struct Watch {
  std::string dir;
  win::ScopedHandle h;
  OVERLAPPED ov{};
  bool in_flight = false;
  // The parent said this folder went away; its cancelled request's
  // completion ends the watch.
  bool dropping = false;
  // ReadDirectoryChangesW needs a DWORD-aligned buffer.
  alignas(DWORD) char buf[32 * 1024];
};

class WinNotifier : public Notifier {
 public:
  WinNotifier(HANDLE port, NotifierSink sink) : port_(port), sink_(std::move(sink)) {
    thread_ = std::jthread([this] { loop(); });
  }
  ~WinNotifier() override { Close(); }

  Error Add(const std::string& dir) override {
    std::wstring wdir = win::Widen(fsx::longPath(dir));
    HANDLE h = CreateFileW(wdir.c_str(), FILE_LIST_DIRECTORY,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                           FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OVERLAPPED, nullptr);
    if (h == INVALID_HANDLE_VALUE) return Win32Error("watch " + dir, GetLastError());
    auto w = std::make_unique<Watch>();
    w->dir = dir;
    w->h = win::ScopedHandle(h);
    std::lock_guard<std::mutex> g(mu_);
    if (closed_) return Error::New("watch " + dir + ": the watcher is closed");
    const ULONG_PTR key = next_key_++;
    if (CreateIoCompletionPort(h, port_.Get(), key, 0) == nullptr) {
      return Win32Error("watch " + dir, GetLastError());
    }
    if (!issue(*w)) return Win32Error("watch " + dir, GetLastError());
    by_dir_[dir] = key;
    watches_[key] = std::move(w);
    return Error();
  }

  void Close() override {
    std::lock_guard<std::mutex> serial(close_mu_);
    {
      std::lock_guard<std::mutex> g(mu_);
      if (closed_) return;
      closed_ = true;
    }
    PostQueuedCompletionStatus(port_.Get(), 0, kStopKey, nullptr);
    if (thread_.joinable()) thread_.join();
  }

 private:
  // Starts the next request; false when the folder cannot be read any more.
  static bool issue(Watch& w) {
    w.ov = OVERLAPPED{};
    w.in_flight = ReadDirectoryChangesW(w.h.Get(), w.buf, sizeof w.buf, FALSE, kFilter, nullptr, &w.ov,
                                        nullptr) != 0;
    return w.in_flight;
  }

  void loop() {
    for (;;) {
      DWORD bytes = 0;
      ULONG_PTR key = 0;
      OVERLAPPED* ov = nullptr;
      BOOL ok = GetQueuedCompletionStatus(port_.Get(), &bytes, &key, &ov, INFINITE);
      DWORD code = ok ? ERROR_SUCCESS : GetLastError();
      if (key == kStopKey && ov == nullptr) {
        drain();
        return;
      }
      if (!ok && ov == nullptr) {
        sink_(NotifierEvent{NotifierEvent::Kind::kError, "", false, Win32Error("wait for changes", code)});
        drain();
        return;
      }
      completed(key, ok, code, bytes);
    }
  }

  void completed(ULONG_PTR key, BOOL ok, DWORD code, DWORD bytes) {
    std::vector<NotifierEvent> out;
    bool gone = false;
    std::string dir;
    {
      std::lock_guard<std::mutex> g(mu_);
      auto it = watches_.find(key);
      if (it == watches_.end()) return;
      Watch& w = *it->second;
      w.in_flight = false;
      dir = w.dir;
      if (!ok || w.dropping) {
        gone = true;
      } else if (bytes == 0) {
        // The system's buffer overflowed: what changed is unknown.
        out.push_back(NotifierEvent{NotifierEvent::Kind::kError, "", false,
                                    Error::New("changes in " + dir + " overflowed the notification buffer")});
      } else {
        parse(w, bytes, &out);
        dropRemoved(out);
      }
      if (!gone && !issue(w)) {
        code = GetLastError();
        gone = true;
      }
      if (gone) {
        by_dir_.erase(w.dir);
        watches_.erase(it);  // closes the handle
      }
    }
    (void)code;
    for (NotifierEvent& ev : out) sink_(std::move(ev));
    if (gone) sink_(NotifierEvent{NotifierEvent::Kind::kGone, dir, false, Error()});
  }

  // Cancels the watch of every watched folder the batch reports removed or
  // renamed away.
  void dropRemoved(const std::vector<NotifierEvent>& batch) PELLIX_REQUIRES(mu_) {
    for (const NotifierEvent& ev : batch) {
      if (!ev.removed) continue;
      auto k = by_dir_.find(ev.path);
      if (k == by_dir_.end()) continue;
      auto it = watches_.find(k->second);
      if (it == watches_.end() || it->second->dropping) continue;
      it->second->dropping = true;
      if (it->second->in_flight) CancelIoEx(it->second->h.Get(), &it->second->ov);
    }
  }

  static void parse(const Watch& w, DWORD bytes, std::vector<NotifierEvent>* out) {
    DWORD off = 0;
    while (off + sizeof(FILE_NOTIFY_INFORMATION) <= bytes) {
      const auto* fni = reinterpret_cast<const FILE_NOTIFY_INFORMATION*>(w.buf + off);
      std::wstring_view name(fni->FileName, fni->FileNameLength / sizeof(WCHAR));
      const bool created = fni->Action == FILE_ACTION_ADDED || fni->Action == FILE_ACTION_RENAMED_NEW_NAME;
      NotifierEvent ev{NotifierEvent::Kind::kChange, fsx::JoinPath(w.dir, win::Narrow(name)), created, Error()};
      ev.removed = fni->Action == FILE_ACTION_REMOVED || fni->Action == FILE_ACTION_RENAMED_OLD_NAME;
      out->push_back(std::move(ev));
      if (fni->NextEntryOffset == 0) break;
      off += fni->NextEntryOffset;
    }
  }

  // Cancels every request and waits for their completions, so no buffer is
  // freed while the system may still write into it.
  void drain() {
    std::lock_guard<std::mutex> g(mu_);
    size_t pending = 0;
    for (auto& [key, w] : watches_) {
      if (w->in_flight) {
        CancelIoEx(w->h.Get(), &w->ov);
        ++pending;
      }
    }
    while (pending > 0) {
      DWORD bytes = 0;
      ULONG_PTR key = 0;
      OVERLAPPED* ov = nullptr;
      BOOL ok = GetQueuedCompletionStatus(port_.Get(), &bytes, &key, &ov, 5000);
      if (!ok && ov == nullptr) break;  // timed out: the system has let go
      if (ov == nullptr) continue;
      auto it = watches_.find(key);
      if (it != watches_.end() && it->second->in_flight) {
        it->second->in_flight = false;
        --pending;
      }
    }
    watches_.clear();
    by_dir_.clear();
  }

  win::ScopedHandle port_;
  NotifierSink sink_;
  std::mutex close_mu_;
  std::mutex mu_;
  bool closed_ PELLIX_GUARDED_BY(mu_) = false;
  ULONG_PTR next_key_ PELLIX_GUARDED_BY(mu_) = 1;
  std::unordered_map<ULONG_PTR, std::unique_ptr<Watch>> watches_ PELLIX_GUARDED_BY(mu_);
  std::unordered_map<std::string, ULONG_PTR> by_dir_ PELLIX_GUARDED_BY(mu_);
  std::jthread thread_;
};

}  // namespace

Result<std::unique_ptr<Notifier>> NewSystemNotifier(NotifierSink sink) {
  HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
  if (port == nullptr) return Win32Error("start watching for changes", GetLastError());
  return std::unique_ptr<Notifier>(new WinNotifier(port, std::move(sink)));
}

}  // namespace pellix::engine
