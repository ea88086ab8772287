/*
 * Checks Watcher from the outside, by the wake-ups it gives and the folders it has under watch.
 * Rig runs it on a temporary folder with the system's notifier, while HandRig puts in a notifier
 * that the tests drive themselves, to produce lost reports and the watch limit on demand. Reports
 * and wake-ups come on other threads, so the tests poll with WaitUntil, and idleForTest tells them
 * that no wake-up is still pending.
 */
#include "engine/watch.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <random>
#include <thread>

#include <gtest/gtest.h>

#include "fsx/fs.h"
#include "testsupport/temp_dir.h"
#include "testsupport/wait.h"
#include "testsupport/wine.h"

namespace pellix::engine {

namespace {

using namespace std::chrono_literals;

using testsupport::TempDir;

// Appends to the file, or creates it when it cannot be opened. The ASSERTs end only this helper,
// not the test that called it.
void writeFile(const std::string& path, std::string_view text) {
  auto f = fsx::RealFs().OpenForAppend(path);
  if (!f.ok()) f = fsx::RealFs().CreateExcl(path, 0600);
  ASSERT_TRUE(f.ok()) << f.error().Text();
  ASSERT_TRUE(f.value()->Write(std::span<const char>(text.data(), text.size())).ok());
  ASSERT_TRUE(f.value()->Close().ok());
}

// A watcher on a real folder with the system's notifier; counts wake-ups and
// the reports the notifier delivered.
struct Rig {
  // 300 ms keeps the tests short yet is well above the 60 ms between the saves in the first test.
  explicit Rig(std::chrono::milliseconds settle = 300ms) {
    WatcherHost host;
    host.fs = &fsx::RealFs();
    host.root = [this] { return dir.Path(); };
    host.settle = settle;
    host.wake = [this] { ++wakes; };
    host.log = [this](const std::string& line) {
      std::lock_guard<std::mutex> g(mu);
      logs.push_back(line);
    };
    host.notifier = [this](NotifierSink sink) {
      return NewSystemNotifier([this, sink = std::move(sink)](NotifierEvent ev) {
        ++reports;
        sink(std::move(ev));
      });
    };
    auto w = Watcher::newWatcher(std::move(host), ctx);
    // EXPECT, because an ASSERT returns from its function and cannot be used in a constructor; the
    // tests check watcher themselves.
    EXPECT_TRUE(w.ok()) << w.error().Text();
    if (w.ok()) watcher = std::move(w).value();
  }
  ~Rig() {
    // Ends the watcher's thread while dir, wakes and logs, which the callbacks use, still exist.
    if (watcher) watcher->close();
  }
  std::string at(std::string_view rel) const { return fsx::JoinPath(dir.Path(), rel); }
  bool watching(const std::string& p) const { return watcher->watchedForTest().count(p) > 0; }

