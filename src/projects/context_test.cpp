/*
 * Tests Initialize and GateBench against a temporary bench. The bench has a planning folder with
 * three definitions: alpha and beta read correctly, and gamma's folder holds a definition with
 * another ID. It also has a profile folder where the selection is written, and a fake gh first on
 * PATH that logs each call and answers from files. The cases cover binding states that need no
 * identity, when gh is asked, how a Modern launch narrows the configuration, the cached-selection
 * fallback, a migrated profile, preference filtering and the gate's lighter view. GhCalled is true
 * only after the fake gh ran, so each case clears its log first.
 */
#include "projects/context.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "benchfile/bench.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "projects/identity.hpp"
#include "projects/selection.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::projects {
namespace {

// The number here equals the fake gh's default answer set in SetUp, so a bound bench and a live
// check agree unless a case changes the answer.
constexpr char kIdentity[] = "github:42";
// Initialize's text whenever the bound identity, the profile and the signed-in account do not pair
// up; the cases compare it verbatim.
constexpr char kBindingMismatch[] =
    "Personal identity binding does not match the signed-in account. Reply setup to bind this bench for this "
    "user; previous cache is not reused.";

// Builds a definition with every required key line and a four-cell repository table. Each row's
// address yields the slug "<owner>/<repo>" and its mirror is "<id>/mirror", a path inside the
// planning folder. `sessions` is written as given, so it may be a ";" list.
std::string DefinitionText(const std::string& id, const std::string& name, const std::string& status,
                           const std::string& sessions, const std::vector<std::string>& repos) {
  std::string text = "# " + name + "\n\nID: " + id + "\nName: " + name + "\nOwner: Ada\nStatus: " + status +
                     "\nSessions: " + sessions + "\nDocumentation: none\n\n| Repo | URL | Mirror | Read first |\n|---|---|---|---|\n";
  for (const std::string& repo : repos) {
    text += "| " + repo + " | https://github.com/kelmora/" + repo + " | " + id + "/mirror | README |\n";
  }
  return text;
}

// Despite the name, this collects IDs, which are what the assertions compare.
std::vector<std::string> Names(const std::vector<Project>& projects) {
  std::vector<std::string> out;
  for (const Project& p : projects) out.push_back(p.ID);
  return out;
}

// A bench with a planning folder, a profile folder, a coding folder and a
// fake gh on PATH that logs each call and answers from gh/answer.
class ContextTest : public testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // The fake gh's folder goes first so it shadows any real gh; the fallback only matters when
    // PATH is unset.
    env_.Set("PATH", Path("bin") + ":" + std::string(std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin"));
    env_.Set("GH_CONFIG_DIR", Path("gh"));
    Write("gh/hosts.yml", "github.com:\n    user: ada\n");
    // Each run appends its arguments to gh/calls, prints gh/answer and exits with the number in
    // gh/status, so a case can steer gh without rewriting the script.
    const std::string gh = Write("bin/gh", "#!/bin/sh\necho \"$*\" >> '" + Path("gh/calls") + "'\ncat '" +
                                               Path("gh/answer") + "'\nexit $(cat '" + Path("gh/status") + "')\n");
    // Without the execute bit the shell could not run the script.
    ASSERT_EQ(::chmod(gh.c_str(), 0755), 0);
    GhAnswers("42\n", 0);

    // alpha's second sessions folder is written with the /Shared/Dev/ prefix and resolves inside
    // the planning folder. Its "Shared" repository differs only in case from beta's "shared",
    // which the narrowing test relies on.
    Write("plan/alpha/PROJECT-INSTRUCTIONS.md",
          DefinitionText("alpha", "Zeta Works", "Active", "alpha/sessions; /Shared/Dev/alpha/more",
                         {"Shared", "alpha-api"}));
    Write("plan/beta/PROJECT-INSTRUCTIONS.md",
          DefinitionText("beta", "Beta Lab", "Paused", "beta/sessions", {"shared", "beta-web"}));
    // The folder gamma now holds another project's definition.
    Write("plan/gamma/PROJECT-INSTRUCTIONS.md", DefinitionText("other", "Other", "Active", "g", {"g"}));
  }

  // Both files are read on every run, so rewriting them between cases is enough.
  void GhAnswers(const std::string& output, int status) const {
    Write("gh/answer", output);
    Write("gh/status", std::to_string(status));
  }
  bool GhCalled() const { return core::Exists(Path("gh/calls")); }

  std::string Plan() const { return Path("plan"); }
  std::string Profile() const { return Path("profile"); }
  std::string Dev() const { return Path("dev"); }

  // Selects alpha, beta, gamma and delta (whose folder does not exist).
  Selection SelectAll(std::map<std::string, std::string> preferences = {}) const {
    // Entries are passed out of ID order, and beta's path carries the /Shared/Dev/ prefix. The
    // results below still come back in ID order and beta still reads.
    auto head = WriteSelection(Profile(), kIdentity, "",
                               {{"delta", "delta/PROJECT-INSTRUCTIONS.md"},
                                {"gamma", "gamma/PROJECT-INSTRUCTIONS.md"},
                                {"beta", "/Shared/Dev/beta/PROJECT-INSTRUCTIONS.md"},
                                {"alpha", "alpha/PROJECT-INSTRUCTIONS.md"}},
                               preferences);
    // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a value;
    // on failure an empty selection comes back.
    EXPECT_TRUE(head.has_value()) << head.error().message;
    return head.value_or(Selection{});
  }

  // A bench bound to kIdentity with a stale "Old" project and three rows: "alpha-api" in exactly a
  // selected definition's case, "Beta-Web" differing in case from beta's "beta-web", and one no
  // definition names. These show which rows survive narrowing and which keep their paths.
  benchfile::Config BoundBench() const {
    benchfile::Config cfg;
    cfg.DevRoot = Dev();
    cfg.PlanningFolder = Plan();
    cfg.UserIdentity = kIdentity;
    cfg.UserProfile = Profile();
    cfg.Projects = {{.Name = "Old", .Folders = {"old/sessions"}}};
    for (const auto& [repo, path] : std::vector<std::pair<std::string, std::string>>{
             {"alpha-api", "/elsewhere/alpha-api"}, {"Beta-Web", "/elsewhere/bw"}, {"unselected", "u"}}) {
      cfg.Repos.push_back(std::make_shared<benchfile::Repo>(benchfile::Repo{.Project = "Old", .Repo = repo, .Path = path}));
    }
    return cfg;
  }

 private:
  testing::ScopedEnv env_;
};

TEST_F(ContextTest, BindingStatesThatNeedNoIdentity) {
  struct Case {
    const char* what;
    std::string identity, profile;
    bool listsProjects;
    bool unbound;
    std::vector<std::string> notes;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"not bound, nothing listed", "", "", false, true, {}, ""},
      {"not bound, projects listed", "", "", true, false,
       {"Legacy bench selection: using configured projects. Reply setup to bind a personal profile and sync your "
        "selection."},
       ""},
      {"identity without profile", kIdentity, "", true, false, {}, kBindingMismatch},
      {"profile without identity", "", Profile(), false, false, {}, kBindingMismatch},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    benchfile::Config cfg = BoundBench();
    cfg.UserIdentity = tc.identity;
    cfg.UserProfile = tc.profile;
    // Clearing the projects is what separates Unbound from the legacy state with its note.
    if (!tc.listsProjects) cfg.Projects.clear();

    // No known identity and no pending call. Gh is still never asked, as the last check shows,
    // because these states end before any identity is needed.
    const Result<Context> ctx = Initialize(cfg, "", std::nullopt, context::SystemClock());
    if (!tc.error.empty()) {
      ASSERT_FALSE(ctx.has_value());
      EXPECT_EQ(ctx.error().message, tc.error);
    } else {
      ASSERT_TRUE(ctx.has_value()) << ctx.error().message;
      EXPECT_EQ(ctx->Unbound, tc.unbound);
      EXPECT_FALSE(ctx->Modern);
      EXPECT_EQ(ctx->Notes, tc.notes);
      // Outside the Modern state the configuration keeps all three rows as read.
      EXPECT_EQ(cfg.Repos.size(), 3u) << "the configuration stays as read";
    }
    EXPECT_FALSE(GhCalled());
  }
}

