/*
 * Turns engine statuses into events, and puts titles and bodies on the screen or, failing that, in
 * the log. Policy::For compares each status with what it kept from earlier ones, so statuses have
 * to arrive in order. Notifier::Send cleans both texts first, then calls the send function outside
 * the lock; mu_ guards just the broken flag. For the toast script, text is escaped as XML and the
 * finished document is then quoted as one script literal.
 */
#include "notify/notify.h"

#include <chrono>
#include <cstdarg>

#include "base/mutex.h"
#include "base/text.h"
#include "notify/notify_internal.h"

namespace pellix::notify {
namespace {

using status::Attention;
using status::State;

constexpr const char* kOpenToSee = "Open Pellix Files to see what to do.";
constexpr auto kSendLimit = std::chrono::seconds(15);
constexpr size_t kMaxChars = 400;

std::string messageOr(const status::Status& s, const char* fallback) {
  return s.message.empty() ? std::string(fallback) : s.message;
}

}  // namespace

std::vector<Event> Policy::For(const status::Status& s) {
  std::vector<Event> out;
  struct Held {
    const char* key;
    bool holds;
    const char* title;
  };
  const Held held[] = {
      {"held_deletes", s.attention == Attention::kHeldDeletes, "Pellix Files needs you"},
      {"storage_full", s.attention == Attention::kStorageFull, "Your Pellix Files storage is full"},
      {"update_required", s.state == State::kUpdateRequired, "Pellix Files needs updating"},
  };
  for (const Held& h : held) {
    // Dropping the key when the condition ends is what lets the next occurrence be told again:
    // held, held, syncing, held gives two events.
    if (!h.holds) {
      active_.erase(h.key);
    } else if (active_.insert(h.key).second) {
      out.push_back({h.key, h.title, messageOr(s, kOpenToSee)});
    }
  }
  // Set before the signed-out test below and not reset afterwards. Starting then signed out leaves
  // it false and gives no event; syncing then signed out gives one, and a second signed-out status
  // in a row gives none because last_ already says so.
  if (s.state != State::kSignedOut && s.state != State::kStarting) past_start_ = true;
  if (s.state == State::kSignedOut && past_start_ && !(have_last_ && last_ == State::kSignedOut)) {
    out.push_back({"signed_out", "Signed out of Pellix Files", s.message});
  }
  if (s.state == State::kUpToDate && !first_sync_) {
    first_sync_ = true;
    out.push_back({"first_sync", "Pellix Files is up to date",
                   "Your Pellix Files folder is now in sync on this computer."});
  }
  last_ = s.state;
  have_last_ = true;
  return out;
}

Policy NewPolicy(bool first_sync_notified) { return Policy(first_sync_notified); }

Notifier::Notifier(LineFunc log, SendFunc send)
    : log_(std::move(log)), send_(send ? std::move(send) : SendFunc(detail::send)) {}

std::shared_ptr<Notifier> New(LineFunc log) { return std::make_shared<Notifier>(std::move(log)); }

void Notifier::logf(const char* fmt, ...) {
  if (!log_) return;
  va_list ap;
  va_start(ap, fmt);
  std::string line = StrFormatV(fmt, ap);
  va_end(ap);
  log_(line);
}

bool Notifier::Broken() const {
  MutexLock g(mu_);
  return broken_;
}

void Notifier::Send(std::string_view title_in, std::string_view body_in) {
  std::string title = detail::clean(title_in);
  std::string body = detail::clean(body_in);
  if (title.empty() && body.empty()) return;
  if (Broken()) {
    logf("notification (not shown, this computer has no working notifications): %s \u2014 %s",
         title.c_str(), body.c_str());
    return;
  }
  // The limit reaches the send function only through this context; nothing here interrupts a call
  // that ignores it.
  Context ctx = Context::WithTimeout(Context::Background(), kSendLimit);
  Error err = send_(ctx, title, body);
  if (err.ok()) return;
  {
    // Two sends that overlap can both pass the check above and both fail; each then sets the flag
    // and logs its own line.
    MutexLock g(mu_);
    broken_ = true;
  }
  logf("notifications are not available on this computer (%s); the tray and the Pellix Files "
       "window will have to say it instead. The message was: %s \u2014 %s",
       err.Text().c_str(), title.c_str(), body.c_str());
}

namespace detail {

std::string clean(std::string_view text) {
  std::string s;
  s.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    char32_t r = DecodeRune(text, i, &len);
    i += len;
    // These three are below 0x20 themselves, so they have to be caught before the branch that
    // drops control characters.
    if (r == '\n' || r == '\r' || r == '\t') {
      s += ' ';
    } else if (r < 0x20 || r == 0x7f) {
      continue;
    } else {
      AppendRune(s, r);
    }
  }
  std::string_view trimmed = TrimSpace(s);
  std::string out;
  out.reserve(trimmed.size());
  // Going byte by byte is enough here: in UTF-8 a space byte is never part of a longer sequence.
  for (char c : trimmed) {
    if (c == ' ' && !out.empty() && out.back() == ' ') continue;
    out += c;
  }
  if (RuneCount(out) <= kMaxChars) return out;
  size_t i = 0;
  // Walks 399 code points to find the byte offset of the cut, so no sequence is split and the
  // ellipsis makes at most 400.
  for (size_t n = 0; n < kMaxChars - 1; ++n) {
    size_t len = 1;
    (void)DecodeRune(out, i, &len);
    i += len;
  }
  out.resize(i);
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out + "\u2026";
}

std::string xmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // A single pass over the input, so the & of an entity just written is not escaped again.
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&apos;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string psString(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    out += c;
    if (c == '\'') out += '\'';
  }
  return out + "'";
}

std::string toastScript(std::string_view title, std::string_view body) {
  std::string doc = "<toast activationType=\"protocol\"><visual><binding template=\"ToastText02\">"
                    "<text id=\"1\">" + xmlEscape(title) + "</text>"
                    "<text id=\"2\">" + xmlEscape(body) + "</text>"
                    "</binding></visual></toast>";
  // Stop makes a failing statement end the script instead of letting the later ones run on.
  const char* lines[] = {
      "$ErrorActionPreference = 'Stop'",
      "[Windows.UI.Notifications.ToastNotificationManager, Windows.UI.Notifications, "
      "ContentType = WindowsRuntime] | Out-Null",
      "[Windows.Data.Xml.Dom.XmlDocument, Windows.Data.Xml.Dom.XmlDocument, "
      "ContentType = WindowsRuntime] | Out-Null",
      "$xml = New-Object Windows.Data.Xml.Dom.XmlDocument",
  };
  std::string script;
  for (const char* l : lines) script += std::string(l) + "\n";
  script += "$xml.LoadXml(" + psString(doc) + ")\n";
  script += "$toast = New-Object Windows.UI.Notifications.ToastNotification $xml\n";
  script += "[Windows.UI.Notifications.ToastNotificationManager]::CreateToastNotifier(" +
            psString(kToastAppID) + ").Show($toast)\n";
  return script;
}

Error withScriptOutput(const Error& run_err, const std::string& output) {
  // The output goes in twice: in the text for people, and as a scriptError detail for code that
  // wants it alone.
  return Error::WrapOpaque(run_err, run_err.Text() + ": " + output)
      .WithDetail(scriptError{output});
}

}  // namespace detail
}  // namespace pellix::notify
