/*
 * Tests what the capability record holds and when SendCaps sends it, against the fake portal. The
 * PATH contains only an empty folder, so no tool is found. A TestClock that moves only through
 * Sleep makes every interval exact. Views are built by hand from the bench config, with repository
 * rows and sessions made in the test folder.
 */
#include "portal/caps.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "capacity/status.hpp"
#include "core/files.hpp"
#include "core/hash.hpp"
#include "portal/agent.hpp"
#include "portal/fake_portal.hpp"
#include "portal/tools.hpp"
#include "testing/clock.hpp"
#include "version.hpp"

namespace trelvik::portal {
namespace {

using namespace std::chrono_literals;

class CapsTest : public testing::EnrolledBenchTest {
 protected:
  void SetUp() override {
    EnrolledBenchTest::SetUp();
    StartPortal();
    Write("dev/BENCH.md", "# Bench\nName: studio\nPlanningFolder: " + Path("plan") + "\nPortal: " + portal_->Url() + "\n");
    // No tool of any kind on PATH.
    ASSERT_TRUE(core::MakeDirs(Path("empty-path")).has_value());
    // An empty PATH folder makes every tool lookup fail, which gives the "missing" tool states and
    // no availableTools.
    env_.Set("PATH", Path("empty-path")).Set("HOME", Path("home"));
  }
  detail::Loop NewLoop() {
    auto link = Open(Path("dev/BENCH.md"));
    EXPECT_TRUE(link.has_value()) << link.error();
    return detail::Loop(std::move(*link), clock_, {}, [](const std::string&) {});
  }
  // A view that holds only a copy of the bench config, with no sessions, for the tests to fill in.
  View BareView(detail::Loop& loop) {
    View v;
    v.b = std::make_shared<benchfile::Config>(*loop.link.Bench);
    return v;
  }
  // A row counts as a clone when its folder has a .git entry; otherwise only the folder itself is
  // made.
  std::shared_ptr<benchfile::Repo> Row(const std::string& repo, const std::string& folder, bool clone) {
    auto r = std::make_shared<benchfile::Repo>();
    r->Repo = repo;
    r->AbsPath = Path(folder);
    EXPECT_TRUE(core::MakeDirs(Path(folder) + (clone ? "/.git" : "")).has_value());
    return r;
  }
  size_t Sent() const { return portal_->Requests("PUT /bench/capabilities").size(); }

