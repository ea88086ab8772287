// The status page server: a small web server on the loopback interface that
// shows the page and carries out its buttons.
//
// Any program or web site on the computer can reach a loopback port, so the
// server trusts nobody by default. A browser gets the page only through a
// one-time link from URL(): the server trades the link for a page token of
// its own and sends the browser to the page's address carrying it, so the
// page's reloads and its forms carry the token themselves. Nothing rests on
// a cookie: browsers send the cookies of 127.0.0.1 to every port on it,
// and let every port set them. An action is carried out only when its form
// carries a live page token and the browser says it came from this page
// (its Origin, and Sec-Fetch-Site when sent). Requests naming another host
// (DNS rebinding), coming from another origin or site, using the wrong
// method or content type, or too large are refused before anything is read.
//
// Thread-safe: requests are served on a small pool of threads; URL() and
// Close() may be called from any thread.
#ifndef PELLIX_TRAYUI_SERVER_H_
#define PELLIX_TRAYUI_SERVER_H_

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "trayui/backend.h"

namespace pellix::trayui {

using LogFunc = std::function<void(std::string_view line)>;

// The secure random source; tests replace it to make it fail.
using RandomFunc = std::function<Error(void* buf, size_t n)>;

struct ServerOptions {
  Backend* backend = nullptr;  // required; must outlive the server
  LogFunc log;                 // may be empty: nothing is logged
  // Test hooks: the clock that expires one-time links, and the random source.
  Clock* clock = nullptr;      // default SystemClock()
  RandomFunc random;           // default RandomBytes
};

// How long a one-time link works, and how many may be live at once.
inline constexpr std::chrono::seconds kOpenLinkLife{90};
inline constexpr int kMaxOpenLinks = 16;
// How many opened pages stay connected; opening one more disconnects the
// one idle for longest.
inline constexpr int kMaxPages = 16;

class Server {
 public:
  // Starts serving on 127.0.0.1 at a port the system chooses.
  static Result<std::unique_ptr<Server>> New(Backend* backend, LogFunc log);
  static Result<std::unique_ptr<Server>> New(ServerOptions options);
  ~Server();  // closes
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // "127.0.0.1:<port>".
  std::string Addr() const;
  // A one-time link that opens the page at `section` ("status", "problems",
  // "folders", "activity", "settings", "about", "deletes"; anything else
  // opens the top). It works once, within kOpenLinkLife; `on_used` (when
  // given) runs when it is used, as the browser arrives.
  std::string URL(std::string_view section, std::function<void()> on_used = nullptr);
  // Stops serving; open requests get a short while to finish. A second call
  // does nothing.
  Error Close();

  struct Impl;

 private:
  explicit Server(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pellix::trayui

#endif  // PELLIX_TRAYUI_SERVER_H_
