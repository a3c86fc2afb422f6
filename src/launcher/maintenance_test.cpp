// The launcher's maintenance: the tidy, cleanup, health and settings
// replies, the seen-finished file and the background maintenance step.

#include "launcher/maintenance.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "benchfile/stamp.hpp"
#include "board/test_board.hpp"
#include "capacity/slots.hpp"
#include "core/files.hpp"
#include "effects/git_fixture.hpp"
#include "effects/test_stubs.hpp"
#include "launcher/reply_testing.hpp"
#include "maintain/maintain.hpp"
#include "menu/finished.hpp"
#include "ui/color.hpp"
#include "writerlock/writerlock.hpp"

namespace trelvik::launcher {
namespace {

using menu::testing::Screen;
using testing::HasLine;

// A gh on the test PATH that shows a Result on the default branch for the
// briefs named.
void FakeGh(const std::string& bin, const std::vector<std::string>& finished) {
  // Builds a shell case on gh's whole argument string. Any call mentioning "briefs/<name>.md" for
  // a listed name prints a brief with a Result section and exits 0. Every other call prints a 404
  // on stderr and exits 1, which reads as no Result on main.
  std::string tail = "case \"$*\" in\n";
  for (const std::string& name : finished)
    tail += "  *" + core::ShellQuote("briefs/" + name + ".md") + "*) printf '# x\\n\\n## Result\\nDone.\\n'; exit 0;;\n";
  tail += "esac\necho 'gh: Not Found (HTTP 404)' >&2\nexit 1\n";
  ASSERT_TRUE(core::MakeDirs(bin).has_value());
  effects::stubs::MakeStub(bin, "gh", tail);
}

class TidyTest : public testing::ReplyTest {
 protected:
  void SetUp() override {
    ReplyTest::SetUp();
    // "open" is not listed, so tidy finds no Result on main for it.
    FakeGh(Path("bin"), {"done", "live", "held", "plan-outside"});
    // The fake gh comes first on PATH; logs go to the test folder.
    env_.Set("PATH", Path("bin") + ":/usr/bin:/bin").Set("TRELVIK_LOG_DIR", Path("logs"));
    // Gives repo "widgets" readable facts with slug o/widgets, so tidy asks gh about each session
    // in it.
    board().Facts["widgets"].Readable = true;
    board().Facts["widgets"].Slug = "o/widgets";
    board().Facts["widgets"].Repo = "widgets";
  }
  bool Has(const std::string& path) const { return core::Exists(path); }
};

// Covers each way a session is treated: removed, held by a live runner, held by its row state, and
// left for having no Result.
TEST_F(TidyTest, RemovesFinishedBriefsAndLeavesLiveOrUnfinishedOnesAlone) {
  board::Session& done = Add("done", {{"State", "finished"}, {"Bench", "studio"}, {"Runner", "<gone>"}});
  board::Session& live = Add("live", {{"State", "finished"}, {"Bench", "studio"}, {"Runner", "<live>"}});
  board::Session& held = Add("held", {{"State", "running"}, {"Bench", "studio"}, {"Runner", "<gone>"}});
  board::Session& open = Add("open", {{"State", "failed"}, {"Bench", "studio"}, {"Runner", "<gone>"}});
  Derive();
  // Set after Derive so the derived row state tidy checks reads attended, while the runner is
  // gone.
  held.State = "attended";
  open.State = "failed";
  // The live runner's pid appears in the reason tidy gives for keeping it.
  const std::string live_pid = live.Record->Get("RunnerPid");

  Screen screen;
  EXPECT_EQ(detail::tidy(l_), 0);
  // The first blank line is tidy's own; the cleanup line follows because there is no scratch to
  // remove.
  const std::vector<std::string> want = {
      "",
      "Bench cleanup: nothing on this bench is finished with yet.",
      "Tidy - removing the brief and state record of every session whose Result GitHub shows on main.",
      "",
      "Removed:",
      "    " + done.Path,
      "    " + done.StatePath,
      "",
      "They were deleted outright; no trash keeps them.",
      "",
      "Left alone:",
      "    live: its Result is on main, but its runner (pid " + live_pid + ") is still alive",
      "    held: its Result is on main, but its row reads attended",
      "    open: failed, and no Result on main in o/widgets",
  };
  EXPECT_EQ(screen.Lines(), want);
  EXPECT_FALSE(Has(done.Path));
  EXPECT_FALSE(Has(done.StatePath));
  for (const board::Session* kept : {&live, &held, &open}) {
    EXPECT_TRUE(Has(kept->Path)) << kept->Name;
    EXPECT_TRUE(Has(kept->StatePath)) << kept->Name;
  }
}

// Dry run first, then a real run, then tidy without gh.
TEST_F(TidyTest, DryRunOutsideFilesAndNoGh) {
  board::Session& done = Add("done", {{"State", "finished"}, {"Bench", "studio"}, {"Runner", "<gone>"}});
  board::Session& outside = Add("plan-outside", {{"State", "finished"}, {"Bench", "studio"}, {"Runner", "<gone>"}});
  // Moves the state record outside the planning folder, so tidy reports it as not under plan and
  // never removes it.
  outside.StatePath = Write("elsewhere/plan-outside.state.md", "State: finished\n");
  Derive();

  l_.Opt.DryRun = true;
  {
    Screen screen;
    EXPECT_EQ(detail::tidy(l_), 0);
    const std::vector<std::string> lines = screen.Lines();
    EXPECT_TRUE(HasLine(lines, "    would remove " + done.Path));
    EXPECT_TRUE(HasLine(lines, "They would be deleted outright; no trash would keep them."));
    EXPECT_TRUE(HasLine(lines, "    plan-outside: " + outside.StatePath + " is not under " + Path("plan")));
    // A dry run leaves the brief it said it would remove.
    EXPECT_TRUE(Has(done.Path));
  }
  l_.Opt.DryRun = false;
  {
    Screen screen;
    EXPECT_EQ(detail::tidy(l_), 0);
    // The real run removes the brief inside plan but keeps the record outside it.
    EXPECT_FALSE(Has(outside.Path));
    EXPECT_TRUE(Has(outside.StatePath));
  }
  board().GhAvailable = false;
  Screen screen;
  // Without gh, tidy answers 1 and its last line says nothing was removed.
  EXPECT_EQ(detail::tidy(l_), 1);
  EXPECT_EQ(screen.Lines().back(),
            "  gh is not on this bench, so no Result can be confirmed. Nothing was removed. Reply setup to install it.");
}

TEST(TidyTrash, OnlyASyncedFolderWithAServerTrashHoldsThem) {
  struct Case {
    std::string name, folder;
    bool synced;
  } cases[] = {
      {"Egnyte's cloud storage folder", "/Users/x/Library/CloudStorage/Egnyte-acme/Shared/Plan", true},
      {"Egnyte's mounted drive", "/Volumes/EgnyteDrive/acme/Shared/Plan", true},
      {"a local folder", "/Users/x/Plan", false},
      {"a folder merely mentioning it", "/Users/x/notes-on-egnyte/Plan", false},
  };
  // The last case shows that a folder name merely containing the word is not enough.
  for (const Case& c : cases) EXPECT_EQ(detail::syncedWithTrash(c.folder), c.synced) << c.name;
}

TEST_F(TidyTest, CleanupReportsDueItemsAndABusyPass) {
  const std::string scratch = Path("dev/.bench/scratch");
  Write("dev/.bench/scratch/a/out.bin", std::string(1024, 'a'));
  Write("dev/.bench/scratch/b/out.bin", std::string(1024, 'b'));
  // Each scratch.md line is a tab-separated path, a field left as "x" here, and the session; an
  // explicit pass finds both due.
  Write("dev/.bench/scratch.md", scratch + "/a\tx\ts1\n" + scratch + "/b\tx\ts2\n");
  l_.Opt.DryRun = true;
  {
    Screen screen;
    detail::cleanupNow(l_);
    // Two 1024-byte outputs sum to 2 KB.
    EXPECT_EQ(screen.Lines(), (std::vector<std::string>{"Bench cleanup: would remove 2 finished leftover(s), 2 KB:",
                                                        "    " + scratch + "/a   1 KB",
                                                        "    " + scratch + "/b   1 KB"}));
    EXPECT_TRUE(Has(scratch + "/a/out.bin"));
  }
  l_.Opt.DryRun = false;
  // Holding the maintenance writer lock makes the next pass busy, which cleanupNow reports without
  // a summary.
  auto lock = writerlock::Acquire(Path("dev"), maintain::Dir(Path("dev")), "maintenance");
  ASSERT_TRUE(lock.has_value());
  Screen screen;
  detail::cleanupNow(l_);
  EXPECT_EQ(screen.Lines(), (std::vector<std::string>{"Bench cleanup is already running in the background; reply "
                                                      "health in a minute to see what it did."}));
}

// Tidy clears the bench's finished leftovers without waiting for their days,
// but never scratch output the person asked to keep, by session or by path.
TEST_F(TidyTest, TidyLeavesScratchThePersonAskedToKeep) {
  const std::string scratch = Path("dev/.bench/scratch");
  for (const char* name : {"a", "b", "c"})
    Write(std::string("dev/.bench/scratch/") + name + "/out.bin", std::string(1024, 'x'));
  Write("dev/.bench/scratch.md", scratch + "/a\tx\ts1\n" + scratch + "/b\tx\ts2\n" + scratch + "/c\tx\ts3\n");
  maintain::Settings settings;
  // Keeps one leftover by its session (s1) and one by its path (c), so only b is due.
  settings.Keep = {"s1", scratch + "/c"};
  ASSERT_TRUE(maintain::WriteSettings(Path("dev"), settings).has_value());
  // With gh off, tidy answers 1 after the cleanup, which is all this test looks at.
  board().GhAvailable = false;  // only the bench cleanup is of interest here

  struct Case {
    std::string name;
    bool dry_run;
    std::string verb;
  } cases[] = {
      {"dry run", true, "would remove"},
      {"tidy", false, "removed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    l_.Opt.DryRun = c.dry_run;
    Screen screen;
    // tidy answers 1 here because gh is off, not because of the cleanup.
    EXPECT_EQ(detail::tidy(l_), 1);
    const std::vector<std::string> got = screen.Lines();
    ASSERT_GE(got.size(), 4u) << screen.Text();
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + 4),
              (std::vector<std::string>{
                  "",
                  "Bench cleanup: " + c.verb + " 1 finished leftover(s), 1 KB:",
                  "    " + scratch + "/b   1 KB",
                  "  2 kept because they may still be someone's work - reply health to see each reason.",
              }));
    EXPECT_TRUE(Has(scratch + "/a/out.bin"));
    EXPECT_EQ(Has(scratch + "/b/out.bin"), c.dry_run);
    EXPECT_TRUE(Has(scratch + "/c/out.bin"));
  }
  const auto health = maintain::ReadHealth(Path("dev"));
  ASSERT_TRUE(health);
  ASSERT_EQ(health->Keeps.size(), 2u);
  // The health file records each kept item with the reason the person asked for it.
  for (const maintain::Item& item : health->Keeps) EXPECT_EQ(item.Why, "you asked to keep it") << item.Path;
  // b's line leaves scratch.md once it is removed; the kept lines stay.
  EXPECT_EQ(Read("dev/.bench/scratch.md"), scratch + "/a\tx\ts1\n" + scratch + "/c\tx\ts3\n");
}

TEST_F(TidyTest, SettingsReply) {
  const maintain::Settings before = maintain::ReadSettings(Path("dev"));
  const auto heavy = maintain::Change(before, "heavy 2");
  ASSERT_TRUE(heavy.has_value());
  {
    Screen screen;
    // Group 0 holds the words after "settings".
    EXPECT_EQ(detail::settingsReply(l_, {.Groups = {"heavy 2"}}).Status, 0);
    const std::vector<std::string> lines = screen.Lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], heavy->reply);
    EXPECT_EQ(lines[1], "");
    EXPECT_EQ(lines[2], "Bench settings   (" + maintain::SettingsFile(Path("dev")) + ")");
    const std::vector<std::string> page = heavy->settings.Lines(l_.Machine.MemoryTotal());
    // The page between the header and the four-line footer is exactly the new settings' lines.
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 3, lines.begin() + 3 + page.size()), page);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 4, lines.end()),
              (std::vector<std::string>{
                  "",
                  "Change one with settings pause | resume | leftover <days> | diagnostics <days> | low-disk <GB> |",
                  "updates auto|notify | keep <worktree> | unkeep <worktree> | sessions <n>|auto | heavy <n> | "
                  "fallback on|off |",
                  "defaults. Other choices: mode (how much the menu explains), channel."}));
  }
  // The change reached the settings file.
  EXPECT_EQ(maintain::ReadSettings(Path("dev")).HeavyChecks, 2);

  l_.Opt.DryRun = true;
  {
    const auto three = maintain::Change(maintain::ReadSettings(Path("dev")), "heavy 3");
    Screen screen;
    EXPECT_EQ(detail::settingsReply(l_, {.Groups = {"heavy 3"}}).Status, 0);
    EXPECT_EQ(screen.Lines(),
              (std::vector<std::string>{"Would set: " + three->reply + " (dry run: nothing was changed)"}));
    // The dry run left the stored value at 2.
    EXPECT_EQ(maintain::ReadSettings(Path("dev")).HeavyChecks, 2);
  }
  const auto bogus = maintain::Change(before, "bogus");
  ASSERT_FALSE(bogus.has_value());
  Screen screen;
  // A change that does not parse gives status 1 and the change's own error message.
  EXPECT_EQ(detail::settingsReply(l_, {.Groups = {"bogus"}}).Status, 1);
  EXPECT_EQ(screen.Lines(), (std::vector<std::string>{bogus.error().message + ". Nothing was changed."}));
}