  // The clock starts at a fixed time and moves only when Sleep is called.
  trelvik::testing::TestClock clock_{core::Time(std::chrono::hours(24 * 365 * 56))};
};

TEST_F(CapsTest, WithoutToolsOrViewTheRecordStillCarriesItsFixedParts) {
  detail::Loop loop = NewLoop();
  const int slots = capacity::Status(*loop.machine, loop.link.DevRoot).SessionLimit;
  EXPECT_EQ(loop.BuildCaps(nullptr).JSON(),
            std::string(R"({"stage":true,"protocol":1,"work":true,"paused":false,"version":")") + kVersion +
                R"(","platform":"macos","capacity":{"slots":)" + std::to_string(slots) +
                R"(,"running":0},"tools":{"claude":"missing","codex":"missing"},"repos":[],"instruct":["resume")" +
                // Settled once per process, maybe by an earlier test.
                (CodexQueueOK() ? R"(,"codex-queue"]})" : "]}"));
  // An empty paused file in the portal folder is enough to set Paused.
  Write("dev/.bench/portal/paused", "");
  EXPECT_TRUE(loop.BuildCaps(nullptr).Paused);
}

TEST_F(CapsTest, ReposAreClonesListedOnceSortedAndAtMost200) {
  detail::Loop loop = NewLoop();
  View v = BareView(loop);
  v.b->Repos = {Row("web", "r/web", true), Row("web", "r/web-again", true), Row("api", "r/api", true),
                Row("docs", "r/docs", false), Row("", "r/none", true)};
  // The second "web" is a duplicate and "docs" is not a clone. The empty name is dropped, which
  // leaves "api" and "web" in sorted order.
  EXPECT_EQ(loop.BuildCaps(&v).Repos, (std::vector<std::string>{"api", "web"}));
  v.b->Repos.clear();
  // The names are made from r249 down to r000, so the result shows that sorting happens before the
  // 200-entry cut.
  for (int i = 0; i < 250; ++i) {
    char name[16];
    std::snprintf(name, sizeof name, "r%03d", 249 - i);
    v.b->Repos.push_back(Row(name, std::string("many/") + name, true));
  }
  const std::vector<std::string> repos = loop.BuildCaps(&v).Repos;
  ASSERT_EQ(repos.size(), 200u);
  EXPECT_EQ(repos.front(), "r000");
  EXPECT_EQ(repos.back(), "r199");
}

TEST_F(CapsTest, FitListsBlockedSessionsWithoutARecord) {
  detail::Loop loop = NewLoop();
  View v = BareView(loop);
  const struct {
    const char* name;
    const char* blocked;
    bool record;
  } rows[] = {
      {"0601_ab_win", "needs Windows", false},
      {"0601_ab_ran", "needs Windows", true},
      {"0601 ab blank", "needs Windows", false},
      {"0601_ab_fine", "", false},
      {"0601_ab_long", nullptr, false},
  };
  const std::string long_reason = std::string(250, 'w');
  for (const auto& r : rows) {
    auto s = std::make_shared<board::Session>();
    s->Name = r.name;
    s->Fit.Blocked = r.blocked ? r.blocked : long_reason;
    if (r.record) s->Record = state::New();
    v.bd.ByName[r.name] = s;
  }
  // "ran" has a record, "fine" has no reason and the spaced name fails the name check. The
  // 250-character reason is cut to 200.
  const std::map<std::string, std::string> want = {{"0601_ab_long", std::string(200, 'w')},
                                                   {"0601_ab_win", "needs Windows"}};
  EXPECT_EQ(loop.BuildCaps(&v).Fit, want);
}

// The first send goes out at t=0. At 300 s an unchanged record is skipped, and the paused change
// sends at once. At 899 s it is still held, and it is due again at 900 s. The two calls after a
// 500 both send. The 404 send starts a 3600 s hold, and the next send comes at the end of that
// hour.
TEST_F(CapsTest, SentWhenChangedOrDueAndHeldBackAfterA404) {
  detail::Loop loop = NewLoop();
  loop.SendCaps();
  EXPECT_EQ(Sent(), 1u);
  EXPECT_EQ(core::ReadFile(CapsSentFile(Path("dev"))).value_or(""),
            core::Sha256Hex(portal_->Requests("PUT /bench/capabilities").back().body) + "\n");
  clock_.Sleep(300s, {});
  loop.SendCaps();
  EXPECT_EQ(Sent(), 1u) << "unchanged";
  Write("dev/.bench/portal/paused", "");
  loop.SendCaps();
  EXPECT_EQ(Sent(), 2u) << "changed";
  clock_.Sleep(599s, {});
  loop.SendCaps();
  EXPECT_EQ(Sent(), 2u);
  clock_.Sleep(1s, {});
  loop.SendCaps();
  EXPECT_EQ(Sent(), 3u) << "due again";

  portal_->Answer("PUT /bench/capabilities", {500, "{}"});
  clock_.Sleep(600s, {});
  loop.SendCaps();
  loop.SendCaps();
  EXPECT_EQ(Sent(), 5u) << "a 500 holds nothing back";
  portal_->Answer("PUT /bench/capabilities", {404, "{}"});
  loop.SendCaps();
  clock_.Sleep(3599s, {});
  loop.SendCaps();
  EXPECT_EQ(Sent(), 6u) << "held back an hour";
  clock_.Sleep(1s, {});
  loop.SendCaps();
  EXPECT_EQ(Sent(), 7u);
}

TEST_F(CapsTest, ARestartedLinkWaitsOutTheLastSend) {
  {
    detail::Loop first = NewLoop();
    first.SendCaps();
  }
  ASSERT_EQ(Sent(), 1u);
  // The last accepted send was five minutes ago.
  const core::Time sent_at = clock_.Now() - 300s;
  const timespec at{std::chrono::duration_cast<std::chrono::seconds>(sent_at.time_since_epoch()).count(), 0};
  const timespec times[2] = {at, at};
  ASSERT_EQ(::utimensat(AT_FDCWD, CapsSentFile(Path("dev")).c_str(), times, 0), 0);
  detail::Loop again = NewLoop();
  again.SendCaps();
  EXPECT_EQ(Sent(), 1u);
  clock_.Sleep(299s, {});
  again.SendCaps();
  EXPECT_EQ(Sent(), 1u);
  clock_.Sleep(1s, {});
  again.SendCaps();
  EXPECT_EQ(Sent(), 2u);
}

}  // namespace
}  // namespace trelvik::portal
