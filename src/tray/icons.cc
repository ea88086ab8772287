/*
 * Finds files by name in the table built into the program, and from them makes the map from each
 * icon word to its regular and template image bytes. loadIcons builds that map on its first call
 * and keeps it for the rest of the process.
 */
#include <mutex>

#include "tray/controller_internal.h"
#include "tray/icons_data.h"

namespace pellix::tray::detail {

Result<std::string_view> embeddedFile(std::string_view name) {
  for (size_t i = 0; i < kEmbeddedFileCount; ++i) {
    if (name == kEmbeddedFiles[i].name) {
      return std::string_view(reinterpret_cast<const char*>(kEmbeddedFiles[i].data),
                              kEmbeddedFiles[i].size);
    }
  }
  return Error::New("open " + std::string(name) + ": file does not exist");
}

Result<std::map<std::string, iconSet>> loadIcons() {
  // The initializer runs once, even with concurrent callers; a failure is kept as well, so later
  // calls return the same error without another look.
  static const Result<std::map<std::string, iconSet>> loaded =
      []() -> Result<std::map<std::string, iconSet>> {
    std::map<std::string, iconSet> out;
    for (const char* word :
         {kIconIdle, kIconSyncing, kIconPaused, kIconAttention, kIconOffline, kIconSignedOut}) {
      std::string w = word;
      auto regular = embeddedFile("icons/tray-" + w + "." + regularIconType());
      if (!regular.ok()) return regular.error();
      auto templ = embeddedFile("icons/tray-" + w + "-template.png");
      if (!templ.ok()) return templ.error();
      if (regular->empty() || templ->empty()) {
        return Error::New("the " + w + " tray icon is empty");
      }
      out[w] = iconSet{std::string(*regular), std::string(*templ)};
    }
    return out;
  }();
  return loaded;
}

}  // namespace pellix::tray::detail
