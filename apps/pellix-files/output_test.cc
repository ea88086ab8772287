/*
 * Compares the console output with literal expected text, so a change in spacing, wording or line
 * order fails here. The records are built by hand and no daemon is needed. Expected times are made
 * with the same localTime the code under test uses, which lets the tests pass in any time zone.
 */
#include "output.h"

#include <gtest/gtest.h>

#include "platform.h"

namespace pellix::cli {
namespace {

// The rows sit on both sides of the unit changes, such as 1023 and 1024, and go past the last unit
// to show that PB has no upper limit.
TEST(HumanBytesTest, Units) {
  struct Case {
    int64_t n;
    const char* want;
  } cases[] = {
      {0, "0 B"},
      {512, "512 B"},
      {1023, "1023 B"},
      {1024, "1.0 KB"},
      {1536, "1.5 KB"},
      {1048575, "1024.0 KB"},  // the tenth rounds up past the unit
      {1073741824, "1.0 GB"},
      {int64_t{5} << 40, "5.0 TB"},
      {int64_t{3} << 50, "3.0 PB"},
      {int64_t{2048} << 50, "2048.0 PB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(humanBytes(c.n), c.want);
  }
}

TEST(StatusTextTest, Lines) {
  // Only the state is set, so every optional line must be missing.
  status::Status bare;
  bare.state = status::State::kUpToDate;

  status::Status full;
  full.state = status::State::kSyncing;
  full.message = "Syncing: 1 to upload.";
  full.account = "a@example.com";
  full.root = "/home/a/Pellix Files";
  full.synced_files = 12;
  full.pending = 3;
  full.pending_bytes = 1536;
  // The fields are path, upload or not, bytes done and bytes total: the first entry prints as
  // "up", "512 B of 2.0 KB".
  full.transfers = {{"big.bin", true, 512, 2048}, {"in/x.txt", false, 0, 1024}};
  full.held_deletes = 2;
  full.problem_count = 1;
  full.update_available = "1.2.0";
  full.update_url = "https://files.pellix.example/download";
  full.update_required = true;
  full.last_sync = std::chrono::system_clock::from_time_t(1700000000);
  std::tm tm = localTime(full.last_sync);
  char checked[64];
  // The format holds the label and the line break too, so the result is the complete last line of
  // the expected text.
  std::strftime(checked, sizeof checked, "Checked: %Y-%m-%d %H:%M:%S\n", &tm);

  // Counts of exactly 1 check the singular words "file" and "item".
  status::Status ones = bare;
  ones.synced_files = 1;
  ones.pending = 1;
  ones.pending_bytes = 10;
  ones.held_deletes = 1;

  struct Case {
    const char* name;
    bool running;
    status::Status s;
    std::string want;
  } cases[] = {
      {"one of each count", true, ones,
       "State:   up_to_date\n"
       "Synced:  1 file\n"
       "To do:   1 item, 10 B\n"
       "Waiting: 1 item disappeared — pellix-files holds remove|keep\n"},
      {"only the state line", true, bare, "State:   up_to_date\n"},
      {"not running", false, bare,
       "Pellix Files is not running. (pellix-files run)\nState:   up_to_date\n"},
      {"every field", true, full,
       "State:   syncing\n"
       "         Syncing: 1 to upload.\n"
       "Account: a@example.com\n"
       "Folder:  /home/a/Pellix Files\n"
       "Synced:  12 files\n"
       "To do:   3 items, 1.5 KB\n"
       "  up   big.bin  512 B of 2.0 KB\n"
       "  down in/x.txt  0 B of 1.0 KB\n"
       "Waiting: 2 items disappeared — pellix-files holds remove|keep\n"
       "Problems: 1 — pellix-files problems\n"
       "Update:  1.2.0 is available — https://files.pellix.example/download\n"
       "Update:  this version is too old to keep syncing.\n" +
           std::string(checked)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(statusText(c.running, c.s), c.want);
  }
}

TEST(StatusTextTest, JSON) {
  status::Status s;
  s.state = status::State::kPaused;
  s.message = "Syncing is paused.";
  s.paused = true;
  std::string j = statusJSON(false, s);
  // The first 49 characters reach just up to the state's value. They are compared as text because
  // key order and indentation no longer show once the output is parsed.
  EXPECT_EQ(j.substr(0, 49), "{\n  \"running\": false,\n  \"status\": {\n    \"state\": ");
  EXPECT_EQ(j.back(), '\n');
  Json parsed = ParseJson(j).value();
  EXPECT_EQ(parsed["status"]["paused"], true);
  // Reading the status back must give an equal record, so a field lost on the way out or in fails
  // here if equality covers it.
  EXPECT_EQ(status::StatusFromJson(parsed["status"]).value(), s);
}

TEST(ListTextTest, Lists) {
  status::Activity a;
  a.at = std::chrono::system_clock::from_time_t(1700000000);
  a.action = "upload";
  a.path = "Docs/a.txt";
  std::tm tm = localTime(a.at);
  char clock[16];
  std::strftime(clock, sizeof clock, "%H:%M:%S", &tm);
  // "Uploaded" has 8 characters and is padded with 24 blanks to 32; one more blank separates it
  // from the path.
  EXPECT_EQ(activityText({a}),
            std::string(clock) + "  Uploaded                         Docs/a.txt\n");
  EXPECT_EQ(activityText({}), "Nothing has changed yet.\n");

  // An empty path means the problem concerns the sync folder itself, and the output must say so
  // instead of printing a blank line.
  std::vector<status::Problem> problems = {
      {"", status::ProblemKind::kAccess, "The settings folder is shared.", false},
      {"a/b.exe", status::ProblemKind::kName, "Not uploaded: blocked.", false}};
  EXPECT_EQ(problemsText(problems),
            "(the sync folder)\n    The settings folder is shared.\n"
            "a/b.exe\n    Not uploaded: blocked.\n");
  EXPECT_EQ(problemsText({}), "Nothing is stuck.\n");

  // The second flag of each folder differs from nothing in the output: only the first one decides
  // the tick.
  EXPECT_EQ(foldersText({{"Docs", true, false}, {"Docs/Old", false, false}}),
            "[x] Docs\n[ ] Docs/Old\n\nUntick with: pellix-files deselect \"Folder\"\n");
  EXPECT_EQ(foldersText({}), "There are no folders yet.\n");
}

}  // namespace
}  // namespace pellix::cli
