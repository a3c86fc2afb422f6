// Resume after a reboot: which records count as cut off, the runner each
// gets, and how it is started.

#include "runner/resume.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <map>
#include <string>
#include <vector>

#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "proc/proc.hpp"
#include "runner/test_runner.hpp"
#include "state/state.hpp"
#include "testing/procs.hpp"

namespace trelvik::runner {
namespace {

using namespace std::chrono_literals;

// Fixture for resuming after a reboot: on top of RunnerTest it writes a bench whose project table
// lists the app's sessions folder, fixes the runner's own path and log folder, and keeps pids and
// a start stamp so each record can describe a runner that is alive or gone.
class ResumeTest : public RunnerTest {
 protected:
  void SetUp() override {
    RunnerTest::SetUp();
    // The bench lists its project's sessions folder itself; the planning
    // folder's scan must not add it a second time.
    benchPath_ = Write("dev/BENCH.md", BenchText() +
                                           "\n## Projects\n\n| Project | Sessions folder |\n|---|---|\n"
                                           "| app | app/Code-Sessions |\n");
    // A fixed self path lets the expected command lines start with "/opt/trelvik/bin/trelvik"
    // whatever the test machine's layout.
    env_.Set("TRELVIK_SELF", "/opt/trelvik/bin/trelvik").Set("TRELVIK_LOG_DIR", logs_);
    // This test process stands in for a live runner: its pid with its own start stamp matches a
    // running process, which is what c_alive relies on.
    const proc::Identity self = proc::Self();
    livePid_ = std::to_string(self.pid);
    liveStart_ = self.start;
    deadPid_ = std::to_string(testing::DeadPid());
  }

  // A record of this bench in the sessions folder: `fields` over a
  // "running" record of a runner that is gone.
  void Record(const std::string& session, const std::map<std::string, std::string>& fields) {
    // Every default describes a cut-off session of the bench "studio": state running, tool claude,
    // repo app, and the dead pid.
    state::Record r = state::New();
    r.Set("Session", session);
    r.Set("Bench", "studio");
    r.Set("State", "running");
    r.Set("Tool", "claude");
    r.Set("Repo", "app");
    r.Set("RunnerPid", deadPid_);
    // The start stamp is the live process's even though the pid is dead, so a case that only swaps
    // in livePid_ gets a pid and start that both match, which is a runner still alive.
    r.Set("RunnerStart", liveStart_);
    // Case fields replace the defaults, empty values included: {"RunnerPid", ""} leaves a record
    // with no pid at all.
    for (const auto& [key, value] : fields) r.Set(key, value);
    ASSERT_TRUE(state::Write(core::Join(sessions_, session + ".state.md"), r, {}));
  }

  // Take empties the captured output first, so the returned text is this call's lines alone; the
  // status is checked to be 0 in dry and real runs alike.
  std::string Resume(bool dry_run) {
    out_.Take();
    EXPECT_EQ(ResumeAfterReboot(benchPath_, dry_run), 0);
    return out_.str();
  }

  // The lines of one effect record ("tab", "detached"); none when the file
  // was never written.
  std::vector<std::string> Effects(const std::string& kind) {
    auto text = core::ReadFile(Path("rec/" + kind + ".log"));
    std::vector<std::string> lines;
    if (!text) return lines;
    for (std::string_view line : core::Lines(*text)) lines.emplace_back(line);
    return lines;
  }

