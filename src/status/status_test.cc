/*
 * Pins the words, JSON texts and time texts that front ends read from the status records, so a
 * changed spelling fails here. The enum tests go through ToString and its parsers. The JSON tests
 * write records to text and read them back, comparing whole structs with their defaulted ==.
 */
#include "status/status.h"

#include <gtest/gtest.h>

namespace pellix::status {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(OpKind, Names) {
  struct Case {
    int value;
    std::string_view name;
  };
  const Case cases[] = {
      {0, "none"},
      {1, "rename on Pellix"},
      {2, "move on Pellix"},
      {3, "create folder on Pellix"},
      {4, "delete on Pellix"},
      {5, "upload"},
      {6, "create local folder"},
      {7, "move locally"},
      {8, "move to trash"},
      {9, "download"},
      {10, "compare and keep both if they differ"},
      {11, "keep a conflicted copy"},
      {12, "already in sync"},
      {13, "forget"},
      {14, "none"},
      {255, "none"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    // The enum has the fixed underlying type uint8_t, so 14 and 255 are valid values without an
    // enumerator, and ToString must still answer for them.
    OpKind k = static_cast<OpKind>(c.value);
    EXPECT_EQ(ToString(k), c.name);
    EXPECT_EQ(String(k), c.name);
  }
}

TEST(OpKind, ActivityInWords) {
  // Words that name no kind, the last two here, come back unchanged, so a list can still show
  // them.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"rename on Pellix", "Renamed on Pellix"},
      {"move on Pellix", "Moved on Pellix"},
      {"create folder on Pellix", "Folder created on Pellix"},
      {"delete on Pellix", "Deleted on Pellix"},
      {"upload", "Uploaded"},
      {"create local folder", "Folder created here"},
      {"move locally", "Moved here"},
      {"move to trash", "Moved to the trash"},
      {"download", "Downloaded"},
      {"compare and keep both if they differ", "Compared with Pellix"},
      {"keep a conflicted copy", "Kept a conflicted copy"},
      {"none", "none"},
      {"a word of a newer version", "a word of a newer version"},
  };
  for (const auto& [action, words] : cases) {
    EXPECT_EQ(ActivityWords(action), words) << action;
  }
}

TEST(Words, RoundTrip) {
  // The loops run from 0 to the last enumerator, so values must stay contiguous, and an enumerator
  // added at the end needs the bound moved.
  for (int i = 0; i <= static_cast<int>(State::kUpdateRequired); ++i) {
    State s = static_cast<State>(i);
    EXPECT_EQ(ParseState(ToString(s)), s);
  }
  for (int i = 0; i <= static_cast<int>(Attention::kDiskFull); ++i) {
    Attention a = static_cast<Attention>(i);
    EXPECT_EQ(ParseAttention(ToString(a)), a);
  }
  for (int i = 0; i <= static_cast<int>(ProblemKind::kTransfer); ++i) {
    ProblemKind k = static_cast<ProblemKind>(i);
    EXPECT_EQ(ParseProblemKind(ToString(k)), k);
    // Words must rise strictly in byte order, so a new kind has to be placed by its word, and two
    // equal words fail too.
    if (i > 0) {
      EXPECT_LT(ToString(static_cast<ProblemKind>(i - 1)), ToString(k));
    }
  }
  EXPECT_EQ(ToString(State::kUpToDate), "up_to_date");
  EXPECT_EQ(ToString(Attention::kHeldDeletes), "held_deletes");
  EXPECT_EQ(ToString(ProblemKind::kTooBig), "too_big");
  EXPECT_FALSE(ParseState("Up_To_Date"));
  EXPECT_FALSE(ParseProblemKind(""));
}

TEST(Problem, TextForm) {
  EXPECT_EQ((Problem{"", ProblemKind::kAccess, "No access.", true}).String(), ": No access.");
  EXPECT_EQ((Problem{"a/b", ProblemKind::kName, "Bad.", false}).String(), "a/b: Bad.");
}

TEST(Problem, SortByPathThenKindStable) {
  std::vector<Problem> list = {
      {"b", ProblemKind::kName, "1", false},
      {"a", ProblemKind::kSkipped, "2", false},
      {"b", ProblemKind::kAccess, "3", false},
      {"", ProblemKind::kServer, "4", false},
      {"b", ProblemKind::kName, "5", false},
      {"B", ProblemKind::kName, "6", false},  // byte order: upper case first
  };
  sortProblems(list);
  // The messages number the input order: the empty path (4) comes first, then "B" (6), then "a"
  // (2), then "b" with kAccess (3) ahead of its two kName entries, where 1 stays before 5 because
  // the sort is stable.
  std::string order;
  for (const Problem& p : list) order += p.message;
  EXPECT_EQ(order, "462315");
}

TEST(Json, ActivityLeavesOutKindMessageAndZeroBytes) {
  Activity a{std::chrono::system_clock::time_point(seconds(1714564800) + milliseconds(500)),
             "Docs/a.txt", OpKind::kUpload, "upload", "", 0};
  EXPECT_EQ(DumpJson(ToJson(a)),
            R"({"at":"2024-05-01T12:00:00.5Z","path":"Docs/a.txt","action":"upload"})");
  a.bytes = 12;
  EXPECT_EQ(DumpJson(ToJson(a)),
            R"({"at":"2024-05-01T12:00:00.5Z","path":"Docs/a.txt","action":"upload","bytes":12})");
  auto back = ActivityFromJson(Json::parse(DumpJson(ToJson(a))));
  ASSERT_TRUE(back.ok()) << back.error().Text();
  // The kind is not in the text, yet == compares it, so the reader must recover kUpload from the
  // action word.
  EXPECT_EQ(*back, a);
}

TEST(Json, StatusMinimalAndFull) {
  Status s;
  s.state = State::kUpToDate;
  s.message = "Up to date.";
  s.version = "1.0.1";
  // Counts and paused are written even when zero or false; empty strings, kNone, an empty transfer
  // list, the zero last_sync and a false update_required are left out. Comparing text also fixes
  // the key order.
  EXPECT_EQ(DumpJson(ToJson(s)),
            R"({"state":"up_to_date","message":"Up to date.","paused":false,"pending":0,)"
            R"("pending_bytes":0,"synced_files":0,"problem_count":0,"held_deletes":0,)"
            R"("held_file_count":0,"version":"1.0.1"})");

  s.state = State::kAttention;
  s.attention = Attention::kHeldDeletes;
  s.account = "a@example.com";
  s.workspace = "w1";
  s.root = "C:\\Users\\a\\Pellix";
  s.device = "LAPTOP";
  s.paused = true;
  s.pending = 3;
  // 2^40 does not fit in 32 bits, so a narrowed byte count would fail the comparison below.
  s.pending_bytes = int64_t{1} << 40;
  s.transfers = {{"a", true, 1, 2}, {"b", false, 0, 5}};
  s.synced_files = 10;
  s.problem_count = 2;
  s.held_deletes = 1;
  s.held_file_count = 7;
  s.last_sync = std::chrono::system_clock::time_point(seconds(1700000000));
  s.last_error = "Could not reach Pellix Files.";
  s.next_retry_in = "5s";
  s.update_available = "1.2.0";
  s.update_url = "https://example.com/d";
  s.update_required = true;
  OrderedJson j = ToJson(s);
  EXPECT_EQ(j["attention"], "held_deletes");
  EXPECT_EQ(j["last_sync"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(j["transfers"][0]["up"], true);
  auto back = StatusFromJson(Json::parse(DumpJson(j)));
  ASSERT_TRUE(back.ok()) << back.error().Text();
  // Each field of Status differs from its default by now, so one that is lost on the way fails
  // here; set a new field above too.
  EXPECT_EQ(*back, s);
}

TEST(Json, ReadersAcceptZeroTimesAndRejectBadWords) {
  // Year 1 means no time at all and reads as TimePoint{}, the same value as a last_sync that was
  // never set.
  auto s = StatusFromJson(Json::parse(
      R"({"state":"offline","message":"x","last_sync":"0001-01-01T00:00:00Z","paused":false})"));
  ASSERT_TRUE(s.ok()) << s.error().Text();
  EXPECT_EQ(s->last_sync, TimePoint{});
  EXPECT_FALSE(StatusFromJson(Json::parse(R"({"state":"dancing"})")).ok());
  EXPECT_FALSE(StatusFromJson(Json::parse(R"({"state":"offline","pending":"3"})")).ok());
  EXPECT_FALSE(ProblemFromJson(Json::parse(R"({"path":"a","kind":"weird"})")).ok());
  auto list = ProblemsFromJson(Json::parse(
      R"([{"path":"","kind":"server","message":"m","retrying":true}])"));
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(list->at(0), (Problem{"", ProblemKind::kServer, "m", true}));
  auto folders = FoldersFromJson(Json::parse(R"([{"path":"A","selected":true}])"));
  ASSERT_TRUE(folders.ok());
  // A missing has_unsynced reads as false and is still written out.
  EXPECT_EQ(DumpJson(ToJson(*folders)), R"([{"path":"A","selected":true,"has_unsynced":false}])");
}

TEST(Time, FormatAndParse) {
  struct Case {
    std::string_view text;
    int64_t unix_ns;
  };
  // The offset is subtracted: 01:00 at +01:00 is midnight UTC, one second after 23:59:59 on the
  // leap day. Half a second before 1970 must format as second 59 plus .5, so whole seconds round
  // down, not toward zero.
  const Case cases[] = {
      {"1970-01-01T00:00:00Z", 0},
      {"2024-02-29T23:59:59.123456789Z", 1709251199123456789},
      {"2024-03-01T01:00:00+01:00", 1709251200000000000},
      {"1969-12-31T23:59:59.5Z", -500000000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = ParseTime(c.text);
    ASSERT_TRUE(t.ok()) << t.error().Text();
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch()).count(),
              c.unix_ns);
    EXPECT_EQ(ParseTime(FormatTime(*t)).value(), *t);
  }
  // A date alone, a time without a zone and text after the zone are errors.
  EXPECT_FALSE(ParseTime("2024-05-01").ok());
  EXPECT_FALSE(ParseTime("2024-05-01T12:00:00").ok());
  EXPECT_FALSE(ParseTime("2024-05-01T12:00:00Zjunk").ok());
}

}  // namespace
}  // namespace pellix::status
