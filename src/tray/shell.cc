#include "base/text.h"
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

}  // namespace

Error OpenURL(const std::string& address) {
  if (!webLink(address)) return refused(address);
  return detail::openWithSystem(address, false);
}

Error OpenPath(const std::string& folder) {
  if (TrimSpace(folder).empty()) return Error::New("there is no folder to open yet");
  return detail::openWithSystem(folder, true);
}

Error OpenAppWindow(const std::string& address,
                    const std::function<Error(const std::string&)>& fallback) {
  if (!webLink(address)) return refused(address);
  const std::vector<std::string> args = {"--app=" + address, "--window-size=1024,760"};
  const std::vector<std::string> candidates = detail::appWindowCandidates();
  for (const std::string& c : candidates) {
    if (detail::startProcess(c, args).ok()) return Error();
  }
  if (fallback) return fallback(address);
  if (candidates.empty()) return Error::New("no browser that can show an app window was found");
  std::string tried;
  for (const std::string& c : candidates) tried += (tried.empty() ? "" : ", ") + c;
  return Error::New("none of these could be started: " + tried);
}

}  // namespace pellix::tray