// With a known identity gh is skipped even when it would fail, and a known but different account
// fails without asking. With none known and no pending call, Initialize runs gh itself. A non-zero
// exit or an answer that is not a number both give the unverified text.
TEST_F(ContextTest, IdentityIsVerifiedOnlyWhenNotKnown) {
  SelectAll();
  const std::string unverified =
      "Cannot verify current GitHub identity. Restore gh access; no other user selection or cache will be used.";
  struct Case {
    const char* what;
    std::string known;
    std::string ghOutput;
    int ghStatus;
    std::string error;
    bool ghCalled;
  };
  const std::vector<Case> cases = {
      {"known from the cache", kIdentity, "", 1, "", false},
      {"known, but another account", "github:43", "42\n", 0, kBindingMismatch, false},
      {"verified by gh", "", "42\n", 0, "", true},
      {"gh answers with another account", "", "43\n", 0, kBindingMismatch, true},
      {"gh fails", "", "HTTP 401: Bad credentials\n", 1, unverified, true},
      {"gh answers with no number", "", "not-a-number\n", 0, unverified, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.what);
    // Cleared so that GhCalled reflects only this case.
    std::filesystem::remove(Path("gh/calls"));
    GhAnswers(tc.ghOutput, tc.ghStatus);
    benchfile::Config cfg = BoundBench();
    const Result<Context> ctx = Initialize(cfg, tc.known, std::nullopt, context::SystemClock());
    if (tc.error.empty()) {
      ASSERT_TRUE(ctx.has_value()) << ctx.error().message;
      EXPECT_TRUE(ctx->Modern);
    } else {
      ASSERT_FALSE(ctx.has_value());
      EXPECT_EQ(ctx.error().message, tc.error);
    }
    EXPECT_EQ(GhCalled(), tc.ghCalled);
  }
}

