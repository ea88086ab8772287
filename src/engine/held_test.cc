#include "engine/held.h"

#include <gtest/gtest.h>

namespace pellix::engine {
namespace {

using Paths = std::vector<std::string>;

// A pass that planned before the user answered must not bring the answered
// question back, whichever way the answer went.
TEST(HeldDeletes, AnAnswerSinceThePassBeganKeepsItsQuestionAway) {
  for (bool confirm : {true, false}) {
    SCOPED_TRACE(confirm ? "confirmed" : "put back");
    HeldDeletes h;
    uint64_t began = h.Answers();
    ASSERT_TRUE(h.Ask(began, {"a", "b"}, {"a"}, {"b"}, "delete?"));
    if (confirm) h.Allow(h.Remote(), h.Local());
    h.End(!confirm);
    EXPECT_FALSE(h.Holding());
    EXPECT_FALSE(h.Ask(began, {"a", "b"}, {"a"}, {"b"}, "delete?"));
    EXPECT_FALSE(h.Holding());
    EXPECT_TRUE(h.Question().empty());
    // The next pass asks about what it finds.
    EXPECT_TRUE(h.Ask(h.Answers(), {"c"}, {"c"}, {}, "again?"));
    EXPECT_EQ(h.Paths(), Paths{"c"});
    EXPECT_EQ(h.Question(), "again?");
  }
}

// A confirmation allows the folded keys of what was held, for the first pass
// that began after it; a pass under way when it came leaves it alone.
TEST(HeldDeletes, AllowancesLastForThePassAfterTheAnswer) {
  HeldDeletes h;
  uint64_t running = h.Answers();
  h.Allow({"Docs/Report.TXT"}, {"Pics"});
  EXPECT_EQ(h.AllowedRemote(), std::set<std::string>{"docs/report.txt"});
  EXPECT_EQ(h.AllowedLocal(), std::set<std::string>{"pics"});
  h.UseAllowances(running);
  EXPECT_EQ(h.AllowedRemote().size(), 1u);
  h.UseAllowances(h.Answers());
  EXPECT_TRUE(h.AllowedRemote().empty());
  EXPECT_TRUE(h.AllowedLocal().empty());
}

TEST(HeldDeletes, AMoveOfTheFolderDropsTheHoldAndItsAllowances) {
  HeldDeletes h;
  h.Restore({"a"}, {"a"}, {}, "delete?");
  h.Allow({"a"}, {});
  uint64_t answers = h.Answers();
  h.Drop();
  EXPECT_FALSE(h.Holding());
  EXPECT_TRUE(h.Question().empty());
  EXPECT_TRUE(h.AllowedRemote().empty());
  EXPECT_EQ(h.Answers(), answers);
}

}  // namespace
}  // namespace pellix::engine
