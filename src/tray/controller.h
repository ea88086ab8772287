// The tray controller: the notification-area icon and its menu, kept in
// step with the engine's status, and the shell helpers that open links,
// folders and the status page's app window.
//
// Run creates the seventeen native rows once, then rebuilds the menu model
// from every status change (at most once per Rebuild interval, never delaying
// the first change nor losing the last) and touches only the rows, icon and
// tooltip that changed. A click becomes the row's action word, handed to Do
// on a task of its own, so clicks never wait for each other.
//
// Threads: Run blocks the calling thread in the native tray loop; Refresh,
// the shell helpers and the callbacks may run on any thread.
#ifndef PELLIX_TRAY_CONTROLLER_H_
#define PELLIX_TRAY_CONTROLLER_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/latest.h"
#include "status/status.h"
#include "tray/menu_model.h"

namespace pellix::tray {

using LineFunc = std::function<void(std::string_view line)>;

// A status feed: `updates` holds the newest status; cancel ends it.
struct StatusFeed {
  std::shared_ptr<Latest<status::Status>> updates;
  std::function<void()> cancel;
};

struct Options {
  std::function<status::Status()> status;
  std::function<StatusFeed()> subscribe;
  std::function<void(const Action&)> do_action;
  std::function<UIState()> ui;
  LineFunc log;
  // Least time between two menu rebuilds; 250 ms when zero or negative.
  std::chrono::milliseconds rebuild{0};
  std::function<void()> on_ready;
  std::function<void()> on_exit;
};

// Runs the tray until it goes away (Quit, or the native loop ending). A
// failure of the native tray is logged and ends the call.
void Run(Options options);

// Asks the running tray to go away; does nothing when none runs.
void Quit();

// Rebuilds and applies the menu now; does nothing when no tray runs.
void Refresh();

// Opens an "http://" or "https://" address with the system's URL handler;
// any other address is refused.
Error OpenURL(const std::string& address);
// Opens a folder in the file manager; a blank path is refused.
Error OpenPath(const std::string& folder);
// Opens an address as a chromeless browser window; when no browser that
// can do that starts, `fallback` (when given) opens it instead.
Error OpenAppWindow(const std::string& address,
                    const std::function<Error(const std::string&)>& fallback = nullptr);
// Opens a local page file (a launch file, fsx/launch_file.h) as a
// chromeless browser window, the browser given the file's "file:///"
// address; when no browser that can do that starts, `fallback` (when given)
// gets the file's path. Anything but an absolute path to an ".html" file is
// refused.
Error OpenAppWindowFile(const std::string& path,
                        const std::function<Error(const std::string&)>& fallback = nullptr);
// Opens a local page file with the system's handler for it (the default
// browser); anything but an absolute path to an ".html" file is refused.
Error OpenPageFile(const std::string& path);

}  // namespace pellix::tray

#endif  // PELLIX_TRAY_CONTROLLER_H_
