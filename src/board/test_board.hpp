#pragma once
// Hand-built boards for the board's tests (header-only, tests only).

#include <unistd.h>

#include <chrono>
#include <initializer_list>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "benchfile/stamp.hpp"
#include "board/board.hpp"
#include "proc/proc.hpp"
#include "state/state.hpp"

namespace trelvik::board::testing {

// The moment every hand-built board is derived at.
inline core::Time TestNow() {
  return *benchfile::ParseStamp("2026-03-10T12:00:00Z");
}

// A bench stamp `minutes` before TestNow.
inline std::string MinutesAgo(int minutes) {
  return benchfile::Stamp(TestNow() - std::chrono::minutes(minutes));
}

// Process fields of a live process of this bench: this test process.
inline std::pair<std::string, std::string> LiveProcess() {
  const proc::Identity self = proc::Self();
  return {std::to_string(self.pid), self.start};
}

// Process fields of a process that has gone: this process's pid with a
// start an hour after its real one, which no living process matches.
inline std::pair<std::string, std::string> GoneProcess() {
  const proc::Identity self = proc::Self();
  const auto start = proc::detail::parseAny(self.start);
  return {std::to_string(self.pid), proc::FormatStamp(*start + std::chrono::hours(1))};
}

// A record from key-value pairs. The values "<live>" and "<gone>" of
// "Runner" and "Tool" fill RunnerPid/RunnerStart and ToolPid/ToolStart.
inline state::Record Rec(std::initializer_list<std::pair<std::string, std::string>> fields) {
  state::Record r = state::New();
  for (const auto& [key, value] : fields) {
    if ((key == "Runner" || key == "Tool") && (value == "<live>" || value == "<gone>")) {
      const auto [pid, start] = value == "<live>" ? LiveProcess() : GoneProcess();
      r.Set(key + "Pid", pid);
      r.Set(key + "Start", start);
    } else {
      r.Set(key, value);
    }
  }
  return r;
}

// A bench named "studio" with one project "web" whose Repos rows are
// "widgets" (clone /dev/widgets) and "gadgets".
inline std::shared_ptr<benchfile::Config> TestBench() {
  auto bench = std::make_shared<benchfile::Config>();
  bench->Name = "studio";
  bench->DevRoot = "/nonexistent/dev";
  bench->Projects = {{"web", {"web/sessions"}}};
  for (const char* name : {"widgets", "gadgets"}) {
    auto repo = std::make_shared<benchfile::Repo>();
    repo->Project = "web";
    repo->Repo = name;
    bench->Repos.push_back(repo);
  }
  return bench;
}

// Adds a row (staged, project "web") and returns it.
inline Session& AddRow(Board& board, const std::string& name, const std::string& repo = "widgets") {
  auto row = std::make_shared<Session>();
  row->Name = name;
  row->Project = "web";
  row->Tool = "either";
  if (!repo.empty() && board.Bench) row->RepoCfg = board.Bench->FindRepo(repo);
  board.ByName[name] = row;
  board.Sessions.push_back(row);
  return *row;
}

inline Board TestBoard() {
  Board board;
  board.Bench = TestBench();
  return board;
}

}  // namespace trelvik::board::testing
