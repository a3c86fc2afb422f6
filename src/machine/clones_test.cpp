/*
 * Tests which bench rows count as not cloned, how cloneAll refuses targets outside the coding
 * folder or already occupied, and how CloneStep asks, notes, checks sign-in and reports. With
 * TRELVIK_TEST set, a clone is written to record/clone.log instead of being run, and
 * TRELVIK_TEST_FAIL=clone makes it fail. The later tests unset TRELVIK_TEST and put a shell-script
 * gh first on PATH, whose arguments, repo clone slug folder, are logged and read back.
 */
#include "machine/clones.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <memory>

#include "core/files.hpp"
#include "core/folder.hpp"
#include "core/text.hpp"
#include "core/paths.hpp"
#include "machine/run.hpp"
#include "projects/selection.hpp"
#include "testing/captured_out.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"
#include "ui/console.hpp"

namespace trelvik::machine {
namespace {

// Turns on the test mode that records clones without running gh and clears any forced failure.
class ClonesTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    env_.Set("TRELVIK_TEST", "1").Set("TRELVIK_TEST_RECORD", Path("record")).Unset("TRELVIK_TEST_FAIL");
  }

  // A bench whose Repos table holds `rows` ("| project | repo | path |").
  std::shared_ptr<benchfile::Config> Bench(const std::string& owner, const std::string& rows) {
    // Writes code/BENCH.md with the given owner and a Repos table holding rows, then reads it
    // back.
    bench_ = Write("code/BENCH.md", "# Bench\n\nDevRoot: " + Path("code") + "\nGitHubOwner: " + owner +
                                        "\n\n## Repos\n\n| Project | Repo | Local path |\n|---|---|---|\n" + rows);
    auto cfg = benchfile::Read(bench_);
    EXPECT_TRUE(cfg.has_value());
    return *cfg;
  }

  testing::ScopedEnv env_;
  testing::CapturedOut out_;
  std::string bench_;
};

// api is pending, done already has a .git, .hidden, x/y and end. fail the name rules, and web is
// pending even though its folder lies outside the coding folder, since only cloneAll refuses that.
TEST_F(ClonesTest, OnlyPlainNamesWithASlugAndNoCloneArePending) {
  ASSERT_TRUE(core::MakeDirs(Path("code/done/.git")).has_value());
  auto cfg = Bench("kelmora", "| a | api | api |\n| a | done | done |\n| a | .hidden | .hidden |\n"
                              "| a | x/y | xy |\n| a | end. | end |\n| b | web | " + Path("elsewhere/web") + " |\n");
  std::vector<std::string> got;
  for (const auto& p : uncloned(bench_, cfg.get())) got.push_back(p.Project + " " + p.Repo + " " + p.Slug + " " + p.Path);
  EXPECT_EQ(got, (std::vector<std::string>{"a api kelmora/api " + Path("code/api"),
                                           "b web kelmora/web " + Path("elsewhere/web")}));
  // An empty bench path gives nothing pending, even with a bench.
  EXPECT_TRUE(uncloned("", cfg.get()).empty());

  // With the owner UNKNOWN no slug can be made, so api is no longer pending.
  cfg = Bench("UNKNOWN", "| a | api | api |\n");
  EXPECT_TRUE(uncloned(bench_, cfg.get()).empty());
}

TEST_F(ClonesTest, CloneAllClonesInsideTheCodingFolderOnlyAndAddsRows) {
  ASSERT_TRUE(core::MakeDirs(Path("code/occupied")).has_value());
  Bench("kelmora", "");
  // One target inside the coding folder, one outside it and one already occupied; only the first
  // is cloned.
  const std::vector<pendingRepo> pending = {
      {"alpha", "api", "kelmora/api", Path("code/api")},
      {"alpha", "web", "kelmora/web", Path("elsewhere/web")},
      {"alpha", "occupied", "kelmora/occupied", Path("code/occupied")},
  };
  const Cloned c = cloneAll(bench_, Path("code"), pending);
  EXPECT_EQ(c.written, (std::vector<std::string>{Path("code/api") + "   (from kelmora/api)",
                                                 "BENCH.md : added api to its Repos table"}));
  EXPECT_EQ(c.failures,
            (std::vector<std::string>{
                "web: " + Path("elsewhere/web") + " is outside the coding folder",
                "occupied: " + Path("code/occupied") + " is there but is not a clone - look at what is in it first"}));
  EXPECT_EQ(out_.str(), "  cloning kelmora/api into " + Path("code/api") + "\n");
  EXPECT_NE(Read("code/BENCH.md").find("| alpha | api | api |"), std::string::npos);
  // The test-mode record holds the slug and the target, separated by a tab.
  EXPECT_NE(Read("record/clone.log").find("kelmora/api\t" + Path("code/api")), std::string::npos);

  // Forces the next clone to fail, so nothing is written and the error message becomes the failure
  // text.
  env_.Set("TRELVIK_TEST_FAIL", "clone");
  const Cloned failed = cloneAll(bench_, Path("code"), {{"alpha", "db", "kelmora/db", Path("code/db")}});
  EXPECT_EQ(failed.failures, (std::vector<std::string>{"db: clone failed (test)"}));
  EXPECT_TRUE(failed.written.empty());
}

