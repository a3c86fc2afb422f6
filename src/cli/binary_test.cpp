// Runs the built trelvik in a sealed HOME and checks what the dispatcher
// answers by itself.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>

#include "cli/dispatch.hpp"
#include "cli/entries.hpp"
#include "testing/run_binary.hpp"
#include "version.hpp"

namespace trelvik::cli {
namespace {

using BinaryTest = testing::SealedBinaryTest;

TEST_F(BinaryTest, VersionLineOnStandardOutput) {
  const std::string want = detail::versionLine() + "\n";
  ASSERT_TRUE(want.starts_with("trelvik " + std::string(trelvik::kVersion)));
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"version"}, {"Version"}, {"--VERSION"}}) {
    const auto got = Run(args);
    EXPECT_EQ(got.out, want) << args[0];
    EXPECT_EQ(got.err, "") << args[0];
    EXPECT_EQ(got.status, 0) << args[0];
  }
}

TEST_F(BinaryTest, StartsWithoutTheLibrariesOfTransfersAndText) {
#ifndef __linux__
  GTEST_SKIP() << "the loader's list of libraries is read on Linux";
#endif
  // Every shared library costs each start, the hook's at every prompt among
  // them: libcurl and OpenSSL wait for the first download, and the text,
  // format and zone code is linked in. The loader lists what it would load
  // and runs nothing.
  env()["LD_TRACE_LOADED_OBJECTS"] = "1";
  const auto got = Run({"version"});
  ASSERT_EQ(got.status, 0) << got.err;
  ASSERT_NE(got.out.find("libc.so"), std::string::npos) << got.out;
  for (const char* lib : {"libcurl", "libssl", "libcrypto", "libre2", "libutf8proc", "libfmt", "libdate-tz"})
    EXPECT_EQ(got.out.find(lib), std::string::npos) << lib << " is loaded at start:\n" << got.out;
}

TEST_F(BinaryTest, HookNeverFailsClaudeCode) {
  // A hook whose context file is missing changes nothing and still answers
  // 0, so Claude Code carries on.
  const auto got = Run({"hook", "--context", Path("missing.json"), "--event", "STOP"}, "{}");
  EXPECT_EQ(got.out, "");
  EXPECT_EQ(got.err, "");
  EXPECT_EQ(got.status, 0);
}

TEST_F(BinaryTest, ResumeWithoutABenchSaysNothingAndSucceeds) {
  // Run at sign-in on a machine that has no bench yet: nothing to bring
  // back, and nothing the sign-in would show as a failure.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"resume"}, {"resume", "--dry-run"}, {"resume", "--bench-file", Path("missing.md")}}) {
    const auto got = Run(args, "");
    EXPECT_EQ(got.out, "") << args.back();
    EXPECT_EQ(got.err, "") << args.back();
    EXPECT_EQ(got.status, 0) << args.back();
  }
}

