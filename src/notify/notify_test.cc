/*
 * Exercises the status policy, the text cleaning, the toast script and the notifier's rule for
 * giving up, without needing a desktop. Policy cases are runs of statuses through one Policy,
 * since each answer depends on the statuses before it. The notifier tests pass in their own send
 * function, which counts calls and picks the result, and collect log lines through recorder, so
 * they see both whether a send was tried and what was logged.
 */
#include "notify/notify.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "base/text.h"
#include "notify/notify_internal.h"

namespace pellix::notify {
namespace {

using status::Attention;
using status::State;
using status::Status;

Status st(State s, Attention a = Attention::kNone, std::string message = "") {
  Status out;
  out.state = s;
  out.attention = a;
  out.message = std::move(message);
  return out;
}

std::vector<std::string> keys(const std::vector<Event>& events) {
  std::vector<std::string> out;
  for (const Event& e : events) out.push_back(e.key);
  return out;
}

// Each case replays its steps on a single Policy and compares keys alone; an empty want means the
// status must give no event.
TEST(Policy, EachEventOncePerOccurrence) {
  struct Step {
    Status status;
    std::vector<std::string> want;
  };
  struct Case {
    const char* name;
    bool first_sync_done;
    std::vector<Step> steps;
  };
  const Status held = st(State::kAttention, Attention::kHeldDeletes, "3 files disappeared.");
  // In the last case the Policy sees syncing, signed out twice, starting, then signed out.
  // Starting replaces the last state but does not undo having been past the start, so the second
  // signing out is told as well.
  const Case cases[] = {
      {"held deletes repeated give one event, again after a status without",
       true,
       {{held, {"held_deletes"}},
        {held, {}},
        {held, {}},
        {st(State::kSyncing), {}},
        {held, {"held_deletes"}}}},
      {"storage full and update required are their own keys",
       true,
       {{st(State::kAttention, Attention::kStorageFull), {"storage_full"}},
        {st(State::kUpdateRequired), {"update_required"}},
        {st(State::kUpdateRequired), {}}}},
      {"first up to date gives first sync once",
       false,
       {{st(State::kStarting), {}},
        {st(State::kUpToDate), {"first_sync"}},
        {st(State::kSyncing), {}},
        {st(State::kUpToDate), {}}}},
      {"an earlier run gave first sync", true, {{st(State::kUpToDate), {}}}},
      {"starting signed out gives no signed-out event",
       true,
       {{st(State::kStarting), {}}, {st(State::kSignedOut, Attention::kSignedOut), {}}}},
      {"signed out after syncing gives one, staying signed out none",
       true,
       {{st(State::kSyncing), {}},
        {st(State::kSignedOut, Attention::kSignedOut), {"signed_out"}},
        {st(State::kSignedOut, Attention::kSignedOut), {}},
        {st(State::kStarting), {}},
        {st(State::kSignedOut, Attention::kSignedOut), {"signed_out"}}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Policy p = NewPolicy(c.first_sync_done);
    for (size_t i = 0; i < c.steps.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(keys(p.For(c.steps[i].status)), c.steps[i].want);
    }
  }
}

TEST(Policy, TextsAndFlag) {
  Policy p(false);
  auto ev = p.For(st(State::kAttention, Attention::kHeldDeletes));
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0], (Event{"held_deletes", "Pellix Files needs you",
                          "Open Pellix Files to see what to do."}));
  EXPECT_FALSE(p.FirstSyncNotified());
  // This event has a fixed body and ignores the status message, while the signed-out event further
  // down passes its message on as it is.
  ev = p.For(st(State::kUpToDate, Attention::kNone, "Up to date."));
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0], (Event{"first_sync", "Pellix Files is up to date",
                          "Your Pellix Files folder is now in sync on this computer."}));
  EXPECT_TRUE(p.FirstSyncNotified());
  ev = p.For(st(State::kSignedOut, Attention::kSignedOut, "You were signed out."));
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0], (Event{"signed_out", "Signed out of Pellix Files", "You were signed out."}));
}

TEST(Clean, Texts) {
  std::string long_body(500, 'x');
  // After the two spaces become one this is 402 characters. The cut at 399 leaves 398 letters and
  // a space, and that space goes before the ellipsis is added, so 399 characters come out.
  std::string spaced_cut = std::string(398, 'y') + "  zzz";
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  // The literal with the embedded NUL needs its length given: 8 covers the seven characters and
  // the closing NUL, which is dropped too. Literals are split after a hex escape where the next
  // letter would be read as another hex digit.
  const Case cases[] = {
      {"line break and spaces", "  Pellix\r\n  Files\tis   here ", "Pellix Files is here"},
      {"control characters dropped", std::string("a\x01" "b\x7f" "c\0d", 8), "abcd"},
      {"invalid UTF-8 replaced", "a\xff" "b", "a\ufffd" "b"},
      {"500 characters cut to 399 and an ellipsis", long_body, std::string(399, 'x') + "\u2026"},
      {"cut point after a space drops it", spaced_cut, std::string(398, 'y') + "\u2026"},
      {"exactly 400 kept", std::string(400, 'q'), std::string(400, 'q')},
      {"only control characters", "\x01\x02\n\t", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::clean(c.in), c.want);
  }
}

