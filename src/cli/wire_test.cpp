#include "cli/wire.hpp"

#include <gtest/gtest.h>

#include <utility>

#include "capacity/commands.hpp"
#include "notices/notices.hpp"
#include "state/state.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::cli::detail {
namespace {

using namespace std::chrono_literals;

class WireTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    saved_ = std::exchange(capacity::Notices, capacity::NoticeLink{});
  }
  void TearDown() override { capacity::Notices = saved_; }

 private:
  capacity::NoticeLink saved_;
};

// The `heavy` command's overdue notice is stored once per session and hour,
// without channels, and the `capacity` report lists it.
TEST_F(WireTest, HeavyOverdueNoticesReachTheNotices) {
  wire();
  ASSERT_TRUE(capacity::Notices.Raise);
  ASSERT_TRUE(capacity::Notices.Lines);
  testing::ScopedEnv tz("TZ", "UTC");

  const core::Time now = core::Time(std::chrono::sys_days(std::chrono::year(2025) / 3 / 4)) + 9h + 15min;
  const capacity::Notice overdue{"s1", "heavy-overdue", "2025-03-04T09", "the lease stayed taken for 1h0m0s",
                                 "nothing ran"};
  capacity::Notices.Raise(dir(), now, overdue);
  capacity::Notices.Raise(dir(), now + 10min, overdue);  // the same hour: no second notice

  const std::vector<notices::Notice> stored = notices::List(dir());
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].Key, "s1|heavy-overdue|2025-03-04T09");
  EXPECT_EQ(stored[0].Session, "s1");
  EXPECT_EQ(stored[0].Kind, "heavy-overdue");
  EXPECT_EQ(stored[0].Blocker, "the lease stayed taken for 1h0m0s");
  EXPECT_EQ(stored[0].Action, "nothing ran");
  EXPECT_EQ(stored[0].Created, now);
  EXPECT_TRUE(stored[0].Sent.empty());

  EXPECT_EQ(capacity::Notices.Lines(dir()),
            std::vector<std::string>{"03-04 09:15  s1: the lease stayed taken for 1h0m0s \u2014 nothing ran []"});
}

// Every stored state record reaches the portal link's outbox.
TEST_F(WireTest, StateWritesAreOfferedToTheOutbox) {
  state::WriteObserver = nullptr;
  wire();
  EXPECT_TRUE(static_cast<bool>(state::WriteObserver));
  state::WriteObserver = nullptr;
}

}  // namespace
}  // namespace trelvik::cli::detail