TEST_F(ContextTest, LiveVerificationRefreshesTheIdentityCache) {
  SelectAll();
  // Nothing cached yet: IdentityCall starts gh in the background.
  IdentityStart start = IdentityCall(Dev(), context::SystemClock());
  ASSERT_TRUE(start.Pending.has_value());
  benchfile::Config cfg = BoundBench();
  ASSERT_TRUE(Initialize(cfg, start.Known, start.Pending, context::SystemClock()).has_value());
  // Initialize finished the pending call and cached the bare number under the coding folder.
  EXPECT_NE(Read("dev/.bench/identity.md").find("ID: 42\n"), std::string::npos);

  // The next launch knows the identity without asking gh.
  std::filesystem::remove(Path("gh/calls"));
  // The cache written above now makes the identity known.
  start = IdentityCall(Dev(), context::SystemClock());
  EXPECT_EQ(start.Known, kIdentity);
  benchfile::Config next = BoundBench();
  ASSERT_TRUE(Initialize(next, start.Known, start.Pending, context::SystemClock()).has_value());
  EXPECT_FALSE(GhCalled());
}

// delta's folder is missing and gamma's definition carries another ID, so both land in
// Unavailable, sorted. The two that read keep ID order, alpha before beta, while Status is keyed
// by display Name. The configuration is rebuilt in Name order instead, so "Beta Lab" comes before
// "Zeta Works" even though beta sorts after alpha by ID.
TEST_F(ContextTest, SelectionNarrowsTheBenchToTheSelectedProjects) {
  const Selection selection = SelectAll();
  benchfile::Config cfg = BoundBench();
  const Result<Context> ctx = Initialize(cfg, kIdentity, std::nullopt, context::SystemClock());
  ASSERT_TRUE(ctx.has_value()) << ctx.error().message;

  EXPECT_TRUE(ctx->Modern);
  EXPECT_FALSE(ctx->Unbound);
  EXPECT_EQ(ctx->Selection, selection);
  EXPECT_TRUE(ctx->Notes.empty());
  EXPECT_EQ(Names(ctx->Projects), (std::vector<std::string>{"alpha", "beta"}));
  EXPECT_EQ(ctx->Status, (std::map<std::string, std::string>{{"Zeta Works", "Active"}, {"Beta Lab", "Paused"}}));
  EXPECT_EQ(ctx->Unavailable, (std::vector<std::string>{"delta", "gamma"}));

  // Project folders in name order, sessions folders resolved in the planning folder.
  ASSERT_EQ(cfg.Projects.size(), 2u);
  EXPECT_EQ(cfg.Projects[0].Name, "Beta Lab");
  EXPECT_EQ(cfg.Projects[0].Folders, std::vector<std::string>{Plan() + "/beta/sessions"});
  EXPECT_EQ(cfg.Projects[1].Name, "Zeta Works");
  EXPECT_EQ(cfg.Projects[1].Folders, (std::vector<std::string>{Plan() + "/alpha/sessions", Plan() + "/alpha/more"}));

  // "shared" goes to Beta Lab, whose name sorts first, and Zeta Works'
  // "Shared" is skipped; a BENCH.md row of exactly the same name keeps its
  // path, one that differs in case does not; unselected rows are gone.
  struct Want {
    // path is the row's Path as stored, abs its resolved absolute path.
    std::string project, repo, path, abs, slug;
  };
  // Within Beta Lab, beta-web precedes shared although the definition lists shared first, so rows
  // are ordered by repository name inside each project. beta-web gets a coding-folder path because
  // BENCH.md's "Beta-Web" differs in case.
  const std::vector<Want> want = {
      {"Beta Lab", "beta-web", "beta-web", Dev() + "/beta-web", "kelmora/beta-web"},
      {"Beta Lab", "shared", "shared", Dev() + "/shared", "kelmora/shared"},
      {"Zeta Works", "alpha-api", "/elsewhere/alpha-api", "/elsewhere/alpha-api", "kelmora/alpha-api"},
  };
  // The size alone proves the "Old" and "unselected" rows were dropped.
  ASSERT_EQ(cfg.Repos.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].repo);
    EXPECT_EQ(cfg.Repos[i]->Project, want[i].project);
    EXPECT_EQ(cfg.Repos[i]->Repo, want[i].repo);
    EXPECT_EQ(cfg.Repos[i]->Path, want[i].path);
    EXPECT_EQ(cfg.Repos[i]->AbsPath, want[i].abs);
    EXPECT_EQ(cfg.Repos[i]->Slug, want[i].slug);
  }
}

