/*
 * Tests SyncProjects against a fake portal on an enrolled bench whose planning folder is "plan"
 * under the test root. The fixture writes BENCH.md pointing at the portal, opens a Link from it
 * and seeds the View's bench config. Modern adds a definitions context, Staged adds session files
 * to the board, and LastBody reads the latest PUT body. The cases cover the 50-project cut, brief
 * fields and skips, the 200-brief cap, the six-hour wait read from projects.sent's mtime,
 * direction texts and their markers, table-only benches and a failed send.
 */
#include "portal/sync.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "benchfile/stamp.hpp"
#include "core/files.hpp"
#include "core/hash.hpp"
#include "portal/fake_portal.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::portal {
namespace {

using namespace std::chrono_literals;
using testing::Canned;
using testing::FakePortal;
using testing::TestKey;

class SyncTest : public testing::EnrolledBenchTest {
 protected:
  // The order matters: the portal must be running before BENCH.md is written, since its URL goes
  // into the file that Open then reads.
  void SetUp() override {
    EnrolledBenchTest::SetUp();
    StartPortal();
    Write("dev/BENCH.md", "# Bench\nName: studio\nPlanningFolder: " + Path("plan") + "\nPortal: " + portal_->Url() + "\n");
    auto link = Open(Path("dev/BENCH.md"));
    ASSERT_TRUE(link.has_value()) << link.error();
    link_ = std::move(*link);
    // view_.b is a copy of the link's bench config, so tests can change its Projects without
    // touching the link.
    view_.b = std::make_shared<benchfile::Config>(*link_.Bench);
  }

  // A definitions view of projects "Web" (id "web") and more.
  void Modern(int count) {
    // The first project is always Web with id "web", later ones P1/p1, P2/p2 and so on, each with
    // a definition file written under plan.
    auto ctx = std::make_shared<projects::Context>();
    ctx->Modern = true;
    for (int i = 0; i < count; ++i) {
      projects::Project p;
      p.ID = i == 0 ? "web" : "p" + std::to_string(i);
      p.Name = i == 0 ? "Web" : "P" + std::to_string(i);
      p.Definition = p.ID + "/PROJECT-INSTRUCTIONS.md";
      Write("plan/" + p.Definition, "# " + p.Name + "\n");
      ctx->Projects.push_back(p);
    }
    view_.ctx = ctx;
  }
  // Every session file lands in plan/web/sessions whatever the project. Its content "# name\n" is
  // what the expected sha256 values hash.
  board::SessionPtr Staged(const std::string& name, const std::string& project = "Web") {
    auto s = std::make_shared<board::Session>();
    s->Name = name;
    s->Project = project;
    s->Path = Write("plan/web/sessions/" + name + ".md", "# " + name + "\n");
    view_.bd.Sessions.push_back(s);
    return s;
  }
  // Returns "" when no PUT has arrived yet.
  std::string LastBody() {
    auto puts = portal_->Requests("PUT /bench/projects");
    return puts.empty() ? "" : puts.back().body;
  }

  Link link_;
  View view_;
};

TEST_F(SyncTest, ThePayloadNamesEveryProjectAndSendsTheFirst50) {
  Modern(60);
  // value_or(false) makes both an error and a skipped send fail the assertion.
  ASSERT_TRUE(SyncProjects(link_, view_, false).value_or(false));
  auto doc = core::json::Document::Parse(LastBody());
  ASSERT_TRUE(doc.has_value());
  EXPECT_EQ(doc->Root().Find("selected")->Items().size(), 60u);
  EXPECT_EQ(doc->Root().Find("projects")->Items().size(), 50u);
  // The fake portal also confirms the request carried a valid signature.
  EXPECT_TRUE(portal_->Requests("PUT /bench/projects")[0].signed_ok);
}

// The expected body shows several rules at once. Briefs are sorted by name, and c, d, "-0601" and
// e are all dropped. "either" omits the tool, "Claude" is lower-cased and the summary is cut to
// 200.
TEST_F(SyncTest, StagedBriefs) {
  Modern(1);
  auto a = Staged("0601_ab_b");
  a->Summary = std::string(250, 's');
  a->AfterNames = {"0601_ab_a", "0601_ab_z"};
  a->Attended = true;
  a->Tool = "Claude";
  a->RepoRaw = "app";
  Staged("0601_ab_a")->Tool = "either";
  Staged("0601_ab_c")->Record = state::New();     // started once: never staged
  Staged("0601_ab_d")->Unreadable = "no title";   // unreadable
  Staged("-0601")->Tool = "codex";                // a name outside the pattern
  Staged("0601_ab_e", "Other");                   // no such project
  ASSERT_TRUE(SyncProjects(link_, view_, false).value_or(false));
  const std::string sha_a = core::Sha256Hex("# 0601_ab_a\n"), sha_b = core::Sha256Hex("# 0601_ab_b\n");
  // Keys come out in the order they were set, so "attended" precedes "sha256" and "tool" follows
  // it.
  EXPECT_EQ(LastBody(), R"({"selected":["web"],"projects":[{"id":"web","name":"Web","direction":null,"staged":[)"
                        R"({"session":"0601_ab_a","attended":false,"sha256":")" + sha_a + R"("},)"
                        R"({"session":"0601_ab_b","summary":")" + std::string(200, 's') +
                            R"(","after":"0601_ab_a, 0601_ab_z","attended":true,"sha256":")" + sha_b +
                            R"(","tool":"claude","repo":"app"}]}]})");
}