  TempDir dir;
  Context ctx = Context::WithCancel(Context::Background());
  std::atomic<int> wakes{0};
  std::atomic<int> reports{0};
  std::mutex mu;
  std::vector<std::string> logs;
  std::unique_ptr<Watcher> watcher;
};

TEST(Watcher, SavesInQuickSuccessionWakeOnceAfterTheyStop) {
  Rig rig;
  ASSERT_TRUE(rig.watcher);
  for (int i = 0; i < 3; ++i) {
    writeFile(rig.at("report.txt"), "v" + std::to_string(i));
    std::this_thread::sleep_for(60ms);  // a user saving again, not a wait for a thread
  }
  // With saves near 0, 60 and 120 ms each one moves the deadline, so the wake-up is due about 420
  // ms after the first.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return rig.wakes.load() >= 1; }));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return rig.watcher->idleForTest(); }));
  EXPECT_EQ(rig.wakes.load(), 1);
}

TEST(Watcher, ChangesToIgnoredNamesAndTheWorkingFolderDoNotWake) {
  Rig rig;
  ASSERT_TRUE(rig.watcher);
  // The working folder's own creation is a top-level ".pellix-" entry too.
  ASSERT_TRUE(fsx::RealFs().Mkdir(rig.at(".pellix-tmp"), 0700).ok());
  writeFile(fsx::JoinPath(rig.at(".pellix-tmp"), "dl-0123456789abcdef.part"), "x");
  writeFile(rig.at(".pellix-sync"), "{}");
  writeFile(rig.at("desktop.ini"), "x");
  writeFile(rig.at("report.docx.tmp"), "x");
  // Four entries are made at the top level, each worth at least one report. Waiting for them shows
  // that the notifier spoke, so zero wake-ups come from the filter and not from silence.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return rig.reports.load() >= 4; }));
  // An accepted change would keep this false until its timer had fired and the wake-up was
  // counted.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return rig.watcher->idleForTest(); }));
  EXPECT_EQ(rig.wakes.load(), 0);
  EXPECT_FALSE(rig.watching(rig.at(".pellix-tmp")));
}

TEST(Watcher, NewFolderIsWatchedAndChangesInsideItWake) {
  Rig rig;
  ASSERT_TRUE(rig.watcher);
  ASSERT_TRUE(fsx::RealFs().Mkdir(rig.at("Photos"), 0700).ok());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return rig.watching(rig.at("Photos")); }));
  // Idle means the timer for the new folder has ended; a write before that would only push the
  // same wake-up back.
  ASSERT_TRUE(testsupport::WaitUntil([&] { return rig.wakes.load() == 1 && rig.watcher->idleForTest(); }));
  // Plays the engine's part before a pass: dirty_ is cleared, so the write has to set it again for
  // a second wake-up.
  rig.watcher->resync();
  writeFile(fsx::JoinPath(rig.at("Photos"), "a.jpg"), "jpeg");
  EXPECT_TRUE(testsupport::WaitUntil([&] { return rig.wakes.load() == 2; }));
}

TEST(Watcher, DeletedFolderMadeAgainIsWatchedAgain) {
  if (testsupport::OnWine()) GTEST_SKIP() << "Wine reports nothing when a watched folder is deleted";
  Rig rig;
  ASSERT_TRUE(rig.watcher);
  const std::string sub = rig.at("Docs");
  ASSERT_TRUE(fsx::RealFs().Mkdir(sub, 0700).ok());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return rig.watching(sub); }));
  ASSERT_TRUE(fsx::RealFs().RemoveEmptyDir(sub).ok());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return !rig.watching(sub); }))
      << "the system's end of the watch must drop the folder from the watched set";
  ASSERT_TRUE(fsx::RealFs().Mkdir(sub, 0700).ok());
  ASSERT_TRUE(testsupport::WaitUntil([&] { return rig.watching(sub); }));
  ASSERT_TRUE(testsupport::WaitUntil([&] { return rig.watcher->idleForTest(); }));
  // Removing and remaking the folder may give one wake-up or several, depending on timing, so the
  // test compares with the count so far.
  const int before = rig.wakes.load();
  writeFile(fsx::JoinPath(sub, "b.txt"), "b");
  EXPECT_TRUE(testsupport::WaitUntil([&] { return rig.wakes.load() > before; }));
}

TEST(Watcher, SubfoldersPresentAtStartAreWatchedButIgnoredOnesAreNot) {
  TempDir pre;
  ASSERT_TRUE(fsx::RealFs().MkdirAll(fsx::JoinPath(fsx::JoinPath(fsx::JoinPath(pre.Path(), "a"), "b"), "c"), 0700).ok());
  ASSERT_TRUE(fsx::RealFs().MkdirAll(fsx::JoinPath(fsx::JoinPath(pre.Path(), ".pellix-tmp"), "removed"), 0700).ok());
  WatcherHost host;
  host.fs = &fsx::RealFs();
  host.root = [&] { return pre.Path(); };
  Context ctx = Context::WithCancel(Context::Background());
  auto w = Watcher::newWatcher(std::move(host), ctx);
  ASSERT_TRUE(w.ok()) << w.error().Text();
  // No waiting needed: newWatcher walks the tree on this thread before it returns.
  std::set<std::string> watched = w.value()->watchedForTest();
  EXPECT_TRUE(watched.count(fsx::JoinPath(fsx::JoinPath(fsx::JoinPath(pre.Path(), "a"), "b"), "c")));
  EXPECT_FALSE(watched.count(fsx::JoinPath(pre.Path(), ".pellix-tmp")));
  w.value()->close();
  w.value()->close();  // idempotent
}

