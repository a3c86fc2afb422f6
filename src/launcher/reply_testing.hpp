#pragma once
// Tests only: a launcher run on a hand-built bench in a temporary folder,
// for the reply tests. Session files and state records lie on disk (a reply
// re-reads them before it acts), the run's hooks are unset, the replies are read by
// a copy of the program's table of entry points that a test may give
// handlers of its own, and a fake start step records what it was handed.
// Standard input is the null device: a reply that asks finds no keyboard
// unless the test scripts the console and its replies.

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "benchfile/bench.hpp"
#include "benchfile/stamp.hpp"
#include "board/test_board.hpp"
#include "cli/entries.hpp"
#include "core/files.hpp"
#include "launcher/dispatch.hpp"
#include "launcher/entries.hpp"
#include "launcher/launcher.hpp"
#include "launcher/start.hpp"
#include "menu/screen_testing.hpp"
#include "projects/context.hpp"
#include "state/state.hpp"
#include "testing/clock.hpp"
#include "testing/env.hpp"
#include "testing/no_terminal.hpp"
#include "testing/tempdir.hpp"

namespace trelvik::launcher::testing {

// Three session names, in the order the board lists them.
inline constexpr const char* kAlpha = "0301_ab_alpha";
inline constexpr const char* kBeta = "0302_ab_beta";
inline constexpr const char* kGamma = "0303_ab_gamma";

// What the fake start step was handed, one entry per call.
struct StartCall {
  std::vector<Pick> Picks;
  std::string AppendWords;
};

// A start step that records its requests, "starts" every pick it is not
// told to refuse (calling the request's Starting for it, unless this is a
// dry run), and answers `Reply`.
struct FakeStart {
  std::vector<StartCall> Calls;
  std::set<std::string> Refuse;  // session names it refuses
  bool DryRun = false;
  Answer Reply{0, true};

  StartStep Step() {
    return [this](L&, const StartRequest& request) {
      Calls.push_back({request.Picks, request.AppendWords});
      if (!DryRun)
        for (const Pick& pick : request.Picks)
          if (!Refuse.contains(pick.S->Name)) request.Starting(pick);
      return Reply;
    };
  }

  // The session names of call `i`, in order.
  std::vector<std::string> Names(size_t i = 0) const {
    std::vector<std::string> names;
    for (const Pick& pick : Calls.at(i).Picks) names.push_back(pick.S->Name);
    return names;
  }
};

class ReplyTest : public trelvik::testing::TempDirTest {
 protected:
  ReplyTest() {
    clock_.now = [] { return context::SystemClock().Now(); };
  }

  void SetUp() override {
    TempDirTest::SetUp();
    env_.Set("HOME", Path("home"))
        .Set("BENCH_TZ", "UTC")
        .Set("PATH", "/usr/bin:/bin")
        .Unset("TRELVIK_TEST")
        .Unset("TRELVIK_TEST_REPLY")
        .Unset("TRELVIK_TEST_CONSOLE")
        .Unset("TRELVIK_TEST_REGISTRY")
        .Unset("LOCALAPPDATA");
    l_.Start = fake_.Step();
    rows_ = cli::detail::Rows();
    Rebuild();

    bench_ = board::testing::TestBench();
    bench_->DevRoot = Path("dev");
    bench_->PlanningFolder = Path("plan");
    bench_->Projects = {{"web", {"web"}}};
    bench_->Repos[0]->AbsPath = Path("dev/widgets");
    EXPECT_TRUE(core::MakeDirs(Path("plan/web")).has_value());
    l_.BenchPath = Write("dev/BENCH.md", "# Bench\n\nName: studio\n");
    l_.Bench = bench_;
    l_.Ctx = std::make_shared<projects::Context>();
    l_.Board.emplace();
    board().Bench = bench_;
    board().GhAvailable = true;
    l_.Width = 100;
    l_.shown = true;  // redraws skip the banner block
  }

  board::Board& board() { return *l_.Board; }

  // Gives every row named `word` the handler `run` (of the row's own kind).
  void Register(std::string_view word, const Handler& run) {
    for (Entry& row : rows_)
      if (row.Word == word) row.Run = run;
    Rebuild();
  }

  // A session file in the project's folder and, when fields are given, its
  // state record (see board::testing::Rec for "<live>" and "<gone>").
  board::Session& Add(const std::string& name,
                      std::initializer_list<std::pair<std::string, std::string>> record = {},
                      const std::string& tool = "either") {
    board::Session& row = board::testing::AddRow(board(), name);
    row.Path = Write("plan/web/" + name + ".md", "# " + name + "\n\n## Brief\n\nRepo: widgets\n");
    row.Folder = Path("plan/web");
    row.StatePath = Path("plan/web/" + name + ".state.md");
    row.Tool = tool;
    if (record.size() > 0) {
      EXPECT_TRUE(state::Write(row.StatePath, board::testing::Rec(record), {}));
      row.Record = state::Read(row.StatePath);
    }
    return row;
  }

  // Starts again with an empty board: the session files and records of
  // the old one are removed.
  void ResetBoard() {
    for (const board::SessionPtr& row : board().Sessions) {
      ::unlink(row->Path.c_str());
      ::unlink(row->StatePath.c_str());
    }
    l_.Board.emplace();
    board().Bench = bench_;
    board().GhAvailable = true;
    l_.numbered.reset();
    fake_.Calls.clear();
  }

  // Works the rows out and takes them as the menu the person saw.
  void Derive() {
    board().Rederive();
    pick::Menu shown;
    for (const board::SessionPtr& row : board().Rows) shown[row->Number] = row->Name;
    l_.numbered = shown;
  }

  // The row number of a session on the current board.
  int Num(const std::string& name) { return board().ByName.at(name)->Number; }
  std::string N(const std::string& name) { return std::to_string(Num(name)); }

  std::string Ledger(const std::string& name) { return "dev/.bench/recovery/" + name + "/active.json"; }

  // The replies run with no keyboard unless a test scripts one (a fixture
  // console and replies): nothing waits on the terminal the tests run from.
  trelvik::testing::NoTerminal no_terminal_;
  trelvik::testing::ScopedEnv env_;
  std::shared_ptr<benchfile::Config> bench_;
  // The run's clock: the time of day until a test sets it.
  trelvik::testing::TestClock clock_;
  L l_{.Context = {.clock = clock_}};
  FakeStart fake_;

 private:
  void Rebuild() {
    table_ = std::make_unique<Table>(rows_);
    l_.Entries = table_.get();
  }

  std::vector<Entry> rows_;
  std::unique_ptr<Table> table_;
};

// The lines of a captured screen that contain `text`.
inline bool HasLine(const std::vector<std::string>& lines, std::string_view line) {
  return std::find(lines.begin(), lines.end(), line) != lines.end();
}

}  // namespace trelvik::launcher::testing