TEST_F(TidyTest, HealthPageLeadsWithTheMaintenanceView) {
  Screen screen;
  EXPECT_EQ(detail::healthReply(l_, {}).Status, 0);
  const std::vector<std::string> lines = screen.Lines();
  ASSERT_GE(lines.size(), 3u);
  EXPECT_EQ(lines[0], "");
  // The health page opens with the maintenance view for default settings.
  EXPECT_EQ(lines[1], maintain::Explain(Path("dev"), maintain::Settings{}).front());
  EXPECT_EQ(lines[2], "");
}

// The full menu shows the health line under the state legend, in the
// orange role when it warns (paused or low disk) and plain otherwise.
TEST_F(TidyTest, MenuShowsTheHealthLine) {
  // Clears any clock function before fixing the time, so Now answers the set stamp.
  clock_.now = nullptr;
  clock_.Set(*benchfile::ParseStamp("2026-03-14T09:30:00Z"));
  Add("open", {{"State", "failed"}, {"Bench", "studio"}, {"Runner", "<gone>"}});
  Derive();
  struct Case {
    std::string name, file, line;
    bool warns;
  } cases[] = {
      {"plain", "Checked: 2026-03-14T09:00:00Z\nWaiting: 2 10 -\n", "bench: 2 waiting — reply health", false},
      {"paused", "Checked: 2026-03-14T09:00:00Z\nMaintenance: paused\n",
       "bench: maintenance paused — reply settings to resume", true},
      {"low disk", "Checked: 2026-03-14T09:00:00Z\nFree: 1024\nLowDisk: yes\n",
       "bench: low disk, 1 KB free — reply health", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write("dev/.bench/maintenance/health.md", c.file);
    Screen screen(true);
    detail::showMenu(l_, true);
    // A warning line is wrapped in the orange act role; a plain one is shown as it is.
    EXPECT_TRUE(HasLine(screen.Lines(), c.warns ? ui::Act(c.line) : c.line)) << screen.Text();
  }
}

TEST_F(TidyTest, FullMenusRecordTheFinishedRowsTheyShow) {
  clock_.now = nullptr;
  clock_.Set(*benchfile::ParseStamp("2026-03-14T09:30:00Z"));
  Add("zeta", {{"State", "finished"}, {"Bench", "studio"}, {"Runner", "<gone>"}});
  Add("open", {{"State", "failed"}, {"Bench", "studio"}, {"Runner", "<gone>"}});
  Derive();
  // Changed after Derive, so markSeen's board scan picks zeta up through the merged state.
  board().ByName.at("zeta")->State = "merged";
  // alpha comes from the shown rows; stopped-one has kind "stopped" and is not recorded.
  detail::markSeen(l_, {{.Name = "alpha", .Kind = "finished"}, {.Name = "stopped-one", .Kind = "stopped"}});
  const std::string file = "dev/.bench/seen-finished.md";
  EXPECT_EQ(Read(file),
            "# Finished rows a menu has shown; the next launch tidies them. Written by trelvik.\n"
            "alpha 2026-03-14T09:30:00Z\n"
            "zeta 2026-03-14T09:30:00Z\n");

  // Shown again later: the first times stay and the file is not rewritten;
  // lines the reader cannot take are dropped at the next write.
  Write(file, std::string(Read(file)) + "three fields here\n# note 2026-03-14T09:30:00Z\nbad not-a-time\n");
  clock_.now = nullptr;
  clock_.Set(*benchfile::ParseStamp("2026-03-15T09:30:00Z"));
  // alpha is already in the file, so nothing is new and the file is not rewritten.
  detail::markSeen(l_, {{.Name = "alpha", .Kind = "finished"}});
  // The unreadable line survives because no write happened.
  EXPECT_NE(Read(file).find("bad not-a-time"), std::string::npos);
  // beta is new, so the file is rewritten: alpha keeps its first time and the unreadable lines are
  // dropped.
  detail::markSeen(l_, {{.Name = "beta", .Kind = "finished"}});
  EXPECT_EQ(Read(file),
            "# Finished rows a menu has shown; the next launch tidies them. Written by trelvik.\n"
            "alpha 2026-03-14T09:30:00Z\n"
            "beta 2026-03-15T09:30:00Z\n"
            "zeta 2026-03-14T09:30:00Z\n");
}

// What a cleanup kept, settled or could not do reaches the person's reply.
TEST_F(TidyTest, CleanupTellsWhatItKeptRecoveredAndCouldNotDo) {
  const std::string scratch = Path("dev/.bench/scratch");
  std::string lines;
  for (const char* name : {"x", "y", "z"}) {
    Write(std::string("dev/elsewhere/") + name, "1");
    // Three leftovers outside the bench's scratch folder, which the pass keeps and counts.
    lines += Path(std::string("dev/elsewhere/") + name) + "\tx\tdone\n";
  }
  Write("dev/.bench/scratch.md", lines);
  // A journal entry for a worktree removal lets the pass report a recovered removal before its
  // summary.
  ASSERT_TRUE(
      maintain::detail::writeJournal(Path("dev"), "worktree", Path("dev/wt-gone"), "", context::SystemClock().Now())
          .has_value());
  {
    Screen screen;
    detail::cleanupNow(l_);
    EXPECT_EQ(screen.Lines(),
              (std::vector<std::string>{
                  "  an interrupted cleanup had finished removing " + Path("dev/wt-gone"),
                  "Bench cleanup: nothing on this bench is finished with yet.",
                  "  3 kept because they may still be someone's work - reply health to see each reason.",
              }));
  }

  // More due than one pass removes: it stops and says so.
  lines.clear();
  // 51 due items, one more than the pass removes before it stops.
  for (int i = 0; i < 51; ++i) {
    Write(fmt::format("dev/.bench/scratch/out-{:02}/f", i), "1");
    lines += fmt::format("{}/out-{:02}\tx\tdone\n", scratch, i);
  }
  Write("dev/.bench/scratch.md", lines);
  {
    Screen screen;
    detail::cleanupNow(l_);
    const std::vector<std::string> got = screen.Lines();
    ASSERT_EQ(got.size(), 52u) << screen.Text();
    // Fifty one-byte files sum to 50 B.
    EXPECT_EQ(got.front(), "Bench cleanup: removed 50 finished leftover(s), 50 B:");
    EXPECT_EQ(got[1], "    " + scratch + "/out-00   1 B");
    EXPECT_EQ(got.back(), "  It stopped at its time limit; the rest goes in the next pass.");
  }

  // A pass that cannot start says why.
  std::filesystem::remove_all(maintain::Dir(Path("dev")));
  // A file in the place of the maintenance folder makes the pass unable to start; the expected
  // message is the one MakeDirs gives for it.
  Write("dev/.bench/maintenance", "a file where the folder belongs");
  const auto why = core::MakeDirs(maintain::Dir(Path("dev")));
  ASSERT_FALSE(why.has_value());
  Screen screen;
  detail::cleanupNow(l_);
  EXPECT_EQ(screen.Lines(), (std::vector<std::string>{"Bench cleanup could not run: " + why.error().message}));
}

// Tidy names the Claude Code trust entries of worktrees that are gone: as
// what it would remove in a dry run, as removed otherwise.
TEST_F(TidyTest, TidyNamesStaleTrustEntries) {
  // wt-here exists and dev/wt-gone does not, so only the latter should be named.
  ASSERT_TRUE(core::MakeDirs(Path("elsewhere/wt-here")).has_value());
  const std::string file =
      Write("home/.claude.json", "{\"projects\": {\"" + Path("dev/wt-gone") + "\": {}, \"" + Path("elsewhere/wt-here") +
                                     "\": {}, \"" + Path("dev/app") + "\": {}}}\n");
  board().GhAvailable = false;
  l_.Opt.DryRun = true;
  {
    Screen screen;
    EXPECT_EQ(detail::tidy(l_), 1);
    const std::vector<std::string> got = screen.Lines();
    ASSERT_GE(got.size(), 4u);
    EXPECT_EQ(std::vector<std::string>(got.begin() + 2, got.begin() + 4),
              (std::vector<std::string>{"Trust entries for worktrees that are gone (" + file + "):",
                                        "    would remove " + Path("dev/wt-gone")}));
    // The dry run leaves the entry in the file.
    EXPECT_NE(Read("home/.claude.json").find("wt-gone"), std::string::npos);
  }
  l_.Opt.DryRun = false;
  Screen screen;
  EXPECT_EQ(detail::tidy(l_), 1);
  const std::vector<std::string> got = screen.Lines();
  ASSERT_GE(got.size(), 4u);
  EXPECT_EQ(std::vector<std::string>(got.begin() + 2, got.begin() + 4),
            (std::vector<std::string>{"Trust entries for worktrees that are gone (" + file + "):",
                                      "    " + Path("dev/wt-gone")}));
  // A real run removes the gone worktree's entry and keeps the existing one's.
  EXPECT_EQ(Read("home/.claude.json").find("wt-gone"), std::string::npos);
  EXPECT_NE(Read("home/.claude.json").find("wt-here"), std::string::npos);
}

// A pass measures the informational entries again once the last
// measurement is a day old, and carries them forward before that.
TEST_F(TidyTest, InformationalEntriesAreMeasuredAgainAfterADay) {
  clock_.now = nullptr;
  clock_.Set(*benchfile::ParseStamp("2026-03-14T09:30:00Z"));
  struct Case {
    std::string name, info_checked;
    bool again;
  } cases[] = {
      {"a day old", "2026-03-13T09:30:00Z", true},
      {"a minute short of a day", "2026-03-13T09:31:00Z", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write("dev/.bench/maintenance/health.md", "Checked: " + c.info_checked + "\nInfoChecked: " + c.info_checked + "\n");
    // A dry-run pass with no board; its report carries the InfoChecked time it used.
    auto report = detail::pass(*l_.Bench, nullptr, false, true, clock_, {});
    ASSERT_TRUE(report.has_value()) << report.error().message;
    // Measured again, InfoChecked is now; carried forward, it is the stored stamp.
    EXPECT_EQ(report->InfoChecked, c.again ? clock_.Now() : *benchfile::ParseStamp(c.info_checked));
  }
}

// The background step on a real bench: a pass runs, and seen rows whose
// Result is on main lose their briefs and merged branches.
class BackgroundMaintenanceTest : public effects::GitFixture {
 protected:
  void SetUp() override {
    GitFixture::SetUp();
    env_.Set("PATH", "/usr/bin:/bin").Set("TRELVIK_LOG_DIR", Path("logs"));
    // A bench with one project, web, whose sessions folder is plan/web and whose repo widgets is
    // cloned at dev/widgets.
    benchPath_ = Write("BENCH.md", "# Bench\nName: studio\nCodingFolder: " + Path("dev") +
                                       "\nPlanningFolder: " + Path("plan") +
                                       "\n## Projects\n| Project | Sessions folder |\n|---|---|\n| web | web |\n"
                                       "## Repos\n| Project | Repo | Local path |\n|---|---|---|\n"
                                       "| web | widgets | widgets |\n");
    MakeOrigin();
    clone_ = Clone("dev/widgets");
    // A GitHub remote lets the step derive the slug o/widgets from the clone.
    Git({"-C", clone_, "remote", "set-url", "origin", "https://github.com/o/widgets.git"});
    // 0301_ab_first points at main and so is merged.
    Git({"-C", clone_, "branch", "0301_ab_first"});
    Git({"-C", clone_, "branch", "0302_ab_second"});
    Git({"-C", clone_, "switch", "--quiet", "0302_ab_second"});
    // 0302_ab_second gets a commit main lacks, so `branch -d` refuses it.
    Git({"-C", clone_, "commit", "--quiet", "--allow-empty", "-m", "unmerged"});
    Git({"-C", clone_, "switch", "--quiet", "main"});
    Write("plan/web/0301_ab_first.md", "# First\n\n## Brief\nRepo: widgets\n");
    Write("plan/web/0301_ab_first.state.md", "Session: 0301_ab_first\nState: finished\n");
    Write("plan/web/0302_ab_second.md", "# Second\n\n## Brief\nRepo: widgets\n");
    // "# x" is ignored as a comment. 0399_zz_gone is on no board row and is dropped at the next
    // write.
    Write("dev/.bench/seen-finished.md",
          "# x\n0301_ab_first 2026-03-01T00:00:00Z\n0302_ab_second 2026-03-01T00:00:00Z\n"
          "0399_zz_gone 2026-03-01T00:00:00Z\n");
  }
  // The environment Maintain starts from: the bench file and the coding folder.
  Env E() {
    Env e;
    e.BenchPath = benchPath_;
    e.DevRoot = Path("dev");
    return e;
  }

  std::string benchPath_, clone_;
};

TEST_F(BackgroundMaintenanceTest, SeenRowsOnMainLeaveTheBench) {
  FakeGh(Path("bin"), {"0301_ab_first", "0302_ab_second"});
  env_.Set("PATH", Path("bin") + ":/usr/bin:/bin");
  Maintain(context::Context{}, E(), {});
  EXPECT_TRUE(core::Exists(maintain::HealthFile(Path("dev"))));
  EXPECT_FALSE(core::Exists(Path("plan/web/0301_ab_first.md")));
  EXPECT_FALSE(core::Exists(Path("plan/web/0301_ab_first.state.md")));
  EXPECT_FALSE(core::Exists(Path("plan/web/0302_ab_second.md")));
  EXPECT_EQ(Git({"-C", clone_, "branch", "--list", "0301_ab_first"}), "");
  // Both Results are on main, but git keeps the unmerged branch.
  EXPECT_NE(Git({"-C", clone_, "branch", "--list", "0302_ab_second"}), "");  // not merged: git keeps it
  // Both sessions and the name the board lacks leave the seen file, leaving only the heading.
  EXPECT_EQ(Read("dev/.bench/seen-finished.md"),
            "# Finished rows a menu has shown; the next launch tidies them. Written by trelvik.\n");
  const std::string log = Read("dev/.bench/trelvik.log");
  EXPECT_NE(log.find("maintenance: removed " + Path("plan/web/0301_ab_first.md")), std::string::npos) << log;
  EXPECT_NE(log.find("maintenance: deleted merged branch 0301_ab_first in widgets"), std::string::npos) << log;
  EXPECT_EQ(log.find("deleted merged branch 0302_ab_second"), std::string::npos) << log;
}

TEST_F(BackgroundMaintenanceTest, SeenRowWhoseResultIsNotOnMainKeepsItsLine) {
  FakeGh(Path("bin"), {"0301_ab_first"});
  env_.Set("PATH", Path("bin") + ":/usr/bin:/bin");
  // 0302_ab_second has no Result on main, so its brief and seen line remain.
  Maintain(context::Context{}, E(), {});
  EXPECT_FALSE(core::Exists(Path("plan/web/0301_ab_first.md")));
  EXPECT_TRUE(core::Exists(Path("plan/web/0302_ab_second.md")));
  EXPECT_EQ(Read("dev/.bench/seen-finished.md"),
            "# Finished rows a menu has shown; the next launch tidies them. Written by trelvik.\n"
            "0302_ab_second 2026-03-01T00:00:00Z\n");
}

// The step hands the selected work of the board it loaded to the steps after
// it (setup's background work installs what the briefs need).
TEST_F(BackgroundMaintenanceTest, TheSelectedWorkIsHandedOn) {
  // No gh on PATH here; the work is handed on regardless.
  const Env e = Maintain(context::Context{}, E(), {});
  EXPECT_TRUE(e.Known);
  std::vector<std::string> briefs;
  for (const require::BriefTool& b : e.Briefs) briefs.push_back(b.Session);
  std::sort(briefs.begin(), briefs.end());
  EXPECT_EQ(briefs, (std::vector<std::string>{"0301_ab_first", "0302_ab_second"}));
}

// A seen row whose Result is on main but whose runner or tool still works (a
// finished tab kept open for follow-ups), or whose row reads as at work,
// keeps its brief, its record and its seen line.
TEST_F(BackgroundMaintenanceTest, SeenRowsStillAtWorkStay) {
  FakeGh(Path("bin"), {"0301_ab_first"});
  env_.Set("PATH", Path("bin") + ":/usr/bin:/bin");
  // Pairs of pid and start stamp for a process that is alive and for one that is not.
  const auto [live_pid, live_start] = board::testing::LiveProcess();
  const auto [gone_pid, gone_start] = board::testing::GoneProcess();
  const std::string live_runner = "RunnerPid: " + live_pid + "\nRunnerStart: " + live_start + "\n";
  const std::string gone_runner = "RunnerPid: " + gone_pid + "\nRunnerStart: " + gone_start + "\n";
  struct Case {
    std::string name, record, why;  // why: the logged reason it stays; empty when it goes
  };
  const std::vector<Case> cases = {
      {"live runner", "State: finished\n" + live_runner, "its runner (pid " + live_pid + ") is still alive"},
      {"live tool", "State: finished\n" + gone_runner + "ToolPid: " + live_pid + "\nToolStart: " + live_start + "\n",
       "its tool (pid " + live_pid + ") is still alive"},
      {"attended", "State: attended\n" + gone_runner, "its record reads attended"},
      {"running, its runner gone", "State: running\n" + gone_runner, "its record reads running"},
      {"gone", "State: finished\n" + gone_runner, ""},
  };
  // Written again each round, since a case that removes the session also drops this line.
  const std::string seen_line = "0301_ab_first 2026-03-01T00:00:00Z\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write("plan/web/0301_ab_first.md", "# First\n\n## Brief\nRepo: widgets\n");
    Write("plan/web/0301_ab_first.state.md", "Session: 0301_ab_first\nBench: studio\n" + c.record);
    Write("dev/.bench/seen-finished.md", "# x\n" + seen_line);
    Write("dev/.bench/trelvik.log", "");
    Maintain(context::Context{}, E(), {});
    const bool stays = !c.why.empty();
    EXPECT_EQ(core::Exists(Path("plan/web/0301_ab_first.md")), stays);
    EXPECT_EQ(core::Exists(Path("plan/web/0301_ab_first.state.md")), stays);
    EXPECT_EQ(Read("dev/.bench/seen-finished.md"),
              "# Finished rows a menu has shown; the next launch tidies them. Written by trelvik.\n" +
                  (stays ? seen_line : ""));
    const std::string log = Read("dev/.bench/trelvik.log");
    if (stays) {
      // Each kept case logs why it stayed.
      EXPECT_NE(log.find("maintenance: kept 0301_ab_first: its Result is on main, but " + c.why), std::string::npos)
          << log;
    }
  }
}

// The background step deletes a seen session's file and state record only
// where they lie inside the planning folder, links resolved; once its Result
// is on main the session leaves the seen file either way.
TEST_F(BackgroundMaintenanceTest, OnlyFilesInsideThePlanningFolderAreRemoved) {
  FakeGh(Path("bin"), {"0301_ab_first"});
  env_.Set("PATH", Path("bin") + ":/usr/bin:/bin");
  ASSERT_TRUE(core::MakeDirs(Path("elsewhere/linked")).has_value());
  // plan/linked is a link to a folder outside the planning folder.
  ASSERT_EQ(::symlink(Path("elsewhere/linked").c_str(), Path("plan/linked").c_str()), 0);
  struct Case {
    std::string name, folder, files;  // folder: as BENCH.md gives it; files: where the session's files lie
    bool removed;
  } cases[] = {
      {"an absolute sessions folder outside it", Path("elsewhere/web"), "elsewhere/web", false},
      {"a sessions folder in it that links outside", "linked", "elsewhere/linked", false},
      {"an absolute sessions folder inside it", Path("plan/web"), "plan/web", true},
  };
  const std::string header = "# Finished rows a menu has shown; the next launch tidies them. Written by trelvik.\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write("BENCH.md",
          "# Bench\nName: studio\nCodingFolder: " + Path("dev") + "\nPlanningFolder: " + Path("plan") +
              "\n## Projects\n| Project | Sessions folder |\n|---|---|\n| web | " + c.folder +
              " |\n## Repos\n| Project | Repo | Local path |\n|---|---|---|\n| web | widgets | widgets |\n");
    const std::string brief = Write(c.files + "/0301_ab_first.md", "# First\n\n## Brief\nRepo: widgets\n");
    const std::string record = Write(c.files + "/0301_ab_first.state.md", "Session: 0301_ab_first\nState: finished\n");
    Write("dev/.bench/seen-finished.md", header + "0301_ab_first 2026-03-01T00:00:00Z\n");
    Write("dev/.bench/trelvik.log", "");
    // Points the branch at main again each round so it can be deleted as merged each time.
    Git({"-C", clone_, "branch", "--force", "0301_ab_first"});

    Maintain(context::Context{}, E(), {});
    EXPECT_EQ(core::Exists(brief), !c.removed);
    EXPECT_EQ(core::Exists(record), !c.removed);
    // Once its Result is on main, the session leaves the seen file whether or not its files were
    // removed.
    EXPECT_EQ(Read("dev/.bench/seen-finished.md"), header);
    const std::string log = Read("dev/.bench/trelvik.log");
    // The step found the session on main, whatever it removed.
    EXPECT_NE(log.find("maintenance: deleted merged branch 0301_ab_first"), std::string::npos) << log;
    // A removal is logged only for files inside the planning folder.
    EXPECT_EQ(log.find("maintenance: removed ") != std::string::npos, c.removed) << log;
  }
}

