/*
 * Tests for the launcher's hook side. ToolReplyTest puts a recording tool on each tool word of
 * ReplyTest's launcher l_ and then drives toolReply, reply, env, bannerLines and afterMenu,
 * checking both the recorded calls and what reached the screen. Each recording hook appends its
 * call text to calls_ and a copy of its Env to envs_. RebootLineTest turns on fixture mode with TZ
 * fixed to UTC and points TRELVIK_TEST_REGISTRY at a temporary registry.json, so RebootLine reads
 * the facts each case writes and judges "tonight" against a fixed instant.
 */
#include "launcher/env.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "benchfile/stamp.hpp"
#include "launcher/reply_testing.hpp"
#include "projects/context.hpp"
#include "ui/color.hpp"

namespace trelvik::launcher {
namespace {

using menu::testing::Screen;

class ToolReplyTest : public testing::ReplyTest {
 protected:
  void SetUp() override {
    ReplyTest::SetUp();
    // setup records the joined Words of its call; every case expects "setup()", so no words reach
    // it through toolReply.
    Register("setup", Tool([this](const ToolCall& c) {
               return Note(c.Record, "setup(" + core::JoinWords(c.Words) + ")");
             }));
    Register("check", Tool([this](const ToolCall& c) { return Note(c.Record, "check"); }));
    // update records Record.Args, which toolReply fills from the matched text only for the update
    // word, and marks a dry run so the tests can see DryRun travel inside the Env.
    Register("update", Tool([this](const ToolCall& c) {
               return Note(c.Record, "update(" + c.Record.Args + (c.Record.DryRun ? ",dry)" : ")"));
             }));
    Register("fix", Tool([this](const ToolCall& c) { return Note(c.Record, "fix"); }));
    Register("rollback", Tool([this](const ToolCall& c) { return Note(c.Record, "rollback"); }));
    // channel and report record Text, the matched group as typed, so the cases can show whether
    // spacing survives.
    Register("channel", Tool([this](const ToolCall& c) { return Note(c.Record, "channel(" + c.Text + ")"); }));
    Register("report", Tool([this](const ToolCall& c) { return Note(c.Record, "report(" + c.Text + ")"); }));
  }

  // Returns 5 so each case can check that toolReply hands back the hook's own status unchanged.
  int Note(const Env& e, std::string call) {
    calls_.push_back(std::move(call));
    envs_.push_back(e);
    return 5;
  }