TEST_F(ContextTest, CachedSelectionComesWithItsNote) {
  SelectAll();
  benchfile::Config cfg = BoundBench();
  ASSERT_TRUE(Initialize(cfg, kIdentity, std::nullopt, context::SystemClock()).has_value());  // fills the bench's cache
  // The first launch filled the bench's cache. Moving the profile away makes the second launch
  // fall back to it, still Modern, with the same projects.
  std::filesystem::rename(Profile(), Path("profile-offline"));

  benchfile::Config offline = BoundBench();
  const Result<Context> ctx = Initialize(offline, kIdentity, std::nullopt, context::SystemClock());
  ASSERT_TRUE(ctx.has_value()) << ctx.error().message;
  EXPECT_TRUE(ctx->Modern);
  EXPECT_EQ(ctx->Notes, std::vector<std::string>{"Personal profile unavailable: using cached/stale personal "
                                                 "selection. Preference writes are disabled."});
  EXPECT_EQ(Names(ctx->Projects), (std::vector<std::string>{"alpha", "beta"}));
}

TEST_F(ContextTest, UnreadableSelectionStopsTheLaunch) {
  // No selection is written here; a MOVED.md in the profile is enough to refuse the binding.
  Write("profile/MOVED.md", "Moved.\n");
  benchfile::Config cfg = BoundBench();
  const Result<Context> ctx = Initialize(cfg, kIdentity, std::nullopt, context::SystemClock());
  ASSERT_FALSE(ctx.has_value());
  EXPECT_TRUE(ctx.error().message.starts_with("Invalid profile binding: profile migrated."));
  // A failed launch leaves the configuration's three rows untouched.
  EXPECT_EQ(cfg.Repos.size(), 3u);
}