// A running session whose coding folder is reached through a link records
// the scratch folder it shares with a finished one by the link's spelling:
// the background pass leaves the folder, whichever line comes first, and
// removes it when only the finished session's line names it.
TEST_F(BackgroundMaintenanceTest, AScratchFolderNamedThroughALinkStaysWhileItsSessionRuns) {
  const std::string shared = Path("dev/.bench/scratch/shared");
  // alias names the coding folder through a link.
  ASSERT_EQ(::symlink(Path("dev").c_str(), Path("alias").c_str()), 0);
  const std::string finished = shared + "\tx\t0301_ab_first\n";
  // The running session names the same scratch folder through the link.
  const std::string running = Path("alias/.bench/scratch/shared") + "\tx\t0302_ab_second\n";
  Write("plan/web/0302_ab_second.state.md", "Session: 0302_ab_second\nState: running\n");
  Write("dev/.bench/seen-finished.md", "");
  struct Case {
    std::string name, lines;
    bool removed;
  } cases[] = {
      {"only the finished session's line", finished, true},
      {"the running session's line second", finished + running, false},
      {"the running session's line first", running + finished, false},
  };
  // Last used a month ago, so a background pass finds it due.
  const auto month_ago = std::chrono::duration_cast<std::chrono::seconds>(
      (std::chrono::system_clock::now() - std::chrono::days(30)).time_since_epoch());
  // Both times set a month back, so a background pass, which waits for a leftover's days, finds it
  // due.
  const timespec times[2] = {{month_ago.count(), 0}, {month_ago.count(), 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Write("dev/.bench/scratch/shared/out.txt", "output");
    for (const std::string& path : {shared + "/out.txt", shared})
      ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    Write("dev/.bench/scratch.md", c.lines);
    Write("dev/.bench/trelvik.log", "");

    Maintain(context::Context{}, E(), {});
    EXPECT_EQ(core::Exists(shared + "/out.txt"), !c.removed);
    // When the folder goes its line leaves scratch.md; otherwise both lines stay as written.
    EXPECT_EQ(Read("dev/.bench/scratch.md"), c.removed ? "" : c.lines);
    const std::string log = Read("dev/.bench/trelvik.log");
    EXPECT_EQ(log.find("maintenance: removed " + shared) != std::string::npos, c.removed) << log;
  }
}

TEST_F(BackgroundMaintenanceTest, WithoutGhThePassRunsAndTheSeenFileStays) {
  const std::string seen = Read("dev/.bench/seen-finished.md");
  // PATH has no gh, so the pass runs but the seen step is skipped.
  Maintain(context::Context{}, E(), {});
  EXPECT_TRUE(core::Exists(maintain::HealthFile(Path("dev"))));
  EXPECT_EQ(Read("dev/.bench/seen-finished.md"), seen);
  EXPECT_TRUE(core::Exists(Path("plan/web/0301_ab_first.md")));
}

TEST_F(BackgroundMaintenanceTest, WithoutAPlanningFolderNothingRuns) {
  Write("BENCH.md", "# Bench\nName: studio\nCodingFolder: " + Path("dev") + "\n");
  Maintain(context::Context{}, E(), {});
  // Without a planning folder, loadBench gives up, so no pass runs and no health file appears.
  EXPECT_FALSE(core::Exists(maintain::HealthFile(Path("dev"))));
}

}  // namespace
}  // namespace trelvik::launcher
