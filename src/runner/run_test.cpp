#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "runner/runner.hpp"
#include "runner/test_runner.hpp"
#include "state/state.hpp"
#include "testing/clock.hpp"
#include "testing/procs.hpp"
#include "ui/console.hpp"
#include "writerlock/writerlock.hpp"

namespace trelvik::runner {
namespace {

class RunTest : public RunnerTest {
 protected:

  // Runs the whole runner process body and returns its status.
  int RunIt(Args a) { return runner::Run(context::Context{}, std::move(a)); }

  std::optional<state::Record> Stored(const std::string& session) {
    return state::Read(core::Join(sessions_, session + ".state.md"));
  }

  // A runner whose switches name only the session and the bench, so
  // fillIn must find the rest.
  std::unique_ptr<R> Bare(const std::string& session) {
    Args a;
    a.Session = session;
    a.BenchFile = benchPath_;
    return MakeRunner(std::move(a));
  }

};

TEST_F(RunTest, MissingBenchPrintsFixedMessageAndWritesNothing) {
  Args a = ArgsFor("0101_ab_nobench");
  a.BenchFile = Path("nowhere/BENCH.md");
  EXPECT_EQ(RunIt(a), 1);
  EXPECT_EQ(out_.str(),
            "No BENCH.md found; this bench has not been set up \u2014 reply setup in the launcher.\n");
  EXPECT_FALSE(core::Exists(a.StatePath));
}

TEST_F(RunTest, SessionFileIsFoundOnlyWhenExactlyOneFolderHoldsIt) {
  struct Case {
    std::string session;
    std::vector<std::string> files;  // relative to the planning folder
    bool found;
  } cases[] = {
      {"0101_ab_none", {}, false},
      {"0101_ab_one", {"app/Code-Sessions/0101_ab_one.md"}, true},
      {"0101_ab_two", {"app/Code-Sessions/0101_ab_two.md", "web/Code-Sessions/0101_ab_two.md"}, false},
      // A name is never a pattern: "[1]" must not match the file "a1".
      {"0101_ab_a[1]", {"app/Code-Sessions/0101_ab_a1.md"}, false},
      {"0101_ab_a*", {"app/Code-Sessions/0101_ab_abc.md"}, false},
  };
  for (const Case& c : cases) {
    for (const std::string& f : c.files) Write("plan/" + f, "tool: claude\n");
    auto r = Bare(c.session);
    r->fillIn();
    if (c.found) {
      EXPECT_EQ(r->A.SessionFile, Path("plan/" + c.files.front())) << c.session;
      EXPECT_EQ(r->A.StatePath, core::Join(sessions_, c.session + ".state.md")) << c.session;
    } else {
      EXPECT_EQ(r->A.SessionFile, "") << c.session;
      EXPECT_EQ(r->A.StatePath, "") << c.session;
    }
  }
}

TEST_F(RunTest, FillInCompletesTheSwitchesFromTheHeaderAndBench) {
  struct Case {
    std::string tool_line;
    std::string tool;
  } cases[] = {
      {"tool: Codex CLI\n", "codex"},
      {"tool: my CODEX\n", "codex"},
      {"tool: claude\n", "claude"},
      {"tool: gemini\n", "claude"},
      {"", "claude"},
  };
  int n = 0;
  for (const Case& c : cases) {
    const std::string session = "0101_ab_tool" + std::to_string(n++);
    SessionFile(session, c.tool_line + "repo: kelmora/app\n");
    auto r = Bare(session);
    r->fillIn();
    EXPECT_EQ(r->A.Tool, c.tool) << c.tool_line;
    EXPECT_EQ(r->A.Repo, "app");
    EXPECT_EQ(r->A.RepoPath, clone_);
    EXPECT_EQ(r->A.Worktree, core::Join(coding_, "wt-" + session));
    EXPECT_EQ(r->A.WaitPoll, 60);
    EXPECT_EQ(r->A.Notify, "toast");
  }
}

TEST_F(RunTest, ModelResolution) {
  SessionFile("0101_ab_model", "tool: claude\nrepo: app\nmodel: no-such-model-anywhere\n");
  {
    // The header's refusal counts when --model was not given.
    auto r = Bare("0101_ab_model");
    r->fillIn();
    EXPECT_NE(r->resolveModel(), "");
  }
  {
    // --model and --effort together: "default" leaves the model to the
    // tool, and the header's refusal is ignored.
    auto r = Bare("0101_ab_model");
    r->A.Model = "default";
    r->A.HasModel = true;
    r->A.Effort = "high";
    r->A.HasEffort = true;
    r->fillIn();
    EXPECT_EQ(r->resolveModel(), "");
    EXPECT_EQ(r->A.Model, "");
    EXPECT_EQ(r->A.Effort, "high");
  }
  {
    // --model alone also ignores the header's model word.
    auto r = Bare("0101_ab_model");
    r->A.Model = "opus";
    r->A.HasModel = true;
    r->fillIn();
    EXPECT_EQ(r->resolveModel(), "");
  }
}

TEST_F(RunTest, DefaultModelIsRecordedAsDefault) {
  // A missing clone without a source refuses after the base record is
  // built, so the refusal record shows the base record's fields.
  Args a = ArgsFor("0101_ab_default");
  a.Model = "default";
  a.HasModel = true;
  a.Effort = "high";
  a.HasEffort = true;
  a.Repo = "nothere";
  a.RepoPath = Path("dev/nothere");
  EXPECT_EQ(RunIt(a), 1);
  auto record = Stored("0101_ab_default");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Get("Model"), "default");
  EXPECT_EQ(record->Get("State"), "failed");
  EXPECT_EQ(record->Get("RunnerPid"), std::to_string(::getpid()));
  EXPECT_NE(record->Get("RunnerStart"), "");
  EXPECT_EQ(record->Get("Bench"), "studio");
}

TEST_F(RunTest, MissingTreeIsRefusedBeforeTheToolWhenNotQueued) {
  ASSERT_EQ(::unlink(Path("bin/claude").c_str()), 0);
  Args a = ArgsFor("0101_ab_notree");
  a.Repo = "nothere";
  a.RepoPath = Path("dev/nothere");
  EXPECT_EQ(RunIt(a), 1);
  const std::string why =
      "no git working tree to run in (" + a.RepoPath + "), and no GitHub repo to clone it from";
  auto record = Stored("0101_ab_notree");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Get("Reason"), why);
  EXPECT_NE(out_.str().find("not started  0101_ab_notree: " + why), std::string::npos) << out_.str();
}

