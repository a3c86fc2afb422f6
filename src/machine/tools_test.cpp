/*
 * Tests the tool catalogue, the search-path walk, install-method detection, version parsing and
 * ordering, and the install, update and latest-version plans against a fake machine that
 * ToolMachineTest builds in a temporary folder. Tests create runnable files with Program and plain
 * files with Write, set variables through env_ for one test only, and steer outside commands with
 * canned lines in pkg.txt ("command => answer"); a program with no canned answer exits with status
 * 1. RunCommandTest also reads the fixture's per-kind record logs and makes one kind fail through
 * TRELVIK_TEST_FAIL.
 */
#include "machine/tools.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "machine/paths.hpp"
#include "machine/tool_testing.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::machine {
namespace {

// Adds one helper to the shared machine fixture: symbolic links under the temporary folder.
class ToolsTest : public ToolMachineTest {
 protected:
  // The parent folders are made first because symlink does not create them; the target is not
  // checked, which is how the dead links below are made.
  void Link(const std::string& target, std::string_view rel) {
    EXPECT_TRUE(core::MakeDirs(core::Dir(Path(rel))).has_value());
    EXPECT_EQ(::symlink(target.c_str(), Path(rel).c_str()), 0);
  }
};

// SpecOf matches the exact spelling, so "Git" finds no row; node has no sign-in words while
// wrangler has exactly one.
TEST_F(ToolsTest, CatalogueOrderAndRows) {
  EXPECT_EQ(CatalogueNames(), (std::vector<std::string>{"git", "gh", "node", "claude", "codex", "wrangler"}));
  EXPECT_EQ(SpecOf("Git"), nullptr);
  EXPECT_EQ(SpecOf("codex")->Npm, "@openai/codex");
  EXPECT_TRUE(SpecOf("node")->SignIn.empty());
  EXPECT_EQ(SpecOf("wrangler")->SignIn, std::vector<std::string_view>{"login"});
}

TEST_F(ToolsTest, LocateWalksEachFolderOnceAndRecordsTheFirstDeadLink) {
  Link("/no/such/gh", "a/gh");
  Program("b/gh");
  Link("/no/such/git", "c/git");
  Program("b/git");
  Write("b/node", "not executable");
  ASSERT_TRUE(core::MakeDirs(Path("b/codex")).has_value());
  Program("home/.local/bin/wrangler");
  // b and b/ name one folder, so it sits on PATH twice; a is searched before b, and c after both.
  env_.Set("PATH", Path("a") + ":" + Path("b") + ":" + Path("b/") + ":" + Path("c"));

  // Trace for gh: a/gh points nowhere and is kept as Broken, the walk goes on, and b/gh is the
  // first runnable file.
  const Found gh = Locate("gh", Os::Linux);
  EXPECT_EQ(gh.Path, Path("b/gh"));
  EXPECT_EQ(gh.Broken, Path("a/gh"));
  const Found git = Locate("git", Os::Linux);
  EXPECT_EQ(git.Path, Path("b/git"));
  EXPECT_EQ(git.Broken, "");  // a dead link after the match is never met
  EXPECT_EQ(Locate("node", Os::Linux).Path, "");   // no execute bit
  EXPECT_EQ(Locate("codex", Os::Linux).Path, "");  // a folder
  EXPECT_EQ(Locate("wrangler", Os::Linux).Path, Path("home/.local/bin/wrangler"));  // ~/.local/bin, off PATH
  // npm is outside the catalogue: Locate still finds the file but leaves spec null and Method
  // empty.
  Program("b/npm");
  const Found npm = Locate("npm", Os::Linux);
  EXPECT_EQ(npm.Path, Path("b/npm"));
  EXPECT_EQ(npm.spec, nullptr);
  EXPECT_EQ(npm.Method, "");
}

// MethodOf judges a path by where it really leads: a link under ~/.local/bin is native, a target
// under node_modules is npm, and a target under Cellar is brew unless it also lies under
// node_modules, where npm wins.
TEST_F(ToolsTest, InstallMethods) {
  const std::string nativeReal = Program("versions/claude-2.0/claude");
  Link(nativeReal, "home/.local/bin/claude");
  const std::string npmReal = Program("lib/node_modules/@openai/codex/bin/codex.js");
  Link(npmReal, "bin/codex");
  const std::string cellar = Program("usr/local/Cellar/gh/2.62.0/bin/gh");
  Link(cellar, "usr/local/bin/gh");
  const std::string brewNode = Program("usr/local/Cellar/node/22/lib/node_modules/wrangler/bin/w.js");
  Link(brewNode, "usr/local/bin/wrangler");
  Program("usr/bin/git");
  struct Case {
    const char* name;
    const char* tool;
    std::string path;
    Os os;
    const char* want;
  } cases[] = {
      {"claude in ~/.local/bin is native, even as a link", "claude", Path("home/.local/bin/claude"), Os::Darwin, "native"},
      {"a real file under node_modules is npm", "codex", Path("bin/codex"), Os::Darwin, "npm"},
      {"a Cellar file is brew", "gh", Path("usr/local/bin/gh"), Os::Darwin, "brew"},
      {"npm wins over Homebrew's Node.js", "wrangler", Path("usr/local/bin/wrangler"), Os::Darwin, "npm"},
      {"an unknown origin has no method", "git", Path("usr/bin/git"), Os::Darwin, ""},
      {"a name outside the catalogue", "npm", Path("bin/codex"), Os::Darwin, ""},
      {"no path", "git", "", Os::Darwin, ""},
  };
  for (const Case& c : cases) EXPECT_EQ(MethodOf(c.tool, c.path, c.os), c.want) << c.name;

  // On Linux a file below the folder named by npm_config_prefix counts as npm even though its path
  // holds no node_modules.
  env_.Set("npm_config_prefix", Path("npmprefix"));
  EXPECT_EQ(MethodOf("codex", Path("npmprefix/bin/codex"), Os::Linux), "npm");
  // Windows paths are judged as text: WindowsApps under LOCALAPPDATA means store, a folder under
  // ProgramFiles means winget.
  env_.Set("LOCALAPPDATA", "C:\\Users\\a\\AppData\\Local").Unset("TRELVIK_HOME").Set("ProgramFiles", "C:\\Program Files");
  EXPECT_EQ(MethodOf("gh", "C:\\Users\\a\\AppData\\Local\\Microsoft\\WindowsApps\\gh.exe", Os::Windows), "store");
  EXPECT_EQ(MethodOf("gh", "C:\\Program Files\\GitHub CLI\\gh.exe", Os::Windows), "winget");
}

TEST_F(ToolsTest, VersionOrder) {
  struct Case {
    const char* a;
    const char* b;
    int want;
  } cases[] = {
      {"2.40.1", "2.9.9", 1}, {"1.0", "1.0.0", 0},      {"no digits", "1.0", 0},
      {"git version 2.39.3 (Apple Git-146)", "2.39.3", 0}, {"1.2.3.4", "1.2.4", -1}, {"v1.2-beta", "1.2", 0},
      // Numbers past every integer type compare exactly, digit by digit.
      {"18446744073709551617.0.0", "1.0.0", 1}, {"1.0.0", "18446744073709551617.0.0", -1},
      {"2.99999999999999999999999999999", "2.100000000000000000000000000000", -1},
      {"007.1", "7.1.0", 0}, {"1.0.18446744073709551616", "1.0.18446744073709551615", 1},
  };
  for (const Case& c : cases) EXPECT_EQ(CompareVersions(c.a, c.b), c.want) << c.a << " vs " << c.b;
  // Only the first dotted number counts, so the later "3.1" is ignored.
  EXPECT_EQ(VersionIn("git version 2.45.1 and 3.1"), "2.45.1");
  EXPECT_EQ(VersionIn("none"), "");
}

// Only a zero exit status yields a version: gh answers from pkg.txt, git exits 1 and stays empty,
// and node is not located at all, so it is never probed.
TEST_F(ToolsTest, VersionProbesOnlyCountSuccess) {
  Write("pkg.txt", "gh --version => gh version 2.63.1 (2024)\n");
  Program("bin/gh");
  Program("bin/git");  // no canned answer: status 1
  std::map<std::string, Found> found = LocateAll(Os::Linux);
  ProbeVersions(found);
  EXPECT_EQ(found["gh"].Version, "2.63.1");
  EXPECT_EQ(found["git"].Version, "");
  EXPECT_EQ(found["node"].Version, "");
}

// The formula's stable version wins over any cask; with no formula the cask's version is cut at
// its comma ("1.2.3,abc" gives "1.2.3"); with neither the result is empty.
TEST_F(ToolsTest, BrewJson) {
  struct Case {
    const char* name;
    const char* json;
    const char* want;
  } cases[] = {
      {"formula", R"({"formulae":[{"versions":{"stable":"2.63.1"}}],"casks":[{"version":"9.9"}]})", "2.63.1"},
      {"empty formulae, cask", R"({"formulae": [ ], "casks":[{"token":"x","version":"1.2.3,abc"}]})", "1.2.3"},
      {"nothing", R"({"formulae":[],"casks":[]})", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(BrewVersion(c.json), c.want) << c.name;
}

// Three forms: asking gives "sudo", not asking gives "sudo -n", and root gives the line unchanged
// with no Download.
TEST_F(ToolsTest, SudoForms) {
  EXPECT_EQ(Sudo(true, {"apt-get", "install", "-y", "git"}, false).Text(), "sudo apt-get install -y git");
  EXPECT_EQ(Sudo(false, {"apt-get", "install", "-y", "git"}, false).Text(), "sudo -n apt-get install -y git");
  EXPECT_EQ(Sudo(false, {"bash", "/l/nodesource-setup.sh"}, true),
            (Command{.Exe = "bash", .Args = {"/l/nodesource-setup.sh"}}));
}

// The install plan of every tool on every platform, as the labels the
// person sees.
TEST_F(ToolsTest, InstallPlans) {
  // Each package manager sits in its own folder, so a case's PATH alone decides which ones the
  // plan can see.
  const std::string brew = Program("brewbin/brew");
  Program("aptbin/apt-get");
  Program("dnfbin/dnf");
  Program("nodebin/node");
  Program("nodebin/npm");
  Program("wingetbin/winget");
  // The expected prefix follows the user running the tests, since Sudo leaves a root's commands
  // bare.
  const std::string sudo = ::geteuid() == 0 ? "" : "sudo -n ";
  const std::string log = Path("log");
  struct Case {
    const char* name;
    const char* tool;
    Os os;
    std::string path;
    std::vector<std::string> want;  // the commands' labels, or the refusal
  } cases[] = {
      {"mac git with Homebrew", "git", Os::Darwin, Path("brewbin"), {"brew install git"}},
      {"mac gh without Homebrew", "gh", Os::Darwin, Path("bin"),
       {"refused: Homebrew is not on this Mac - install it from https://brew.sh, then reply setup"}},
      {"claude is the native installer even with Homebrew and npm", "claude", Os::Darwin,
       Path("brewbin") + ":" + Path("nodebin"), {"the installer from https://claude.ai/install.sh"}},
      {"codex with npm", "codex", Os::Darwin, Path("nodebin"), {"npm install -g @openai/codex@latest"}},
      {"codex without node or npm", "codex", Os::Linux, Path("aptbin"),
       {"refused: it is installed with npm, which comes with Node.js - Node.js has to be there first"}},
      {"wrangler on Windows with npm", "wrangler", Os::Windows, Path("bin"),
       {"refused: it is installed with npm, which comes with Node.js - Node.js has to be there first"}},
      {"linux git with apt", "git", Os::Linux, Path("aptbin") + ":" + Path("dnfbin"), {sudo + "apt-get install -y git"}},
      {"linux node with apt is two commands", "node", Os::Linux, Path("aptbin"),
       {"the installer from https://deb.nodesource.com/setup_lts.x", sudo + "apt-get install -y nodejs"}},
      {"linux node with dnf", "node", Os::Linux, Path("dnfbin"),
       {"the installer from https://rpm.nodesource.com/setup_lts.x", sudo + "dnf install -y nodejs"}},
      {"linux gh with dnf", "gh", Os::Linux, Path("dnfbin"), {sudo + "dnf install -y gh"}},
      {"linux without apt or dnf", "gh", Os::Linux, Path("bin"),
       {"refused: this Linux has neither apt nor dnf - install gh with its package manager, then reply setup"}},
      {"windows without winget", "git", Os::Windows, Path("bin"),
       {"refused: winget is not on this machine - install App Installer from the Microsoft Store, then reply setup"}},
  };
  // A refusal and command labels go into one list, so every case compares a single vector whatever
  // the outcome.
  for (const Case& c : cases) {
    env_.Set("PATH", c.path);
    // ask is false here, so every sudo expected above carries -n.
    const InstallPlan plan = InstallPlanFor(*SpecOf(c.tool), false, c.os);
    std::vector<std::string> got;
    if (!plan.refusal.empty()) got.push_back("refused: " + plan.refusal);
    for (const Command& cmd : plan.commands) got.push_back(cmd.Text());
    EXPECT_EQ(got, c.want) << c.name;
  }
  // The scripts' places and what runs them.
  env_.Set("PATH", Path("aptbin"));
  // The apt plan for node runs the downloaded setup script first; its path, the last argument,
  // lies in the log folder.
  const InstallPlan node = InstallPlanFor(*SpecOf("node"), true, Os::Linux);
  ASSERT_EQ(node.commands.size(), 2u);
  EXPECT_EQ(node.commands[0].Args.back(), core::Join(log, "nodesource-setup.sh"));
  // The native installer on macOS runs as /bin/bash with the script path as its only argument.
  const InstallPlan claude = InstallPlanFor(*SpecOf("claude"), true, Os::Darwin);
  EXPECT_EQ(claude.commands[0].Exe, "/bin/bash");
  EXPECT_EQ(claude.commands[0].Args, std::vector<std::string>{core::Join(log, "claude-install.sh")});
  // The Windows branch joins with a backslash, which on this host is part of
  // the file's name, and tries winget.exe rather than the bare name.
  Program("wingetbin\\winget.exe");
  env_.Set("PATH", Path("wingetbin"));
  // The Windows winget plan passes the exact package id and every flag that keeps winget from
  // prompting.
  const InstallPlan wingit = InstallPlanFor(*SpecOf("git"), false, Os::Windows);
  ASSERT_EQ(wingit.commands.size(), 1u);
  EXPECT_EQ(core::JoinWords(wingit.commands[0].Args),
            "install --id Git.Git --exact --source winget --silent --accept-source-agreements "
            "--accept-package-agreements --disable-interactivity");
  // With ComSpec empty, the Windows native installer falls back to cmd.exe in System32 and fetches
  // the .cmd script.
  env_.Set("ComSpec", "");
  const InstallPlan winClaude = InstallPlanFor(*SpecOf("claude"), false, Os::Windows);
  EXPECT_EQ(winClaude.commands[0].Exe, "C:\\Windows\\System32\\cmd.exe");
  EXPECT_EQ(winClaude.commands[0].Download, "https://claude.ai/install.cmd");
}

// Each case builds a Found by hand with a chosen Method; store and an empty method give no
// command, and no update command ever carries a Download.
TEST_F(ToolsTest, UpdatePlans) {
  Program("brewbin/brew");
  Program("nodebin/npm");
  env_.Set("PATH", Path("brewbin") + ":" + Path("nodebin"));
  const std::string sudo = ::geteuid() == 0 ? "" : "sudo -n ";
  struct Case {
    const char* name;
    const char* tool;
    const char* method;
    std::string want;  // empty: no command
  } cases[] = {
      {"apt never asks", "git", "apt", sudo + "apt-get install --only-upgrade -y git"},
      {"dnf", "node", "dnf", sudo + "dnf upgrade -y nodejs"},
      {"npm", "codex", "npm", "npm install -g @openai/codex@latest"},
      {"brew", "gh", "brew", "brew upgrade gh"},
      {"native is the tool's own update", "claude", "native", "claude update"},
      {"store", "git", "store", ""},
      {"unknown origin", "git", "", ""},
  };
  for (const Case& c : cases) {
    Found f{.spec = SpecOf(c.tool), .Path = Path("x/" + std::string(c.tool)), .Method = c.method};
    const std::optional<Command> cmd = UpdatePlan(f, Os::Darwin);
    EXPECT_EQ(cmd ? cmd->Text() : std::string(), c.want) << c.name;
    if (cmd) {
      EXPECT_TRUE(cmd->Download.empty()) << c.name;
    }
  }
  // From here brew is on neither PATH nor any folder the Linux branch tries.
  env_.Set("PATH", Path("bin"));
  Found brewGh{.spec = SpecOf("gh"), .Path = "/x/gh", .Method = "brew"};
  EXPECT_FALSE(UpdatePlan(brewGh, Os::Linux).has_value());  // no brew anywhere
}

TEST_F(ToolsTest, LatestVersions) {
  Program("nodebin/npm");
  env_.Set("PATH", Path("nodebin"));
  Write("pkg.txt",
        "npm view @openai/codex version => 0.50.1\n"
        "apt-cache policy git => git:\\n  Installed: 1:2.39.2-1\\n  Candidate: 1:2.43.0-1ubuntu\\n");
  struct Case {
    const char* name;
    const char* tool;
    const char* method;
    const char* want;
  } cases[] = {
      {"npm", "codex", "npm", "0.50.1"},
      {"native asks npm", "claude", "native", ""},  // no canned answer: status 1
      {"apt candidate", "git", "apt", "2.43.0"},
      {"dnf is never asked", "git", "dnf", ""},
  };
  for (const Case& c : cases) {
    Found f{.spec = SpecOf(c.tool), .Path = "/x", .Method = c.method};
    EXPECT_EQ(LatestVersion(f, Os::Linux), c.want) << c.name;
  }
}

// ---- Running an install command ----

class RunCommandTest : public ToolsTest {
 protected:
  // The fixture's log of one kind of action; it reads as "<missing>" when that action never ran.
  std::string Recorded(std::string_view kind) { return Read("record/" + std::string(kind) + ".log"); }
};

// The download record is "address<TAB>destination"; the destination must be a new folder under
// tmp, the install record must run exactly that file, and the planted file must stay unread and
// unchanged.
TEST_F(RunCommandTest, TheInstallerRunsFromAPrivateFolderOfItsOwn) {
  // A script someone left in the shared log folder under the fixed name is
  // never what runs.
  Write("log/claude-install.sh", "echo planted\n");
  const Command c{.Exe = "/bin/bash", .Args = {Path("log/claude-install.sh")}, .Download = "https://claude.ai/install.sh"};
  EXPECT_EQ(RunCommand(c), 0);
  const std::string download = Recorded("download");
  ASSERT_TRUE(download.starts_with("https://claude.ai/install.sh\t" + Path("tmp/trelvik-installer-"))) << download;
  // The destination follows the tab; trimming drops the record's trailing newline.
  const std::string script(core::TrimSpace(download.substr(download.find('\t') + 1)));
  EXPECT_EQ(Recorded("install"), "bash " + script + "\n");
  EXPECT_EQ(core::Base(script), "claude-install.sh");
  EXPECT_FALSE(core::Exists(core::Dir(script)));  // the private folder is gone afterwards
  EXPECT_EQ(Read("log/claude-install.sh"), "echo planted\n");
}

// A failed download returns 1 and the install is never recorded.
TEST_F(RunCommandTest, AFailedDownloadRunsNothing) {
  env_.Set("TRELVIK_TEST_FAIL", "download");
  const Command c{.Exe = "/bin/bash", .Args = {Path("log/claude-install.sh")}, .Download = "https://claude.ai/install.sh"};
  EXPECT_EQ(RunCommand(c), 1);
  EXPECT_EQ(Recorded("install"), "<missing>");
}

// With TRELVIK_TEST unset, an http address returns 1 before anything is fetched or run.
TEST_F(RunCommandTest, AnAddressThatIsNotHttpsIsRefused) {
  // Outside test-fixture mode: the refusal comes before any transfer.
  env_.Unset("TRELVIK_TEST");
  const Command c{.Exe = Path("bin/never"), .Args = {"x.sh"}, .Download = "http://example.invalid/x.sh"};
  EXPECT_EQ(RunCommand(c), 1);
}

// The failing second run still appears in the record, so the log holds the same line twice.
TEST_F(RunCommandTest, PlainCommandsAreRecordedAndCanFail) {
  const Command c{.Exe = "/opt/homebrew/bin/brew", .Args = {"install", "gh"}};
  EXPECT_EQ(RunCommand(c), 0);
  env_.Set("TRELVIK_TEST_FAIL", "install");
  EXPECT_EQ(RunCommand(c), 1);
  EXPECT_EQ(Recorded("install"), "brew install gh\nbrew install gh\n");
}

}  // namespace
}  // namespace trelvik::machine