TEST_F(ContextTest, OnlyKnownPreferencesAreHonoured) {
  // Without a selection, Preferences is empty.
  EXPECT_TRUE(Context{}.Preferences().empty());
  // Menu and Notify are keys this program honours, but these values are dropped along with the
  // unknown key Colour. Only Tool survives.
  SelectAll({{"Tool", "codex"}, {"Menu", "tiny"}, {"Notify", "Toast"}, {"Colour", "blue"}});
  benchfile::Config cfg = BoundBench();
  const Result<Context> ctx = Initialize(cfg, kIdentity, std::nullopt, context::SystemClock());
  ASSERT_TRUE(ctx.has_value()) << ctx.error().message;
  EXPECT_EQ(ctx->Preferences(), (std::map<std::string, std::string>{{"Tool", "codex"}}));
}

// ---- The gate's lighter view ----

TEST_F(ContextTest, GateBenchAddsSelectedDefinitionsWithoutAskingGh) {
  SelectAll();
  // BENCH.md names no planning folder. It lists "Old" twice, once with an absolute folder, and a
  // "Zeta" row whose sessions folder is also one of alpha's. Its only repository row is an
  // upper-case ALPHA-API.
  const std::string bench = Write("dev/BENCH.md",
                                  "# Bench\n\nName: desk\nCodingFolder: " + Dev() + "\nUserIdentity: " + kIdentity +
                                      "\nUserProfile: " + Profile() +
                                      "\n\n## Projects\n\n| Project | Sessions folder |\n|---|---|\n"
                                      "| Old | old/sessions |\n| Old | /abs/sessions |\n| Zeta | alpha/sessions |\n"
                                      "\n## Repos\n\n| Project | Repo | Local path |\n|---|---|---|\n"
                                      "| Old | ALPHA-API | clones/alpha-api |\n");
  auto base = std::make_shared<benchfile::Config>();
  // The file's own Name, "desk", wins over the base's.
  base->PlanningFolder = Plan();  // the file names none
  base->Name = "ignored";

  const GateView view = GateBench(bench, base);
  ASSERT_NE(view.Config, nullptr);
  EXPECT_EQ(view.Config->Name, "desk");
  EXPECT_EQ(view.Config->PlanningFolder, Plan());
  // BENCH.md's folders come first in file order, relative ones resolved in the planning folder and
  // absolute ones kept. Definitions follow in ID order: alpha, beta, then gamma's folder with its
  // "g". alpha/sessions, already listed, appears once, and delta, which has no folder, adds
  // nothing.
  EXPECT_EQ(view.Folders, (std::vector<std::string>{Plan() + "/old/sessions", "/abs/sessions",
                                                    Plan() + "/alpha/sessions", Plan() + "/alpha/more",
                                                    Plan() + "/beta/sessions", Plan() + "/g"}));

  // An existing row of the same name (in any case) only gains its slug; the
  // rest are added in selection and file order. Definitions are taken as
  // found: the one now in gamma's folder counts too.
  std::vector<std::string> rows;
  // The clone path resolves in the coding folder.
  for (const auto& r : view.Config->Repos) rows.push_back(r->Project + "|" + r->Repo + "|" + r->AbsPath + "|" + r->Slug);
  // beta's "shared" is absent because alpha's "Shared" was added earlier in this pass and matches
  // it in any case. This is the reverse of Initialize, which orders by Name and keeps beta's.
  EXPECT_EQ(rows, (std::vector<std::string>{
                      "Old|ALPHA-API|" + Dev() + "/clones/alpha-api|kelmora/alpha-api",
                      "Zeta Works|Shared|" + Dev() + "/Shared|kelmora/Shared",
                      "Beta Lab|beta-web|" + Dev() + "/beta-web|kelmora/beta-web",
                      "Other|g|" + Dev() + "/g|kelmora/g",
                  }));
  // The gate view never verifies the identity.
  EXPECT_FALSE(GhCalled());
}

TEST_F(ContextTest, GateBenchWithoutBenchFileGivesTheBaseBack) {
  auto base = std::make_shared<benchfile::Config>();
  base->Name = "base";
  const GateView view = GateBench(Path("missing/BENCH.md"), base);
  // The very same pointer comes back, not a copy, and a null base stays null.
  EXPECT_EQ(view.Config, base);
  EXPECT_TRUE(view.Folders.empty());
  EXPECT_EQ(GateBench(Path("missing/BENCH.md"), nullptr).Config, nullptr);
}

}  // namespace
}  // namespace trelvik::projects
