/*
 * Turns what the Backend reports into the texts and flags of one page view. BuildView reads status
 * and info first, because the link check, the explanation and several flags derive from them, then
 * adds folders, activity, transfers and autostart. A failed folder or autostart read leaves its
 * mark in the view and does not stop the rest. The small text helpers hold the shared rules for
 * sentences, counts and local times.
 */
#include "trayui/view.h"

#include <chrono>

#include "base/text.h"
#include "trayui/local_time.h"

namespace pellix::trayui::detail {

namespace {

// Drops fractions of a second before converting to local time; on false, tm must not be used.
bool localParts(status::TimePoint t, std::tm* tm) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  return LocalTm(static_cast<std::time_t>(secs), tm);
}

}  // namespace

std::string Sentence(std::string text) {
  text = UpperFirst(std::move(text));
  while (!text.empty() && (text.back() == ' ' || text.back() == '\n')) text.pop_back();
  // Trailing blanks are gone by now, so "disk full \n" becomes "Disk full." while "Done!" stays as
  // it is. Empty text stays empty.
  if (!text.empty() && !HasSuffix(text, ".") && !HasSuffix(text, "!") && !HasSuffix(text, "?") &&
      !HasSuffix(text, "\u2026")) {
    text += '.';
  }
  return text;
}

std::string Count(int64_t n, std::string_view one, std::string_view many) {
  return StrFormat("%lld ", static_cast<long long>(n)) + std::string(n == 1 ? one : many);
}

std::string ClockTime(status::TimePoint t) {
  std::tm tm{};
  if (!localParts(t, &tm)) return "";
  return StrFormat("%02d:%02d", tm.tm_hour, tm.tm_min);
}

std::string LongTime(status::TimePoint t) {
  static const char* const kMonths[] = {"January", "February", "March",     "April",
                                        "May",     "June",     "July",      "August",
                                        "September", "October", "November", "December"};
  std::tm tm{};
  // The month check keeps the index into kMonths in range.
  if (!localParts(t, &tm) || tm.tm_mon < 0 || tm.tm_mon > 11) return "";
  // tm_year counts from 1900, so 125 prints as 2025.
  return StrFormat("%02d:%02d:%02d on %d %s %d", tm.tm_hour, tm.tm_min, tm.tm_sec, tm.tm_mday,
                   kMonths[tm.tm_mon], tm.tm_year + 1900);
}

View BuildView(Backend& backend, const LogFunc& log) {
  View v;
  v.s = backend.Status();
  v.info = backend.Info();
  // Must run before ExplainFor and update_link, so that both work from the checked address.
  v.s.update_url = SafeLink(v.s.update_url, v.info.links);
  v.state_word = stateWord(v.s.state);
  v.explain = ExplainFor(v.info.links, v.s);
  v.problems = backend.Problems();
  v.signing_in = backend.SigningIn();
  v.paused = v.s.paused;
  v.signed_out = v.s.state == status::State::kSignedOut;
  // The engine keeps the account of the last sign-in after a sign-out, so
  // an empty one means nobody has signed in here yet.
  v.first_start = v.signed_out && v.s.account.empty();
  if (v.first_start) v.state_word = "Not signed in";
  v.has_holds = v.s.held_deletes > 0;
  v.update_link = v.s.update_url.empty() ? v.info.links.download : v.s.update_url;
  v.can_sync = !v.signed_out && !v.paused && v.s.state != status::State::kUpdateRequired;

  auto folders = backend.Folders();
  if (folders.ok()) {
    v.folders = std::move(folders).value();
  } else {
    v.folders_note = Sentence(folders.error().Text());
  }
  for (const status::Activity& a : backend.Activity()) {
    // The fields are filled by position and are all strings, so a swapped pair would still
    // compile.
    ActivityRow row{ClockTime(a.at), status::ActivityWords(a.action), a.path, ""};
    if (a.bytes > 0) row.size = humanBytes(a.bytes);
    v.activity.push_back(std::move(row));
  }
  for (const status::Transfer& t : v.s.transfers) {
    TransferRow row{t.path, t.up ? "Uploading" : "Downloading", humanBytes(t.done), 0};
    // Without a known total the row keeps the bytes done alone and 0 percent.
    if (t.total > 0) {
      row.pct = widthClass(t.done, t.total);
      row.done = humanBytes(t.done) + " of " + humanBytes(t.total);
    }
    v.transfers.push_back(std::move(row));
  }
  // A default time point leaves the text empty; otherwise the page would show the clock's epoch as
  // a date.
  if (v.s.last_sync != status::TimePoint{}) v.last_sync = LongTime(v.s.last_sync);
  if (v.s.pending > 0) {
    v.pending = StrFormat("%d to go", v.s.pending);
    if (v.s.pending_bytes > 0) v.pending += ", " + humanBytes(v.s.pending_bytes);
  }
  if (backend.AutostartSupported()) {
    auto on = backend.Autostart();
    // Tells "off" from "unknown": autostart is false in both cases, but only a successful read
    // sets this flag.
    v.autostart_ok = on.ok();
    if (on.ok()) {
      v.autostart = *on;
    } else if (log) {
      log("the autostart setting could not be read: " + on.error().Text());
    }
  }
  return v;
}

}  // namespace pellix::trayui::detail