TEST_F(BinaryTest, DefaultBenchWithoutAPortalLinkSaysWhyAndFails) {
  Write("bench/BENCH.md", "# Bench\nName: studio\n");
  struct Case {
    const char* name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {"this bench", {"default-bench", "--bench-file", Path("bench/BENCH.md")}},
      {"a named bench", {"default-bench", "--bench-file", Path("bench/BENCH.md"), "laptop"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto got = Run(c.args, "go\n");
    EXPECT_EQ(got.status, 1);
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.out, "BENCH.md has no Portal: line\n");
  }
}

// `update` reaches the tool updates from the command line: a word that
// names no tool is refused before anything is looked at, and the rollback
// form reads the tool's name in any case.
TEST_F(BinaryTest, UpdateRefusesAnUnknownToolAndRollsBackByName) {
  auto got = Run({"update", "foo"});
  EXPECT_EQ(got.out,
            "update takes a tool setup knows - git, gh, node, claude, codex or wrangler - or rollback <tool>. Nothing was "
            "changed.\n");
  EXPECT_EQ(got.status, 1);

  got = Run({"update", "rollback", "GH"});
  EXPECT_EQ(got.out, "No earlier version of gh is recorded on this bench, so there is nothing to roll back to.\n");
  EXPECT_EQ(got.status, 1);
}

// The self-update and problem-report words work without a bench; the report
// leaves no issue body behind, and GitHub sees the home folder only as "~".
TEST_F(BinaryTest, ChannelRollbackAndReportWithoutABench) {
  auto got = Run({"channel"});
  EXPECT_EQ(got.out, "trelvik updates from the stable channel (finished releases only); nothing is published on it "
                     "yet (GitHub Releases). Reply channel beta to switch.\n");
  EXPECT_EQ(got.status, 0);

  got = Run({"rollback"});
  EXPECT_EQ(got.out, "There is no earlier trelvik on this bench to go back to; trelvik-v" + std::string(kVersion) +
                         " is the only one installed.\n");
  EXPECT_EQ(got.status, 1);

  got = Run({"report", "the", "menu", "froze", "in", Path("home/x")});
  EXPECT_EQ(got.out, "Reported: https://github.com/Kelmora/Trelvik/issues/9999\n") << got.err;
  EXPECT_EQ(got.status, 0);
  const std::string issues = core::ReadFile(Path("home/test-record/issue.log")).value_or("");
  EXPECT_NE(issues.find("--title\ttrelvik: the menu froze in ~/x ("), std::string::npos) << issues;
  EXPECT_EQ(issues.find(Path("home/x")), std::string::npos) << issues;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(Path("home/tmp")))
    EXPECT_FALSE(entry.path().filename().string().starts_with("report-")) << entry.path();
}

// Every file below a folder with its size and modification time.
std::map<std::string, std::string> TreeOf(const std::string& root) {
  std::map<std::string, std::string> tree;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(root)) {
    std::error_code ec;
    const auto size = entry.is_regular_file(ec) ? entry.file_size(ec) : 0;
    tree[entry.path().string()] =
        std::to_string(size) + "@" + std::to_string(entry.last_write_time(ec).time_since_epoch().count());
  }
  return tree;
}

// A person who asks a subcommand for help is told its usage, and nothing
// acts: on a real bench, no tool update, background run, report, link or
// log line leaves a trace.
TEST_F(BinaryTest, AskingASubcommandForHelpChangesNothing) {
  Write("home/code/BENCH.md", "# Bench\nName: studio\n");
  env()["TRELVIK_BENCH"] = Path("home/code/BENCH.md");
  struct Case {
    std::string word;
    std::string usage;
  };
  const Case cases[] = {
      {"run", "usage: trelvik run --session <name> [...] - the launcher starts each session's runner this way"},
      {"hook", "usage: trelvik hook --context <file> --event <name> - Claude Code runs it with the event on standard "
               "input"},
      {"resume", "usage: trelvik resume [--dry-run] [--bench-file <path>]"},
      {"tray", "usage: trelvik tray [--stdio | --status | --quit | --startup on|off | --reinstalled | --foreground] "
               "[--bench-file <path>]"},
      {"portal", "usage: trelvik portal [--once | --pause | --unpause] [--bench-file <path>]"},
      {"default-bench", "usage: trelvik default-bench [this | <bench name>] [--bench-file <path>]"},
      {"development", "usage: trelvik development setup|link|status|signin|signout [--bench-file <path>]"},
      {"background", "usage: trelvik background [--bench-file <path>] - the launcher starts it every 10 minutes"},
      {"check", "usage: trelvik check [--bench-file <path>]"},
      {"fix", "usage: trelvik fix [--dry-run] [--bench-file <path>]"},
      {"update", "usage: trelvik update [<tool> | rollback <tool>] [--dry-run] [--bench-file <path>]"},
      {"channel", "usage: trelvik channel [stable | beta]"},
      {"rollback", "usage: trelvik rollback"},
      {"report", "usage: trelvik report <what went wrong>"},
      {"version", "usage: trelvik version"},
      {"capacity", "usage: trelvik capacity [--bench-file <path>]"},
      {"setup", "setup takes --planning <path>, --coding <path>, --non-interactive, --skip-signin, --welcome, "
                "--no-path, --no-tray, --bind and --clone-all."},
      {"uninstall", "usage: trelvik uninstall [--integrations] [--quiet] [--what-if]"},
  };
  const auto before = TreeOf(home());
  for (const Case& c : cases) {
    for (const char* asked : {"--help", "-h"}) {
      SCOPED_TRACE(c.word + " " + asked);
      const auto got = Run({c.word, asked}, "go\n");
      EXPECT_EQ(got.out, c.word + " does not know " + asked + "\n" + c.usage + "\n");
      EXPECT_EQ(got.err, "");
      EXPECT_EQ(got.status, 2);
      EXPECT_EQ(TreeOf(home()), before);
    }
  }
  // Where the switch stands among others, and the subcommands that answer in
  // their own grammar.
  const struct {
    std::vector<std::string> args;
    std::string out, err;
  } more[] = {
      {{"update", "claude", "--dry-run", "--HELP"},
       "update does not know --HELP\nusage: trelvik update [<tool> | rollback <tool>] [--dry-run] [--bench-file "
       "<path>]\n",
       ""},
      {{"heavy", "--help"}, "", "heavy does not know --help\nusage: trelvik heavy [--wait <minutes>] -- <command> [args]\n"},
      {{"wait", "-h"},
       "",
       "wait does not know -h\nusage: trelvik wait -- <command that only waits, such as gh pr checks 12 --watch>\n"},
  };
  for (const auto& c : more) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto got = Run(c.args);
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.err, c.err);
    EXPECT_EQ(got.status, 2);
    EXPECT_EQ(TreeOf(home()), before);
  }

  // Every subcommand but the launcher refuses: one with no usage line
  // answers in a grammar of its own and is checked above.
  std::set<std::string> covered = {"launch", "heavy", "wait"};
  for (const Case& c : cases) covered.insert(c.word);
  for (const launcher::Entry* row : detail::Entries().In(launcher::kCommandLine))
    EXPECT_TRUE(covered.contains(std::string(row->Word))) << row->Word << " is not asked for help here";
}