TEST_F(RunTest, QueuedRunWithoutTreeWaitsFirst) {
  // Queued: the missing tree is refused only after the wait, so a wait
  // that stops ends the run with its own record instead.
  env_.Set("TRELVIK_TEST_WAIT_STOP", "1");
  Args a = ArgsFor("0101_ab_qnotree");
  SessionFile("0101_ab_qnotree", "tool: claude\nrepo: app\nAfter: 0101_ab_pre\n");
  a.Repo = "nothere";
  a.RepoPath = Path("dev/nothere");
  a.WaitFor = {"0101_ab_pre"};
  EXPECT_EQ(RunIt(a), 130);
  auto record = Stored("0101_ab_qnotree");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Get("State"), "stopped");
  EXPECT_EQ(record->Get("Reason"), "its waiter stopped before 0101_ab_pre finished");
}

TEST_F(RunTest, HeldWriterLockLeavesTheRecordAlone) {
  Args a = ArgsFor("0101_ab_locked");
  const std::string before = "Session: 0101_ab_locked\nState: running\nRunnerPid: 1\n";
  Write("plan/app/Code-Sessions/0101_ab_locked.state.md", before);
  const std::string coding = coding_, worktree = a.Worktree;
  testing::Child holder([&] {
    auto lock = writerlock::Acquire(coding, worktree, "first-runner");
    if (!lock) return std::optional<writerlock::Lock>();
    return std::optional<writerlock::Lock>(std::move(*lock));
  });
  ASSERT_TRUE(holder.ok());

  EXPECT_EQ(RunIt(a), 1);
  EXPECT_NE(out_.str().find("not started  0101_ab_locked: another writer holds the worktree: first-runner (pid " +
                            std::to_string(holder.pid()) + ")"),
            std::string::npos)
      << out_.str();
  EXPECT_EQ(Read("plan/app/Code-Sessions/0101_ab_locked.state.md"), before);
}

