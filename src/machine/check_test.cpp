/*
 * Tests the check report, which prints the bench's folders, the tools with their versions and
 * sign-in, the tool defaults and the bench's own pieces, then ends with a summary of what setup or
 * fix would handle, without changing anything. CheckTest builds a temporary home and a PATH
 * holding only stub shell scripts. Tool answers are canned in a file that TRELVIK_TEST_PKG points
 * at, so no tool of the host is consulted. Each test writes files, calls Report, which runs
 * checkReport and takes the captured output, and then compares whole sections or single rows.
 * CheckInputOf is tested on its own for how it picks the coding folder, the bench and the tray
 * lookup out of an Env.
 */
#include "machine/check.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "benchfile/bench.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "machine/tools.hpp"
#include "machine/resume.hpp"
#include "machine/shims.hpp"
#include "machine/skill.hpp"
#include "machine/wterminal.hpp"
#include "testing/captured_out.hpp"
#include "testing/env.hpp"
#include "testing/procs.hpp"
#include "testing/tempdir.hpp"
#include "ui/console.hpp"

namespace trelvik::machine {
namespace {

using trelvik::testing::kNoSuchPid;

// Every path the report reads is pointed into the test's temporary folder through environment
// variables, so the host's own home, tools and settings never reach a report.
class CheckTest : public testing::TempDirTest {
 protected:
  // TRELVIK_TEST_FAIL and TRELVIK_TEST_REGISTRY are unset here, so a value left in the surrounding
  // environment cannot change a report; the tests that want a registry set it themselves.
  void SetUp() override {
    TempDirTest::SetUp();
    env_.Set("HOME", Path("home")).Set("TRELVIK_HOME", Path("home")).Set("TRELVIK_EXE", "/opt/trelvik");
    env_.Set("CLAUDE_CONFIG_DIR", Path("home/.claude")).Set("CODEX_HOME", Path("home/.codex"));
    env_.Set("TRELVIK_USER_PATH_FILE", Path("user-path")).Unset("TRELVIK_TEST_REGISTRY");
    env_.Set("TRELVIK_TEST", "1").Set("TRELVIK_TEST_RECORD", Path("record")).Unset("TRELVIK_TEST_FAIL");
    code_ = Path("code");
    // What every bench needs, installed and signed in: git, gh and Claude
    // Code; nothing of the host's own tools is seen.
    env_.Set("PATH", Path("bin")).Set("TRELVIK_TEST_PKG", Path("pkg.txt")).Set("ANTHROPIC_API_KEY", "sk-test");
    // Each stub exists and can run; the versions and gh's account in the report come from the
    // canned answers, not from anything the script prints.
    for (const char* tool : {"git", "gh", "claude"}) Program(std::string("bin/") + tool);
    // Starts with no extra answers, so only the healthy versions and a signed-in gh are canned
    // until a test adds its own.
    Answers("");
  }

  // Writes an empty shell script at rel and gives it mode; 0644 leaves a file that exists but
  // cannot run, which is how the tool-row test makes codex count as having no usable copy.
  std::string Program(const std::string& rel, int mode = 0755) {
    const std::string p = Write(rel, "#!/bin/sh\n");
    // A failed chmod is only recorded, so the test goes on with a file whose mode may be wrong.
    EXPECT_EQ(::chmod(p.c_str(), static_cast<mode_t>(mode)), 0);
    return p;
  }
  // The canned answers of `more` first, then the healthy tools' versions and
  // gh's account.
  void Answers(const std::string& more) {
    // The extra answers go before the defaults, and the tool-row test relies on an earlier line
    // for the same command winning: its failing gh auth status answer makes the row read NOT
    // signed in.
    Write("pkg.txt", more +
                         "git --version => git version 2.43.0\n"
                         "gh --version => gh version 2.60.0 (2024-10-01)\n"
                         "claude --version => 2.0.1 (Claude Code)\n"
                         "gh auth status => github.com\\n  Logged in to github.com account ann (keyring)\n");
  }

  // Writes code/BENCH.md naming the bench studio, with DevRoot at the coding folder and
  // PlanningFolder at plan, then reads it back; extra is appended as more fields, and bench_ keeps
  // the file's path for Report.
  std::shared_ptr<benchfile::Config> Bench(const std::string& extra) {
    const std::string text = "# Bench\n\nName: studio\nDevRoot: " + code_ + "\nPlanningFolder: " + Path("plan") +
                             "\n" + extra;
    bench_ = Write("code/BENCH.md", text);
    auto cfg = benchfile::Read(bench_);
    EXPECT_TRUE(cfg.has_value());
    return *cfg;
  }

