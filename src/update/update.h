// The update check: reads a small JSON manifest that says which version is
// the newest and which is the oldest still accepted. It only reports; it
// never downloads or runs anything. The manifest must come from the
// configured server's host, and the download link it gives is pinned to the
// manifest's own host, because that link is shown to the user.
//
// A Checker is a plain configuration; Check may run on any thread.
#ifndef PELLIX_UPDATE_UPDATE_H_
#define PELLIX_UPDATE_UPDATE_H_

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "api/http_client.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"

namespace pellix::update {

struct Download {
  std::string url;
  int64_t size = 0;
  std::string sha256;
};

struct Manifest {
  std::string version;
  std::string released;
  std::string notes;
  std::string min_supported;
  std::string url;
  std::map<std::string, Download> downloads;
};

// What one check found.
struct CheckResult {
  Clock::TimePoint checked;
  std::string latest;  // the manifest's version
  std::string min;     // its oldest supported version
  std::string url;     // the pinned download link
  std::string notes;   // cleaned
  bool available = false;
  bool required = false;
};

struct Checker {
  std::string manifest_url;               // empty: the default manifest address
  // Its transport is required; without a redirect policy,
  // checkManifestRedirect.
  api::HTTPClient client{nullptr, nullptr, std::chrono::seconds(20)};
  Clock* clock = nullptr;                 // absent: the system clock
  std::string server_base;                // may be empty: any allowed host

  Result<CheckResult> Check(const Context& ctx, const std::string& current) const;
};

// -1, 0 or 1 as version a is lower than, equal to or higher than b.
int Compare(std::string_view a, std::string_view b);

// The pieces of the check, for tests.
Error validateManifestURL(const std::string& manifest, const std::string& server_base);
Error checkManifestRedirect(api::Request& next, const std::vector<api::Request>& via);
std::string pinnedLink(const std::string& link, const std::string& manifest);
std::string cleanNotes(std::string_view notes);
Result<Manifest> decodeManifest(std::string_view text);

}  // namespace pellix::update

#endif  // PELLIX_UPDATE_UPDATE_H_
