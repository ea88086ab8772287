/*
 * Checks what the tray is asked to open, then hands it to the platform code in detail. Web
 * addresses and page files must pass a check on their text first, and a refused one reaches
 * neither a browser nor the fallback. App windows try the candidate browsers in order; the other
 * calls go straight to the system's handler.
 */
#include "base/text.h"
#include "fsx/launch_file.h"
#include "tray/controller.h"
#include "tray/controller_internal.h"

namespace pellix::tray {
namespace {

bool webLink(const std::string& address) {
  return HasPrefix(address, "http://") || HasPrefix(address, "https://");
}

Error refused(const std::string& address) {
  return Error::New("refusing to open " + Quote(address) + ": only web links are opened");
}

// An absolute path to a web page file: what may be handed to a browser, or
// to the system's handler, as a page to show.
bool pageFile(const std::string& path) {
  // The size test keeps path[1] and path[2] in range; "C:\" alone, at three characters, fails it.
  bool absolute = HasPrefix(path, "/") || (path.size() > 3 && path[1] == ':' &&
                                           (path[2] == '\\' || path[2] == '/'));
  return absolute && HasSuffix(path, ".html");
}

Error refusedFile(const std::string& path) {
  return Error::New("refusing to open " + Quote(path) + ": only a local page file is opened");
}

Error appWindow(const std::string& address, const std::string& fallback_target,
                const std::function<Error(const std::string&)>& fallback) {
  const std::vector<std::string> args = {"--app=" + address, "--window-size=1024,760"};
  const std::vector<std::string> candidates = detail::appWindowCandidates();
  for (const std::string& c : candidates) {
    // Success means only that the process started, so a browser that exits at once still ends the
    // search.
    if (detail::startProcess(c, args).ok()) return Error();
  }
  // The fallback's result is final; the errors below are reached only when the caller passed none.
  if (fallback) return fallback(fallback_target);
  if (candidates.empty()) return Error::New("no browser that can show an app window was found");
  std::string tried;
  for (const std::string& c : candidates) tried += (tried.empty() ? "" : ", ") + c;
  return Error::New("none of these could be started: " + tried);
}

}  // namespace

Error OpenURL(const std::string& address) {
  if (!webLink(address)) return refused(address);
  return detail::openWithSystem(address, false);
}

Error OpenPath(const std::string& folder) {
  if (TrimSpace(folder).empty()) return Error::New("there is no folder to open yet");
  // On Windows, true picks Explorer instead of the URL handler; Linux ignores it.
  return detail::openWithSystem(folder, true);
}

Error OpenAppWindow(const std::string& address,
                    const std::function<Error(const std::string&)>& fallback) {
  if (!webLink(address)) return refused(address);
  return appWindow(address, address, fallback);
}

Error OpenAppWindowFile(const std::string& path,
                        const std::function<Error(const std::string&)>& fallback) {
  if (!pageFile(path)) return refusedFile(path);
  // The browser gets a file URL but the fallback the plain path, since OpenPageFile, for one,
  // refuses a URL.
  return appWindow(fsx::FileURL(path), path, fallback);
}

Error OpenPageFile(const std::string& path) {
  if (!pageFile(path)) return refusedFile(path);
  return detail::openWithSystem(path, false);
}

}  // namespace pellix::tray
