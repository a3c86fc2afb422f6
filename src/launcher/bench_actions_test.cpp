/*
 * Drives restartReply and the project-action handler through a ReplyTest fixture, capturing
 * printed lines with Screen and checking the status and end flag. The restart tests run in test
 * mode with a record folder. There an accepted restart writes rec/restart.log, and
 * TRELVIK_TEST_FAIL=restart makes the system refuse it. The project tests put a gh stub on PATH
 * that prints 4242 and write two planning folders, one Active and one Paused. Their Bind helper
 * writes an empty first selection revision to the profile folder.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/files.hpp"
#include "effects/test_stubs.hpp"
#include "launcher/replies.hpp"
#include "launcher/reply_testing.hpp"
#include "menu/screen_testing.hpp"

namespace trelvik::launcher {
namespace {

using menu::testing::Screen;

class RestartTest : public testing::ReplyTest {
 protected:
  void SetUp() override {
    ReplyTest::SetUp();
    // Test mode is on, with a record folder and no forced failure, so each case starts from a
    // restart that would be accepted.
    env_.Set("TRELVIK_TEST", "1").Set("TRELVIK_TEST_RECORD", Path("rec")).Unset("TRELVIK_TEST_FAIL");
  }

  // Returns the lines printed while Screen was alive, together with the Answer.
  std::pair<std::vector<std::string>, Answer> Restart() {
    Screen screen;
    const Answer answer = detail::restartReply(l_, {});
    return {screen.Lines(), answer};
  }
};

TEST_F(RestartTest, BusySessionsOfThisBenchRefuseIt) {
  for (const char* state : {"running", "stalled", "waiting", "queued"}) {
    SCOPED_TRACE(state);
    ResetBoard();
    // The only row that counts: its bench name matches despite the different case, and its state
    // is one of the four busy ones.
    Add("0301_ab_busy", {{"Bench", "STUDIO"}}).State = state;
    // Busy, but on another bench.
    Add("0302_ab_elsewhere", {{"Bench", "mini"}}).State = "running";
    // Busy, but with no record to name a bench.
    Add("0303_ab_norecord").State = "running";
    // On this bench, but with no state set, so not busy.
    Add("0304_ab_staged", {{"Bench", "studio"}});
    const auto [lines, answer] = Restart();
    EXPECT_EQ(lines, std::vector<std::string>{"restart refused: 1 running or waiting on this bench - 0301_ab_busy. Let "
                                              "them finish, or close them first."});
    EXPECT_EQ(answer.Status, 1);
    EXPECT_FALSE(answer.End);
  }
  // A refusal must never reach the system, so no restart is recorded.
  EXPECT_EQ(Read("rec/restart.log"), "<missing>");
}

TEST_F(RestartTest, WhatTheSystemAnswers) {
  // A busy row on another bench must not block the restart.
  Add("0302_ab_elsewhere", {{"Bench", "mini"}}).State = "running";
  struct Case {
    std::string name;
    bool dry_run = false;
    bool test_mode = true;
    std::string fail;
    std::string line;
    Answer want;
    bool recorded = false;
  };
  const std::vector<Case> cases = {
      {"DryRun", true, true, "", "DRY RUN - would restart this machine now.", {0, false}, false},
      {"Accepted",
       false,
       true,
       "",
       "restarting in 5 seconds. Rows this bench had running reopen at your logon when setup has added the resume "
       "task.",
       {0, true},
       true},
      {"FixtureRefuses",
       false,
       true,
       "restart",
       "the restart was refused by the system; nothing was started.",
       {1, false},
       true},
      {"OutsideTestMode",
       false,
       false,
       "",
       "the restart was refused by the system; nothing was started.",
       {1, false},
       false},
  };
  for (const Case& c : cases) {
    // Each case first removes the previous case's log, so its recorded check stands on its own.
    SCOPED_TRACE(c.name);
    ::unlink(Path("rec/restart.log").c_str());
    l_.Opt.DryRun = c.dry_run;
    if (c.test_mode)
      env_.Set("TRELVIK_TEST", "1");
    else
      env_.Unset("TRELVIK_TEST");
    env_.Set("TRELVIK_TEST_FAIL", c.fail);
    const auto [lines, answer] = Restart();
    EXPECT_EQ(lines, std::vector<std::string>{c.line});
    EXPECT_EQ(answer.Status, c.want.Status);
    EXPECT_EQ(answer.End, c.want.End);
    // FixtureRefuses still records the attempt; OutsideTestMode records nothing.
    EXPECT_EQ(Read("rec/restart.log"), c.recorded ? "restart in 5 s\n" : "<missing>");
  }
}

// The person's project selection. gh answers the identity question with
// the account id 4242.
class ProjectActionTest : public testing::ReplyTest {
 protected:
  void SetUp() override {
    ReplyTest::SetUp();
    ASSERT_TRUE(core::MakeDirs(Path("bin")).has_value());
    // The gh stub prints 4242, which is the account the identity check receives.
    effects::stubs::MakeStub(Path("bin"), "gh", effects::stubs::Say("4242"));
    env_.Set("PATH", Path("bin") + ":/usr/bin:/bin").Set("GH_CONFIG_DIR", Path("ghconfig"));
    // Harbour is Active and shows in list; Quay is Paused and shows only when all statuses are
    // asked for.
    Write(
        "plan/harbour/PROJECT-INSTRUCTIONS.md",
        "ID: harbour\nName: Harbour\nOwner: Ada\nStatus: Active\nSessions: harbour/sessions\n"
        "Documentation: none\n\n| harbour-api | https://github.com/kelmora/harbour-api | harbour/mirror | README |\n");
    Write("plan/quay/PROJECT-INSTRUCTIONS.md",
          "ID: quay\nName: Quay\nOwner: Ada\nStatus: Paused\nSessions: quay/sessions\n"
          "Documentation: none\n\n| quay-api | https://github.com/kelmora/quay-api | quay/mirror | README |\n");
  }

  // Binds the bench to an identity and a profile folder; any identity other than github:4242 will
  // not match what the gh stub gives.
  void Bind(const std::string& identity = "github:4242") {
    bench_->UserIdentity = identity;
    bench_->UserProfile = Path("profile");
    // The person's first selection revision, choosing nothing yet.
    const std::string revision(32, 'a');
    Write("profile/" + revision + ".md",
          "# Personal Dev Project selection\n\nPreferences only; platform permissions still apply.\n\n```json\n"
          "{\n  \"Identity\": \"" +
              identity + "\",\n  \"Parents\": [],\n  \"Projects\": [],\n  \"Revision\": \"" + revision +
              "\"\n}\n```\n");
  }

  std::pair<std::vector<std::string>, int> Act(const std::string& action, const std::string& project = "",
                                               bool all = false) {
    l_.Opt.ProjectAct = action;
    l_.Opt.Project = project;
    l_.Opt.AllStatuses = all;
    Screen screen;
    // Keeps only the handler's status, not a full Answer.
    const int status = detail::projectAction(l_);
    return {screen.Lines(), status};
  }
};

TEST_F(ProjectActionTest, ListNeedsNoBinding) {
  // Upper case works because the word is lowercased; Quay is hidden because it is not Active.
  auto [lines, status] = Act("LIST");
  EXPECT_EQ(lines, std::vector<std::string>{"Harbour [Active] (harbour)"});
  EXPECT_EQ(status, 0);
  std::tie(lines, status) = Act("list", "", true);
  EXPECT_EQ(lines, (std::vector<std::string>{"Harbour [Active] (harbour)", "Quay [Paused] (quay)"}));
  // A planning folder that does not exist is refused, with the reader's own message appended.
  bench_->PlanningFolder = Path("nowhere");
  std::tie(lines, status) = Act("list");
  EXPECT_EQ(status, 1);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("The planning folder could not be read: ")) << lines[0];
}

TEST_F(ProjectActionTest, RefusalsBeforeAnythingChanges) {
  struct Case {
    std::string name;
    std::string identity;  // "" leaves the bench unbound
    std::string action;
    std::string project;
    std::string want;
  };
  // The first case uses an unknown word on an unbound bench; the binding refusal wins because
  // binding is checked before the word.
  const std::vector<Case> cases = {
      {"UnboundBeforeTheActionWord", "", "pause", "harbour",
       "This bench is not bound to your personal profile yet - reply setup to bind it, then choose your projects."},
      {"AnotherAccount", "github:7", "add", "harbour",
       "Personal identity binding does not match the signed-in account. Reply setup to bind this bench for this "
       "user."},
      {"NoProjectNamed", "github:4242", "add", "", "Name the project: --project <name>."},
      {"UnknownAction", "github:4242", "pause", "harbour",
       "--project-action is List, Mine, Add, Work, Active or Inactive."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the binding before each case, so an empty identity leaves the bench unbound.
    bench_->UserIdentity.clear();
    bench_->UserProfile.clear();
    if (!c.identity.empty()) Bind(c.identity);
    const auto [lines, status] = Act(c.action, c.project);
    EXPECT_EQ(lines, std::vector<std::string>{c.want});
    EXPECT_EQ(status, 1);
  }
}

TEST_F(ProjectActionTest, WorkThenInactive) {
  Bind();
  // work selects the project and also prints the pointer to its definition file.
  auto [lines, status] = Act("Work", "harbour");
  ASSERT_EQ(status, 0) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines, (std::vector<std::string>{"Harbour: active for you.",
                                             "Read /Shared/Dev/harbour/PROJECT-INSTRUCTIONS.md before project work."}));
  std::tie(lines, status) = Act("mine");
  EXPECT_EQ(lines, (std::vector<std::string>{"Your active projects", "  Harbour [Active]"}));
  // The project is named here by its display name rather than the ID used above; both reach the
  // same project.
  std::tie(lines, status) = Act("inactive", "Harbour");
  EXPECT_EQ(lines, std::vector<std::string>{"Harbour: inactive for you."});
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace trelvik::launcher
