/*
 * Runs the tray icon and its menu, turning statuses into native row changes and clicks into
 * actions. Run gives the back end a start callback that adds the rows, applies the first menu and
 * starts the watcher thread. The watcher passes subscribed statuses through coalesce to apply,
 * which compares each menu with the last and touches only what differs. A click looks up its row's
 * current action and runs it on a taskGroup thread. mu_ guards the rows, actions and last menu,
 * and is released before the back end is called. A process-wide pointer lets the free Refresh and
 * Quit reach the running controller.
 */
#include "tray/controller.h"

#include <cstdarg>
#include <exception>

#include "base/mutex.h"
#include "base/text.h"
#include "tray/controller_internal.h"

namespace pellix::tray {
namespace detail {
namespace {

constexpr auto kDefaultRebuild = std::chrono::milliseconds(250);
constexpr const char* kWentWrong = "Something went wrong \u2014 see the log";

// The one controller of the process, for Refresh and Quit from anywhere.
Mutex g_mu;
Controller* g_current PELLIX_GUARDED_BY(g_mu) = nullptr;

}  // namespace

taskGroup::~taskGroup() {
  // The tasks are moved out so that the joins happen without mu_ held; a running task that called
  // Start would otherwise wait for the lock forever.
  std::list<task> all;
  {
    MutexLock g(mu_);
    all.swap(tasks_);
  }
  all.clear();  // joins
}

bool taskGroup::Start(std::function<void()> fn) {
  MutexLock g(mu_);
  // Finished tasks are cleared on the next start, since a thread cannot join itself; with done
  // set, the join has almost nothing to wait for.
  tasks_.remove_if([](const task& t) { return t.done->load(); });
  if (tasks_.size() >= kMaxTasks) return false;
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back({std::jthread([fn = std::move(fn), done] {
                      fn();
                      done->store(true);
                    }),
                    done});
  return true;
}

void coalesce(Latest<status::Status>& feed, const Context& stop,
              std::chrono::steady_clock::duration interval,
              const std::function<void(const status::Status&)>& apply) {
  using clock = std::chrono::steady_clock;
  clock::time_point last = clock::time_point::min();
  std::optional<status::Status> pending;
  for (;;) {
    std::optional<status::Status> got;
    if (pending) {
      got = feed.Take(Context::WithDeadline(stop, last + interval));
    } else {
      got = feed.Take(stop);
    }
    // Tested before got, so that stopping drops even a status just taken.
    if (stop.Done()) return;
    if (got) {
      clock::time_point now = clock::now();
      // The min() test comes first because now - min() would overflow.
      if (last == clock::time_point::min() || now - last >= interval) {
        pending.reset();
        apply(*got);
        last = clock::now();
      } else {
        // With a 250 ms interval and an apply at 0, a status at 100 waits, one at 200 replaces it
        // and goes out at 250.
        pending = std::move(got);
      }
      continue;
    }
    if (feed.Closed()) {
      if (pending) apply(*pending);
      return;
    }
    // The interval is over: the waiting status goes out now.
    if (pending) {
      apply(*pending);
      pending.reset();
      last = clock::now();
    }
  }
}

Controller::Controller(Options opts, std::unique_ptr<trayBackend> backend)
    : opts_(std::move(opts)), backend_(std::move(backend)) {}

Controller::~Controller() {
  // The watcher is joined while every member still exists. clicks_ is declared last and so goes
  // first, joining its tasks before the back end they use is destroyed.
  stop_.Cancel();
  if (watcher_.joinable()) watcher_.join();
}

void Controller::logf(const char* fmt, ...) {
  if (!opts_.log) return;
  va_list ap;
  va_start(ap, fmt);
  std::string line = StrFormatV(fmt, ap);
  va_end(ap);
  opts_.log(line);
}

void Controller::safely(const std::string& name, const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    logf("the tray recovered from a failure in %s: %s", name.c_str(),
         ExceptionText(std::current_exception()).c_str());
    setStatusLine(kWentWrong);
  }
}

void Controller::Run() {
  backend_->SetLog(opts_.log);
  try {
    Error err = backend_->Run([this] { safely("startup", [this] { start(); }); },
                              [this] {
                                stop_.Cancel();
                                safely("shutdown", [this] {
                                  if (opts_.on_exit) opts_.on_exit();
                                });
                              });
    if (!err.ok()) logf("the tray icon failed: %s", err.Text().c_str());
  } catch (...) {
    logf("the tray icon failed: %s", ExceptionText(std::current_exception()).c_str());
  }
  // Also stops the watcher when the back end failed or threw without calling its exit callback.
  stop_.Cancel();
}

void Controller::Quit() { backend_->Quit(); }

Menu Controller::build() {
  UIState ui = opts_.ui ? opts_.ui() : UIState{};
  status::Status s = opts_.status ? opts_.status() : status::Status{};
  return MenuForWith(ui, s);
}

void Controller::Refresh() { apply(build()); }

void Controller::start() {
  for (const ItemID& id : ItemIDs()) {
    if (IsSeparator(id)) {
      backend_->AddSeparator();
      continue;
    }
    trayRow* row = backend_->AddItem();
    {
      MutexLock g(mu_);
      items_[id] = row;
    }
    // Only the id is captured: the row's action can change with each menu and is looked up at the
    // click.
    row->OnClick([this, id] { onClick(id); });
  }
  apply(build());
  // Started after the first menu is applied, so that the menu built here cannot overwrite a newer
  // status from the feed.
  watcher_ = std::jthread([this] { statusWatcher(); });
  if (opts_.on_ready) opts_.on_ready();
}

void Controller::statusWatcher() {
  if (!opts_.subscribe) return;
  try {
    StatusFeed feed = opts_.subscribe();
    if (feed.updates) {
      auto interval = opts_.rebuild.count() > 0 ? opts_.rebuild : kDefaultRebuild;
      coalesce(*feed.updates, stop_, interval, [this](const status::Status& s) {
        // A failure in one update is caught here, so the watcher goes on; the outer catch handles
        // one that ends it.
        safely("the menu update", [&] {
          UIState ui = opts_.ui ? opts_.ui() : UIState{};
          apply(MenuForWith(ui, s));
        });
      });
    }
    if (feed.cancel) feed.cancel();
  } catch (...) {
    logf("the tray's status watcher failed and stopped: %s",
         ExceptionText(std::current_exception()).c_str());
    setStatusLine(kWentWrong);
  }
}

void Controller::onClick(const ItemID& id) {
  Action action;
  {
    MutexLock g(mu_);
    auto it = actions_.find(id);
    if (it != actions_.end()) action = it->second;
  }
  if (action.empty() || !opts_.do_action) return;
  bool started = clicks_.Start([this, action] {
    safely("the " + action + " menu item", [&] { opts_.do_action(action); });
  });
  if (!started) {
    logf("the %s menu item was not carried out: too many earlier clicks are still being handled",
         action.c_str());
  }
}

void Controller::apply(const Menu& m) {
  Menu prev;
  bool had = false;
  bool icon_changed = false, tooltip_changed = false;
  std::map<ItemID, trayRow*> rows;
  {
    MutexLock g(mu_);
    prev = std::move(last_);
    had = have_any_;
    last_ = m;
    have_any_ = true;
    actions_.clear();
    for (const Item& it : m.items) actions_[it.id] = it.action;
    rows = items_;
    icon_changed = !had || prev.icon != m.icon;
    tooltip_changed = !had || prev.tooltip != m.tooltip;
    icon_ = m.icon;
    tooltip_ = m.tooltip;
  }
  if (icon_changed) {
    auto icons = loadIcons();
    if (!icons.ok()) {
      logf("the tray icons could not be read: %s", icons.error().Text().c_str());
    } else {
      auto it = icons->find(m.icon);
      if (it == icons->end()) it = icons->find(kIconIdle);
      backend_->SetTemplateIcon(it->second.template_image, it->second.regular);
    }
  }
  if (tooltip_changed) backend_->SetTooltip(m.tooltip);
  for (const Item& it : m.items) {
    auto r = rows.find(it.id);
    if (r == rows.end() || !r->second) continue;
    if (had) {
      const Item* old = nullptr;
      for (const Item& p : prev.items) {
        if (p.id == it.id) old = &p;
      }
      if (old && *old == it) continue;
    }
    trayRow* row = r->second;
    if (it.hidden) {
      row->Hide();
      continue;
    }
    row->SetTitle(it.label);
    row->SetTooltip(it.tooltip);
    if (it.enabled) {
      row->Enable();
    } else {
      row->Disable();
    }
    row->Show();
  }
}

void Controller::setStatusLine(const std::string& text) {
  trayRow* row = nullptr;
  {
    MutexLock g(mu_);
    auto it = items_.find("status");
    if (it != items_.end()) row = it->second;
    // The text bypasses last_, so the next apply must not compare with it; had is then false, and
    // the icon, the tooltip and every row of the menu are written again.
    have_any_ = false;
  }
  if (!row) return;
  row->SetTitle(text);
  row->Show();
}

void runWith(Options opts, std::unique_ptr<trayBackend> backend) {
  Controller c(std::move(opts), std::move(backend));
  {
    MutexLock g(g_mu);
    g_current = &c;
  }
  c.Run();
  // g unlocks before c is destroyed, because c was declared first. The destructor joins click
  // tasks, and one of them calling Refresh or Quit needs g_mu.
  MutexLock g(g_mu);
  g_current = nullptr;
}

void refreshCurrent() {
  MutexLock g(g_mu);
  if (g_current) g_current->Refresh();
}

void quitCurrent() {
  MutexLock g(g_mu);
  if (g_current) g_current->Quit();
}

}  // namespace detail

void Run(Options options) { detail::runWith(std::move(options), detail::newNativeBackend()); }
void Refresh() { detail::refreshCurrent(); }
void Quit() { detail::quitCurrent(); }

}  // namespace pellix::tray