TEST_F(BinaryTest, EverythingThatNamesNoSubcommandIsTheLauncher) {
  // No BENCH.md in the sealed home: the launcher's no-bench screen, and
  // with no terminal for replies it ends there.
  const std::string noBench =
      "This bench has not been set up yet - there is no BENCH.md.\n\n"
      "Reply setup to set it up now: it asks where your planning folder is, installs what is\n"
      "missing and signs you in, one step at a time, skipping what is done.\n";
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int status;
  };
  const Case cases[] = {
      {{}, noBench, 0},
      {{"launch"}, noBench, 0},
      {{"--no-color", "--version"}, noBench, 0},
      {{"--select", "Q"}, noBench + "Nothing was started.\n", 0},
      {{"frobnicate"}, "launch: 'frobnicate' is not claude, codex or paste. Nothing was started.\n", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto got = Run(c.args, "go\n");
    EXPECT_EQ(got.err, "");
    EXPECT_EQ(got.out, c.out);
    EXPECT_EQ(got.status, c.status);
  }
}

}  // namespace
}  // namespace trelvik::cli

namespace trelvik::testing {
namespace {

// The helper itself, against /bin/sh: what the integration tests rely on.
TEST(RunBinaryTest, CapturesStreamsStatusSignalAndTimeOut) {
  BinaryRun run;
  run.env = {{"PATH", "/usr/bin:/bin"}, {"ONLY", "this"}};
  run.input = "typed\n";
  run.args = {"-c", "read line; echo \"$line $ONLY $HOME\"; echo oops >&2; exit 7"};
  BinaryOutcome got = RunBinary("/bin/sh", run);
  EXPECT_EQ(got.out, "typed this \n");  // HOME is not inherited
  EXPECT_EQ(got.err, "oops\n");
  EXPECT_EQ(got.status, 7);

  run.args = {"-c", "kill -TERM $$"};
  got = RunBinary("/bin/sh", run);
  EXPECT_EQ(got.status, -1);
  EXPECT_EQ(got.signal, SIGTERM);

  // A child that outlives the time limit is killed with what it started.
  run.args = {"-c", "sleep 30 & echo started; wait"};
  run.timeout = std::chrono::milliseconds(300);
  got = RunBinary("/bin/sh", run);
  EXPECT_TRUE(got.timed_out);
  EXPECT_EQ(got.out, "started\n");
  EXPECT_EQ(got.signal, SIGKILL);
}

}  // namespace
}  // namespace trelvik::testing