TEST_F(RunTest, EffortVariableIsCleanedAndSetOnlyForClaude) {
  struct Case {
    std::string tool;
    std::string effort;
    const char* want;  // nullptr: unset
  } cases[] = {
      {"claude", "high", "high"},
      {"claude", "", nullptr},
      {"codex", "high", nullptr},
  };
  for (const Case& c : cases) {
    env_.Set("CLAUDE_CODE_EFFORT_LEVEL", "max").Set("CLAUDECODE", "1").Set("CLAUDE_CONFIG_DIR", Path("cfg"));
    Args a = ArgsFor("0101_ab_effort");
    a.Tool = c.tool;
    a.Model = "default";
    a.HasModel = true;
    a.Effort = c.effort;
    a.HasEffort = true;
    a.Repo = "nothere";
    a.RepoPath = Path("dev/nothere");
    EXPECT_EQ(RunIt(a), 1);
    const char* got = std::getenv("CLAUDE_CODE_EFFORT_LEVEL");
    if (c.want) {
      EXPECT_STREQ(got, c.want) << c.tool;
    } else {
      EXPECT_EQ(got, nullptr) << c.tool << " " << c.effort;
    }
    EXPECT_EQ(std::getenv("CLAUDECODE"), nullptr);
    EXPECT_STREQ(std::getenv("CLAUDE_CONFIG_DIR"), Path("cfg").c_str());
  }
}

TEST_F(RunTest, TrustThatCannotBeWrittenWarnsAndTheRunGoesOn) {
  // Claude Code's state file is a folder, so the trust entry cannot be
  // stored; the attended run still starts the tool.
  env_.Set("CLAUDE_CONFIG_DIR", Path("cfg"));
  ASSERT_TRUE(core::MakeDirs(Path("cfg/.claude.json")).has_value());
  FakeTool("claude", "echo ran > " + Path("ran.txt"));
  Args a = ArgsFor("0101_ab_trust");
  a.Headless = false;
  a.Attended = true;
  RunIt(a);
  EXPECT_NE(out_.str().find("trust    : not written"), std::string::npos) << out_.str();
  EXPECT_EQ(Read("ran.txt"), "ran\n");
}

TEST_F(RunTest, FailedCloneIsRefusedWithSourceAndPath) {
  Args a = ArgsFor("0101_ab_clone");
  a.RepoPath = Path("dev/app-missing");
  const std::string source = MakeRunner(a)->cloneSource();
  ASSERT_NE(source, "");
  EXPECT_EQ(RunIt(a), 1);
  auto record = Stored("0101_ab_clone");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->Get("State"), "failed");
  EXPECT_TRUE(record->Get("Reason").starts_with("could not clone " + source + " into " + a.RepoPath + ": "))
      << record->Get("Reason");
  EXPECT_NE(out_.str().find("clone    : " + source + " into " + a.RepoPath + "\n"), std::string::npos) << out_.str();
}

