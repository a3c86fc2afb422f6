/*
 * Drives detail::reply through the fixture's reply table. SetUp registers recording stubs for the
 * replies whose operations live elsewhere, so each case can check which handler a reply reached
 * and what rest it received. The small replies of dispatch run as they are and are compared line
 * for line. Further cases check when the board is reread, the redraws after tidy, drop and tool
 * replies, mode writes to BENCH.md and the docs reply. LaterReplyTest runs the tidy and
 * project-action switches without those stubs.
 */
#include "launcher/dispatch.hpp"

#include <gtest/gtest.h>

#include <unistd.h>

#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "launcher/reply_testing.hpp"
#include "testing/paths.hpp"

namespace trelvik::launcher {
namespace {

using testing::HasLine;
using menu::testing::Screen;

// Replies routed by the dispatch, with later replies recorded instead of
// answered.
class DispatchTest : public testing::ReplyTest {
 protected:
  void SetUp() override {
    ReplyTest::SetUp();
    // Each stub records its call and returns 7, so a status of 7 proves the stub ran and its
    // status passed through.
    auto note = [this](std::string call) {
      calls_.push_back(std::move(call));
      return 7;
    };
    // The handlers get the rest of the reply trimmed, as the coming
    // components will.
    auto later = [=](std::string name) {
      // The recorded call is the name plus the trimmed group 0; "Settings  Pause 2" records
      // "settings:Pause 2".
      return Operation([=](L&, const Reply& reply) {
        const std::string rest(core::TrimSpace(reply.Group(0)));
        return Answer{note(name + rest), false};
      });
    };
    Register("tidy", later("tidy"));
    Register("health", later("health"));
    Register("settings", later("settings:"));
    Register("restart", later("restart"));
    Register("status", later("status:"));
    Register("watch", later("watch:"));
    Register("drop", later("drop:"));
    Register("paste", later("paste:"));
    Register("detail", later("detail:"));
    Register("--project-action", later("projectaction"));
    // One session makes row 1 exist for the replies that name rows.
    Add("0301_ab_alpha");
    Derive();
  }

