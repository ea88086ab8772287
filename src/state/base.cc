#include "state/base.h"

#include "pathx/path.h"
#include "state/store.h"

namespace pellix::state {

size_t Base::Size() const { return entries_.size(); }

bool Base::Contains(std::string_view key) const {
  return entries_.find(std::string(key)) != entries_.end();
}

std::optional<Entry> Base::Get(std::string_view key) const {
  auto it = entries_.find(std::string(key));
  if (it == entries_.end()) return std::nullopt;
  return it->second;
}

void Base::Put(std::string_view key, const Entry& entry) { entries_[std::string(key)] = entry; }

void Base::Put(std::string_view key, Entry&& entry) {
  entries_[std::string(key)] = std::move(entry);
}

void Base::Put(const Entry& entry) { Put(pathx::Fold(entry.path), entry); }

bool Base::Drop(std::string_view key) { return entries_.erase(std::string(key)) > 0; }

void Base::Apply(const std::vector<BaseChange>& changes) {
  for (const BaseChange& c : changes) {
    if (c.remove) {
      Drop(c.key);
    } else if (c.entry) {
      Put(c.key, *c.entry);
    }
  }
}

std::vector<std::string> Base::KeysUnder(std::string_view key) const {
  std::vector<std::string> out;
  for (const auto& [k, e] : entries_) {
    if (key.empty() || k == key ||
        (k.size() > key.size() && k.compare(0, key.size(), key) == 0 && k[key.size()] == '/')) {
      out.push_back(k);
    }
  }
  return out;
}

void Base::ForEach(const std::function<void(std::string_view, const Entry&)>& fn) const {
  for (const auto& [k, e] : entries_) fn(k, e);
}

void Base::Clear() { entries_.clear(); }

void Base::Reserve(size_t n) { entries_.reserve(n); }

Base ToBase(BaseMap map) {
  Base b;
  b.Reserve(map.size());
  for (auto& [k, e] : map) b.Put(k, e);
  return b;
}

bool Base::operator==(const Base& o) const { return entries_ == o.entries_; }

}  // namespace pellix::state