TEST_F(ClonesTest, AFailedCloneLeavesNothingThatPassesForOne) {
  // Leaves test mode, so the gh script below really runs.
  env_.Unset("TRELVIK_TEST");
  // gh that makes the clone's .git and then fails, as one cut off would.
  const std::string gh = Write("bin/gh", "#!/bin/sh\nmkdir -p \"$4/.git\"\necho 'connection reset' >&2\nexit 1\n");
  ::chmod(gh.c_str(), 0755);
  env_.Set("PATH", Path("bin") + ":/usr/bin:/bin");
  Bench("kelmora", "");
  const Cloned c = cloneAll(bench_, Path("code"), {{"alpha", "api", "kelmora/api", Path("code/api")}});
  EXPECT_EQ(c.failures, (std::vector<std::string>{"api: connection reset"}));
  // The failed clone leaves no folder behind, even though the script made its .git.
  EXPECT_FALSE(core::Exists(Path("code/api")));

  // The same script without the failure exits 0, so its .git counts as a real clone.
  Write("bin/gh", "#!/bin/sh\nmkdir -p \"$4/.git\"\n");
  ::chmod(gh.c_str(), 0755);
  const Cloned ok = cloneAll(bench_, Path("code"), {{"alpha", "api", "kelmora/api", Path("code/api")}});
  EXPECT_TRUE(ok.failures.empty()) << ok.failures.at(0);
  EXPECT_TRUE(core::IsDir(Path("code/api/.git")));
}

// ---- The clone step of the setup run ----

// A bench bound to a profile that selects the project Alpha, whose
// definition names the repository web; a gh on PATH that is signed in (or
// not), clones by making the clone's .git, and cannot find kelmora/db.
class CloneStepTest : public ClonesTest {
 protected:
  // With both tokens unset and gh's configuration moved into the temporary folder, sign-in depends
  // only on the script's auth status exit. Alpha's definition names web, which the bound profile's
  // selection brings in.
  void SetUp() override {
    ClonesTest::SetUp();
    env_.Unset("TRELVIK_TEST").Unset("GH_TOKEN").Unset("GITHUB_TOKEN").Set("GH_CONFIG_DIR", Path("gh-config"));
    env_.Set("PATH", Path("bin") + ":/usr/bin:/bin");
    Write("plan/alpha/PROJECT-INSTRUCTIONS.md",
          "# Alpha\n\nID: alpha\nName: Alpha\nOwner: Ada\nStatus: Active\nSessions: alpha/sessions\n"
          "Documentation: none\n\n| Repo | URL | Mirror | Read first |\n|---|---|---|---|\n"
          "| web | https://github.com/kelmora/web | alpha/mirror | README |\n");
    // Selects alpha for identity github:42 in the profile folder that BoundBench names.
    auto head = projects::WriteSelection(Path("profile"), "github:42", "", {{"alpha", "alpha/PROJECT-INSTRUCTIONS.md"}}, {});
    ASSERT_TRUE(head.has_value()) << head.error().message;
  }

  // Logs every call, answers auth status with 0 or 1, fails for kelmora/db with a message on
  // stderr, and otherwise makes $4/.git as a clone would.
  void Gh(bool signedIn) {
    const std::string gh = Write("bin/gh", "#!/bin/sh\necho \"$*\" >> '" + Path("gh-calls.log") +
                                               "'\n"
                                               "[ \"$1 $2\" = 'auth status' ] && exit " +
                                               (signedIn ? "0" : "1") +
                                               "\n"
                                               "[ \"$3\" = kelmora/db ] && { echo 'GraphQL: Could not resolve to a "
                                               "Repository' >&2; exit 1; }\n"
                                               "mkdir -p \"$4/.git\"\n");
    ASSERT_EQ(::chmod(gh.c_str(), 0755), 0);
  }

