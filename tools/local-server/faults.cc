/*
 * Parses fault rules from text and keeps them in a list under a mutex. Add() runs each piece of a
 * list through ParseFaultRule() and appends them together, so they keep their written order, which
 * is the order Take() searches. List() reports the rules with their current counts.
 */
#include "faults.h"

#include <cstdlib>

#include "base/mutex.h"
#include "base/text.h"

namespace pellix::localserver {

namespace {
struct KindName {
  FaultKind kind;
  const char* name;
};
constexpr KindName kKinds[] = {
    {FaultKind::kServerError, "500"},   {FaultKind::kHtml, "html"},
    {FaultKind::kBusy, "429"},          {FaultKind::kBusyHeader, "429h"},
    {FaultKind::kWait, "wait"},         {FaultKind::kQuota, "quota"},
    {FaultKind::kDrop, "drop"},         {FaultKind::kDropAfter, "drop_after"},
    {FaultKind::kSlow, "slow"},         {FaultKind::kBadJson, "badjson"},
    {FaultKind::kTruncate, "truncate"}, {FaultKind::kNoRange, "no_range"},
    {FaultKind::kExpired, "expired"},   {FaultKind::kGone, "gone"},
    {FaultKind::kRejectChunk, "reject_chunk"}, {FaultKind::kDropReused, "drop_reused"},
};

bool wholeNumber(std::string_view s, int64_t* out) {
  // Eighteen digits stay below the int64_t maximum of about 9.2e18, so the loop cannot overflow.
  // Signs and spaces are refused, and *out is written only on success.
  if (s.empty() || s.size() > 18) return false;
  int64_t v = 0;
  for (char ch : s) {
    if (ch < '0' || ch > '9') return false;
    v = v * 10 + (ch - '0');
  }
  *out = v;
  return true;
}
}  // namespace

std::string_view FaultKindName(FaultKind k) {
  for (const KindName& n : kKinds) {
    if (n.kind == k) return n.name;
  }
  return "?";
}

Result<FaultRule> ParseFaultRule(std::string_view text) {
  std::string t(TrimSpace(text));
  FaultRule r;
  r.text = t;
  size_t colon = t.find(':');
  if (colon == std::string::npos || colon == 0) {
    return Error::New("fault rule " + Quote(t) + ": expected ACTION:KIND");
  }
  r.action = t.substr(0, colon);
  std::string rest = t.substr(colon + 1);
  // The suffix is cut off before the value is read. For "upload:500=503*2", rest starts as
  // "500=503*2"; the count becomes 2, then the value 503, leaving "500" to match a kind. A star is
  // looked for first, so a rule with both suffixes fails as a bad count.
  if (size_t star = rest.find('*'); star != std::string::npos) {
    std::string n = rest.substr(star + 1);
    rest = rest.substr(0, star);
    if (n == "inf") {
      // Take() lowers only positive counts, so -1 never runs out. A written count of 0 is accepted
      // and never fires.
      r.remaining = -1;
    } else if (!wholeNumber(n, &r.remaining)) {
      return Error::New("fault rule " + Quote(t) + ": bad count");
    }
  } else if (size_t pct = rest.find('%'); pct != std::string::npos) {
    std::string pr = rest.substr(pct + 1);
    rest = rest.substr(0, pct);
    char* end = nullptr;
    r.probability = std::strtod(pr.c_str(), &end);
    // The end pointer must reach the terminator, so "0.5x" is refused.
    if (pr.empty() || *end != '\0' || r.probability < 0 || r.probability > 1) {
      return Error::New("fault rule " + Quote(t) + ": probability must be from 0 to 1");
    }
  }
  if (size_t eq = rest.find('='); eq != std::string::npos) {
    if (!wholeNumber(rest.substr(eq + 1), &r.value)) {
      return Error::New("fault rule " + Quote(t) + ": bad value");
    }
    rest = rest.substr(0, eq);
  }
  for (const KindName& n : kKinds) {
    if (rest == n.name) {
      r.kind = n.kind;
      return r;
    }
  }
  return Error::New("fault rule " + Quote(t) + ": unknown kind " + Quote(rest));
}

Error Faults::Add(std::string_view rules) {
  std::vector<FaultRule> add;
  size_t start = 0;
  // The last piece sets start to size + 1, which ends the loop. Empty pieces, as after a trailing
  // ";", are skipped.
  while (start <= rules.size()) {
    size_t end = rules.find(';', start);
    if (end == std::string_view::npos) end = rules.size();
    std::string_view part = TrimSpace(rules.substr(start, end - start));
    if (!part.empty()) {
      auto r = ParseFaultRule(part);
      if (!r.ok()) return r.error();
      add.push_back(*r);
    }
    start = end + 1;
  }
  // Parsing is finished by now, so the lock covers just the append.
  MutexLock l(mu_);
  rules_.insert(rules_.end(), add.begin(), add.end());
  return Error();
}

void Faults::Clear() {
  MutexLock l(mu_);
  rules_.clear();
}

void Faults::Seed(uint64_t seed) {
  MutexLock l(mu_);
  rnd_.seed(seed);
}

Json Faults::List() const {
  MutexLock l(mu_);
  Json out = Json::array();
  for (const FaultRule& r : rules_) {
    Json j = {{"rule", r.text}, {"action", r.action}, {"kind", FaultKindName(r.kind)}};
    // Zero is a real probability, so the unset mark is negative. Used-up rules stay listed with 0
    // remaining until Clear().
    if (r.probability >= 0) {
      j["probability"] = r.probability;
    } else {
      j["remaining"] = r.remaining;
    }
    out.push_back(std::move(j));
  }
  return out;
}

}  // namespace pellix::localserver
