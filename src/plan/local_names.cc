/*
 * Keeps a sorted map from folded path key to the raw name on disk, holding only names that differ
 * from their NFC form. OnDisk looks up each component under its growing key, while Moved and Gone
 * edit whole key ranges so that no record outlives its item's place.
 */
#include "plan/local_names.h"

#include <vector>

#include "pathx/path.h"

namespace pellix::plan {
namespace {

// Removes the entries below key (not key itself), handing each to take
// with the rest of its key after key. Keys below "a" are one range from
// "a/" on ("a b" and "a.txt" sort between "a" and "a/").
template <class F>
void eraseBelow(std::map<std::string, std::string, std::less<>>& names, const std::string& key,
                F take) {
  const std::string prefix = key + "/";
  for (auto it = names.lower_bound(prefix); it != names.end() && it->first.starts_with(prefix);) {
    take(it->first.substr(key.size()), std::move(it->second));
    it = names.erase(it);
  }
}

}  // namespace

void LocalNames::Set(std::string key, std::string raw) {
  // A composed name also clears an older record, which would otherwise still be found.
  if (pathx::NFC(raw) == raw) {
    names_.erase(key);
    return;
  }
  names_[std::move(key)] = std::move(raw);
}

std::string_view LocalNames::Find(std::string_view key) const {
  auto it = names_.find(key);
  return it == names_.end() ? std::string_view() : std::string_view(it->second);
}

std::string LocalNames::OnDisk(std::string_view p) const {
  if (names_.empty() || p.empty()) return std::string(p);
  std::string out, key;
  out.reserve(p.size());
  for (size_t start = 0; start < p.size();) {
    size_t slash = p.find('/', start);
    if (slash == std::string_view::npos) slash = p.size();
    std::string_view comp = p.substr(start, slash - start);
    start = slash + 1;
    if (!key.empty()) key += '/';
    key += pathx::FoldName(comp);
    if (!out.empty()) out += '/';
    std::string_view raw = Find(key);
    out += raw.empty() ? comp : raw;
  }
  return out;
}

void LocalNames::Moved(std::string_view from, std::string_view to) {
  if (names_.empty()) return;
  const std::string from_key = pathx::Fold(from), to_key = pathx::Fold(to);
  // Records are held aside until the walk ends and `to` is cleared. Inserted earlier, they could
  // be walked again or erased by Gone, as when only letter case changes and both keys are equal.
  std::vector<std::pair<std::string, std::string>> below;
  names_.erase(from_key);
  eraseBelow(names_, from_key, [&](std::string rest, std::string raw) {
    below.emplace_back(to_key + rest, std::move(raw));
  });
  Gone(to);
  for (auto& [k, v] : below) names_[std::move(k)] = std::move(v);
}

void LocalNames::Gone(std::string_view p) {
  if (names_.empty()) return;
  const std::string key = pathx::Fold(p);
  names_.erase(key);
  eraseBelow(names_, key, [](std::string, std::string) {});
}

}  // namespace pellix::plan