  // Call texts in the order the hooks ran; envs_ holds the matching Env for each entry.
  std::vector<std::string> calls_;
  std::vector<Env> envs_;
};

// The cases pin down the table match: "channels" and "reportx" still reach channel and report with
// empty text, and "update  rollback codex " reaches update with "rollback codex" rather than the
// rollback tool, while "channel  beta " keeps its inner and trailing spaces as " beta ".
TEST_F(ToolReplyTest, EachToolWordReachesItsHook) {
  struct Case {
    std::string word;
    std::string call;
  } cases[] = {
      {"setup", "setup()"},
      {"check", "check"},
      {"update", "update()"},
      {"update claude", "update(claude)"},
      {"update  rollback codex ", "update(rollback codex)"},
      {"fix", "fix"},
      {"rollback", "rollback"},
      {"channel beta", "channel(beta)"},
      {"channel", "channel()"},
      {"channels", "channel()"},
      {"channel  beta ", "channel( beta )"},
      {"report menu froze", "report(menu froze)"},
      {"report", "report()"},
      {"reportx", "report()"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    // Cleared per case so the expectation sees only this word's call.
    calls_.clear();
    Screen screen;
    EXPECT_EQ(detail::toolReply(l_, c.word), 5);
    EXPECT_EQ(calls_, std::vector<std::string>{c.call});
    // The hooks only record, so nothing may be printed.
    EXPECT_EQ(screen.Text(), "");
  }
}

// reply lowers the whole reply before dispatch, so the hooks see "menu froze" and "beta".
TEST_F(ToolReplyTest, TheDispatchHandsTheReplyLowerCased) {
  Screen screen;
  detail::reply(l_, "Report Menu Froze");
  detail::reply(l_, "Channel BETA");
  EXPECT_EQ(calls_, (std::vector<std::string>{"report(menu froze)", "channel(beta)"}));
}

// The DryRun option shows up twice: in the update hook's own text and in the Env copy it received.
TEST_F(ToolReplyTest, DryRunReachesTheUpdateHookTwice) {
  l_.Opt.DryRun = true;
  Screen screen;
  detail::toolReply(l_, "update codex");
  EXPECT_EQ(calls_, std::vector<std::string>{"update(codex,dry)"});
  EXPECT_TRUE(envs_.at(0).DryRun);
}

// Registering an empty Tool on each word makes toolReply print the not-available line and return
// 1; "reports" still matches report. A word with no tool row, "tidy", also returns 1 but prints
// nothing.
TEST_F(ToolReplyTest, AHookNotWiredInSaysSo) {
  for (std::string_view word : {"setup", "check", "update", "fix", "rollback", "channel", "report"})
    Register(word, Tool{});
  struct Case {
    std::string word;
    std::string line;
  } cases[] = {
      {"setup", "setup is not available in this build of trelvik."},
      {"fix", "fix is not available in this build of trelvik."},
      {"update codex", "update is not available in this build of trelvik."},
      {"channel beta", "channel is not available in this build of trelvik."},
      {"reports", "report is not available in this build of trelvik."},
  };
  for (const Case& c : cases) {
    Screen screen(true);
    EXPECT_EQ(detail::toolReply(l_, c.word), 1);
    EXPECT_EQ(screen.Text(), ui::Act(c.line) + "\n");
  }
  Screen screen;
  EXPECT_EQ(detail::toolReply(l_, "tidy"), 1);  // no tool word: nothing said
  EXPECT_EQ(screen.Text(), "");
}

// With a projects view and a board present, env sets Known, copies DefaultTool from the options,
// lists one brief per board row in board order, lists every project in view order, and declares
// tools only for web, since ops has no RequiredTools. Args stays empty outside update.
TEST_F(ToolReplyTest, TheEnvironmentOfAOneShotAndOfAPersonsRun) {
  Add("0301_ab_alpha", {}, "codex");
  Add("0302_ab_beta");
  Derive();
  projects::Project web;
  web.Name = "web";
  web.RequiredTools = {"node", "go"};
  projects::Project ops;
  ops.Name = "ops";
  l_.Ctx->Projects = {web, ops};
  l_.Opt.Tool = "claude";

  const Env person = detail::env(l_);
  EXPECT_EQ(person.BenchPath, l_.BenchPath);
  EXPECT_EQ(person.DevRoot, Path("dev"));
  EXPECT_EQ(person.Bench.get(), bench_.get());
  EXPECT_FALSE(person.Relayed);
  EXPECT_FALSE(person.DryRun);
  EXPECT_TRUE(person.Known);
  EXPECT_EQ(person.DefaultTool, "claude");
  ASSERT_EQ(person.Briefs.size(), 2u);
  for (size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(person.Briefs[i].Session, board().Rows[i]->Name);
    EXPECT_EQ(person.Briefs[i].Tool, board().Rows[i]->Tool);
  }
  ASSERT_EQ(person.Declared.size(), 1u);
  EXPECT_EQ(person.Declared[0].Project, "web");
  EXPECT_EQ(person.Declared[0].Tools, (std::vector<std::string>{"node", "go"}));
  EXPECT_EQ(person.Projects, (std::vector<std::string>{"web", "ops"}));
  EXPECT_EQ(person.Args, "");

  // Even at a console, a relayed reply has nobody to answer questions.
  env_.Set("TRELVIK_TEST", "1").Set("TRELVIK_TEST_CONSOLE", "40x100");
  // The fixture console makes the run interactive; setting HasSelect then turns Interactive off
  // and Relayed on.
  EXPECT_TRUE(detail::env(l_).Interactive);
  l_.Opt.HasSelect = true;
  const Env relayed = detail::env(l_);
  EXPECT_FALSE(relayed.Interactive);
  EXPECT_TRUE(relayed.Relayed);
}

// A bare L has no Ctx, Board or Bench, so Known stays false, DevRoot is empty and DefaultTool
// stays empty even though Opt.Tool is set: the tool is copied only when both lists can be built.
TEST_F(ToolReplyTest, WithoutBoardOrBenchTheListsStayEmpty) {
  L bare;
  bare.Opt.Tool = "codex";
  const Env none = detail::env(bare);
  EXPECT_FALSE(none.Known);
  EXPECT_EQ(none.DevRoot, "");
  EXPECT_EQ(none.DefaultTool, "");
  EXPECT_TRUE(none.Briefs.empty());
  EXPECT_TRUE(none.Projects.empty());

  // Dropping just the board is enough to leave Known false.
  l_.Board.reset();
  EXPECT_FALSE(detail::env(l_).Known);
}

// e.Read goes through readLine, which in fixture mode takes the scripted reply and echoes it after
// the prompt.
TEST_F(ToolReplyTest, TheEnvironmentReadsThroughTheLaunchersPrompt) {
  env_.Set("TRELVIK_TEST", "1").Set("TRELVIK_TEST_REPLY", "yes please");
  Screen screen;
  const Env e = detail::env(l_);
  EXPECT_EQ(e.Read("Sign in now?"), "yes please");
  EXPECT_EQ(screen.Text(), "Sign in now?: yes please\n");
}

// Expected order: the hook's lines first, then the stopped-session line for the added row, then
// the reboot line from the registry fixture.
TEST_F(ToolReplyTest, BannerLinesAndAfterMenu) {
  l_.Hooks.Banner = [](const Env&) { return std::vector<std::string>{"setup: gh is missing"}; };
  Add("0301_ab_alpha",
      {{"State", "running"}, {"Bench", "studio"}, {"Runner", "<gone>"}, {"Updated", state::Stamp(context::SystemClock())}});
  Derive();
  const std::string path = Write("registry.json", R"({"WuReboot": true})");
  env_.Set("TRELVIK_TEST", "1").Set("TRELVIK_TEST_REGISTRY", path);
  EXPECT_EQ(detail::bannerLines(l_),
            (std::vector<std::string>{
                "setup: gh is missing", "1 session stopped before finishing — reply retry 1",
                "reboot pending (Windows Update) — reply restart to do it now, or go to continue"}));

  int after = 0;
  l_.Hooks.AfterMenu = [&](const Env& e) {
    EXPECT_EQ(e.DevRoot, Path("dev"));
    ++after;
  };
  detail::afterMenu(l_);
  l_.Opt.NoPull = true;
  // NoPull makes afterMenu skip the hook, so it counts one call, not two.
  detail::afterMenu(l_);
  EXPECT_EQ(after, 1);
}

class RebootLineTest : public trelvik::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    env_.Set("TRELVIK_TEST", "1").Set("TZ", "UTC").Set("TRELVIK_TEST_REGISTRY", Path("registry.json"));
  }
  // Writes the facts, then asks for the line at `now`, by default 22:00 UTC on a fixed day.
  std::string Line(const std::string& json, const char* now = "2026-03-10T22:00:00Z") {
    Write("registry.json", json);
    return RebootLine(*benchfile::ParseStamp(now));
  }
  trelvik::testing::ScopedEnv env_;
};

// File renames are listed only beside another reason; keys match in any case, and the reasons
// always come out Windows Update first whatever the JSON order. A string value, text that is not
// JSON, an array and an empty object each give no line.
TEST_F(RebootLineTest, PendingRestarts) {
  struct Case {
    std::string json;
    std::string line;
  } cases[] = {
      {R"({"WuReboot": true, "FileRenames": true})",
       "reboot pending (Windows Update, file renames) — reply restart to do it now, or go to continue"},
      {R"({"cbsreboot": true, "WUREBOOT": true})",
       "reboot pending (Windows Update, servicing) — reply restart to do it now, or go to continue"},
      {R"({"FileRenames": true})", ""},
      {R"({"WuReboot": "yes"})", ""},
      {R"(not json)", ""},
      {R"([true])", ""},
      {R"({})", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Line(c.json), c.line) << c.json;
}

// Traced against the 06:00-next-day limit: an end at 23 seen at 22:00 is still ahead, so a line;
// at 23:30 today's 23:00 has passed and tomorrow's is past the limit, so none; an end at 2 seen at
// 23:00 falls tomorrow at 02:00, inside the limit; an end at 7 seen at 12:00 falls tomorrow at
// 07:00, past it. A missing or null ActiveStart gives no line.
TEST_F(RebootLineTest, ActiveHoursEndingTonight) {
  struct Case {
    std::string json;
    const char* now;
    std::string line;
  } cases[] = {
      {R"({"ActiveStart": 8, "ActiveEnd": 23})", "2026-03-10T22:00:00Z",
       "active hours end at 23:00 tonight, so Windows may restart — reply restart to do it now, or go to continue"},
      {R"({"ActiveStart": 8, "ActiveEnd": 23})", "2026-03-10T23:30:00Z", ""},
      {R"({"ActiveStart": 8, "ActiveEnd": 2})", "2026-03-10T23:00:00Z",
       "active hours end at 02:00 tonight, so Windows may restart — reply restart to do it now, or go to continue"},
      {R"({"ActiveStart": 8, "ActiveEnd": 17})", "2026-03-10T12:00:00Z",
       "active hours end at 17:00 tonight, so Windows may restart — reply restart to do it now, or go to continue"},
      {R"({"ActiveStart": 8, "ActiveEnd": 7})", "2026-03-10T12:00:00Z", ""},
      {R"({"ActiveEnd": 23})", "2026-03-10T22:00:00Z", ""},
      {R"({"ActiveStart": null, "ActiveEnd": 23})", "2026-03-10T22:00:00Z", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(Line(c.json, c.now), c.line) << c.json << " at " << c.now;
}

TEST_F(RebootLineTest, TheLocalZoneDecidesTonight) {
  // 22:00 UTC is 23:00 in Berlin in March: an end at 23 has passed there.
  env_.Set("TZ", "Europe/Berlin");
  EXPECT_EQ(Line(R"({"ActiveStart": 8, "ActiveEnd": 23})", "2026-03-10T22:00:00Z"), "");
  EXPECT_EQ(Line(R"({"ActiveStart": 8, "ActiveEnd": 23})", "2026-03-10T21:00:00Z"),
            "active hours end at 23:00 tonight, so Windows may restart — reply restart to do it now, or go to continue");
}

// Outside fixture mode the facts are empty, and in fixture mode a missing registry file gives none
// either.
TEST_F(RebootLineTest, OnlyTheTestFixtureHasFacts) {
  env_.Set("TRELVIK_TEST", "0");
  EXPECT_EQ(Line(R"({"WuReboot": true, "CbsReboot": true})"), "");
  env_.Set("TRELVIK_TEST", "1").Set("TRELVIK_TEST_REGISTRY", Path("missing.json"));
  EXPECT_EQ(RebootLine(*benchfile::ParseStamp("2026-03-10T22:00:00Z")), "");
}

}  // namespace
}  // namespace trelvik::launcher
