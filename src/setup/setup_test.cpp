// `trelvik setup` run as a real program in a sealed environment: test-fixture
// mode, every per-user location inside the test's folder, and a search path
// of stub programs only, so that nothing outside the test's folder can be
// found, installed or signed in.

#include "setup/setup.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <regex>

#include "benchfile/bench.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "machine/paths.hpp"
#include "machine/run.hpp"
#include "projects/selection.hpp"
#include "testing/run_binary.hpp"

namespace trelvik::setup {
namespace {

// Each test starts the real binary through SealedBinaryTest. SetUp points each per-user path it
// names into the test's folder, and tests add stubs, answers and environment entries before
// calling RunSetup.
class SetupBinary : public testing::SealedBinaryTest {
 protected:
  void SetUp() override {
    // The base SetUp runs first; the entries below are added to the environment it prepared.
    SealedBinaryTest::SetUp();
    Write("plan/Alpha/PROJECT-INSTRUCTIONS.md", "# Alpha\n");
    env()["TRELVIK_HOME"] = home();
    env()["TRELVIK_POINTER"] = Path("config/trelvik.md");
    env()["TRELVIK_EXE"] = "/opt/trelvik/bin/trelvik";
    env()["TRELVIK_LOG_DIR"] = Path("log");
    // Pkg.txt is written empty below so it exists from the start. The bind test fills it with a
    // command paired with its answer.
    env()["TRELVIK_TEST_PKG"] = Path("pkg.txt");
    // Every other place setup reads or writes for this account.
    env()["TRELVIK_USER_PATH_FILE"] = Path("machine/user-path");
    env()["TRELVIK_TERMINAL_PREFS"] = Path("machine/terminal-prefs.xml");
    env()["TRELVIK_MENUBAR_APP"] = Path("machine/Perchwick.app");
    env()["TRELVIK_APPLICATIONS"] = Path("machine/Applications");
    env()["TRELVIK_WT"] = Path("machine/wt");
    env()["TRELVIK_KEY_DIR"] = Path("machine/keys");
    // PATH holds only the stubs folder, so a program looked up by name is found only if a test
    // stubbed it.
    env()["PATH"] = Path("stubs");
    Write("pkg.txt", "");
    ASSERT_TRUE(core::MakeDirs(Path("stubs")).has_value());
    ASSERT_TRUE(core::MakeDirs(Path("machine")).has_value());
    // The package manager of the system setup plans for.
    if (machine::kOs == machine::Os::Darwin) Stub("brew");
    if (machine::kOs == machine::Os::Linux) Stub("apt-get");
  }

  // A program on PATH that notes each start in stub-calls.log: in
  // test-fixture mode setup starts none of them.
  void Stub(const std::string& name) {
    // The script appends its name and arguments to stub-calls.log and exits 0. Tests expect that
    // log to read "<missing>", which shows that no stub was started.
    const std::string p =
        Write("stubs/" + name, "#!/bin/sh\necho \"" + name + " $*\" >> '" + Path("stub-calls.log") + "'\nexit 0\n");
    // Mode 0755 makes the script executable. A failed ASSERT returns only from this helper, not
    // from the calling test.
    ASSERT_EQ(::chmod(p.c_str(), 0755), 0);
  }

  // How the system's package manager installs `pkg`, as setup shows it.
  static std::string PackageInstall(const std::string& pkg) {
    if (machine::kOs == machine::Os::Darwin) return "brew install " + pkg;
    // On Linux the command depends on the effective user: root gets "apt-get install -y git",
    // anyone else "sudo -n apt-get install -y git".
    return std::string(::geteuid() == 0 ? "" : "sudo -n ") + "apt-get install -y " + pkg;
  }

  // A run of setup; a test that dropped the test-fixture mode fails here
  // before anything runs.
  testing::BinaryOutcome RunSetup(std::vector<std::string> words) {
    // ADD_FAILURE records a failure that does not stop the test, and an empty outcome is returned
    // without starting the binary. The test that drops TRELVIK_TEST relies on this.
    if (env()["TRELVIK_TEST"] != "1") {
      ADD_FAILURE() << "setup runs only in test-fixture mode in tests";
      return {};
    }
    // The subcommand word goes first, followed by the caller's words.
    words.insert(words.begin(), "setup");
    return Run(words);
  }

  // Later runs without --coding or --planning still print these same folders, so each run's output
  // starts with this text.
  std::string Header() {
    return "\ntrelvik setup — " + benchfile::DefaultName() + "   (what is already done is skipped)\n" +
           "  coding folder    " + Path("dev") + "\n" + "  planning folder  " + Path("plan") + "\n";
  }

