/*
 * Fills each list past its bound with numbered entries, so that the paths left at either end show
 * which were dropped. The activity test then passes the kept records to a second list and compares
 * the two newest-first views.
 */
#include "engine/lists.h"

#include <gtest/gtest.h>

#include <string>

namespace pellix::engine {
namespace {

plan::Problem problem(const std::string& path, const std::string& message = "m") {
  return plan::Problem{path, plan::ProblemKind::kSkipped, message, false};
}

TEST(ProblemList, KeepsTheNewestAndDropsGeneralProblemsByMessage) {
  ProblemList l;
  // Two more than kMax, so p0 and p1 fall off the front.
  for (int i = 0; i < 502; ++i) l.Add(problem("p" + std::to_string(i)));
  ASSERT_EQ(l.Size(), ProblemList::kMax);
  EXPECT_EQ(l.All().front().path, "p2");
  EXPECT_EQ(l.All().back().path, "p501");

  l.Replace({problem("found")}, {problem("", "warning"), problem("kept", "warning")});
  ASSERT_EQ(l.Size(), 3u);
  EXPECT_EQ(l.All().front().path, "found");
  // Only the problem about no item goes; one about an item says the same
  // words but is another problem.
  l.DropGeneral("warning");
  ASSERT_EQ(l.Size(), 2u);
  EXPECT_EQ(l.All().back().path, "kept");
}

TEST(ActivityList, TheKeptRecordsBringBackTheNewestWithTheirKind) {
  ActivityList l;
  for (int i = 0; i < 250; ++i) {
    plan::Activity a;
    // Whole milliseconds, the precision a record keeps, so the times come back equal.
    a.at = plan::TimePoint(std::chrono::milliseconds(1000 + i));
    a.path = "f" + std::to_string(i);
    // Odd numbers are downloads, which makes the newest entry, f249, one.
    a.kind = i % 2 ? plan::OpKind::kDownload : plan::OpKind::kUpload;
    a.action = std::string(plan::ToString(a.kind));
    a.bytes = i;
    l.Add({a});
  }
  std::vector<plan::Activity> newest = l.Newest();
  ASSERT_EQ(newest.size(), ActivityList::kMax);
  EXPECT_EQ(newest.front().path, "f249");
  EXPECT_EQ(newest.back().path, "f50");

  ActivityList restored;
  restored.Restore(l.Kept());
  std::vector<plan::Activity> back = restored.Newest();
  ASSERT_EQ(back.size(), ActivityList::kKept);
  EXPECT_EQ(back.front(), newest.front());
  // Kept takes f200 to f249, so the oldest restored entry is f200, at index 49 of the newest-first
  // list.
  EXPECT_EQ(back.back(), newest[ActivityList::kKept - 1]);
  EXPECT_EQ(back.front().kind, plan::OpKind::kDownload);
}

}  // namespace
}  // namespace pellix::engine
