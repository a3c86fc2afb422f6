/*
 * Tests Load, QueryRepos and ForEachBounded against a temporary folder tree. The fixture builds a
 * bench with two projects and two repos; each test writes brief and state files under the
 * temporary folder, may change bench_, then loads and checks the rows, attached records, Missing
 * entries and repository lookups. Any change to bench_ has to happen before the load it is meant
 * to affect, since Load reads the bench once at the start.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "board/board.hpp"
#include "board/fanout.hpp"
#include "core/paths.hpp"
#include "projects/context.hpp"
#include "testing/clock.hpp"
#include "testing/env.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::board {
namespace {

// Builds a readable brief: Brief("Repo: widgets") gives "# Title\n\n## Brief\nRepo: widgets\n".
// When there is no Summary field, the header cases below expect the summary to come out as
// "Title".
std::string Brief(std::string_view fields, std::string_view body = "") {
  return "# Title\n\n## Brief\n" + std::string(fields) + "\n" + std::string(body);
}

class LoadTest : public trelvik::testing::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    bench_ = std::make_shared<benchfile::Config>();
    bench_->Name = "studio";
    bench_->PlanningFolder = Path("plan");
    bench_->DevRoot = Path("dev");
    // The web folders are relative, so SessionsFolder joins them under plan; the ops folder is
    // already absolute and is used as it stands. Load order is therefore plan/web/sessions,
    // plan/web/more, then ops-sessions.
    bench_->Projects = {{"web", {"web/sessions", "web/more"}}, {"ops", {Path("ops-sessions")}}};
    AddRepo("web", "widgets", Path("dev/widgets"));
    AddRepo("ops", "tools", Path("dev/tools"));
  }

  void AddRepo(const std::string& project, const std::string& name, const std::string& abs) {
    auto repo = std::make_shared<benchfile::Repo>();
    repo->Project = project;
    repo->Repo = name;
    repo->AbsPath = abs;
    bench_->Repos.push_back(repo);
  }

  // all defaults to true, so FindHereRepo is skipped and HereRepo stays null. A failed load
  // records a test failure and returns an empty Board, so the assertions that follow fail on
  // missing rows rather than crashing.
  Board MustLoad(std::shared_ptr<const projects::Context> ctx = nullptr, bool all = true) {
    auto loaded = Load(bench_, std::move(ctx), "", all, clock_);
    EXPECT_TRUE(loaded.has_value()) << (loaded ? "" : loaded.error().message);
    return loaded ? std::move(*loaded) : Board();
  }

  // Names in Sessions order, which is load order: folder by folder, and byte order within a
  // folder.
  static std::vector<std::string> Names(const Board& board) {
    std::vector<std::string> names;
    for (const auto& row : board.Sessions) names.push_back(row->Name);
    return names;
  }

  std::shared_ptr<benchfile::Config> bench_;
  trelvik::testing::TestClock clock_;
};

// The briefs are written out of order on purpose: 0301 still comes before 0302 because each
// folder's listing is sorted.
TEST_F(LoadTest, RowsInLoadOrderWithTheirRecords) {
  Write("plan/web/sessions/0302_ab_second.md", Brief("Summary: second\nRepo: widgets"));
  Write("plan/web/sessions/0301_ab_first.md", Brief("Summary: first\nRepo: widgets"));
  Write("plan/web/sessions/0301_ab_first.state.md", "Session: 0301_ab_first\nState: running\n");
  // A history file counts as a state file but is never parsed as a record, so the attached record
  // says "running", not "failed".
  Write("plan/web/sessions/0301_ab_first.state-history-1.md", "Session: 0301_ab_first\nState: failed\n");
  // A record whose Session field names the session, under another file name.
  Write("plan/web/sessions/renamed.state.md", "Session: 0302_ab_second\nState: stopped\n");
  Write("plan/web/more/0101_cd_early.md", Brief("Repo: widgets"));
  Write("ops-sessions/0303_ef_ops.md", Brief("Repo: tools"));
  // A record in another folder than its session is not attached.
  Write("ops-sessions/0101_cd_early.state.md", "State: failed\n");
  // Not session files: no rows and no trace.
  Write("plan/web/sessions/README.md", "# Notes\nJust notes.\n");
  // Not a ".md" file, so it is never listed even though it has a Repo field.
  Write("plan/web/sessions/notes.txt", "Repo: widgets\n");
  // A directory whose name ends in ".md" is dropped by the is_dir check when the folder is listed.
  ASSERT_TRUE(core::MakeDirs(Path("plan/web/sessions/0309_ab_folder.md")).has_value());

  // README.md gives no row: it has no Brief heading, its name does not look like a session, and it
  // has no repo or summary field.
  Board board = MustLoad();
  EXPECT_EQ(Names(board),
            (std::vector<std::string>{"0301_ab_first", "0302_ab_second", "0101_cd_early", "0303_ef_ops"}));
  EXPECT_TRUE(board.Missing.empty());
  ASSERT_TRUE(board.ByName.contains("0301_ab_first"));
  const Session& first = *board.ByName["0301_ab_first"];
  ASSERT_TRUE(first.Record);
  EXPECT_EQ(first.Record->State(), "running");
  EXPECT_EQ(first.Folder, Path("plan/web/sessions"));
  EXPECT_EQ(first.Path, Path("plan/web/sessions/0301_ab_first.md"));
  EXPECT_EQ(first.StatePath, Path("plan/web/sessions/0301_ab_first.state.md"));
  EXPECT_EQ(first.Project, "web");
  EXPECT_EQ(first.State, "staged");
  ASSERT_TRUE(board.ByName["0302_ab_second"]->Record);
  EXPECT_EQ(board.ByName["0302_ab_second"]->Record->State(), "stopped");
  // Records are gathered per folder, so the ops-sessions record cannot reach a row from
  // plan/web/more.
  EXPECT_FALSE(board.ByName["0101_cd_early"]->Record);
  EXPECT_EQ(board.ByName["0303_ef_ops"]->Project, "ops");
}

TEST_F(LoadTest, UnreadableBriefsAndMissingFolders) {
  Write("plan/web/sessions/0312_ab_fix-login.md", "# Fix login\nSome text\n");
  // No heading, but the Summary field still makes this a session file, so it is kept as an
  // unreadable row.
  Write("plan/web/sessions/ideas.md", "Summary: an idea\n");
  // "Superseded by" is enough to make the brief readable without a Brief heading.
  Write("plan/web/sessions/old.md", "# Old\nSuperseded by: 0401_ab_new\n");
  // The second web folder and the ops folder do not exist.
  Board board = MustLoad();
  EXPECT_EQ(Names(board), (std::vector<std::string>{"0312_ab_fix-login", "ideas", "old"}));
  EXPECT_EQ(board.ByName["0312_ab_fix-login"]->Unreadable, "no ## Brief heading");
  EXPECT_EQ(board.ByName["ideas"]->Unreadable, "no ## Brief heading");
  EXPECT_EQ(board.ByName["old"]->Unreadable, "");
  EXPECT_TRUE(board.ByName["old"]->Superseded);
  EXPECT_EQ(board.ByName["old"]->Replacement, "0401_ab_new");
  // Missing entries from failed folder listings arrive in the order the concurrent listings fail,
  // so they are sorted before the comparison.
  std::vector<std::string> missing = board.Missing;
  std::sort(missing.begin(), missing.end());
  EXPECT_EQ(missing, (std::vector<std::string>{"ops unavailable", "web unavailable"}));
}

TEST_F(LoadTest, UnreadableFileIsReportedOnce) {
  // A link to nothing is listed like a file but cannot be read.
  Write("plan/web/sessions/0301_ab_fine.md", Brief("Repo: widgets"));
  // A dangling link is listed as a file but ReadFile fails on it, so its slot stays unread and
  // gives one "web unavailable" entry.
  ASSERT_EQ(::symlink(Path("nowhere.md").c_str(), Path("plan/web/sessions/0302_ab_lost.md").c_str()), 0);
  // A state record that cannot be read is simply left out.
  ASSERT_EQ(::symlink(Path("nowhere.md").c_str(), Path("plan/web/sessions/0301_ab_fine.state.md").c_str()), 0);
  // Empty files make the other two folders exist, so their listings succeed and add no Missing
  // entries; empty files give no rows.
  Write("plan/web/more/x.md", "");
  Write("ops-sessions/x.md", "");
  Board board = MustLoad();
  // The unreadable state link adds nothing, because state slots are skipped before the read check.
  EXPECT_EQ(board.Missing, std::vector<std::string>{"web unavailable"});
  ASSERT_EQ(board.Sessions.size(), 1u);
  EXPECT_FALSE(board.Sessions[0]->Record);
}

TEST_F(LoadTest, CopiesOfOneSession) {
  Write("plan/web/sessions/0301_ab_copy.md", Brief("Repo: widgets"));
  Write("plan/web/more/0301_ab_copy.md", Brief("Repo: widgets"));
  // This record sits beside the dropped copy; only the first copy of a name is kept, so the record
  // is never attached.
  Write("plan/web/more/0301_ab_copy.state.md", "State: failed\n");
  Board board = MustLoad();
  ASSERT_EQ(board.Sessions.size(), 1u);
  EXPECT_EQ(board.Sessions[0]->Folder, Path("plan/web/sessions"));
  EXPECT_FALSE(board.Sessions[0]->Record);

  // Once the raw texts differ, the second copy fails the Raw comparison and the whole load fails
  // instead of returning a partial board.
  Write("plan/web/more/0301_ab_copy.md", Brief("Repo: widgets", "changed\n"));
  auto conflict = Load(bench_, nullptr, "", true, clock_);
  ASSERT_FALSE(conflict.has_value());
  EXPECT_EQ(conflict.error().message, "Conflicting staged copies of 0301_ab_copy. Nothing started.");
}

TEST_F(LoadTest, TheBoardJudgesByTheClockItWasLoadedWith) {
  Write("plan/web/sessions/0301_ab_first.md", Brief("Repo: widgets"));
  for (const bool all : {true, false}) {
    SCOPED_TRACE(all ? "every row" : "the working folder's rows");
    Board board = MustLoad(nullptr, all);
    EXPECT_EQ(board.Clock, &clock_) << "ages and staleness would follow another clock";
  }
  // The clock is set before the early return for a null bench, so even an empty board carries it.
  auto without = Load(nullptr, nullptr, "", true, clock_);
  ASSERT_TRUE(without.has_value());
  EXPECT_EQ(without->Clock, &clock_) << "a board without a bench";
}

TEST_F(LoadTest, MangledByteOrderMarkIsRemoved) {
  Write("plan/web/sessions/0301_ab_bom.md", "\xC3\xAF\xC2\xBB\xC2\xBF" + Brief("Summary: with mark"));
  Board board = MustLoad();
  ASSERT_EQ(board.Sessions.size(), 1u);
  // The mark is removed before the header is read, so Raw starts at the heading and the Summary
  // field is still found.
  EXPECT_TRUE(board.Sessions[0]->Raw.starts_with("# Title"));
  EXPECT_EQ(board.Sessions[0]->Summary, "with mark");
}

struct HeaderCase {
  std::string what;
  std::string text;
  std::string summary;
  std::string tool;
  bool attended;
};

TEST_F(LoadTest, HeaderValues) {
  const std::vector<HeaderCase> cases = {
      {"summary field", Brief("Summary: does things\nTool: Claude Code"), "does things", "claude", false},
      {"heading with the session name and a dash",
       "# `0301_ab_case` — Make the login work\n\n## Brief\nRepo: widgets\n", "Make the login work", "either", false},
      {"heading with another session-like word", "# 0299_xy_other: Other work\n\n## Brief\n", "Other work", "either",
       false},
      {"done-when fallback", "## Brief\nDone when: tests pass\n", "tests pass", "either", false},
      {"nothing to say", "## Brief\nRepo: widgets\n", "(no Summary field)", "either", false},
      {"both tools named: codex", Brief("Tool: claude or Codex"), "Title", "codex", false},
      {"attended yes", Brief("Attended: Yes, pair on it"), "Title", "either", true},
      {"attended no beats posture", Brief("Attended: later\nPosture: attended"), "Title", "either", false},
      {"posture attended", Brief("Posture: fully attended"), "Title", "either", true},
      {"posture unattended", Brief("Posture: unattended"), "Title", "either", false},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    // Each case gets its own folder and a single-project bench, so files written by earlier cases
    // are never listed again.
    const std::string folder = "case" + std::to_string(i);
    bench_->Projects = {{"web", {folder}}};
    Write("plan/" + folder + "/0301_ab_case.md", cases[i].text);
    Board board = MustLoad();
    ASSERT_EQ(board.Sessions.size(), 1u);
    EXPECT_EQ(board.Sessions[0]->Summary, cases[i].summary);
    EXPECT_EQ(board.Sessions[0]->Tool, cases[i].tool);
    EXPECT_EQ(board.Sessions[0]->Attended, cases[i].attended);
  }
}

TEST_F(LoadTest, RowFieldsFromTheHeader) {
  Write("plan/web/sessions/0301_ab_fields.md",
        Brief("Repo: `acme/Widgets.git` (main app)\nSize: M\nModel: opus\nEffort: high\n"
              "After: 0201_ab_a, 0202_ab_b.md; none\nOwns: src/login\nHands off: docs\nDone when: green\n"
              "Requires: macOS\nPrefers: docker"));
  Board board = MustLoad();
  ASSERT_EQ(board.Sessions.size(), 1u);
  const Session& row = *board.Sessions[0];
  EXPECT_EQ(row.RepoToken, "Widgets");
  ASSERT_TRUE(row.RepoCfg);
  EXPECT_EQ(row.RepoCfg->Repo, "widgets");
  EXPECT_EQ(row.Size, "M");
  EXPECT_EQ(row.ModelRaw, "opus");
  EXPECT_EQ(row.EffortRaw, "high");
  EXPECT_EQ(row.AfterNames, (std::vector<std::string>{"0201_ab_a", "0202_ab_b"}));
  EXPECT_EQ(row.Owns, "src/login");
  EXPECT_EQ(row.HandsOff, "docs");
  EXPECT_EQ(row.DoneWhen, "green");
  EXPECT_EQ(row.Requires, "macOS");
  EXPECT_EQ(row.Prefers, "docker");
  EXPECT_TRUE(row.Fit.Blocked.empty());
}

TEST_F(LoadTest, RepositoryLookupPasses) {
  // Another project's row of the same name, and a clone folder named
  // differently from its Repos row.
  AddRepo("ops", "widgets", Path("dev/ops-widgets"));
  AddRepo("ops", "svc", Path("dev/Service-Clone/"));
  Write("ops-sessions/0301_ab_own.md", Brief("Repo: widgets"));
  Write("ops-sessions/0302_ab_folder.md", Brief("Repo: service-clone"));
  Write("ops-sessions/0303_ab_unknown.md", Brief("Repo: nowhere"));
  Board board = MustLoad();
  // Two repos are named widgets; the ops row gets the one belonging to its own project.
  EXPECT_EQ(board.ByName["0301_ab_own"]->RepoCfg->AbsPath, Path("dev/ops-widgets"));
  EXPECT_EQ(board.ByName["0302_ab_folder"]->RepoCfg->Repo, "svc");
  EXPECT_FALSE(board.ByName["0303_ab_unknown"]->RepoCfg);
}

TEST_F(LoadTest, ProjectSelectionKeepsRowsOfTheirOwnProject) {
  Write("plan/web/sessions/0301_ab_mine.md", Brief("Repo: widgets"));
  Write("plan/web/sessions/0302_ab_theirs.md", Brief("Repo: tools"));
  Write("plan/web/sessions/0303_ab_nowhere.md", Brief("Repo: nowhere"));
  Write("plan/web/sessions/0304_ab_unreadable.md", "Repo: nowhere\n");
  Write("plan/web/sessions/0305_ab_superseded.md", "Superseded by: 0301_ab_mine\n");
  // With Modern set, the rows that name another project's repo or an unknown repo are expected to
  // drop out, while the unreadable and superseded rows stay.
  auto ctx = std::make_shared<projects::Context>();
  ctx->Modern = true;
  Board board = MustLoad(ctx);
  EXPECT_EQ(Names(board),
            (std::vector<std::string>{"0301_ab_mine", "0304_ab_unreadable", "0305_ab_superseded"}));
  // Without the selection every row stays.
  ctx->Modern = false;
  EXPECT_EQ(MustLoad(ctx).Sessions.size(), 5u);
}

TEST_F(LoadTest, HereRepoFromTheWorkingFolder) {
  ASSERT_TRUE(core::MakeDirs(Path("dev/tools/src/deep")).has_value());
  trelvik::testing::ScopedCwd cwd(Path("dev/tools/src/deep"));
  // FindHereRepo lowercases both paths and trims trailing slashes, so this still matches the
  // working folder under dev/tools by prefix.
  bench_->Repos[1]->AbsPath = Path("DEV/Tools/");  // letter case differs
  Board here = MustLoad(nullptr, false);
  ASSERT_TRUE(here.HereRepo);
  EXPECT_EQ(here.HereRepo->Repo, "tools");
  // With all set, FindHereRepo is never called.
  EXPECT_FALSE(MustLoad(nullptr, true).HereRepo);
}

TEST_F(LoadTest, QueryRepos) {
  // A clone whose origin names its slug.
  Write("dev/widgets/.git/config", "[remote \"origin\"]\n\turl = git@github.com:acme/widgets.git\n");
  bench_->Repos[1]->Slug = "acme/tools";
  AddRepo("ops", "bare", "");
  // "UNKNOWN" counts as no owner, so bare, with no path and no slug, is skipped and only two refs
  // remain.
  bench_->Owner = "UNKNOWN";
  auto refs = QueryRepos(*bench_);
  ASSERT_EQ(refs.size(), 2u);
  EXPECT_EQ(refs[0].Repo, "widgets");
  EXPECT_EQ(refs[0].Slug, "acme/widgets");
  EXPECT_EQ(refs[0].Path, Path("dev/widgets"));
  EXPECT_EQ(refs[1].Slug, "acme/tools");

  bench_->Owner = "kelmora";
  refs = QueryRepos(*bench_);
  ASSERT_EQ(refs.size(), 3u);
  // With a real owner, bare gets owner/name and comes third, following the order of bench.Repos.
  EXPECT_EQ(refs[2].Slug, "kelmora/bare");
}

TEST(ForEachBounded, RunsEveryIndexOnceWithinTheBound) {
  constexpr size_t kCount = 200;
  std::vector<std::atomic<int>> calls(kCount);
  std::atomic<int> running{0};
  std::atomic<int> most{0};
  detail::ForEachBounded(kCount, 8, [&](size_t i) {
    // running counts tasks that are running now; the compare-exchange loop raises most to the
    // highest count seen. The sleep keeps tasks overlapping, so the lower bound of 2 shows that
    // they ran in parallel.
    const int now = ++running;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200));
    ++calls[i];
    --running;
  });
  for (size_t i = 0; i < kCount; ++i) EXPECT_EQ(calls[i].load(), 1) << i;
  EXPECT_LE(most.load(), 8);
  EXPECT_GE(most.load(), 2);  // it does run in parallel

  int ran = 0;
  detail::ForEachBounded(0, 8, [&](size_t) { ++ran; });
  // A zero count runs nothing, and a zero bound still runs all three indexes, so ran ends at 3.
  detail::ForEachBounded(3, 0, [&](size_t) { ++ran; });  // a zero bound still makes progress
  EXPECT_EQ(ran, 3);
}

TEST_F(LoadTest, ManyFoldersLoadThroughTheBoundedFanOut) {
  // 30 folders of 8 sessions each: every row arrives, in load order.
  bench_->Projects.clear();
  for (int p = 0; p < 30; ++p) {
    const std::string folder = "p" + std::to_string(p);
    bench_->Projects.push_back({"proj" + std::to_string(p), {folder}});
    for (int s = 0; s < 8; ++s)
      Write("plan/" + folder + "/" + std::to_string(1000 + p) + "_ab_s" + std::to_string(10 + s) + ".md",
            Brief("Repo: widgets"));
  }
  Board board = MustLoad();
  // 30 folders of 8 files each give 240 rows. Each slot is indexed by its folder and file, so the
  // concurrent reads still put 1000_ab_s10 first and 1029_ab_s17 last.
  ASSERT_EQ(board.Sessions.size(), 240u);
  EXPECT_EQ(board.Sessions.front()->Name, "1000_ab_s10");
  EXPECT_EQ(board.Sessions.back()->Name, "1029_ab_s17");
  EXPECT_TRUE(board.Missing.empty());
}

}  // namespace
}  // namespace trelvik::board