  std::string livePid_, liveStart_, deadPid_;
};

TEST_F(ResumeTest, DryRunListsExactlyTheCutOffSessionsOfThisBench) {
  // A stamp `by` earlier than this process's start; a record with it and livePid_ claims a runner
  // older than the process now holding that pid.
  const auto earlier = [&](std::chrono::seconds by) {
    return proc::FormatStamp(*proc::StartTime(::getpid()) - by);
  };
  // Each case lays `fields` over Record's defaults and names the line the dry run should print for
  // it.
  struct Case {
    const char* session;
    std::map<std::string, std::string> fields;
    const char* line;  // empty: left alone
  } cases[] = {
      {"a_gone", {}, "would resume a_gone (claude): its conversation resumed"},
      {"b_no_pid", {{"RunnerPid", ""}}, "would resume b_no_pid (claude): its conversation resumed"},
      {"c_alive", {{"RunnerPid", livePid_}}, ""},
      // The pid now belongs to a process that started later than the
      // recorded runner: the runner is gone.
      {"d_reused", {{"RunnerPid", livePid_}, {"RunnerStart", earlier(30s)}},
       "would resume d_reused (claude): its conversation resumed"},
      // Without its start the pid alone cannot confirm the runner.
      {"e_no_start", {{"RunnerPid", livePid_}, {"RunnerStart", ""}},
       "would resume e_no_start (claude): its conversation resumed"},
      {"f_queued", {{"State", "queued"}, {"Waiting", "x_one, x_two"}},
       "would resume f_queued (claude): queued again behind x_one, x_two"},
      {"g_stalled", {{"State", "stalled"}}, ""},
      {"h_attended", {{"State", "attended"}}, ""},
      {"i_failed", {{"State", "failed"}}, ""},
      {"j_finished", {{"State", "finished"}}, ""},
      {"k_ended", {{"Ended", "2026-12-01T10:00:00Z"}}, ""},
      {"l_other_bench", {{"Bench", "garage"}}, ""},
      {"m_bench_in_capitals", {{"Bench", "STUDIO"}, {"Tool", "codex"}},
       "would resume m_bench_in_capitals (codex): restarted, told where it stopped"},
      // A runner that could not store its ending left its line in the
      // stopped log after the record's last write: the run ended.
      {"n_ended_in_the_stopped_log", {{"Updated", "2026-12-01T10:00:00Z"}}, ""},
      {"o_stopped_before_its_last_write", {{"Updated", "2026-12-01T10:10:00Z"}},
       "would resume o_stopped_before_its_last_write (claude): its conversation resumed"},
  };
  // Both stop lines are stamped 10:05. n's record was last written at 10:00, before its stop line,
  // so it counts as ended and is left alone; o's was written at 10:10, after it, so o is still
  // resumed.
  Write("dev/.bench/stopped.log",
        "2026-12-01T10:05:00.0000000Z\tn_ended_in_the_stopped_log\t\n"
        "2026-12-01T10:05:00.0000000Z\to_stopped_before_its_last_write\t\n");
  std::string want;
  // The cases are named in alphabetical order, which is the order the expected lines are built in;
  // m shows the bench name compared without regard to case, and codex sessions get a fresh start
  // rather than a resumed conversation.
  for (const auto& c : cases) {
    Record(c.session, c.fields);
    if (*c.line) want += std::string(c.line) + "\n";
  }
  EXPECT_EQ(Resume(true), want);
  // A dry run starts nothing.
  EXPECT_TRUE(Effects("tab").empty());
  EXPECT_TRUE(Effects("detached").empty());
}

TEST_F(ResumeTest, EachSessionGetsTheSwitchesThatCarryItOn) {
  // The expected command line is built from these pieces: the session's state and session files
  // sit in the bench's sessions folder, and the worktree defaults to coding_/wt-s when the record
  // names none.
  const std::string state = core::Join(sessions_, "s.state.md");
  const std::string file = core::Join(sessions_, "s.md");
  const std::string head = "run --session s --tool ";
  const std::string common = " --bench-file " + benchPath_ + " --state " + state + " --worktree ";
  const std::string repo = " --repo-path " + clone_ + " --repo app";
  // `session_file` decides whether s.md exists, which alone adds --session-file; a Repo the bench
  // does not know, such as "elsewhere", drops --repo-path and --repo, while "APP" still matches
  // app.
  struct Case {
    const char* name;
    std::map<std::string, std::string> fields;
    bool session_file;
    std::string args;
    const char* note;
  } cases[] = {
      {"claude resumes its own name",
       {{"Worktree", "/wt/s"}, {"Model", "opus"}, {"Effort", "high"}, {"EffortSource", "header"}},
       true,
       head + "claude" + common + "/wt/s --retry --session-file " + file + repo +
           " --model opus --effort high --resume-id s",
       "its conversation resumed"},
      {"an effort not from the brief becomes default",
       {{"Effort", "high"}, {"EffortSource", "config"}, {"Repo", "APP"}},
       false,
       head + "claude" + common + core::Join(coding_, "wt-s") + " --retry" + repo +
           " --model default --effort default --resume-id s",
       "its conversation resumed"},
      {"codex carries its thread",
       {{"Tool", "codex"}, {"Attempt", "codex:019a-thread"}, {"Repo", "elsewhere"}},
       false,
       head + "codex" + common + core::Join(coding_, "wt-s") +
           " --retry --model default --effort default --resume-id 019a-thread",
       "its conversation resumed"},
      {"codex without a thread starts fresh",
       {{"Tool", "codex"}, {"Attempt", "claude:s"}},
       false,
       head + "codex" + common + core::Join(coding_, "wt-s") + " --retry" + repo + " --model default --effort default",
       "restarted, told where it stopped"},
      {"an unknown tool word runs Claude Code",
       {{"Tool", "Codex"}},
       false,
       head + "claude" + common + core::Join(coding_, "wt-s") + " --retry" + repo +
           " --model default --effort default --resume-id s",
       "its conversation resumed"},
      {"queued waits again behind the same names",
       {{"State", "queued"}, {"Waiting", "p_one, p_two"}},
       false,
       head + "claude" + common + core::Join(coding_, "wt-s") + " --retry" + repo +
           " --model default --effort default --wait-for p_one, p_two",
       "queued again behind p_one, p_two"},
      {"queued on a usage limit carries its conversation on",
       {{"State", "queued"}, {"Waiting", "usage limit until 2026-12-01T10:00:00Z"}},
       false,
       head + "claude" + common + core::Join(coding_, "wt-s") + " --retry" + repo +
           " --model default --effort default --resume-id s",
       "its conversation resumed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts with no effect logs and no session file, so only what this case asks for is
    // present.
    std::filesystem::remove_all(Path("rec"));
    (void)::unlink(file.c_str());
    if (c.session_file) SessionFile("s");
    Record("s", c.fields);
    // Only the exact word "codex" labels the line codex; "Codex" is treated as claude, matching
    // the unknown-tool case.
    const std::string tool = c.fields.contains("Tool") && c.fields.at("Tool") == "codex" ? "codex" : "claude";
    EXPECT_EQ(Resume(false), "resumed s (" + tool + "): " + c.note + "\n");
    // No terminal host: in the background, headless.
    EXPECT_TRUE(Effects("tab").empty());
    // Without a terminal host the one runner goes to the background, with --headless appended
    // after the case's switches.
    EXPECT_EQ(Effects("detached"), std::vector<std::string>{"/opt/trelvik/bin/trelvik " + c.args + " --headless"});
  }
}

TEST_F(ResumeTest, ATabWhenTheHostOpensOneElseTheBackground) {
  // A host program that exits 0 counts as having opened the tab.
  env_.Set("TRELVIK_TERMINAL", Stub("bin/host", "exit 0"));
  Record("s", {});
  EXPECT_EQ(Resume(false), "resumed s (claude): its conversation resumed\n");
  const std::vector<std::string> tabs = Effects("tab");
  ASSERT_EQ(tabs.size(), 1u);
  // The tab line is the host, the session name, then the full runner command; the command has no
  // --headless.
  EXPECT_TRUE(tabs[0].starts_with(Path("bin/host") + " s /opt/trelvik/bin/trelvik run --session s ")) << tabs[0];
  EXPECT_TRUE(tabs[0].ends_with(" --resume-id s")) << tabs[0];
  EXPECT_TRUE(Effects("detached").empty());

  // A tab that does not open: the same runner in the background.
  std::filesystem::remove_all(Path("rec"));
  // With the tab made to fail, the same session falls back to the background runner, which gains
  // --headless.
  env_.Set("TRELVIK_TEST_FAIL", "tab");
  EXPECT_EQ(Resume(false), "resumed s (claude): its conversation resumed\n");
  const std::vector<std::string> detached = Effects("detached");
  ASSERT_EQ(detached.size(), 1u);
  EXPECT_TRUE(detached[0].ends_with(" --resume-id s --headless")) << detached[0];
}

TEST_F(ResumeTest, TheBackgroundRunnerWritesToTheSessionsResumeLog) {
  // Really started: a stand-in program that prints its words.
  env_.Set("TRELVIK_TEST_DETACH", "1").Set("TRELVIK_SELF", Stub("bin/self", "echo \"$@\""));
  Record("s", {});
  EXPECT_EQ(Resume(false), "resumed s (claude): its conversation resumed\n");
  const std::string log = core::Join(logs_, "s-resume.log");
  std::string text;
  // The detached process writes on its own schedule, so the log is polled for up to 500 tries of
  // 10 ms, about five seconds.
  for (int i = 0; i < 500 && text.empty(); ++i) {
    text = core::ReadFile(log).value_or("");
    if (text.empty()) std::this_thread::sleep_for(10ms);
  }
  EXPECT_TRUE(text.starts_with("run --session s --tool claude ")) << text;
  // The trailing newline comes from echo, so the whole argument list reached the started program.
  EXPECT_TRUE(text.ends_with(" --resume-id s --headless\n")) << text;
}

TEST_F(ResumeTest, AStartThatFailsIsToldWithItsError) {
  // A self path that does not exist makes every start fail.
  env_.Set("TRELVIK_TEST_DETACH", "1").Set("TRELVIK_SELF", Path("bin/no-such-program"));
  Record("s", {});
  Record("t", {{"Tool", "codex"}});
  const std::string out = Resume(false);
  const std::vector<std::string> lines = [&] {
    std::vector<std::string> l;
    for (std::string_view line : core::Lines(out)) l.emplace_back(line);
    return l;
  }();
  // Both sessions produce a line: the failure of s does not stop t from being tried.
  ASSERT_EQ(lines.size(), 2u) << out;
  // Each failure names the session and why; the next session is still tried.
  EXPECT_TRUE(lines[0].starts_with("could not resume s (claude): ")) << lines[0];
  EXPECT_NE(lines[0].find("no-such-program"), std::string::npos) << lines[0];
  EXPECT_TRUE(lines[1].starts_with("could not resume t (codex): ")) << lines[1];
  // "could not resume" does not contain "resumed", so this finds only success lines.
  EXPECT_EQ(out.find("resumed"), std::string::npos) << out;
}

TEST_F(ResumeTest, NothingToDoWithoutABenchOrAPlanningFolder) {
  // The record exists, but neither bench below leads to it, so nothing is printed or started.
  Record("s", {});
  out_.Take();
  // A bench path with no file behind it.
  EXPECT_EQ(ResumeAfterReboot(Path("dev/none/BENCH.md"), false), 0);
  // A bench naming no planning folder, so there is no folder to search.
  const std::string no_planning = Write("other/BENCH.md", "# Bench\n\nName: studio\n");
  EXPECT_EQ(ResumeAfterReboot(no_planning, false), 0);
  EXPECT_EQ(out_.str(), "");
  EXPECT_TRUE(Effects("detached").empty());
}

TEST_F(ResumeTest, OtherProjectFoldersOfThePlanningFolderAreSearchedToo) {
  // web has a sessions folder and is searched; notes has none and is skipped.
  ASSERT_TRUE(core::MakeDirs(Path("plan/web/Code-Sessions")).has_value());
  ASSERT_TRUE(core::MakeDirs(Path("plan/notes")).has_value());
  Record("s", {});
  state::Record r = state::New();
  // The record for w has no RunnerPid, so like b_no_pid it counts as cut off.
  for (auto [key, value] : {std::pair{"Session", "w"}, {"Bench", "studio"}, {"State", "running"}, {"Tool", "claude"}})
    r.Set(key, value);
  ASSERT_TRUE(state::Write(Path("plan/web/Code-Sessions/w.state.md"), r, {}));
  // s, from the folder the bench lists and the planning scan also finds, appears once; w comes
  // from web, found only by the scan.
  EXPECT_EQ(Resume(true),
            "would resume s (claude): its conversation resumed\n"
            "would resume w (claude): its conversation resumed\n");
}

}  // namespace
}  // namespace trelvik::runner
