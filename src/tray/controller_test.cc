// The controller against a recording back end: which native rows, icon and
// tooltip each status touches, throttling, clicks and failures.
#include <gtest/gtest.h>

#include <condition_variable>
#include <stdexcept>

#include "tray/controller.h"
#include "tray/controller_internal.h"

namespace pellix::tray {
namespace {

using namespace std::chrono_literals;
using detail::trayBackend;
using detail::trayRow;
using status::State;
using status::Status;

// Everything the back end was asked to do, in one place under one lock.
struct record {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> row_calls;  // "<row index>:<call>"
  std::vector<std::string> tooltips;
  std::vector<std::string> icons;  // regular bytes
  std::vector<std::string> actions;
  std::vector<std::string> log;
  // Not locked: written while the rows are added, before on_ready lets the test go on.
  int separators = 0;

  void add(std::vector<std::string>& to, std::string v) {
    {
      std::lock_guard<std::mutex> g(mu);
      to.push_back(std::move(v));
    }
    // Woken after mu is released, so a waiter can take the lock at once.
    cv.notify_all();
  }
  // p runs with mu held, so it reads the vectors directly and must not call add or count, which
  // would lock mu again. The 20 seconds pass in full only when the wait fails.
  template <class Pred>
  bool waitFor(Pred p) {
    std::unique_lock<std::mutex> l(mu);
    return cv.wait_for(l, 20s, p);
  }
  size_t count(const std::vector<std::string>& v) {
    std::lock_guard<std::mutex> g(mu);
    return v.size();
  }
};

// Turns each call into a line of text with the row's index, so that a test can compare whole
// sequences. OnClick records nothing and just keeps the handler for the test to call.
class fakeRow : public trayRow {
 public:
  fakeRow(record* r, int index) : r_(r), index_(index) {}
  void OnClick(std::function<void()> fn) override { click = std::move(fn); }
  void Disable() override { call("disable"); }
  void Enable() override { call("enable"); }
  void Hide() override { call("hide"); }
  void SetTitle(const std::string& t) override { call("title=" + t); }
  void SetTooltip(const std::string& t) override { call("tooltip=" + t); }
  void Show() override { call("show"); }
  std::function<void()> click;

 private:
  void call(const std::string& what) { r_->add(r_->row_calls, std::to_string(index_) + ":" + what); }
  record* r_;
  int index_;
};

// Replaces the native loop by a wait for Quit. The rows are added inside Run, on the thread the
// test started, and stay alive until the controller goes.
class fakeBackend : public trayBackend {
 public:
  explicit fakeBackend(record* r) : r_(r) {}
  trayRow* AddItem() override {
    // The index is the size before the push, so the first row is 0 and separators take no number.
    // unique_ptr keeps a row's address fixed as the vector grows; the controller holds plain
    // pointers.
    rows.push_back(std::make_unique<fakeRow>(r_, static_cast<int>(rows.size())));
    return rows.back().get();
  }
  void AddSeparator() override { r_->separators++; }
  void Quit() override {
    std::lock_guard<std::mutex> g(mu_);
    // quit_ is remembered, so a Quit that comes before Run waits is not lost.
    quit_ = true;
    cv_.notify_all();
  }
  Error Run(std::function<void()> on_ready, std::function<void()> on_exit) override {
    on_ready();
    std::unique_lock<std::mutex> l(mu_);
    cv_.wait(l, [&] { return quit_; });
    // Released first, so that the callback may call Quit, which locks mu_.
    l.unlock();
    on_exit();
    return Error();
  }
  void SetLog(LineFunc) override {}
  void SetTemplateIcon(const std::string&, const std::string& regular) override {
    r_->add(r_->icons, regular);
  }
  void SetTooltip(const std::string& t) override { r_->add(r_->tooltips, t); }

  std::vector<std::unique_ptr<fakeRow>> rows;

