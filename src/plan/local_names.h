// The names local items have on disk where a name is not the NFC form its
// sync path holds: a name written decomposed (NFD) by the system that made
// it, as files copied from a Mac often are. Neither the disks of Windows
// nor those of Linux normalise names, so the item is reached only through
// the name as listed: its own and that of every folder above it. The sync
// path, the base and the server keep the NFC form.
//
// Empty for nearly every folder, and then free to ask. A plain value: copy
// it freely; not safe for a writer beside readers.
#ifndef PELLIX_PLAN_LOCAL_NAMES_H_
#define PELLIX_PLAN_LOCAL_NAMES_H_

#include <cstddef>
#include <map>
#include <string>
#include <string_view>

namespace pellix::plan {

class LocalNames {
 public:
  // Records the name on disk of the item with this path key (a name equal
  // to its NFC form needs no record).
  void Set(std::string key, std::string raw);
  // The name on disk of the item with this key; empty when it is its NFC
  // form (or unknown).
  std::string_view Find(std::string_view key) const;
  // The relative path on disk ("/"-separated) of the sync path p: each
  // component by its recorded name, else as p holds it.
  std::string OnDisk(std::string_view p) const;
  // The item at `from` was renamed or moved by this client to `to`, so it
  // carries to's NFC name now; the names recorded below it move with it.
  void Moved(std::string_view from, std::string_view to);
  // The item at p is gone from its place, with everything below it.
  void Gone(std::string_view p);

  bool Empty() const { return names_.empty(); }
  size_t Size() const { return names_.size(); }
  const std::map<std::string, std::string, std::less<>>& All() const { return names_; }
  bool operator==(const LocalNames&) const = default;

 private:
  // By path key; ordered, so that everything below a key is one range.
  std::map<std::string, std::string, std::less<>> names_;
};

}  // namespace pellix::plan

#endif  // PELLIX_PLAN_LOCAL_NAMES_H_