// The apostrophe is already an XML entity by the time the document is quoted, so psString finds
// none to double in it; the doubling is checked on its own at the end.
TEST(Toast, SpecialCharactersStayInsideTheLiteral) {
  std::string script = detail::toastScript("Ann's & <b>", "body \"quoted\"");
  EXPECT_NE(script.find("<text id=\"1\">Ann&apos;s &amp; &lt;b&gt;</text>"), std::string::npos);
  EXPECT_NE(script.find("<text id=\"2\">body &quot;quoted&quot;</text>"), std::string::npos);
  EXPECT_NE(script.find("template=\"ToastText02\""), std::string::npos);
  EXPECT_NE(script.find("activationType=\"protocol\""), std::string::npos);
  EXPECT_EQ(script.back(), '\n');
  // Every line's single quotes pair up: no text can end a literal early.
  size_t start = 0;
  // The script ends with a line feed, so each line, the last included, has one for find to meet.
  while (start < script.size()) {
    size_t end = script.find('\n', start);
    std::string line = script.substr(start, end - start);
    SCOPED_TRACE(line);
    EXPECT_EQ(std::count(line.begin(), line.end(), '\'') % 2, 0);
    start = end + 1;
  }
  EXPECT_NE(script.find("CreateToastNotifier('{1AC14E77-02E7-4E5D-B744-2EB1AE5198B7}"
                        "\\WindowsPowerShell\\v1.0\\powershell.exe').Show($toast)"),
            std::string::npos);
  EXPECT_EQ(detail::psString("it's"), "'it''s'");
}

TEST(Toast, ScriptErrorKeepsTheRunError) {
  static constexpr Sentinel kRun{"exited with status 1"};
  Error run = Error::From(kRun);
  Error e = detail::withScriptOutput(run, "Cannot find type");
  EXPECT_EQ(e.Text(), "exited with status 1: Cannot find type");
  // The wrapped error has to answer to both: Is finds the original sentinel, As the attached
  // output.
  EXPECT_TRUE(Is(e, kRun));
  ASSERT_NE(As<detail::scriptError>(e), nullptr);
  EXPECT_EQ(As<detail::scriptError>(e)->output, "Cannot find type");
}

// The function fn returns captures this, so a recorder has to outlive the Notifier using it; the
// tests declare it first. They read lines without the mutex, after Send has returned.
struct recorder {
  std::mutex mu;
  std::vector<std::string> lines;
  LineFunc fn() {
    return [this](std::string_view l) {
      std::lock_guard<std::mutex> g(mu);
      lines.emplace_back(l);
    };
  }
};

TEST(Notifier, EmptyMessagesRunNothing) {
  recorder log;
  std::atomic<int> sends{0};
  Notifier n(log.fn(), [&](const Context&, const std::string&, const std::string&) {
    ++sends;
    return Error();
  });
  n.Send("", "");
  // Both texts have characters going in and none once cleaned, so the send function must not run.
  n.Send("\x01\n", " \t");
  EXPECT_EQ(sends.load(), 0);
  EXPECT_TRUE(log.lines.empty());
  n.Send("Title\n", "Body");
  EXPECT_EQ(sends.load(), 1);
  EXPECT_FALSE(n.Broken());
}

TEST(Notifier, FirstFailureStopsTrying) {
  recorder log;
  int sends = 0;
  std::string got_title;
  Notifier n(log.fn(), [&](const Context& ctx, const std::string& title, const std::string&) {
    ++sends;
    got_title = title;
    // The time limit set in Send has to reach the send function.
    EXPECT_TRUE(ctx.Deadline().has_value());
    return Error::New("no toasts here");
  });
  n.Send("Pellix  Files\r\nneeds you", "Look.");
  EXPECT_EQ(got_title, "Pellix Files needs you");
  EXPECT_TRUE(n.Broken());
  // The count stays at 1: this message goes to the log without reaching the send function.
  n.Send("Second", "Message");
  EXPECT_EQ(sends, 1);
  ASSERT_EQ(log.lines.size(), 2u);
  EXPECT_EQ(log.lines[0],
            "notifications are not available on this computer (no toasts here); the tray and the "
            "Pellix Files window will have to say it instead. The message was: Pellix Files needs "
            "you \u2014 Look.");
  EXPECT_EQ(log.lines[1],
            "notification (not shown, this computer has no working notifications): Second "
            "\u2014 Message");
}

}  // namespace
}  // namespace pellix::notify
