#include "cli/notice_link.hpp"

#include <gtest/gtest.h>

#include "notices/notices.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::cli::detail {
namespace {

using namespace std::chrono_literals;

using NoticeLinkTest = testing::TempDirTest;

// The `heavy` command's overdue notice is stored once per session and hour,
// without channels, and the `capacity` report lists it.
TEST_F(NoticeLinkTest, HeavyOverdueNoticesReachTheNotices) {
  const capacity::NoticeLink link = CapacityNotices();
  ASSERT_TRUE(link.Raise);
  ASSERT_TRUE(link.Lines);
  testing::ScopedEnv tz("TZ", "UTC");

  const core::Time now = core::Time(std::chrono::sys_days(std::chrono::year(2025) / 3 / 4)) + 9h + 15min;
  const capacity::Notice overdue{"s1", "heavy-overdue", "2025-03-04T09", "the lease stayed taken for 1h0m0s",
                                 "nothing ran"};
  link.Raise(dir(), now, overdue);
  link.Raise(dir(), now + 10min, overdue);  // the same hour: no second notice

  const std::vector<notices::Notice> stored = notices::List(dir());
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Key, "s1|heavy-overdue|2025-03-04T09");
  EXPECT_EQ(stored[0].Session, "s1");
  EXPECT_EQ(stored[0].Kind, "heavy-overdue");
  EXPECT_EQ(stored[0].Blocker, "the lease stayed taken for 1h0m0s");
  EXPECT_EQ(stored[0].Action, "nothing ran");
  EXPECT_EQ(stored[0].Created, now);
  EXPECT_TRUE(stored[0].Sent.empty());

  EXPECT_EQ(link.Lines(dir()),
            std::vector<std::string>{"03-04 09:15  s1: the lease stayed taken for 1h0m0s \u2014 nothing ran []"});
}

}  // namespace
}  // namespace trelvik::cli::detail