 private:
  record* r_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool quit_ = false;
};

// Also the fixture's starting status, so a test that applies upToDate() again expects no calls.
Status upToDate(int problems = 0) {
  Status s;
  s.state = State::kUpToDate;
  s.message = "Up to date.";
  s.account = "ann@example.com";
  s.root = "/home/ann/Pellix Files";
  s.problem_count = problems;
  return s;
}

// A running controller over the recording back end, fed by `feed`.
class Running : public ::testing::Test {
 protected:
  void start(std::chrono::milliseconds rebuild = 250ms,
             std::function<void(const Action&)> do_action = nullptr) {
    auto backend = std::make_unique<fakeBackend>(&rec_);
    // Kept to reach the rows for clicks; valid only until runWith returns, as the controller owns
    // the back end.
    backend_ = backend.get();
    Options o;
    o.status = [this] {
      std::lock_guard<std::mutex> g(mu_);
      return current_;
    };
    o.subscribe = [this] { return StatusFeed{feed_, [this] { feed_->Close(); }}; };
    o.do_action = do_action ? do_action : [this](const Action& a) { rec_.add(rec_.actions, a); };
    o.ui = [] { return UIState{}; };
    o.log = [this](std::string_view l) { rec_.add(rec_.log, std::string(l)); };
    o.rebuild = rebuild;
    o.on_ready = [this] {
      std::lock_guard<std::mutex> g(mu_);
      ready_ = true;
      ready_cv_.notify_all();
    };
    thread_ = std::jthread([o, b = std::move(backend)]() mutable {
      detail::runWith(std::move(o), std::move(b));
    });
    std::unique_lock<std::mutex> l(mu_);
    // By now the first menu is complete, since on_ready is called after it is applied; tests can
    // count from a known state.
    ASSERT_TRUE(ready_cv_.wait_for(l, 20s, [&] { return ready_; }));
  }
  void TearDown() override {
    // Quit does nothing when a test has already ended the tray itself, and the thread is then no
    // longer joinable.
    if (backend_) Quit();
    if (thread_.joinable()) thread_.join();
  }
  void setCurrent(const Status& s) {
    std::lock_guard<std::mutex> g(mu_);
    current_ = s;
  }
  // Applies the current status through Refresh and returns the row calls it
  // made.
  std::vector<std::string> refreshCalls() {
    // Refresh applies the menu on this thread, so the new calls are in when it returns. This holds
    // while nothing is put into the feed, as the watcher would add calls of its own.
    size_t before = rec_.count(rec_.row_calls);
    Refresh();
    std::lock_guard<std::mutex> g(rec_.mu);
    return {rec_.row_calls.begin() + static_cast<long>(before), rec_.row_calls.end()};
  }
  void click(int row) { backend_->rows[static_cast<size_t>(row)]->click(); }

