#include "logx/logger.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "base/text.h"
#include "testsupport/temp_dir.h"

namespace pellix::logx {
namespace {

using std::chrono::milliseconds;

// 2025-03-07 14:05:09.042 UTC.
const Clock::TimePoint kStart = Clock::TimePoint(milliseconds(1741356309042));

class LoggerTest : public ::testing::Test {
 protected:
  static std::string read(const std::string& p) { return testsupport::ReadFile(p); }
  static bool exists(const std::string& p) { return testsupport::Exists(p); }

  // A 40-byte line: 24 bytes of time stamp, 15 of message, a line feed.
  static std::string msg(char c) { return std::string(15, c); }

  std::shared_ptr<Logger> open(int64_t max_bytes, int keep, Mirror also = nullptr) {
    Result<std::shared_ptr<Logger>> l = Logger::New(path_, max_bytes, keep, std::move(also), &clock_);
    EXPECT_TRUE(l.ok()) << l.error().Text();
    return l.ok() ? *l : nullptr;
  }

  FakeClock clock_{kStart};
  testsupport::TempDir dir_;
  const std::string path_ = dir_.Join("logs/pellix-files.log");
};

TEST(FormatLineTest, Table) {
  struct Case {
    const char* name;
    Clock::TimePoint t;
    std::string message;
    std::string want;
  };
  const Case cases[] = {
      {"plain", kStart, "hello", "2025-03-07 14:05:09.042 hello\n"},
      {"two trailing line feeds", kStart, "hello\n\n", "2025-03-07 14:05:09.042 hello\n"},
      {"inner line feed kept", kStart, "a\nb", "2025-03-07 14:05:09.042 a\nb\n"},
      {"epoch", Clock::TimePoint(), "", "1970-01-01 00:00:00.000 \n"},
      {"redacted", kStart, "token pfx_abc", "2025-03-07 14:05:09.042 token pfx_…\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FormatLine(c.t, c.message), c.want);
  }
}

TEST_F(LoggerTest, WritesLinesAndCreatesFolder) {
  auto log = open(0, 0);
  ASSERT_TRUE(log);
  EXPECT_EQ(log->Path(), path_);
  log->Print("first");
  clock_.Advance(milliseconds(1));
  log->Printf("second %d", 2);
  LineFunc f = log->Log();
  f("third\n");
  EXPECT_TRUE(log->Close().ok());
  EXPECT_EQ(read(path_),
            "2025-03-07 14:05:09.042 first\n"
            "2025-03-07 14:05:09.043 second 2\n"
            "2025-03-07 14:05:09.043 third\n");
}

TEST_F(LoggerTest, AppendsToExistingFileAndCountsItsSize) {
  {
    auto log = open(100, 3);
    log->Print(msg('a'));
    log->Print(msg('b'));
    ASSERT_TRUE(log->Close().ok());
  }
  auto log = open(100, 3);
  log->Print(msg('c'));  // 80 + 40 > 100: the two old lines go aside
  ASSERT_TRUE(log->Close().ok());
  EXPECT_EQ(read(path_ + ".1").size(), 80u);
  EXPECT_EQ(read(path_).size(), 40u);
}

TEST_F(LoggerTest, RotatesAtTheLimit) {
  auto log = open(100, 3);
  log->Print(msg('a'));
  log->Print(msg('b'));
  EXPECT_FALSE(exists(path_ + ".1"));
  log->Print(msg('c'));
  ASSERT_TRUE(log->Close().ok());
  EXPECT_EQ(read(path_ + ".1"), FormatLine(kStart, msg('a')) + FormatLine(kStart, msg('b')));
  EXPECT_EQ(read(path_), FormatLine(kStart, msg('c')));
}

TEST_F(LoggerTest, KeepsOnlyKeepOlderFiles) {
  // Two 40-byte lines per file with a 100-byte limit: eight lines make four
  // rotations.
  auto log = open(100, 3);
  const char letters[] = "abcdefghij";
  for (int i = 0; i < 10; ++i) log->Print(msg(letters[i]));
  ASSERT_TRUE(log->Close().ok());
  auto file = [](char x, char y) { return FormatLine(kStart, msg(x)) + FormatLine(kStart, msg(y)); };
  EXPECT_EQ(read(path_), file('i', 'j'));
  EXPECT_EQ(read(path_ + ".1"), file('g', 'h'));
  EXPECT_EQ(read(path_ + ".2"), file('e', 'f'));
  EXPECT_EQ(read(path_ + ".3"), file('c', 'd'));  // the second file
  EXPECT_FALSE(exists(path_ + ".4"));
}

TEST_F(LoggerTest, LongLineGoesWholeIntoAFreshFile) {
  auto log = open(100, 3);
  const std::string big(300, 'x');
  log->Print(big);  // empty live file: written there, nothing rotated
  log->Print("after");
  ASSERT_TRUE(log->Close().ok());
  EXPECT_EQ(read(path_ + ".1"), FormatLine(kStart, big));
  EXPECT_EQ(read(path_), FormatLine(kStart, "after"));
  EXPECT_FALSE(exists(path_ + ".2"));
}

TEST_F(LoggerTest, NeverWritesSecrets) {
  std::string mirrored;
  auto log = open(200, 3, [&](std::string_view line) { mirrored.append(line); });
  const char* lines[] = {
      "request failed: Authorization: Bearer pfx_SeCrEt1",
      "header x-pellix-token=pfx_SeCrEt2",
      "signed in with pfx_SeCrEt3-_x",
      "GET https://files.example/api?code=SeCrEt4&state=SeCrEt5 done",
      "redirect to \"http://127.0.0.1:5000/cb?code=SeCrEt6\"",
      "authorization=SeCrEt7 SeCrEt8, next",
  };
  for (int round = 0; round < 3; ++round) {
    for (const char* l : lines) log->Print(l);
  }
  ASSERT_TRUE(log->Close().ok());
  std::string all = mirrored;
  for (const std::string& p : {path_, path_ + ".1", path_ + ".2", path_ + ".3"}) all += read(p);
  EXPECT_TRUE(exists(path_ + ".1"));  // the check covered rotated files too
  EXPECT_EQ(all.find("SeCrEt"), std::string::npos) << all;
  EXPECT_NE(all.find("Authorization: …"), std::string::npos);
  EXPECT_NE(all.find("signed in with pfx_…"), std::string::npos);
  EXPECT_NE(all.find("/api?… done"), std::string::npos);
  EXPECT_NE(all.find("authorization: …, next"), std::string::npos);
}

TEST_F(LoggerTest, EmptyPathWritesOnlyToTheMirror) {
  std::string mirrored;
  Result<std::shared_ptr<Logger>> l =
      Logger::New("", 0, 0, [&](std::string_view line) { mirrored.append(line); }, &clock_);
  ASSERT_TRUE(l.ok());
  EXPECT_EQ((*l)->Path(), "");
  (*l)->Print("only here");
  EXPECT_TRUE((*l)->Close().ok());
  EXPECT_EQ(mirrored, "2025-03-07 14:05:09.042 only here\n");
  EXPECT_FALSE(exists(dir_.Join("logs")));
}

TEST_F(LoggerTest, CloseDropsLaterLines) {
  std::string mirrored;
  auto log = open(0, 0, [&](std::string_view line) { mirrored.append(line); });
  LineFunc f = log->Log();
  f("before");
  ASSERT_TRUE(log->Close().ok());
  f("after");
  log->Print("after");
  EXPECT_TRUE(log->Close().ok());
  EXPECT_EQ(mirrored, FormatLine(kStart, "before"));
  EXPECT_EQ(read(path_), FormatLine(kStart, "before"));
  LogOf(nullptr)("nobody listens");
}

TEST_F(LoggerTest, FailsWhenTheFolderIsAFile) {
  dir_.WriteFile("logs", "not a folder");
  Result<std::shared_ptr<Logger>> l = Logger::New(path_, 0, 0, nullptr, &clock_);
  ASSERT_FALSE(l.ok());
  EXPECT_TRUE(HasPrefix(l.error().Text(), "could not open the log file: ")) << l.error().Text();
}

TEST_F(LoggerTest, LinesFromManyThreadsStayWhole) {
  auto log = open(4096, 2);
  constexpr int kThreads = 4;
  constexpr int kLines = 200;
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&log, t] {
        for (int i = 0; i < kLines; ++i) log->Printf("thread %d line %03d", t, i);
      });
    }
  }
  ASSERT_TRUE(log->Close().ok());
  // Whatever survived rotation consists of whole, well-formed lines.
  std::string all = read(path_ + ".2") + read(path_ + ".1") + read(path_);
  std::istringstream in(all);
  std::string line;
  int count = 0;
  while (std::getline(in, line)) {
    ++count;
    EXPECT_TRUE(HasPrefix(line, "2025-03-07 14:05:09.042 thread ")) << line;
    EXPECT_EQ(line.size(), 24u + 17u) << line;
  }
  EXPECT_GT(count, 0);
  EXPECT_FALSE(exists(path_ + ".3"));
}

}  // namespace
}  // namespace pellix::logx
