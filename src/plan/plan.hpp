#pragma once
// Launch items: the records the launcher's start step shares with the
// stages that start sessions, and the first stage itself, which turns the
// rows a person picked into launch items or into one refusal line each.
//
// The start step fills an `Env` for one start, hands its picks to `Build`,
// then runs the preflight checks (preflight.hpp), its own soft review, the
// waiting order (order.hpp) and the start. Every later stage works on the
// same `Item` records (shared pointers), filling in the fields that belong
// to it.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/board.hpp"
#include "context/context.hpp"
#include "core/error.hpp"
#include "models/models.hpp"

namespace trelvik::benchfile {
struct Config;
}
namespace trelvik::projects {
struct Context;
}

namespace trelvik::plan {

// What the launcher hands the session-start stages for one start.
struct Env {
  // The bench: Name, DevRoot (the coding folder), PlanningFolder and Owner
  // are read here.
  std::shared_ptr<const benchfile::Config> Bench;
  std::string BenchPath;  // the bench's BENCH.md
  // The projects view of this launch. Always present; Build refreshes its
  // Status entries in place, so later picks and stages see the fresh word.
  std::shared_ptr<projects::Context> Ctx;
  std::string Tool;        // a coding tool chosen for the whole launch, or empty
  std::string Visible;     // the terminal-host choice
  bool DryRun = false;     // show what would start, start nothing
  bool Expanded = false;   // print the long header of each item
  std::string AppendWords; // added to every first message of the start
  std::string Notify;      // the notice channel handed to the runners
  int AwaitPoll = 0;       // seconds between a waiter's checks
  double AwaitMins = 0;    // minutes a waiter waits at most
  int Width = 0;           // the screen width for the header rule
  std::string Self;        // the program path that starts the runners
  // The launcher runs interactively and not for one scripted reply, so an
  // attended row may run in the launcher's own window.
  bool Here = false;
  const context::Clock* Clock = &context::SystemClock();  // stamps the records a start writes
  context::RecordObserver OnRecord;                        // offered the records a start writes
};

// How a retried row carries on from its last run.
struct Retry {
  std::string ResumeID;   // the conversation to resume, or empty
  std::string Note;       // appended to the first message, or empty
  std::string FromBench;  // the bench it last ran on, when that was another bench
  std::string Tool;       // the tool of the last run
  std::string Model;      // the model of the last run; "default" stands for none
  std::string Effort;     // the effort of the last run; "default" stands for none

  bool operator==(const Retry&) const = default;
};

// One row the person picked.
struct Pick {
  board::SessionPtr S;
  bool Anyway = false;    // confirmed although written for the other tool; not read here
  std::string Model;      // a model word given with the pick, or empty
  std::string RunTool;    // the tool to run this row with, or empty
  std::optional<plan::Retry> Retry;
};

// One launch item. Build makes it; the start step owns it for the rest of
// the start and every later stage fills the fields marked for it.
struct Item {
  board::SessionPtr S;
  bool Attended = false;       // a person works the session at the keyboard
  std::string Launcher;        // the session's first message
  std::string Tool;            // the resolved coding tool
  std::string Command;         // the tool's program path
  std::string Repo;            // the repository name of the row's Repos row
  std::string RepoPath;        // the clone's absolute path
  std::string Worktree;        // the coding folder joined with "wt-" and the session name
  std::string StatePath;       // the session's state record
  std::string Model;           // empty: the tool's own default
  std::string Effort;          // empty: the tool's own default
  std::vector<std::string> Warnings;  // model and effort warnings, printed by the start step
  std::vector<models::Soft> Soft;     // brief words refused without stopping the row
  std::string SoftLine;        // filled by the launcher's soft review
  std::string ModelNote;       // models::ModelNote of Soft, kept in the state record
  std::optional<plan::Retry> Retry;
  std::vector<std::string> WaitFor;  // sessions the runner waits for (filled by Order)
  std::string ImplicitAfter;         // the same-repository row this one starts after (Order)
  std::string ImplicitAfterState;    // that row's state record (Order)
};

using ItemPtr = std::shared_ptr<Item>;

// A launch item that the preflight checks hold back, with why, in the
// order of the checks.
struct Blocked {
  ItemPtr It;
  std::vector<std::string> Lines;
};

// What Build makes of the picks.
struct Built {
  std::vector<ItemPtr> Items;      // one per accepted pick, in pick order
  std::vector<std::string> Lines;  // one refusal line per refused pick, in pick order
};

// Turns each pick into a launch item or into one refusal line. Writes no
// file and prints nothing; never fails as a whole. `env.Ctx` must be set.
Built Build(const Env& env, const std::vector<Pick>& picks);

// The first message of `session` for `tool`: its "## Launcher" section, the
// start's added words, the project-rules paragraph, Codex's access-recovery
// paragraph and the retry's note. Fails when the section is missing or
// empty.
Result<std::string> LauncherFor(const Env& env, const board::Session& session, std::string_view tool,
                                const std::optional<plan::Retry>& retry);

// The paragraph that ends a Codex first message (before any retry note),
// exactly as added, two line feeds first. A visible unattended Codex run
// takes it off again and adds a paragraph of its own.
extern const std::string_view kCodexAccessSuffix;

}  // namespace trelvik::plan