  record rec_;
  fakeBackend* backend_ = nullptr;
  std::shared_ptr<Latest<Status>> feed_ = std::make_shared<Latest<Status>>();
  std::mutex mu_;
  std::condition_variable ready_cv_;
  bool ready_ = false;
  Status current_ = upToDate();
  // Declared last, so destroyed first: the join happens while the record and feed it uses still
  // exist.
  std::jthread thread_;
};

TEST_F(Running, RowsCreatedOnceAndOnlyChangesTouched) {
  start();
  EXPECT_EQ(backend_->rows.size(), 13u);
  EXPECT_EQ(rec_.separators, 4);
  EXPECT_EQ(rec_.count(rec_.icons), 1u);
  EXPECT_EQ(rec_.tooltips, std::vector<std::string>{"Pellix Files \u2014 Up to date."});
  {
    std::lock_guard<std::mutex> g(rec_.mu);
    // The first row is the status line: title, tooltip, disabled, shown.
    std::vector<std::string> first(rec_.row_calls.begin(), rec_.row_calls.begin() + 4);
    EXPECT_EQ(first, (std::vector<std::string>{"0:title=Up to date.",
                                               "0:tooltip=ann@example.com \u00b7 /home/ann/Pellix Files",
                                               "0:disable", "0:show"}));
    // A hidden row gets a single hide and no title or state, so row 1 takes up only one call.
    EXPECT_EQ(rec_.row_calls[4], "1:hide") << "nothing needs attention";
  }

  struct Case {
    const char* name;
    Status status;
    std::vector<std::string> want;
  };
  Status paused = upToDate(3);
  paused.paused = true;
  // The order matters: each case is compared with the menu the one before it left. The paused
  // status keeps the 3 problems of the second case, so row 6 is not touched again.
  const Case cases[] = {
      {"an equal status touches nothing", upToDate(), {}},
      {"a problem count touches only its row", upToDate(3),
       {"6:title=Problems (3)\u2026", "6:tooltip=", "6:enable", "6:show"}},
      {"pausing changes the pause row and disables sync now", paused,
       {"4:title=Sync now", "4:tooltip=", "4:disable", "4:show", "5:title=Resume syncing",
        "5:tooltip=", "5:enable", "5:show"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    size_t icons = rec_.count(rec_.icons), tips = rec_.count(rec_.tooltips);
    setCurrent(c.status);
    EXPECT_EQ(refreshCalls(), c.want);
    EXPECT_EQ(rec_.count(rec_.icons), icons) << "the icon stays";
    EXPECT_EQ(rec_.count(rec_.tooltips), tips) << "the tooltip stays";
  }

  Status offline = upToDate();
  offline.state = State::kOffline;
  offline.message = "Pellix Files cannot be reached.";
  setCurrent(offline);
  (void)refreshCalls();
  EXPECT_EQ(rec_.count(rec_.icons), 2u);
  EXPECT_EQ(rec_.tooltips.back(), "Pellix Files \u2014 Pellix Files cannot be reached.");
}

TEST_F(Running, ClicksBecomeActions) {
  std::atomic<bool> fail_next{true};
  start(250ms, [&](const Action& a) {
    if (a == "sync_now" && fail_next.exchange(false)) throw std::runtime_error("boom");
    rec_.add(rec_.actions, a);
  });
  click(0);  // the status line has no action
  click(11);  // the account row
  // Each click with an action runs on its own task, so the result has to be waited for. The
  // handler on row 0 finds an empty action and starts nothing.
  ASSERT_TRUE(rec_.waitFor([&] { return rec_.actions.size() == 1; }));
  EXPECT_EQ(rec_.actions[0], "sign_out");

  // A handler that fails is logged, the status line says so, and the next
  // status rewrites every row even though nothing changed.
  click(4);
  // The log line is written before the status line is changed, and show is the last call of that
  // change, so seeing it means the recovery is complete.
  ASSERT_TRUE(rec_.waitFor([&] {
    return !rec_.log.empty() && !rec_.row_calls.empty() &&
           rec_.row_calls.back() == "0:show";
  }));
  EXPECT_EQ(rec_.log[0], "the tray recovered from a failure in the sync_now menu item: boom");
  {
    std::lock_guard<std::mutex> g(rec_.mu);
    EXPECT_EQ(rec_.row_calls[rec_.row_calls.size() - 2],
              "0:title=Something went wrong \u2014 see the log");
  }
  auto calls = refreshCalls();
  // Of 13 rows, 11 are shown with title, tooltip, state and show, and 2 get only hide: 11 * 4 + 2
  // = 46 calls.
  EXPECT_EQ(calls.size(), 11u * 4 + 2) << "every shown row rewritten, attention and update hidden";

  click(4);
  ASSERT_TRUE(rec_.waitFor([&] { return rec_.actions.size() == 2; }));
  EXPECT_EQ(rec_.actions[1], "sync_now");
}

TEST_F(Running, TenChangesIn100msGiveTwoRebuilds) {
  start(500ms);
  size_t base = rec_.count(rec_.tooltips);
  Status s = upToDate();
  s.message = "change 0";
  feed_->Put(s);
  // Waiting here makes sure that change 0 was taken; otherwise a later Put could replace it in the
  // feed.
  ASSERT_TRUE(rec_.waitFor([&] { return rec_.tooltips.size() == base + 1; }));
  for (int i = 1; i < 10; ++i) {
    s.message = "change " + std::to_string(i);
    feed_->Put(s);
  }
  // Changes 1 to 9 fall within the 500 ms after change 0, so each replaces the one waiting and
  // only 9 comes out.
  ASSERT_TRUE(rec_.waitFor([&] { return rec_.tooltips.size() == base + 2; }));
  // Closing the feed ends the watcher; nothing else was pending.
  feed_->Close();
  Quit();
  thread_.join();
  std::lock_guard<std::mutex> g(rec_.mu);
  EXPECT_EQ(rec_.tooltips.size(), base + 2);
  EXPECT_EQ(rec_.tooltips[base], "Pellix Files \u2014 change 0");
  EXPECT_EQ(rec_.tooltips[base + 1], "Pellix Files \u2014 change 9");
}

TEST(Coalesce, ClosingAppliesTheWaitingStatusStoppingDropsIt) {
  for (bool close : {true, false}) {
    SCOPED_TRACE(close ? "feed closed" : "stopped");
    Latest<Status> feed;
    Context stop = Context::WithCancel(Context::Background());
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::string> applied;
    std::jthread t([&] {
      // With an hour's interval the second status cannot go out by time; only closing the feed can
      // release it.
      detail::coalesce(feed, stop, 1h, [&](const Status& s) {
        std::lock_guard<std::mutex> g(mu);
        applied.push_back(s.message);
        cv.notify_all();
      });
    });
    Status s;
    s.message = "first";
    feed.Put(s);
    {
      std::unique_lock<std::mutex> l(mu);
      ASSERT_TRUE(cv.wait_for(l, 20s, [&] { return applied.size() == 1; }));
    }
    s.message = "second";
    feed.Put(s);
    if (close) {
      feed.Close();
    } else {
      // Whether or not the second status was already taken, it is dropped, since coalesce tests
      // stop before it looks at what it got.
      stop.Cancel();
    }
    t.join();
    std::vector<std::string> want = {"first"};
    if (close) want.push_back("second");
    EXPECT_EQ(applied, want);
  }
}

TEST(Icons, AllSixPresent) {
  auto icons = detail::loadIcons();
  ASSERT_TRUE(icons.ok()) << icons.error().Text();
  EXPECT_EQ(icons->size(), 6u);
  const std::string png_magic = "\x89PNG\r\n\x1a\n";
  for (const auto& [word, set] : *icons) {
    SCOPED_TRACE(word);
    EXPECT_EQ(set.template_image.substr(0, 8), png_magic);
    if (std::string(detail::regularIconType()) == "ico") {
      // The length is given because the bytes include zeros, at which a plain literal would end.
      EXPECT_EQ(set.regular.substr(0, 4), std::string("\0\0\1\0", 4));
    } else {
      EXPECT_EQ(set.regular.substr(0, 8), png_magic);
    }
  }
}

TEST(Shell, OnlyWebLinksAreOpened) {
  EXPECT_EQ(OpenURL("file:///etc/passwd").Text(),
            "refusing to open \"file:///etc/passwd\": only web links are opened");
  bool fell_back = false;
  // The fallback only notes that it ran: a refused address must not reach it either.
  Error e = OpenAppWindow("file:///C:/x", [&](const std::string&) {
    fell_back = true;
    return Error();
  });
  EXPECT_EQ(e.Text(), "refusing to open \"file:///C:/x\": only web links are opened");
  EXPECT_FALSE(fell_back) << "nothing is started for a refused address";
  EXPECT_EQ(OpenPath(" ").Text(), "there is no folder to open yet");
}

}  // namespace
}  // namespace pellix::tray
