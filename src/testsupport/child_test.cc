/*
 * Checks starting, capturing, waiting for and killing child processes by using the test binary as
 * its own child. A namespace-scope initializer runs before main: with the mode variable set, it
 * plays the requested child and exits, so no test runs in that process. Most tests build options
 * that restart the binary in a mode, then compare its streams, exit code or output file. The
 * environment test starts no process and checks the computed list directly.
 */
#include "testsupport/child.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "testsupport/temp_dir.h"

namespace pellix::testsupport {
namespace {

using namespace std::chrono_literals;
using Output = ChildOptions::Output;

// A copy of this program started with kMode set acts as a child instead of
// running the tests.
constexpr const char* kMode = "PELLIX_KIT_CHILD";
constexpr size_t kBig = 1 << 20;

// The result becomes the child's exit code. An unknown mode gives 99, so a misspelt one fails the
// exit code checks instead of passing for success.
int actAsChild(const std::string& mode) {
  if (mode == "echo") {
    const char* v = std::getenv("KIT_VALUE");
    std::fputs(v ? v : "(unset)", stdout);
    std::fputs("to error", stderr);
    return 3;
  }
  if (mode == "big") {
    // More than any pipe holds, on both streams: a parent that read one
    // stream to its end before the other would stall the child.
    std::string chunk(kBig, 'o');
    // stderr goes first and in full, so a parent that read stdout to its end first would wait for
    // a child that is itself blocked on stderr.
    std::fwrite(chunk.data(), 1, chunk.size(), stderr);
    std::fwrite(chunk.data(), 1, chunk.size(), stdout);
    return 0;
  }
  if (mode == "hold") {
    // Runs until it is killed.
    for (;;) std::this_thread::sleep_for(1h);
  }
  return 99;
}

[[maybe_unused]] const bool kChildHook = [] {
  const char* mode = std::getenv(kMode);
  if (mode != nullptr && *mode != 0) {
    int code = actAsChild(mode);
    // _Exit does not flush stdio buffers, so without these two calls output held back for a pipe
    // or file would be lost.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(code);
  }
  return true;
}();

ChildOptions self(const std::string& mode) {
  ChildOptions o;
  o.args = {SelfProgram()};
  o.env = {{kMode, mode}};
  return o;
}

TEST(ChildEnvironment, DropsReplacesAndAdds) {
  const std::vector<std::string> parent = {"PATH=/bin", "PELLIX_LOG=x", "Pellix_Sync_Root=y",
                                           "HOME=/home/a", "=C:=C:\\work", "Keep=1"};
  struct Case {
    const char* name;
    ChildOptions o;
    bool ignore_case;
    std::vector<std::string> want;
  };
  // The order of the expected lists matters: kept entries stay in the parent's order and set ones
  // follow, so HOME=/tmp/h comes after Keep=1. The entry "=C:=C:\work" has the name "=C:", so its
  // leading equals sign must not be taken for the separator.
  const Case cases[] = {
      {"nothing asked keeps everything", {}, false, parent},
      {"the program's own variables go",
       {.drop_pellix = true},
       false,
       {"PATH=/bin", "Pellix_Sync_Root=y", "HOME=/home/a", "=C:=C:\\work", "Keep=1"}},
      // Windows names ignore case, so a PELLIX_ variable in any case goes.
      {"the program's own variables in any case",
       {.drop_pellix = true},
       true,
       {"PATH=/bin", "HOME=/home/a", "=C:=C:\\work", "Keep=1"}},
      {"unset and replaced names",
       {.unset = {"keep"}, .env = {{"HOME", "/tmp/h"}, {"NEW", "v"}}},
       false,
       {"PATH=/bin", "PELLIX_LOG=x", "Pellix_Sync_Root=y", "=C:=C:\\work", "Keep=1", "HOME=/tmp/h",
        "NEW=v"}},
      {"unset ignoring case",
       {.unset = {"keep", "=c:"}},
       true,
       {"PATH=/bin", "PELLIX_LOG=x", "Pellix_Sync_Root=y", "HOME=/home/a"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(detail::ChildEnvironment(parent, c.o, c.ignore_case), c.want);
  }
}

TEST(Child, RunKeepsBothStreamsTheExitCodeAndTheEnvironment) {
  ChildOptions o = self("echo");
  o.env.emplace_back("KIT_VALUE", "a value with spaces");
  ChildRun r = RunChild(o);
  EXPECT_EQ(r.failure, "");
  EXPECT_EQ(r.exit_code, 3);
  EXPECT_EQ(r.out, "a value with spaces");
  EXPECT_EQ(r.err, "to error");
}

TEST(Child, LargeOutputOnBothStreamsDoesNotStall) {
  ChildRun r = RunChild(self("big"));
  EXPECT_EQ(r.failure, "");
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out.size(), kBig);
  EXPECT_EQ(r.err.size(), kBig);
}

TEST(Child, WaitTellsARunningProgramAndKillEndsIt) {
  Result<std::unique_ptr<Child>> c = Child::Start(self("hold"));
  ASSERT_TRUE(c.ok()) << c.error().Text();
  // A zero limit only polls: nullopt means the child is still running.
  EXPECT_EQ((*c)->Wait(0ms), std::nullopt);
  (*c)->Kill();
  EXPECT_EQ((*c)->Wait(0ms), -1);
}

TEST(Child, OutputToAFileAppendsOrStartsItAfresh) {
  TempDir dir;
  const std::string file = dir.WriteFile("out.txt", "before|");
  ChildOptions o = self("echo");
  o.env.emplace_back("KIT_VALUE", "v");
  o.output_file = file;
  // Both streams go to the file, in whatever order the child flushed them.
  const size_t one_run = std::string("v").size() + std::string("to error").size();
  struct Case {
    Output output;
    bool keeps_before;
  };
  // The append case has to run first, since truncating removes "before|". One run writes 1 + 8 = 9
  // bytes, so the file grows from 7 to 16 bytes, and the truncating run then leaves 9.
  for (Case c : {Case{Output::kAppendFile, true}, Case{Output::kTruncateFile, false}}) {
    o.output = c.output;
    Result<std::unique_ptr<Child>> child = Child::Start(o);
    ASSERT_TRUE(child.ok()) << child.error().Text();
    // The child must have ended before the file is read, or the text could be incomplete.
    EXPECT_EQ((*child)->Wait(60s), 3);
    std::string text = ReadFile(file);
    EXPECT_EQ(text.rfind("before|", 0) == 0, c.keeps_before) << text;
    EXPECT_EQ(text.size(), (c.keeps_before ? std::string("before|").size() : 0) + one_run) << text;
  }
}

TEST(Child, AMissingProgramDoesNotStart) {
  TempDir dir;
  ChildOptions o;
  o.args = {dir.Join("no-such-program")};
  EXPECT_FALSE(Child::Start(o).ok());
  // RunChild has no error result to return, so a failed start has to show in the failure text.
  EXPECT_NE(RunChild(o).failure, "");
}

}  // namespace
}  // namespace pellix::testsupport