// Two benches share the planning folder. A session waits on this one, for
// its After: session or for a session slot, and meanwhile the bench
// "laptop" carries it on and stores its runner's "running" record. When the
// wait ends, the run starts no tool, in any of its postures: it leaves
// laptop's record as it is and ends saying where the session went.
TEST_F(RunTest, ARunWhoseSessionWasCarriedOnElsewhereDuringAWaitStartsNoTool) {
  using namespace std::chrono_literals;
  const std::string calls = Path("tool-calls");
  // Each tool notes every start; Codex also answers the readiness checks a
  // run in a tab makes of it first.
  FakeTool("claude", "echo \"$*\" >> '" + calls + "'");
  FakeTool("codex",
           "case \"$1\" in\n  --version) echo 'codex-cli 9.9.9'; exit 0;;\n  login) echo 'Logged in'; exit 0;;\n"
           "esac\necho \"$*\" >> '" + calls + "'");
  OneSessionSlot();
  struct Mode {
    const char* name;
    const char* tool;
    bool headless;
  } modes[] = {
      {"hc", "claude", true},
      {"hx", "codex", true},
      {"tc", "claude", false},
      {"tx", "codex", false},
  };
  for (const Mode& mode : modes) {
    for (const bool queued : {true, false}) {
      const std::string session = std::string("0101_ab_") + mode.name + (queued ? "queue" : "slot");
      SCOPED_TRACE(session);
      out_.Take();
      ::unlink(calls.c_str());
      Args a = ArgsFor(session);
      a.Tool = mode.tool;
      a.Headless = mode.headless;
      a.WaitPoll = 1;
      const std::string after = session + "_pre";
      const std::string header = std::string("tool: ") + mode.tool + "\nrepo: app\n";
      SessionFile(session, header + (queued ? "After: " + after + "\n" : ""));
      if (queued) {
        SessionFile(after);
        a.WaitFor = {after};
      }
      const state::Record launcher = LaunchersRecord(a, Now(), queued);
      ASSERT_TRUE(state::Write(a.StatePath, launcher, {}));
      std::string laptop;  // the record laptop stored
      const auto carryOnAtTheLaptop = [&] {
        EXPECT_TRUE(state::Write(a.StatePath, SinceTheRunStarted(launcher, "laptop", Now()), {}));
        laptop = core::ReadFile(a.StatePath).value_or("");
      };

      // The queued wait's first pause: laptop carries the session on, and
      // the After: session finishes. Every other wait waits as it would.
      testing::TestClock clock;
      clock.now = [] { return context::SystemClock().Now(); };
      std::atomic<bool> paused{false};
      clock.sleep = [&](std::chrono::nanoseconds wait, std::stop_token stop) {
        if (!queued || paused.exchange(true)) return context::SystemClock().Sleep(wait, stop);
        carryOnAtTheLaptop();
        FinishOnMain(after);
        return false;
      };

      int status = -1;
      if (queued) {
        status = runner::Run({.clock = clock}, a);
      } else {
        // The slot wait's record is stored, laptop stores its own, and
        // then the slot comes free.
        auto holder = Holder("other");
        std::thread run([&] { status = runner::Run({.clock = clock}, a); });
        const bool waited = WaitForState(a.StatePath, "queued");
        if (waited) carryOnAtTheLaptop();
        holder->End(SIGKILL);
        run.join();
        ASSERT_TRUE(waited);
      }

      EXPECT_EQ(status, 1);
      // The header comes before the tool: a tool the run stops at once may
      // not get to note its start.
      EXPECT_EQ(out_.str().find("SESSION  : " + session), std::string::npos) << "the run went on to start its tool";
      EXPECT_EQ(core::ReadFile(calls).value_or(""), "") << "a tool was started";
      EXPECT_EQ(core::ReadFile(a.StatePath).value_or(""), laptop);
      EXPECT_NE(out_.str().find("\ncarried on elsewhere  " + session +
                                ": its record was taken over on the bench laptop; this run stops here and writes "
                                "nothing more\n"),
                std::string::npos)
          << out_.str();
    }
  }
}

}  // namespace
}  // namespace trelvik::runner