  // Runs checkReport once and expects exit code 0 whatever the findings, so problems show only in
  // the text. BenchPath is filled only when a bench is passed, so nullptr acts like a machine
  // where no BENCH.md was read.
  std::string Report(const benchfile::Config* bench, const std::string& coding, const TrayLook& tray,
                     Os os = Os::Linux, const Env& work = {}) {
    EXPECT_EQ(checkReport({.BenchPath = bench != nullptr ? bench_ : "",
                           .Bench = bench,
                           .Coding = coding,
                           .Tray = tray,
                           .Work = work},
                          os),
              0);
    // Take hands back the captured text and empties the capture, so the next Report in the same
    // test starts from nothing.
    return out_.Take();
  }

  // Sets variables for the test; SetUp chains its Set and Unset calls on it.
  testing::ScopedEnv env_;
  testing::CapturedOut out_;
  // The coding folder, code under the temporary folder, used as DevRoot and as the Coding given to
  // checkReport.
  std::string code_;
  // Path of the last BENCH.md that Bench wrote, empty until Bench runs.
  std::string bench_;
};

// Puts every piece the report looks for in place: a sessions folder under plan, claude settings, a
// bound profile, both shims, a user PATH holding the coding folder and ~/.local/bin, the resume
// task and the claude skill. Every row then reads well and the summary says nothing needs doing.
TEST_F(CheckTest, AHealthyBenchSaysEverythingIsInPlace) {
  ASSERT_TRUE(core::MakeDirs(Path("plan/P/Code-Sessions")).has_value());
  Write("home/.claude/settings.json", R"({"model": "opus", "effortLevel": "high"})");
  const auto cfg = Bench("UserIdentity: github:42\nUserProfile: " + Path("plan/Trelvik/Profiles/github-42") + "\n");
  // shimNames gives the shims the report lists, launch and bench in the expected text, and each is
  // written for Linux into the coding folder.
  for (const std::string& name : shimNames()) ASSERT_TRUE(writeShim(code_, name, Os::Linux).status.has_value());
  // The file TRELVIK_USER_PATH_FILE names stands for the user's saved PATH, and its two
  // colon-separated entries are exactly the two folders the PATH row wants.
  Write("user-path", code_ + ":" + Path("home/.local/bin"));
  ASSERT_TRUE(registerResume(Os::Linux).has_value());
  // Only the first target is installed; the expected report has no codex skill row here, while the
  // broken-bench test makes home/.codex and gets one.
  ASSERT_TRUE(installSkill(skillTargets(Os::Linux)[0]).has_value());
  // The tray lookup also checks that the report asks about the coding folder it was given.
  const TrayLook tray = [&](const std::string& coding) -> std::optional<TrayFacts> {
    EXPECT_EQ(coding, code_);
    return TrayFacts{.Current = true, .Where = "/agents/menubar.plist", .Running = true, .Choice = "on"};
  };

  // node, codex and wrangler read not needed because no work is selected. codex's defaults row
  // still names config.toml, although that file was never written.
  EXPECT_EQ(Report(cfg.get(), code_, tray),
            "trelvik check — studio\n"
            "\n"
            "  coding folder        " + code_ + "\n"
            "  planning folder      " + Path("plan") + "\n"
            "  personal profile     bound          " + Path("plan/Trelvik/Profiles/github-42") + "\n"
            "\n"
            "Tools   (required: what your selected work needs; the rest is only available)\n"
            "  git                  2.43.0         " + Path("bin/git") + "\n"
            "  gh                   2.60.0         signed in as ann - " + Path("bin/gh") + "\n"
            "  node                 not needed     nothing you have selected requires it; setup installs it when "
            "something does\n"
            "  claude               2.0.1          " + Path("bin/claude") + "\n"
            "  codex                not needed     nothing you have selected requires it; setup installs it when "
            "something does\n"
            "  wrangler             not needed     nothing you have selected requires it; setup installs it when "
            "something does\n"
            "\n"
            "Tool defaults\n"
            "  claude               model opus                     effort high       " +
                Path("home/.claude/settings.json") + "\n"
            "  codex                model (the tool's default)     effort (not set)  " +
                Path("home/.codex/config.toml") + "\n"
            "\n"
            "This bench\n"
            "  launch shim          present        " + code_ + "/launch\n"
            "  bench shim           present        " + code_ + "/bench\n"
            "  PATH                 ok\n"
            "  resume task          registered     reopens what a restart cut off\n"
            "  tray                 running        starts when you sign in (/agents/menubar.plist)\n"
            "  skill for claude     present        " + Path("home/.claude/skills/trelvik") + "\n"
            "\n"
            "Everything is in place. check changes nothing.\n");
}

// Each tool's row by the first case that holds, with what setup and fix
// would do about it; the needs of the selected work decide what counts.
TEST_F(CheckTest, ToolRowsSayWhatIsMissingBrokenOrNotSignedIn) {
  // node becomes a link into a folder that does not exist, which the report calls a broken link
  // and sends to fix rather than setup.
  ASSERT_EQ(::symlink(Path("gone/node").c_str(), Path("bin/node").c_str()), 0);
  Program("bin/codex", 0644);  // not runnable: no copy of codex
  Program("bin/wrangler");     // installed, version unknown, needed by nobody
  Program("bin/python3");
  env_.Unset("ANTHROPIC_API_KEY");
  // The failing auth answer comes before the default signed-in one, so gh reads NOT signed in and
  // gh sign-in joins the setup list.
  Answers("gh auth status =1> You are not logged into any GitHub hosts.\n");
  Env work;
  work.Bench = Bench("");
  work.Known = true;
  // Web pins node at >=22 and Api at <20, so no version satisfies both and an extra pins disagree
  // row follows. ruby has no stub and is not a tool setup installs. python3 has a pin but no
  // canned version, so its version column stays blank.
  work.Declared = {{"Web", {"node >=22", "codex", "python3 >=3.11", "ruby"}}, {"Api", {"node <20"}}};
  // The report gets no bench of its own, only the work's, so BENCH.md and planning folder still
  // head the setup list.
  const std::string report = Report(nullptr, "", {}, Os::Linux, work);
  // Cuts the report from the Tools heading up to the line before Tool defaults, so only the tool
  // rows are compared.
  const size_t from = report.find("Tools   (");
  const std::string tools = report.substr(from, report.find("\nTool defaults") - from);
  EXPECT_EQ(tools,
            "Tools   (required: what your selected work needs; the rest is only available)\n"
            "  git                  2.43.0         " + Path("bin/git") + "\n"
            "  gh                   2.60.0         NOT signed in - " + Path("bin/gh") + "\n"
            "  node                 broken link    " + Path("bin/node") + " points at a missing file\n"
            "  claude               2.0.1          " + Path("bin/claude") + "\n"  // not needed: no sign-in asked
            "  codex                missing        required by Web project definition\n"
            "  wrangler             ?              " + Path("bin/wrangler") + "\n"
            "  python3                             " + Path("bin/python3") +
                "  (needed by Web project definition >=3.11)\n"
            "  ruby                 missing        needed by Web project definition - not one setup installs; its "
            "project's instructions say how\n"
            "  node                 pins disagree  Web project definition >=22; Api project definition <20\n");
  // The summary splits by who acts: setup installs or signs in, fix repairs the broken node link;
  // wrangler, python3 and ruby are in neither list.
  EXPECT_TRUE(report.ends_with("setup needed: BENCH.md, planning folder, gh sign-in, codex — reply setup\n"
                               "to fix: node — reply fix\n"))
      << report;
}

TEST_F(CheckTest, AnInstalledToolBelowAPinIsNamedAndAMissingOneGoesToSetup) {
  // With git gone it is missing, and the row gives every bench as the reason, whatever work is
  // declared.
  std::filesystem::remove(Path("bin/git"));
  // The canned answer starts with v, and the row shows the number without it.
  Answers("node --version => v18.19.0\n");
  Program("bin/node");
  Env work;
  work.Bench = Bench("");
  work.Known = true;
  work.Declared = {{"Web", {"node >=20"}}};
  const std::string report = Report(nullptr, "", {}, Os::Linux, work);
  EXPECT_NE(report.find("  git                  missing        required by every bench\n"), std::string::npos) << report;
  EXPECT_NE(report.find("  node                 18.19.0        does not meet Web project definition (>=20); the installed "
                        "one is left as it is\n"),
            std::string::npos)
      << report;
  // A node below its pin stays out of both lists, since the installed one is left as it is; only
  // the missing git goes to setup.
  EXPECT_TRUE(report.ends_with("setup needed: BENCH.md, planning folder, git — reply setup\n")) << report;
}

// Each write below breaks one piece so that it gets its own row: a launch shim that runs another
// program, a resume entry that runs something else, a codex home that brings in a codex skill row,
// an old codex skill, a record whose runner is gone, and an empty worktree folder.
TEST_F(CheckTest, ABrokenBenchNamesWhatSetupAndFixWouldDo) {
  const auto cfg = Bench("");
  Write("code/launch", "#!/bin/sh\n# Written by trelvik setup.\nexec /old/trelvik\n");
  // resumeAutostartFile returns a full path; dropping the temporary folder and its slash gives the
  // relative path Write takes.
  Write(resumeAutostartFile(Os::Linux).substr(dir().size() + 1), "[Desktop Entry]\nExec=/other resume\n");
  ASSERT_TRUE(core::MakeDirs(Path("home/.codex")).has_value());
  Write("home/.agents/skills/trelvik/SKILL.md", "an older skill\n");
  // kNoSuchPid is a process id that no process holds, so the record says running while its runner
  // is gone.
  Write("plan/P/Code-Sessions/gone.state.md", std::string("Session: gone\nState: running\nBench: studio\nRunnerPid: ") +
                                                  kNoSuchPid + "\nRunnerStart: 2026-01-01T00:00:00Z\n");
  // An empty folder named like a worktree in the coding folder is counted as a worktree left
  // behind.
  ASSERT_TRUE(core::MakeDirs(Path("code/wt-empty")).has_value());
  // Facts with a place but neither Current nor Running read not running, start at sign-in not set
  // up, and put tray on the setup list.
  const TrayLook tray = [](const std::string&) { return TrayFacts{.Where = "/agents/menubar.plist"}; };

  const std::string report = Report(cfg.get(), code_, tray);
  const std::string bench = report.substr(report.find("This bench\n"));
  // PATH, records and worktrees go to fix while shims, resume task, tray and skills go to setup;
  // profile leads the setup list because the bench has no UserProfile.
  EXPECT_EQ(bench,
            "This bench\n"
            "  launch shim          older version  " + code_ + "/launch\n"
            "  bench shim           missing        " + code_ + "/bench\n"
            "  PATH                 missing        " + code_ + ", ~/.local/bin\n"
            "  resume task          registered (runs something else) reopens what a restart cut off\n"
            "  tray                 not running    start at sign-in is not set up for this program\n"
            "  skill for claude     missing        " + Path("home/.claude/skills/trelvik") + "\n"
            "  skill for codex      out of date    " + Path("home/.agents/skills/trelvik") + "\n"
            "\n"
            "  records              1 row          say running, but their runner and tool are gone\n"
            "  worktrees            1 worktree     left behind in " + code_ + "\n"
            "setup needed: profile, launch shim, bench shim, resume task, tray, skill for claude, skill for codex — reply "
            "setup\n"
            "to fix: PATH, records, worktrees — reply fix\n");
  EXPECT_NE(report.find("  personal profile     not bound      setup binds it once gh is signed in\n"),
            std::string::npos);
  // check changes nothing: the record still says running.
  EXPECT_NE(Read("plan/P/Code-Sessions/gone.state.md").find("State: running"), std::string::npos);
}

// On Windows a tool whose only copy is a PowerShell script is missing, and
// a program found on PATH that cannot start is broken, for fix.
TEST_F(CheckTest, AScriptOnlyCopyIsMissingAndAProgramThatCannotStartIsBroken) {
  // Windows joins PATH's folder and the name with a backslash; on this host
  // that is one file name beside the folder.
  Write("bin\\git.ps1", "git @args\n");
  // A file named like gh.exe whose contents are not a program is found but cannot start, so gh is
  // broken and goes to fix.
  Write("bin\\gh.exe", "not runnable\n");
  // No bench is passed, so BENCH.md and planning folder open the setup list as on every report
  // without one.
  const std::string report = Report(nullptr, "", {}, Os::Windows);
  EXPECT_NE(report.find("\n  git                  missing        only " + Path("bin") +
                        "\\git.ps1, which is never "
                        "started - required by every bench\n"
                        "  gh                   broken         gh is not executable: " +
                        Path("bin") + "\\gh.exe — reply fix to reinstall gh\n"),
            std::string::npos)
      << report;
  // The claude stub from SetUp has no .exe name, and the expected summary puts claude on the setup
  // list for Windows.
  EXPECT_TRUE(
      report.ends_with("setup needed: BENCH.md, planning folder, git, claude — reply setup\n"
                       "to fix: gh — reply fix\n"))
      << report;
}

// The menu bar's row by the person's choice, whether start at sign-in is in
// place and whether it runs; and the restart sign-on row, which only informs.
TEST_F(CheckTest, TheTrayRowFollowsTheChoiceAndTheRestartSignOnRowOnlyInforms) {
  // A bench bound to a profile, so no profile row goes to setup and the only thing a case can add
  // to the summary is the tray.
  const auto cfg = Bench("UserIdentity: github:42\nUserProfile: " + Path("plan") + "\n");
  for (const std::string& name : shimNames()) ASSERT_TRUE(writeShim(code_, name, Os::Linux).status.has_value());
  Write("user-path", code_ + ":" + Path("home/.local/bin"));
  ASSERT_TRUE(registerResume(Os::Linux).has_value());
  ASSERT_TRUE(installSkill(skillTargets(Os::Linux)[0]).has_value());
  // The registry file gives the value that turns the restart sign-on row into blocked by policy;
  // the expected summaries show that row never adds to setup or fix.
  env_.Set("TRELVIK_TEST_REGISTRY", Write("registry.json", R"({"Arso": "blocked by policy"})"));
  // One tray situation: what the lookup returns, the tray row it should give, and whether tray
  // should go to setup.
  struct Case {
    std::string what;
    std::optional<TrayFacts> facts;
    std::string row;  // empty: no tray row
    bool setup;
  };
  // Choice off never asks for setup, whether it runs or not; choice on, or no choice at all, asks
  // for setup when the tray is not running or has no start at sign-in. With no facts at all there
  // is no tray row.
  const std::vector<Case> cases = {
      {"chosen off, running", TrayFacts{.Running = true, .Choice = "off"},
       "running        start at sign-in is off, as you chose; its menu turns it on", false},
      {"chosen off, in place but not running", TrayFacts{.Current = true, .Where = "/a.plist", .Choice = "off"},
       "off            start at sign-in is off, as you chose; its menu turns it on", false},
      {"in place, not running", TrayFacts{.Current = true, .Where = "/a.plist", .Choice = "on"},
       "not running    starts when you sign in; reply setup to start it now", true},
      {"running without start at sign-in", TrayFacts{.Running = true},
       "running        start at sign-in is not set up for this program", true},
      {"no menu-bar app on this machine", std::nullopt, "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string report = Report(cfg.get(), code_, [&](const std::string&) { return c.facts; });
    // Cuts from the resume task row up to the skill rows, which takes in the restart sign-on row
    // and any tray row between them.
    const std::string bench = report.substr(report.find("  resume task"));
    EXPECT_EQ(bench.substr(0, bench.find("  skill for")),
              "  resume task          registered     reopens what a restart cut off\n"
              "  restart sign-on      blocked by policy the resume task waits for you to sign in after a restart\n" +
                  (c.row.empty() ? "" : "  tray                 " + c.row + "\n"));
    EXPECT_TRUE(report.ends_with(c.setup ? "\nsetup needed: tray — reply setup\n"
                                         : "\nEverything is in place. check changes nothing.\n"))
        << report;
  }
}

// With the terminal preferences variable unset and an empty Applications folder, both the Terminal
// profile and the app are missing.
TEST_F(CheckTest, OnAMacTheTerminalProfileAndTheAppAreJudged) {
  env_.Unset("TRELVIK_TERMINAL_PREFS").Set("TRELVIK_APPLICATIONS", Path("Applications"));
  ASSERT_TRUE(core::MakeDirs(Path("Applications")).has_value());
  const auto cfg = Bench("");
  const std::string report = Report(cfg.get(), code_, {}, Os::Darwin);
  EXPECT_NE(report.find("\n  PATH                 missing        " + code_ +
                        ", ~/.local/bin\n"
                        "  Terminal profile     missing        Kelmora\n"
                        "  Perchwick.app        missing        " + Path("Applications/Perchwick.app") + "\n"
                        "  resume task          missing        reopens what a restart cut off\n"),
            std::string::npos)
      << report;
  // Both Mac-only pieces join the setup list between the bench shim and the resume task.
  EXPECT_NE(report.find("bench shim, Terminal profile, Perchwick.app, resume task"), std::string::npos) << report;
  // The same bench judged for Linux has no Terminal profile row at all.
  EXPECT_EQ(Report(cfg.get(), code_, {}, Os::Linux).find("Terminal profile"), std::string::npos);
}

TEST_F(CheckTest, OnWindowsTheTerminalFragmentIsJudgedAndItsLoadingIsForFix) {
  const auto cfg = Bench("");
  // Windows Terminal's own settings file inside the temporary home; whether it names the profile
  // decides whether the fragment counts as loaded.
  const std::string settings =
      "home/AppData/Local/Packages/Microsoft.WindowsTerminal_8wekyb3d8bbwe/LocalState/settings.json";
  // One Windows Terminal situation: TRELVIK_WT's value, whether a fragment is written, the
  // settings text, the expected row and the summary line that should name Terminal profile.
  struct Case {
    std::string what;
    std::string wt;
    bool fragment;
    std::string settings;  // Windows Terminal's own settings; none when empty
    std::string row;
    std::string named;  // where the summary names "Terminal profile"
  };
  const std::string fragment = fragmentFile(Os::Windows);
  // TRELVIK_WT set to none means not installed, which only informs. A missing fragment goes to
  // setup. Settings that lack the profile's guid go to fix. No settings at all, or settings that
  // hold the guid, read present and name nothing.
  const std::vector<Case> cases = {
      {"no Windows Terminal", "none", false, "",
       "no Terminal    Windows Terminal is not installed; sessions open in console windows", ""},
      {"no fragment", "/wt.exe", false, "", "missing        " + fragment, "setup needed: "},
      {"a fragment Terminal has not loaded", "/wt.exe", true, "{\"profiles\": {}}",
       "not loaded     close every Windows Terminal window and open it again", "to fix: "},
      {"a fragment whose loading cannot be told", "/wt.exe", true, "", "present        " + fragment, ""},
      {"a loaded fragment", "/wt.exe", true, std::string("{\"guid\": \"") + kWtProfileGuid + "\"}",
       "present        " + fragment, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Clears the settings file an earlier case may have written, so each case judges only its own
    // files.
    std::filesystem::remove_all(Path("home/AppData"));
    env_.Set("TRELVIK_WT", c.wt);
    if (c.fragment) {
      ASSERT_TRUE(writeFragment(code_, Os::Windows).status.has_value());
    }
    if (!c.settings.empty()) Write(settings, c.settings);
    const std::string report = Report(cfg.get(), code_, {}, Os::Windows);
    EXPECT_NE(report.find("\n  Terminal profile     " + c.row + "\n"), std::string::npos) << report;
    // When a case expects nothing named, the setup line is searched instead, and it must not hold
    // Terminal profile.
    const size_t summary = report.find(c.named.empty() ? "\nsetup needed: " : "\n" + c.named);
    ASSERT_NE(summary, std::string::npos) << report;
    // Keeps only that one summary line, without its newline, so the check cannot match a row
    // elsewhere.
    const std::string line = report.substr(summary + 1, report.find('\n', summary + 1) - summary - 1);
    EXPECT_EQ(line.find("Terminal profile") != std::string::npos, !c.named.empty()) << line;
  }
}

// The command line's check and fix and setup's dry run read the same input.
TEST_F(CheckTest, TheInputTakesTheCodingFolderByPrecedence) {
  // The bench from code/BENCH.md, whose DevRoot is the coding folder, is used by the cases that
  // pass a bench.
  const auto cfg = Bench("");
  struct Case {
    const char* name;
    std::string devRoot;
    bool withBench;
    std::string benchPath;
    std::string want;
    // Set only in the last case, where the coding folder's own BENCH.md is read even though no
    // bench was given.
    bool found = false;  // the bench was read from the coding folder's BENCH.md
  } cases[] = {
      {"the environment's own folder first", "/given", true, bench_, "/given"},
      {"then the bench's", "", true, bench_, code_},
      {"then the folder of BENCH.md", "", false, Path("elsewhere/BENCH.md"), Path("elsewhere")},
      {"none known", "", false, "", ""},
      {"a coding folder's own BENCH.md", code_, false, "", code_, true},
  };
  // The order tried: the Env's DevRoot, then the bench's DevRoot, then the folder holding
  // BenchPath, and otherwise an empty coding folder.
  for (const Case& c : cases) {
    Env e;
    e.DevRoot = c.devRoot;
    if (c.withBench) e.Bench = cfg;
    e.BenchPath = c.benchPath;
    // Projects must pass through to in.Work unchanged, whichever way the coding folder was chosen.
    e.Projects = {"Web"};
    bool asked = false;
    // The lookup records that it was called, so the test can see that in.Tray forwards to it and
    // not to a lookup of its own.
    const CheckInput in = CheckInputOf(e, [&](const std::string&) -> std::optional<TrayFacts> {
      asked = true;
      return std::nullopt;
    });
    EXPECT_EQ(in.Coding, c.want) << c.name;
    if (c.found) {
      EXPECT_EQ(in.BenchPath, bench_) << c.name;
      ASSERT_NE(in.Bench, nullptr) << c.name;
      EXPECT_EQ(in.Bench->Name, "studio") << c.name;
    } else {
      EXPECT_EQ(in.BenchPath, c.benchPath) << c.name;
      EXPECT_EQ(in.Bench, c.withBench ? cfg.get() : nullptr) << c.name;
    }
    EXPECT_EQ(in.Work.Projects, e.Projects) << c.name;
    ASSERT_TRUE(static_cast<bool>(in.Tray)) << c.name;
    (void)in.Tray(in.Coding);
    EXPECT_TRUE(asked) << c.name;
  }
}

TEST_F(CheckTest, WithoutABenchOnlyTheFoldersToolsAndDefaultsShow) {
  const std::string report = Report(nullptr, "", {});
  // Takes the lines between the title and the Tools heading: a blank line, the two folder rows and
  // another blank line.
  EXPECT_EQ(report.substr(report.find('\n') + 1, report.find("Tools") - report.find('\n') - 1),
            "\n"
            "  coding folder        not set up: there is no BENCH.md yet\n"
            "  planning folder      unknown - setup asks for it\n"
            "\n");
  // Without a bench or a coding folder the report has no This bench section.
  EXPECT_EQ(report.find("This bench"), std::string::npos);
  EXPECT_TRUE(report.ends_with("\nsetup needed: BENCH.md, planning folder — reply setup\n")) << report;

  // A coding folder known while no bench was read still gets its section.
  EXPECT_NE(Report(nullptr, code_, {}).find("This bench\n"), std::string::npos);
}

// Only the exact word UNKNOWN counts as no planning folder; any other text, lower-case unknown
// included, is taken as a path and shown as not reachable.
TEST_F(CheckTest, PlanningFolderWordsAndMissingFolders) {
  struct Case {
    std::string what;
    std::string planning;
    std::string row;
    bool named;
  };
  const std::vector<Case> cases = {
      {"UNKNOWN counts as not set", "UNKNOWN", "unknown - setup asks for it", true},
      {"unknown in lower case is a path", "unknown", "unknown   (not reachable from here)", false},
      {"a folder that is not here", "/nowhere/plan", "/nowhere/plan   (not reachable from here)", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A bench holding nothing but its planning folder, so every other bench field keeps its
    // default value.
    benchfile::Config cfg;
    cfg.PlanningFolder = c.planning;
    // The coding folder given is never made, so every case also shows the does not exist yet row.
    const std::string report = Report(&cfg, Path("not-made"), {});
    EXPECT_NE(report.find("  planning folder      " + c.row + "\n"), std::string::npos) << report;
    EXPECT_NE(report.find("  coding folder        " + Path("not-made") + "   (does not exist yet)\n"),
              std::string::npos);
    // planning folder opens the setup list, just before profile, only in the UNKNOWN case.
    EXPECT_EQ(report.find("setup needed: planning folder, profile, ") != std::string::npos, c.named) << report;
  }
}

}  // namespace
}  // namespace trelvik::machine