TEST_F(SyncTest, AtMost200StagedBriefsInNameOrder) {
  Modern(1);
  // Writing names from 250 down means only sorting can put 001 first; the cap then keeps 001
  // through 200.
  for (int i = 250; i > 0; --i) {
    char name[32];
    std::snprintf(name, sizeof name, "0601_ab_%03d", i);
    Staged(name);
  }
  ASSERT_TRUE(SyncProjects(link_, view_, false).value_or(false));
  auto doc = core::json::Document::Parse(LastBody());
  const auto staged = doc->Root().Find("projects")->Items()[0].Find("staged")->Items();
  ASSERT_EQ(staged.size(), 200u);
  EXPECT_EQ(staged.front().Find("session")->Text().value_or(""), "0601_ab_001");
  EXPECT_EQ(staged.back().Find("session")->Text().value_or(""), "0601_ab_200");
}

TEST_F(SyncTest, AnUnchangedPictureWaitsSixHours) {
  Modern(1);
  ASSERT_TRUE(SyncProjects(link_, view_, false).value_or(false));
  const std::string sent = Path("dev/.bench/portal/projects.sent");
  // age moves only the mtime, with atime left alone through UTIME_OMIT, back by h hours, since the
  // wait is measured from that time.
  auto age = [&](std::chrono::hours h) {
    const auto when = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now() - h);
    struct timespec times[2] = {{0, UTIME_OMIT}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, sent.c_str(), times, 0), 0);
  };
  age(5h);
  // Five hours old and unchanged, so no request is made and the result is false.
  EXPECT_FALSE(SyncProjects(link_, view_, false).value_or(true));
  // The forced send rewrites projects.sent and refreshes its mtime, so age(6h) must follow before
  // the next unforced call.
  EXPECT_TRUE(SyncProjects(link_, view_, true).value_or(false));  // forced
  age(6h);
  EXPECT_TRUE(SyncProjects(link_, view_, false).value_or(false));
  // The three PUTs are the first sync, the forced one and the one after six hours.
  EXPECT_EQ(portal_->Requests("PUT /bench/projects").size(), 3u);
  // A new brief changes the digest, so the freshly written projects.sent does not hold it back.
  Staged("0601_ab_new");  // a changed picture goes at once
  EXPECT_TRUE(SyncProjects(link_, view_, false).value_or(false));
}

TEST_F(SyncTest, DirectionTextsTravelWhenNewOrMissing) {
  Modern(1);
  Write("plan/web/Knowledge/Old-Direction.md", "old");
  const std::string newer = Write("plan/web/Knowledge/Web-Direction.md", "the way");
  // Old-Direction.md is dated far back so that Web-Direction.md is the newest match.
  struct timespec times[2] = {{0, UTIME_OMIT}, {1000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, Path("plan/web/Knowledge/Old-Direction.md").c_str(), times, 0), 0);
  const std::string sha = core::Sha256Hex("the way");
  const std::string with_text = R"("direction":{"name":"Web-Direction.md","sha256":")" + sha + R"(","text":"the way"})";
  const std::string without = R"("direction":{"name":"Web-Direction.md","sha256":")" + sha + R"("})";

  ASSERT_TRUE(SyncProjects(link_, view_, false).value_or(false));
  EXPECT_NE(LastBody().find(with_text), std::string::npos) << LastBody();
  // Forced because the picture is unchanged; the marker now holds the sha, so only name and sha
  // go.
  ASSERT_TRUE(SyncProjects(link_, view_, true).value_or(false));
  EXPECT_NE(LastBody().find(without), std::string::npos) << LastBody();

  // The portal lacks it: the marker and projects.sent go, and the next sync
  // sends the text again although nothing changed. Ids that could leave the
  // marker folder are not taken.
  portal_->AnswerInTurn("PUT /bench/projects", {{200, R"({"missing":["web","../x"]})"}, {200, "{}"}});
  ASSERT_TRUE(SyncProjects(link_, view_, true).value_or(false));
  EXPECT_FALSE(core::Exists(Path("dev/.bench/portal/projects.sent")));
  // An unforced sync still sends, because projects.sent was deleted.
  ASSERT_TRUE(SyncProjects(link_, view_, false).value_or(false));
  EXPECT_NE(LastBody().find(with_text), std::string::npos) << LastBody();

  // New content gives a new sha with no marker and a new digest, so an unforced sync sends the
  // text at once.
  Write("plan/web/Knowledge/Web-Direction.md", "a new way");
  ASSERT_TRUE(SyncProjects(link_, view_, false).value_or(false));
  EXPECT_NE(LastBody().find(R"("text":"a new way")"), std::string::npos) << LastBody();
}

TEST_F(SyncTest, ATableOnlyBenchSendsItsLowerCasedNames) {
  // Without a context the bench table is used, so ids are the lower-cased names and directions are
  // null.
  view_.b->Projects = {{"Web App", {"web"}}, {"Tools", {"tools"}}};
  ASSERT_TRUE(SyncProjects(link_, view_, false).value_or(false));
  EXPECT_EQ(LastBody(), R"({"selected":["web app","tools"],"projects":[{"id":"web app","name":"Web App","direction":null,"staged":[]},)"
                        R"({"id":"tools","name":"Tools","direction":null,"staged":[]}]})");
}

TEST_F(SyncTest, AFailedSendRecordsNothing) {
  Modern(1);
  Write("plan/web/Knowledge/Web-Direction.md", "the way");
  // Every PUT gets a 500 here. The error carries the status, and neither projects.sent nor the
  // direction marker may exist afterwards.
  portal_->Answer("PUT /bench/projects", {500, "{}"});
  auto got = SyncProjects(link_, view_, false);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(AsAPI(got.error())->Status, 500);
  EXPECT_FALSE(core::Exists(Path("dev/.bench/portal/projects.sent")));
  EXPECT_FALSE(core::Exists(SentPath(Path("dev"), "direction-web", "sha")));
}

}  // namespace
}  // namespace trelvik::portal