  // The bound bench with `rows` in its Repos table.
  std::shared_ptr<benchfile::Config> BoundBench(const std::string& rows) {
    bench_ = Write("code/BENCH.md", "# Bench\n\nDevRoot: " + Path("code") + "\nPlanningFolder: " + Path("plan") +
                                        "\nGitHubOwner: kelmora\nUserIdentity: github:42\nUserProfile: " +
                                        Path("profile") +
                                        "\n\n## Repos\n\n| Project | Repo | Local path |\n|---|---|---|\n" + rows);
    auto cfg = benchfile::Read(bench_);
    EXPECT_TRUE(cfg.has_value());
    // Gives nullptr when the file cannot be read, which each case then asserts against.
    return cfg ? *cfg : nullptr;
  }

  // The gh calls that cloned (not the sign-in check), as "slug folder-name".
  std::vector<std::string> Clones() {
    std::vector<std::string> got;
    const std::string log = Read("gh-calls.log");
    if (log == "<missing>") return got;
    for (auto line : core::Lines(log)) {
      const auto words = core::Fields(line);
      if (words.size() >= 4 && words[1] == "clone") got.push_back(std::string(words[2]) + " " + core::Base(words[3]));
    }
    return got;
  }
};

// The table lists api and db, and web comes from Alpha's definition, so three are pending in the
// order api, db, web. db always fails, and only web's row is new to the table.
TEST_F(CloneStepTest, Cases) {
  const std::string code = Path("code");
  const std::string repos = "| Alpha | api | api |\n| Alpha | db | db |\n";
  const std::string cloning = "  cloning kelmora/api into " + code + "/api\n  cloning kelmora/db into " + code +
                              "/db\n  cloning kelmora/web into " + code + "/web\n";
  const std::vector<std::string> written = {code + "/api   (from kelmora/api)", code + "/web   (from kelmora/web)",
                                            "BENCH.md : added web to its Repos table"};
  const std::string heading =
      "\nRepos - 3 repos your projects use are not cloned yet; each is cloned when a session needs it\n";
  struct Case {
    std::string name;
    std::string rows;                         // the Repos table
    std::vector<std::string> made;            // folders there before the step
    // By default the step is neither told to clone all nor interactive, and gh is signed in.
    bool cloneAll = false, interactive = false, signedIn = true;
    std::deque<std::string> answers;
    std::string out;
    std::vector<std::string> written, notes, unfinished;
    int failed = 0;
    std::vector<std::string> clones;  // gh clone calls
    // The prompt each interactive case expects, with three pending unless a case says otherwise.
    std::string prompt = "Clone all 3 now? y to clone, Enter to skip";
  } cases[] = {
      {.name = "nothing to clone",
       .rows = repos,
       .made = {"code/api/.git", "code/db/.git", "code/web/.git"},
       .cloneAll = true},
      {.name = "three with clone-all, one failing",
       .rows = repos,
       .cloneAll = true,
       .out = cloning + "  not cloned: db: GraphQL: Could not resolve to a Repository\n",
       .written = written,
       .failed = 1,
       .clones = {"kelmora/api api", "kelmora/db db", "kelmora/web web"}},
      {.name = "a destination that exists",
       .rows = "| Alpha | api | api |\n",
       .made = {"code/api/notes", "code/web/.git"},
       .cloneAll = true,
       .out = "  not cloned: api: " + code + "/api is there but is not a clone - look at what is in it first\n",
       .failed = 1},
      {.name = "asked, and yes",
       .rows = repos,
       .interactive = true,
       .answers = {" YES "},
       .out = heading + cloning + "  not cloned: db: GraphQL: Could not resolve to a Repository\n",
       .written = written,
       .failed = 1,
       .clones = {"kelmora/api api", "kelmora/db db", "kelmora/web web"}},
      {.name = "asked, and Enter", .rows = repos, .interactive = true, .answers = {""}, .out = heading},
      {.name = "asked, and no answer can come", .rows = repos, .interactive = true, .out = heading},
      {.name = "asked about one",
       .rows = "| Alpha | api | api |\n",
       .made = {"code/web/.git"},
       .interactive = true,
       .answers = {"n"},
       .out = "\nRepos - 1 repo your projects use is not cloned yet; each is cloned when a session needs it\n",
       .prompt = "Clone all 1 now? y to clone, Enter to skip"},
      {.name = "not asked: one is left for the sessions",
       .rows = "| Alpha | api | api |\n",
       .made = {"code/web/.git"},
       .notes = {"1 repo not cloned yet; each is cloned when a session needs it."}},
      {.name = "gh not signed in",
       .rows = repos,
       .cloneAll = true,
       .signedIn = false,
       .unfinished = {"clone the repos (gh is not signed in)"}},
  };
  // Each case starts with no coding folder and no call log, then makes its own folders and a gh
  // signed in as asked.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Path("code"));
    ::unlink(Path("gh-calls.log").c_str());
    for (const std::string& folder : c.made) ASSERT_TRUE(core::MakeDirs(Path(folder)).has_value());
    Gh(c.signedIn);
    const auto cfg = BoundBench(c.rows);
    ASSERT_NE(cfg, nullptr);
    machine::Run r;
    r.opts.cloneAll = c.cloneAll;
    r.interactive = c.interactive;
    r.codingFolder = code;
    auto answers = std::make_shared<std::deque<std::string>>(c.answers);
    std::vector<std::string> asked;
    // Hands out the case's answers in order and records each prompt; once they run out it returns
    // no answer, which the step treats like Enter.
    r.env.Read = [answers, &asked](std::string_view prompt) -> std::optional<std::string> {
      asked.emplace_back(prompt);
      if (answers->empty()) return std::nullopt;
      std::string a = answers->front();
      answers->pop_front();
      return a;
    };
    // Drops output from earlier cases so only this step's lines are compared.
    out_.Take();
    CloneStep(r, cfg.get(), bench_);
    EXPECT_EQ(out_.str(), c.out);
    EXPECT_EQ(r.written, c.written);
    EXPECT_EQ(r.notes, c.notes);
    EXPECT_EQ(r.unfinished, c.unfinished);
    EXPECT_EQ(r.failed, c.failed);
    EXPECT_EQ(Clones(), c.clones);
    // Exactly one prompt when interactive, none otherwise; no case is both interactive and
    // clone-all.
    EXPECT_EQ(asked, c.interactive ? std::vector<std::string>{c.prompt} : std::vector<std::string>{});
    // Only what gh cloned is a clone; nothing else is left in the coding folder.
    for (const std::string& clone : c.clones) {
      const std::string name = clone.substr(clone.find(' ') + 1);
      EXPECT_EQ(core::IsDir(Path("code/" + name + "/.git")), name != "db") << name;
      if (name == "db") {
        EXPECT_FALSE(core::Exists(Path("code/db")));
      }
    }
    // Apart from .bench, no dot-named entry may be left in the coding folder by a failed or
    // partial clone.
    for (const auto& entry : core::Folder::Open(Path("code"))->Entries()) {
      EXPECT_TRUE(entry.name == ".bench" || !entry.name.starts_with(".")) << "left behind: " << entry.name;
    }
    // What was there is left as it was.
    for (const std::string& folder : c.made) EXPECT_TRUE(core::IsDir(Path(folder))) << folder;
  }
}

// Only y or yes in any case clones; near words like yep and an empty answer do not.
TEST_F(CloneStepTest, OnlyYesInAnyCaseClones) {
  Gh(true);
  struct Case {
    std::string answer;
    bool clones;
  } cases[] = {{"y", true}, {"Y", true}, {"yes", true}, {"YES", true}, {"yep", false}, {"n", false}, {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    ::unlink(Path("gh-calls.log").c_str());
    // An empty Repos table leaves only web pending, so each yes makes exactly one clone.
    const auto cfg = BoundBench("");
    machine::Run r;
    r.interactive = true;
    r.codingFolder = Path("code");
    r.env.Read = [&c](std::string_view) -> std::optional<std::string> { return c.answer; };
    CloneStep(r, cfg.get(), bench_);
    EXPECT_EQ(Clones().size(), c.clones ? 1u : 0u);
    // Removes the clone so web is pending again in the next case.
    std::filesystem::remove_all(Path("code/web"));
  }
}

}  // namespace
}  // namespace trelvik::machine