  // How a run ends when gh cannot name the person's account yet.
  static constexpr const char* kBindLater =
      "\nStill to do: personal profile (it needs gh signed in) — reply setup to finish\n";
  // This ending comes before kBindLater in every full run shown here.
  static constexpr const char* kNotNeeded =
      "\nNot installed, because nothing you have selected needs them: node, codex, wrangler. Setup installs one when "
      "a brief or project asks for it.\n";
};

// No binary is started here. Each field gets a value other than its default, so a field Copy
// skipped would show up as default. EXPECT_EQ on Bench compares pointers, so the shared
// configuration itself is checked.
TEST_F(SetupBinary, CopyTakesEveryField) {
  launcher::Env e;
  e.BenchPath = "/d/BENCH.md";
  e.Bench = std::make_shared<benchfile::Config>();
  e.DevRoot = "/d";
  // The chained assignment sets all four flags to true.
  e.Interactive = e.DryRun = e.Relayed = e.Known = true;
  e.Read = [](std::string_view) -> std::optional<std::string> { return "answer"; };
  e.Briefs = {{"s1", "codex"}};
  e.Declared = {{"Alpha", {"node >=20"}}};
  e.DefaultTool = "codex";
  e.Args = "gh";
  e.Projects = {"Alpha"};
  const machine::Env m = Copy(e);
  EXPECT_EQ(m.BenchPath, e.BenchPath);
  EXPECT_EQ(m.Bench, e.Bench);
  EXPECT_EQ(m.DevRoot, "/d");
  EXPECT_TRUE(m.Interactive && m.DryRun && m.Relayed && m.Known);
  ASSERT_TRUE(m.Read);
  EXPECT_EQ(m.Read("x"), "answer");
  ASSERT_EQ(m.Briefs.size(), 1u);
  EXPECT_EQ(m.Briefs[0].Tool, "codex");
  ASSERT_EQ(m.Declared.size(), 1u);
  EXPECT_EQ(m.Declared[0].Tools[0], "node >=20");
  EXPECT_EQ(m.DefaultTool, "codex");
  EXPECT_EQ(m.Args, "gh");
  EXPECT_EQ(m.Projects, std::vector<std::string>{"Alpha"});
}

TEST_F(SetupBinary, UnknownSwitchIsStatusTwo) {
  const testing::BinaryOutcome got = RunSetup({"--colour"});
  EXPECT_EQ(got.status, 2);
  // Both the refusal and the usage text go to standard output, followed by status 2.
  EXPECT_EQ(got.out, "setup does not know --colour\n" + std::string(machine::kUsage) + "\n");
}

// Three runs on the same folders. The first installs and writes everything; the second only adds
// what the new tools make possible; the third changes nothing.
TEST_F(SetupBinary, NewMachineThenASecondRunThatSkipsEverything) {
  if (machine::kOs == machine::Os::Windows) GTEST_SKIP() << "the sealed run stubs brew or apt-get";
  const std::string install = "\nInstalling ";
  const testing::BinaryOutcome first =
      RunSetup({"--coding", Path("dev"), "--planning", Path("plan"), "--non-interactive"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out,
            Header() + install + "git - git holds every repo and worktree a session works in.\n"
                "  " + PackageInstall("git") + "\n"
                "  git is installed; a terminal opened from now on finds it\n" +
                install + "gh - gh clones your repos and opens each session's pull request.\n"
                "  " + PackageInstall("gh") + "\n"
                "  gh is installed; a terminal opened from now on finds it\n" +
                install + "claude - Claude Code runs the sessions whose brief says Tool: claude.\n"
                "  the installer from https://claude.ai/install.sh\n"
                "  claude is installed; a terminal opened from now on finds it\n" +
                "\nWritten in the coding folder\n"
                "  " + Path("dev") + "/BENCH.md\n"
                "  " + Path("dev") + "/launch\n"
                "  " + Path("dev") + "/bench\n"
                "  " + Path("dev") + "/CLAUDE.md\n"
                "  " + Path("dev") + "/AGENTS.md\n"
                "Changed outside the coding folder\n"
                "  wrote " + Path("config/trelvik.md") + " (where trelvik finds this bench from any folder)\n"
                "  added " + Path("dev") + " to the user PATH\n"
                "  added " + Path("home/.local/bin") + " to the user PATH\n"
                "  installed git (" + PackageInstall("git") + ")\n"
                "  installed gh (" + PackageInstall("gh") + ")\n"
                "  installed claude (the installer from https://claude.ai/install.sh)\n"
                "  wrote " + Path("home/.config/autostart/trelvik-resume.desktop") +
                " (runs trelvik resume when you sign in to this desktop)\n"
                "  Trelvik now starts in the menu bar when you sign in (" +
                Path("home/test-record/LaunchAgents/com.kelmora.trelvik.menubar.plist") +
                "); its menu's Start when I sign in turns it off\n"
                "  started Trelvik in the menu bar for this session\n"
                "\nTerminals opened from now on see the new PATH; one already open keeps its old one.\n" +
                kNotNeeded + kBindLater);
  // The bench file records the planning folder given by --planning.
  auto bench = benchfile::Read(Path("dev/BENCH.md"));
  ASSERT_TRUE(bench.has_value());
  EXPECT_EQ((*bench)->PlanningFolder, Path("plan"));
  // The first run left no sign-in log or package log in the test record, and started no stub.
  EXPECT_EQ(Read("home/test-record/signin.log"), "<missing>");
  EXPECT_EQ(Read("home/test-record/pkg.log"), "<missing>");
  EXPECT_EQ(Read("stub-calls.log"), "<missing>");

  // The tools are there now, and signed in.
  Stub("git");
  Stub("gh");
  Stub("claude");
  env()["GH_TOKEN"] = "token";
  env()["ANTHROPIC_API_KEY"] = "key";
  const testing::BinaryOutcome second = RunSetup({"--non-interactive"});
  EXPECT_EQ(second.status, 0) << second.err;
  // Claude Code is here now, so it gets the skill file; nothing else changes.
  EXPECT_EQ(second.out, Header() + "\nChanged outside the coding folder\n  installed the trelvik skill for "
                                                  "claude: " + Path("home/.claude/skills/trelvik/SKILL.md") + "\n" +
                            kNotNeeded + kBindLater);
  // With the tools and the skill file present, nothing is left to do.
  const testing::BinaryOutcome third = RunSetup({"--non-interactive"});
  EXPECT_EQ(third.status, 0) << third.err;
  EXPECT_EQ(third.out, Header() + "\nEverything was already set up. Nothing was changed.\n" + kNotNeeded +
                           kBindLater);
  // No stub was started across all three runs.
  EXPECT_EQ(Read("stub-calls.log"), "<missing>");
}

TEST_F(SetupBinary, BindWritesTheFirstProfileAndASecondBindFindsTheBenchBound) {
  Stub("gh");
  env()["GH_TOKEN"] = "token";
  // The answer 4242 becomes the profile folder name github-4242 and the identity github:4242
  // below.
  Write("pkg.txt", "gh api user --jq .id => 4242\\n\n");
  Write("plan/alpha/PROJECT-INSTRUCTIONS.md",
        "# Alpha\n\nID: alpha\nName: Alpha\nOwner: Ann\nStatus: Active\nSessions: alpha/sessions\n"
        "Documentation: https://docs.example/alpha\n\n| Repo | URL | Mirror | Read first |\n|---|---|---|---|\n"
        "| api | https://github.com/kelmora/api | | |\n");
  // The bench already lists a repo for project alpha, so the written profile selects that one
  // project.
  const std::string benchText = "# Bench\n\nPlanningFolder: " + Path("plan") +
                                "\n\n## Repos\n\n| Project | Repo | Local path |\n|---|---|---|\n| alpha | API | api |\n";
  Write("dev/BENCH.md", benchText);
  const std::string profile = Path("plan/Trelvik/Profiles/github-4242");
  const std::string wrote =
      "wrote your personal profile " + profile + ", selecting 1 project whose repos this bench already has\n";
  const std::string bound = "bound this bench to the personal profile " + profile + "\n";
  const std::string ending = "\nBound. Type launch at a prompt, or open Perchwick, to see your projects' sessions.\n";

  // Only --coding is given; the planning folder comes from the bench file's PlanningFolder.
  const testing::BinaryOutcome first = RunSetup({"--coding", Path("dev"), "--bind", "--non-interactive"});
  EXPECT_EQ(first.status, 0) << first.err;
  EXPECT_EQ(first.out, Header() +
                           "\nPersonal profile - it says which projects you work on; every bench you use reads the "
                           "same one\n"
                           "  Profile folder for GitHub account 4242: " + profile + "\n  " + wrote + "  " + bound +
                           "\nWritten in the coding folder\n  " + Path("dev/BENCH.md") +
                           "   (UserIdentity and UserProfile)\n"
                           "Changed outside the coding folder\n  wrote " + Path("config/trelvik.md") +
                           " (where trelvik finds this bench from any folder)\n  " + wrote + "  " + bound + ending);
  // The two binding lines are appended and the earlier text is left as it was.
  EXPECT_EQ(Read("dev/BENCH.md"), benchText + "\nUserIdentity: github:4242\nUserProfile: " + profile + "\n");
  // The profile reads back as alpha, with its instructions path relative to the planning folder.
  const Result<projects::Selection> head = projects::ReadGraph(profile, "github:4242");
  ASSERT_TRUE(head.has_value()) << head.error().message;
  EXPECT_EQ(head->Projects, (std::vector<projects::Selected>{{"alpha", "alpha/PROJECT-INSTRUCTIONS.md"}}));

  // A second bind finds the bench bound, changes nothing, and ends with the same closing line.
  const testing::BinaryOutcome second = RunSetup({"--bind", "--non-interactive"});
  EXPECT_EQ(second.status, 0) << second.err;
  EXPECT_EQ(second.out, Header() + "\nThis bench is already bound to " + profile + ".\n" +
                            "\nEverything was already set up. Nothing was changed.\n" + ending);
  EXPECT_EQ(Read("stub-calls.log"), "<missing>");
}

TEST_F(SetupBinary, ARunThatForgetsTestFixtureModeFailsAndInstallsNothing) {
  // Without TRELVIK_TEST, RunSetup refuses. EXPECT_NONFATAL_FAILURE checks the message and absorbs
  // the failure, so this test passes only when the refusal happened.
  env().erase("TRELVIK_TEST");
  EXPECT_NONFATAL_FAILURE(RunSetup({"--coding", Path("dev"), "--planning", Path("plan"), "--non-interactive"}),
                          "setup runs only in test-fixture mode in tests");
  EXPECT_EQ(Read("stub-calls.log"), "<missing>");
  EXPECT_FALSE(core::Exists(Path("home/test-record")));
  EXPECT_FALSE(core::Exists(Path("dev")));
  EXPECT_FALSE(core::Exists(Path("config/trelvik.md")));
}

// The dry run prints the check report's heading, not setup's, and creates neither the pointer file
// nor the coding folder.
TEST_F(SetupBinary, ADryRunShowsTheCheckReportAndWritesNothing) {
  const testing::BinaryOutcome got = RunSetup({"--dry-run", "--planning", Path("plan")});
  EXPECT_EQ(got.status, 0) << got.err;
  EXPECT_TRUE(got.out.starts_with("trelvik check — " + benchfile::DefaultName() + "\n\n  coding folder")) << got.out;
  EXPECT_EQ(got.out.find("trelvik setup"), std::string::npos) << got.out;
  EXPECT_FALSE(core::Exists(Path("config/trelvik.md")));
  EXPECT_FALSE(core::Exists(Path("dev")));
}

TEST_F(SetupBinary, ABenchFileThatCannotBeReadStopsTheRun) {
  // A folder named BENCH.md makes the read fail with the system's "Is a directory" message, status
  // 1, and no pointer file.
  ASSERT_TRUE(core::MakeDirs(Path("dev/BENCH.md")).has_value());
  const testing::BinaryOutcome got =
      RunSetup({"--coding", Path("dev"), "--planning", Path("plan"), "--non-interactive"});
  EXPECT_EQ(got.status, 1) << got.err;
  EXPECT_EQ(got.out, "Could not read " + Path("dev/BENCH.md") + ": Is a directory.\n");
  EXPECT_FALSE(core::Exists(Path("config/trelvik.md")));
}

TEST_F(SetupBinary, AFailedInstallIsStatusOneAndStillToDo) {
  if (machine::kOs == machine::Os::Windows) GTEST_SKIP() << "the sealed run stubs brew or apt-get";
  // Claude is stubbed, so only git and gh are tried. Both fail and are listed as still to do ahead
  // of the profile.
  Stub("claude");
  env()["TRELVIK_TEST_FAIL"] = "install";
  const testing::BinaryOutcome got = RunSetup({"--coding", Path("dev"), "--planning", Path("plan"), "--non-interactive"});
  EXPECT_EQ(got.status, 1);
  EXPECT_NE(got.out.find("  git was not installed: " + PackageInstall("git") + " exited with code 1\n"), std::string::npos)
      << got.out;
  EXPECT_TRUE(
      got.out.ends_with("\nStill to do: git, gh, personal profile (it needs gh signed in) — reply setup to finish\n"))
      << got.out;
}

TEST_F(SetupBinary, TheClonesStepClonesWhatTheBenchUsesAndIsNotClonedYet) {
  Stub("git");
  Stub("gh");
  Stub("claude");
  env()["GH_TOKEN"] = "token";
  env()["ANTHROPIC_API_KEY"] = "key";
  const std::string dev = Path("dev");
  Write("dev/BENCH.md", "# Bench\n\nDevRoot: " + dev + "\nPlanningFolder: " + Path("plan") +
                            "\nGitHubOwner: kelmora\n\n## Repos\n\n| Project | Repo | Local path |\n|---|---|---|\n"
                            "| Alpha | api | api |\n| Alpha | db | db |\n| Alpha | web | web |\n");
  // Web already has a .git folder, so only api and db count as not cloned: the note says 2 repos.
  ASSERT_TRUE(core::MakeDirs(Path("dev/web/.git")).has_value());

  // Without --clone-all a run that asks nothing leaves a note.
  const testing::BinaryOutcome noted = RunSetup({"--coding", dev, "--planning", Path("plan"), "--non-interactive"});
  EXPECT_EQ(noted.status, 0) << noted.err;
  EXPECT_NE(noted.out.find("\n2 repos not cloned yet; each is cloned when a session needs it.\n"), std::string::npos)
      << noted.out;
  EXPECT_EQ(Read("home/test-record/clone.log"), "<missing>");

  // With --clone-all both missing repos are cloned in bench order. The clone log records
  // owner/repo, a tab, then the target path.
  const testing::BinaryOutcome cloned = RunSetup({"--coding", dev, "--planning", Path("plan"), "--non-interactive", "--clone-all"});
  EXPECT_EQ(cloned.status, 0) << cloned.err;
  EXPECT_NE(cloned.out.find("  cloning kelmora/api into " + dev + "/api\n  cloning kelmora/db into " +
                            dev + "/db\n\nWritten in the coding folder\n  " + dev +
                            "/api   (from kelmora/api)\n  " + dev + "/db   (from kelmora/db)\n"),
            std::string::npos)
      << cloned.out;
  EXPECT_EQ(cloned.out.find("not cloned yet"), std::string::npos) << cloned.out;
  EXPECT_EQ(Read("home/test-record/clone.log"), "kelmora/api\t" + dev + "/api\nkelmora/db\t" + dev + "/db\n");

  // A clone that fails is named, and the run ends with status 1.
  env()["TRELVIK_TEST_FAIL"] = "clone";
  const testing::BinaryOutcome failed = RunSetup({"--coding", dev, "--planning", Path("plan"), "--non-interactive", "--clone-all"});
  EXPECT_EQ(failed.status, 1) << failed.err;
  EXPECT_NE(failed.out.find("  cloning kelmora/db into " + dev + "/db\n  not cloned: api: clone failed (test)\n"
                            "  not cloned: db: clone failed (test)\n"),
            std::string::npos)
      << failed.out;
  EXPECT_EQ(Read("stub-calls.log"), "<missing>");
}

// What a run of setup leaves in the test's folder, by path: a file's content,
// a link's target, "(folder)" for a folder. The revision name of the
// personal profile, random in every run, reads "<revision>". Left out: the
// fixture's own inputs and notes (the stubs, the package answers, the effect
// records, the temporary folder), logs and lock files, the bench's cached
// copy of the profile (every launch's read of the profile writes it afresh),
// and temporary files a cut-short write left, which every reader skips.
std::map<std::string, std::string> WhatSetupLeft(const std::string& root) {
  namespace fs = std::filesystem;
  // This matches 32 lowercase hex characters, the shape of the random revision name. It is
  // replaced in both paths and contents so two runs compare equal.
  static const std::regex revision("[0-9a-f]{32}");
  // This matches ".tmp." followed by six letters or digits at the end of a path.
  static const std::regex leftover(R"(\.tmp\.[A-Za-z0-9]{6}$)");
  std::map<std::string, std::string> found;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    const std::string rel = fs::relative(it->path(), root).string();
    if (rel == "stubs" || rel == "pkg.txt" || rel == "stub-calls.log" || rel == "home/tmp" ||
        rel == "dev/.bench/profiles" ||
        (rel.starts_with("home/test-record/") && rel.ends_with(".log"))) {
      // For a folder this stops the walk from going inside it, so nothing beneath is listed; for a
      // file it has no effect.
      it.disable_recursion_pending();
      continue;
    }
    if (std::regex_search(rel, leftover) || rel.ends_with(".log") || rel.ends_with(".lock")) continue;
    std::string what = "(folder)";
    // The link test comes first because is_regular_file follows links; a link to a file would
    // otherwise be read as the file's content.
    if (it->is_symlink()) {
      what = "-> " + fs::read_symlink(it->path()).string();
    } else if (it->is_regular_file()) {
      what = core::ReadFile(it->path().string()).value_or("<unreadable>");
    }
    // Std::map keeps the entries sorted by path, which gives a stable order for the comparisons
    // below.
    found[std::regex_replace(rel, revision, "<revision>")] = std::regex_replace(what, revision, "<revision>");
  }
  return found;
}

// One whole run sets the expected result. Then, for write 1, 2, 3 and so on, a run is killed at
// that write and a normal run follows. That normal run must leave exactly what the whole run left.
TEST_F(SetupBinary, ASetupCutShortAtAnyWriteIsFinishedByTheNextRun) {
  if (machine::kOs == machine::Os::Windows) GTEST_SKIP() << "the sealed run stubs brew or apt-get";
  Stub("git");
  Stub("gh");
  Stub("claude");
  env()["GH_TOKEN"] = "token";
  env()["ANTHROPIC_API_KEY"] = "key";
  Write("pkg.txt", "gh api user --jq .id => 4242\\n\n");
  const std::vector<std::string> words = {"--coding", Path("dev"), "--planning", Path("plan"), "--non-interactive"};
  const std::string profile = Path("plan/Trelvik/Profiles/github-4242");
  // Everything a run makes goes, so that the next starts on the same machine.
  const auto clear = [&] {
    for (const char* made : {"dev", "config", "machine", "log", "home", "plan/Trelvik"})
      std::filesystem::remove_all(Path(made));
    ASSERT_TRUE(core::MakeDirs(Path("home/tmp")).has_value());
    ASSERT_TRUE(core::MakeDirs(Path("machine")).has_value());
  };

  const testing::BinaryOutcome whole = RunSetup(words);
  ASSERT_EQ(whole.status, 0) << whole.out << whole.err;
  const std::map<std::string, std::string> expected = WhatSetupLeft(dir());
  // The whole run must have written a profile revision; otherwise the walk would compare against a
  // run that never bound.
  ASSERT_TRUE(expected.contains("plan/Trelvik/Profiles/github-4242/<revision>.md")) << whole.out;

  int cut = 0;
  for (int write = 1; write < 100; ++write) {
    SCOPED_TRACE("cut short at write " + std::to_string(write));
    clear();
    env()["TRELVIK_TEST_KILL_AT_WRITE"] = std::to_string(write);
    const testing::BinaryOutcome killed = RunSetup(words);
    // The kill setting is removed before the follow-up run so that run goes to its end.
    env().erase("TRELVIK_TEST_KILL_AT_WRITE");
    // A run not ended by SIGKILL had fewer writes than this number, so the walk is complete.
    if (killed.signal != SIGKILL) {
      // The run has fewer writes than this: it finished as the whole one did.
      EXPECT_EQ(killed.status, 0) << killed.out;
      break;
    }
    ++cut;
    const testing::BinaryOutcome next = RunSetup(words);
    EXPECT_EQ(next.status, 0) << next.out;
    const std::map<std::string, std::string> left = WhatSetupLeft(dir());
    // Both directions are checked: every expected path must exist with the same content, and no
    // extra path may appear.
    for (const auto& [path, what] : expected) {
      const auto it = left.find(path);
      if (it == left.end()) {
        ADD_FAILURE() << "missing: " << path;
      } else if (it->second != what) {
        ADD_FAILURE() << "not as one whole run left it: " << path << "\n" << it->second << "\ninstead of\n" << what;
      }
    }
    for (const auto& [path, what] : left) {
      if (!expected.contains(path)) ADD_FAILURE() << "more than one whole run left: " << path;
    }
    // The profile folder holds the revision and nothing else.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(profile), std::filesystem::directory_iterator()), 1);
  }
  // At least 8 cut points are required, so a kill hook that stopped firing fails here instead of
  // passing with no cuts.
  EXPECT_GE(cut, 8) << "setup writes more files than this walk cut short";
}

}  // namespace
}  // namespace trelvik::setup