  std::vector<std::string> calls_;
};

TEST_F(DispatchTest, RepliesReachTheirHandlers) {
  // "3?" and "what is 3 doing?" both reach the detail handler, with "3" and "what is 3 doing" as
  // their rest.
  struct Case {
    std::string reply;
    std::string call;  // what the later handler received; "" for none
    int status;
  } cases[] = {
      {"Tidy", "tidy", 7},
      {"clean up", "tidy", 7},
      {"cleanup", "tidy", 7},
      {"health", "health", 7},
      {"settings", "settings:", 7},
      {"Settings  Pause 2", "settings:Pause 2", 7},
      {"restart", "restart", 7},
      {"status 3", "status:3", 7},
      {"WATCH", "watch:", 7},
      {"watch 2-4", "watch:2-4", 7},
      {"drop", "drop:", 7},
      {"Drop 3, 4", "drop:3, 4", 7},
      {"paste Some Text", "paste:Some Text", 7},
      {"detail 3", "detail:3", 7},
      {"3?", "detail:3", 7},
      {"what is 3 doing?", "detail:what is 3 doing", 7},
  };
  // Every case must reach exactly one handler, keep the stub's status and not end the run.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    calls_.clear();
    Screen screen;
    const Answer answer = detail::reply(l_, c.reply);
    ASSERT_EQ(calls_.size(), 1u);
    EXPECT_EQ(calls_[0], c.call);
    EXPECT_EQ(answer.Status, c.status);
    EXPECT_FALSE(answer.End);
  }
}

// Words that only resemble reply words fall to the selection, which quotes the first word it
// cannot match.
TEST_F(DispatchTest, WordsThatAreNoReplyWordFallToTheRowSelection) {
  // Each of these names no row, so the selection refuses it by name.
  struct Case {
    std::string reply;
    std::string refusal;
  } cases[] = {
      {"quit now", "No session matches 'quit'."},
      {"cleanup now", "No session matches 'cleanup'."},
      {"settingsx", "No session matches 'settingsx'."},
      {"helpful", "No session matches 'helpful'."},
      {"what's 3 doing?", "No session matches 'what's'."},
      {"retry3", "No session matches 'retry3'."},
      {"go,", "No session matches 'go'."},
      {"mode terse now", "No session matches 'mode'."},
      {"details", "No session matches 'details'."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    calls_.clear();
    Screen screen;
    const Answer answer = detail::reply(l_, c.reply);
    EXPECT_TRUE(calls_.empty());
    EXPECT_EQ(screen.Lines(), (std::vector<std::string>{c.refusal, "Nothing was started."}));
    EXPECT_EQ(answer.Status, 1);
    EXPECT_FALSE(answer.End);
  }
  // Not one of the refused replies may reach the fake.
  EXPECT_TRUE(fake_.Calls.empty());
}

TEST_F(DispatchTest, QuitWordsEndTheRun) {
  // The empty reply quits like the quit words do, ending the run with status 0.
  for (const char* reply : {"", "Q", "quit", "No", "n", "none", "exit"}) {
    SCOPED_TRACE(reply);
    Screen screen;
    const Answer answer = detail::reply(l_, reply);
    EXPECT_EQ(screen.Lines(), std::vector<std::string>{"Nothing was started."});
    EXPECT_EQ(answer.Status, 0);
    EXPECT_TRUE(answer.End);
  }
}

TEST_F(DispatchTest, SmallRepliesAnswerWordForWord) {
  struct Case {
    std::string reply;
    std::vector<std::string> lines;
    int status;
  } cases[] = {
      {"org", {"Organizations come from the portal, which trelvik does not use yet; this bench uses your own gh and "
               "git sign-ins."}, 0},
      {"ORG acme", {"Organizations come from the portal, which trelvik does not use yet; this bench uses your own gh "
                    "and git sign-ins."}, 0},
      {"bench", {"Reply bench this to make this your default, or bench <id> for another of your benches."}, 0},
      {"bench this", {"Default bench unchanged."}, 0},  // no hook wired in
      {"docs", {"The overview is published at /Shared/Dev/_Method/bench/OVERVIEW.md and at "
                "https://github.com/Kelmora/Trel-Vik/blob/main/README.md"}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.reply);
    Screen screen;
    const Answer answer = detail::reply(l_, c.reply);
    EXPECT_EQ(screen.Lines(), c.lines);
    EXPECT_EQ(answer.Status, c.status);
    EXPECT_FALSE(answer.End);
  }
}

// The hook sees the environment's DevRoot and the bench name without its padding, and its status 4
// comes back as the reply's status.
TEST_F(DispatchTest, DefaultBenchCallsItsHookUnlessDryRun) {
  std::vector<std::string> asked;
  l_.Hooks.DefaultBench = [&](const Env& e, const std::string& name) {
    asked.push_back(e.DevRoot + "|" + name);
    return 4;
  };
  {
    Screen screen;
    EXPECT_EQ(detail::reply(l_, "bench  Laptop-2 ").Status, 4);
    EXPECT_EQ(screen.Text(), "");  // the hook prints its own outcome
  }
  EXPECT_EQ(asked, std::vector<std::string>{Path("dev") + "|Laptop-2"});

  // With a dry run, the second reply must not reach the hook, so it is still called only once.
  l_.Opt.DryRun = true;
  Screen screen;
  EXPECT_EQ(detail::reply(l_, "bench this").Status, 0);
  EXPECT_EQ(screen.Lines(), std::vector<std::string>{"Default bench unchanged."});
  EXPECT_EQ(asked.size(), 1u);
}

TEST_F(DispatchTest, HelpWordsDoNotRereadTheBoard) {
  // A session file removed after the menu: replies that act on rows drop
  // it; help, docs and quitting do not wait for anything.
  ASSERT_EQ(::unlink(board().Sessions[0]->Path.c_str()), 0);
  for (const char* reply : {"help", "HELP MORE", "docs", "q"}) {
    Screen screen;
    detail::reply(l_, reply);
    EXPECT_EQ(board().Sessions.size(), 1u) << reply;
  }
  Screen screen;
  detail::reply(l_, "health");
  EXPECT_TRUE(board().Sessions.empty());
}

TEST_F(DispatchTest, MenuWordsRedrawTheMenu) {
  for (const char* reply : {"menu", "Launch", "refresh"}) {
    Screen screen;
    EXPECT_EQ(detail::reply(l_, reply).Status, 0);
    // The banner line proves that the full menu was drawn after each menu word.
    EXPECT_TRUE(HasLine(screen.Lines(), "Bench studio - all tools - 1 session(s) in 1 project(s)")) << reply;
  }
}

TEST_F(DispatchTest, TidyAndDropRedrawWhenTheyShould) {
  {
    Screen screen;
    detail::reply(l_, "tidy");
    EXPECT_TRUE(HasLine(screen.Lines(), "Bench studio - all tools - 1 session(s) in 1 project(s)"));
  }
  {
    // A drop that removed nothing shows no menu.
    Screen screen;
    // The stub drop removes nothing, so the session count is unchanged and no menu appears.
    detail::reply(l_, "drop 1");
    EXPECT_EQ(screen.Text(), "");
  }
  // This drop deletes the first session file, so a reread finds fewer sessions.
  Register("drop", Operation([](L& l, const Reply&) {
             ::unlink(l.Board->Sessions[0]->Path.c_str());
             return Answer{0, false};
           }));
  {
    l_.Opt.HasSelect = true;  // a one-shot launcher never redraws after drop
    Screen screen;
    detail::reply(l_, "drop 1");
    EXPECT_EQ(screen.Text(), "");
  }
  // A fresh session is added for the drop stub to delete, so the count changes and the redraw
  // reports none left.
  Add("0302_ab_beta");
  Derive();
  l_.Opt.HasSelect = false;
  Screen screen;
  detail::reply(l_, "drop 1");
  EXPECT_TRUE(HasLine(screen.Lines(), "Bench studio - all tools - 0 session(s) in 0 project(s)"));
}

TEST_F(DispatchTest, ToolRepliesRedrawWithTheBannerAfterSetupFixAndUpdate) {
  std::vector<std::string> called;
  // The tool stubs record the lowered arguments and whether the call was a dry run.
  Register("update", Tool([&](const ToolCall& c) {
             called.push_back("update:" + c.Record.Args + (c.Record.DryRun ? ":dry" : ""));
             return 0;
           }));
  Register("check", Tool([&](const ToolCall&) {
             called.push_back("check");
             return 2;
           }));
  Register("setup", Tool([&](const ToolCall&) {
             called.push_back("setup");
             return 0;
           }));
  {
    Screen screen;
    // update redraws with its banner, which sets l_.shown again.
    EXPECT_EQ(detail::reply(l_, "Update Codex").Status, 0);
    EXPECT_TRUE(l_.shown);  // the redraw printed the banner block again
    EXPECT_TRUE(HasLine(screen.Lines(), "Bench studio - all tools - 1 session(s) in 1 project(s)"));
  }
  {
    Screen screen;
    // check's status 2 passes through, and check draws no menu.
    EXPECT_EQ(detail::reply(l_, "check").Status, 2);
    EXPECT_EQ(screen.Text(), "");
  }
  {
    l_.Opt.HasSelect = true;
    Screen screen;
    EXPECT_EQ(detail::reply(l_, "setup").Status, 0);
    EXPECT_EQ(screen.Text(), "");
    // In one-shot mode, setup prints nothing but still clears shown.
    EXPECT_FALSE(l_.shown);  // the next menu prints its banner block
  }
  EXPECT_EQ(called, (std::vector<std::string>{"update:codex", "check", "setup"}));
}

TEST_F(DispatchTest, ModeReplies) {
  struct Case {
    std::string benchMode;  // BENCH.md's Mode line ("" for none)
    std::string reply;
    std::vector<std::string> lines;
    int status;
    std::string written;  // the Mode key afterwards
  } cases[] = {
      {"", "mode", {"This bench explains things in standard mode. Reply mode guided, mode standard or mode terse to "
                    "change it."}, 0, ""},
      {"guided", "MODE", {"This bench explains things in guided mode. Reply mode guided, mode standard or mode terse "
                          "to change it."}, 0, "guided"},
      {"", "mode Terse", {"This bench is in terse mode now. It changes only how much the screen explains."}, 0,
       "terse"},
      {"", "mode loud", {"mode is guided, standard or terse - reply mode guided, for example. Nothing was changed."}, 1,
       ""},
      {"", "mode standard", {"This bench is already in standard mode."}, 0, ""},
      {"shouty", "mode standard", {"This bench is already in standard mode."}, 0, "shouty"},
      {"terse", "mode guided", {"This bench is in guided mode now. It changes only how much the screen explains."}, 0,
       "guided"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.benchMode + " / " + c.reply);
    // Each case writes its own BENCH.md, with no Mode line when benchMode is empty. The mode is
    // then checked both in memory and as reread from the file.
    const std::string text = "# Bench\n\nName: studio\n" + (c.benchMode.empty() ? "" : "Mode: " + c.benchMode + "\n");
    Write("dev/BENCH.md", text);
    bench_->Mode = c.benchMode;
    Screen screen;
    const Answer answer = detail::reply(l_, c.reply);
    EXPECT_EQ(screen.Lines(), c.lines);
    EXPECT_EQ(answer.Status, c.status);
    EXPECT_EQ(bench_->Mode, c.written);
    auto reread = benchfile::Read(l_.BenchPath);
    ASSERT_TRUE(reread.has_value());
    EXPECT_EQ((*reread)->Mode, c.written);
  }
}

TEST_F(DispatchTest, ModeWhenBenchFileCannotBeWritten) {
  // The folder does not exist, so the write fails and the empty mode stays.
  l_.BenchPath = Path("gone/BENCH.md");
  Screen screen;
  EXPECT_EQ(detail::reply(l_, "mode terse").Status, 1);
  ASSERT_EQ(screen.Lines().size(), 1u);
  EXPECT_TRUE(screen.Lines()[0].starts_with("BENCH.md was not changed: ")) << screen.Text();
  EXPECT_EQ(bench_->Mode, "");
}

TEST_F(DispatchTest, DocsNamesAFileOfTheRepository) {
  Screen screen;
  detail::reply(l_, "docs");
  const std::string text = screen.Text();
  const size_t at = text.find("/blob/main/");
  ASSERT_NE(at, std::string::npos) << text;
  // The name after "/blob/main/" must be a regular file in the source tree.
  const std::string file(core::TrimSpace(text.substr(at + std::string_view("/blob/main/").size())));
  EXPECT_TRUE(core::IsRegular(core::Join(trelvik::testing::SourceDir(), file))) << file << " is not in the repository";
}

TEST_F(DispatchTest, DocsOpensTheOverviewOnlyForAPersonAtTheConsole) {
  const std::string overview = Write("dev/Trel-Vik/docs/OVERVIEW.md", "# Overview\n");
  // These variables make the test console count as a person at the keyboard.
  env_.Set("TRELVIK_TEST", "1").Set("TRELVIK_TEST_CONSOLE", "60x120").Set("TRELVIK_TEST_RECORD", Path("record"));
  {
    Screen screen;
    detail::reply(l_, "docs");
    EXPECT_EQ(screen.Lines(), (std::vector<std::string>{overview, "Opened."}));
  }
  // A one-shot launcher prints the path but does not open it.
  l_.Opt.HasSelect = true;
  Screen screen;
  detail::reply(l_, "docs");
  EXPECT_EQ(screen.Lines(), std::vector<std::string>{overview});
}

TEST_F(DispatchTest, ColourRolesOfRefusals) {
  // Screen(true) keeps the colour codes, so the refusal must come wrapped in the Act role.
  Screen screen(true);
  detail::reply(l_, "mode loud");
  EXPECT_EQ(screen.Text(),
            ui::Act("mode is guided, standard or terse - reply mode guided, for example. Nothing was changed.") + "\n");
}

// The switches that are the whole run go to their replies.
class LaterReplyTest : public testing::ReplyTest {
 protected:
  // Tidy's maintenance pass makes the log folder, pointed here at the test's own folder.
  void SetUp() override {
    ReplyTest::SetUp();
    // Tidy's maintenance pass makes the shared log folder: the test's own.
    env_.Set("TRELVIK_LOG_DIR", Path("logs"));
  }
};

TEST_F(LaterReplyTest, TidySwitchAndProjectAction) {
  Screen screen;
  // The tidy switch runs the tidy reply as the whole run.
  EXPECT_EQ(detail::tidyReply(l_), 0);
  // The tidy switch prints the tidy heading and returns 0.
  EXPECT_TRUE(HasLine(screen.Lines(),
                      "Tidy - removing the brief and state record of every session whose Result GitHub shows on main."));
  // Asking for the "mine" project action on a bench not bound to a personal profile returns 1 and
  // ends with the setup advice.
  l_.Opt.ProjectAct = "mine";
  EXPECT_EQ(detail::projectAction(l_), 1);
  EXPECT_EQ(screen.Lines().back(),
            "This bench is not bound to your personal profile yet - reply setup to bind it, then choose your "
            "projects.");
}

}  // namespace
}  // namespace trelvik::launcher