// A notifier the test drives by hand, for what a real one cannot do on
// demand: overflow, the watch limit, failing to start.
class HandNotifier : public Notifier {
 public:
  explicit HandNotifier(NotifierSink sink, bool full) : sink_(std::move(sink)), full_(full) {}
  Error Add(const std::string& dir) override {
    // Wrapped with kErrWatchLimit so that addTree's Is test recognises it.
    if (full_) return Error::Wrap(Error::New("no space left on device"), kErrWatchLimit, "watch " + dir);
    return Error();
  }
  // Does nothing, so Send still reaches the watcher after close; the last test relies on that.
  void Close() override {}
  void Send(NotifierEvent ev) { sink_(std::move(ev)); }

 private:
  NotifierSink sink_;
  bool full_;
};

struct HandRig {
  explicit HandRig(bool full) {
    EXPECT_TRUE(fsx::RealFs().MkdirAll(fsx::JoinPath(fsx::JoinPath(dir.Path(), "x"), "y"), 0700).ok());
    WatcherHost host;
    host.fs = &fsx::RealFs();
    host.root = [this] { return dir.Path(); };
    // An hour does not pass during a test, so a wake-up seen with this rig cannot come from the
    // settle timer.
    host.settle = std::chrono::hours(1);
    host.wake = [this] { ++wakes; };
    host.limited = [this](const Error&) { ++limited; };
    host.notifier = [this, full](NotifierSink sink) -> Result<std::unique_ptr<Notifier>> {
      auto n = std::make_unique<HandNotifier>(std::move(sink), full);
      // Borrowed: the watcher owns the notifier, so hand is valid only while watcher lives.
      hand = n.get();
      return std::unique_ptr<Notifier>(std::move(n));
    };
    auto w = Watcher::newWatcher(std::move(host), ctx);
    EXPECT_TRUE(w.ok());
    if (w.ok()) watcher = std::move(w).value();
  }
  TempDir dir;
  Context ctx = Context::WithCancel(Context::Background());
  HandNotifier* hand = nullptr;
  std::atomic<int> wakes{0};
  std::atomic<int> limited{0};
  std::unique_ptr<Watcher> watcher;
};

TEST(Watcher, LostNotificationsWakeAtOnceWithoutWaitingToSettle) {
  HandRig rig(false);
  ASSERT_TRUE(rig.watcher);
  rig.hand->Send(NotifierEvent{NotifierEvent::Kind::kError, "", false, Error::New("overflow")});
  EXPECT_TRUE(testsupport::WaitUntil([&] { return rig.wakes.load() == 1; }));
}

TEST(Watcher, TheWatchLimitIsReportedOnce) {
  HandRig rig(true);
  ASSERT_TRUE(rig.watcher);
  EXPECT_EQ(rig.limited.load(), 1);
  // The failed root was taken out of watched_, so resync tries Add again and meets the limit
  // again; limit_told_ keeps the second failure quiet.
  rig.watcher->resync();
  EXPECT_EQ(rig.limited.load(), 1);
  EXPECT_TRUE(rig.watcher->watchedForTest().empty());
}

TEST(Watcher, ANotifierThatCannotStartIsReturned) {
  WatcherHost host;
  host.fs = &fsx::RealFs();
  // Not called here: the notifier's error is returned before the tree is walked.
  host.root = [] { return std::string("/nowhere"); };
  host.notifier = [](NotifierSink) -> Result<std::unique_ptr<Notifier>> {
    return Error::New("start watching for changes: too many open files");
  };
  Context ctx = Context::WithCancel(Context::Background());
  auto w = Watcher::newWatcher(std::move(host), ctx);
  EXPECT_FALSE(w.ok());
}

TEST(Watcher, EndsWithItsContext) {
  HandRig rig(false);
  ASSERT_TRUE(rig.watcher);
  rig.ctx.Cancel();
  // Joins the loop, so no wake-up can follow; deliver turns away the report sent next because
  // closed_ is set.
  rig.watcher->close();
  rig.hand->Send(NotifierEvent{NotifierEvent::Kind::kError, "", false, Error::New("late")});
  EXPECT_EQ(rig.wakes.load(), 0);
}

}  // namespace
}  // namespace pellix::engine
