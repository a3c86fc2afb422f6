#pragma once
// The interactive launcher: one run finds and reads the bench, starts the
// GitHub queries early, loads the sessions board, prints the numbered menu
// and answers the person's replies one at a time until a quit word, an
// empty reply or the end of input. The same code answers a single reply
// without a prompt (`--select`) for the portal agent.
//
// Also here, for every process: the launcher log (`Log`), the panic guard
// that long-running commands install (`Recover`), and the hooks through
// which the command line plugs machine setup, self-update, problem reports
// and the portal link into the launcher (`Callbacks`, handed to each run).
//
// The run's operations live in several files of this package; each works on
// one `L` and is declared in the `detail` namespace below, next to the file
// that defines it.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "board/board.hpp"
#include "capacity/machine.hpp"
#include "context/context.hpp"
#include "core/error.hpp"
#include "core/timefmt.hpp"
#include "ghfacts/ghfacts.hpp"
#include "pick/pick.hpp"
#include "require/require.hpp"

namespace trelvik::benchfile {
struct Config;
}
namespace trelvik::projects {
struct Context;
}
namespace trelvik::maintain {
struct Item;
}
namespace trelvik::menu {
struct Finished;
}

namespace trelvik::launcher {

class Table;

// The launcher's settings for one run, filled from the launcher switches by
// the `launch` command.
struct Options {
  std::string Tool;      // "claude", "codex" or empty
  std::string Select;    // the one reply of a one-shot launcher
  bool HasSelect = false;
  std::string Visible;   // "auto", "tabs" or "background"
  bool Tidy = false;
  std::string BenchFile;
  std::string Coding;    // replaces the bench's coding folder when given
  std::string Notify;
  bool All = false;
  bool Expanded = false;
  int Width = 0;         // 0 when not given
  bool DryRun = false;
  bool NoColor = false;
  bool NoPull = false;
  bool Verbose = false;
  int AwaitPoll = 0;     // whole seconds
  double AwaitMins = 0;  // minutes
  bool NoStart = false;
  std::string Project;
  std::string ProjectAct;
  bool AllStatuses = false;
  std::string Note;         // the self-update's note for the first menu
  std::string Instruction;  // the owner's instruction for a retry
};

// What every hook and background job receives.
struct Env {
  std::string BenchPath;
  std::shared_ptr<const benchfile::Config> Bench;  // null without a bench
  std::string DevRoot;
  bool Interactive = false;  // a person can answer questions
  bool DryRun = false;
  bool Relayed = false;  // the reply was relayed (a one-shot launcher)
  // Asks the person for one line; none when there is no more input.
  std::function<std::optional<std::string>(std::string_view prompt)> Read;
  std::vector<require::BriefTool> Briefs;  // one per board row, in menu order
  std::vector<require::Decl> Declared;     // per selected project listing tools
  bool Known = false;                      // the lists above and Projects are filled
  std::string DefaultTool;
  std::string Args;  // the further words of `update`
  std::vector<std::string> Projects;
};

// The launcher's ways up to the components above it. The command line
// builds them for the row it runs (`cli::detail::Hooks`) and hands them to
// the launcher run (`Run`, kept in `L::Hooks`) and to the background
// maintenance step (`Maintain`). An empty one means the function is not part
// of this build. (The tool operations - setup, check, update, fix,
// uninstall, channel, rollback, report - are rows of the table of entry
// points.)
struct Callbacks {
  std::function<std::vector<std::string>(const Env&)> Banner;
  std::function<void(const Env&)> AfterMenu;
  std::function<int(const Env&, const std::string& name)> DefaultBench;
  // The release channel ("stable" or "beta") of the bench at `where`.
  std::function<std::string(const std::string& where)> ChannelOf;
  std::function<std::vector<maintain::Item>(const std::string& codingFolder)> Keep;
  std::function<std::vector<std::string>(const Env&)> Requirements;
};

// What a reply (or the start step) answers: the exit status, and whether
// the run ends.
struct Answer {
  int Status = 0;
  bool End = false;
};

struct L;
struct StartRequest;

// The start step a launcher run hands the rows it picked to (start.hpp).
using StartStep = std::function<Answer(L& l, const StartRequest& request)>;

// How a state record's file looked when it was read: a reload re-reads
// only the records whose file changed since.
struct FileStamp {
  long long MTimeNs = 0;
  long long CTimeNs = 0;
  long long Size = -1;
  unsigned long long Inode = 0;

  bool operator==(const FileStamp&) const = default;
};

// One launcher run. Created by Run and handed by reference to every
// operation of the run; never shared between tasks.
struct L {
  context::Context Context;  // the clock and streams the launch command was given
  const capacity::Machine& Machine = capacity::RealMachine();  // the machine capacity is read on
  Options Opt;
  const Table* Entries = nullptr;  // the table of entry points the replies are read by
  Callbacks Hooks;                 // the hooks of this run; empty ones are not in this build
  StartStep Start;                 // the start step; the real one (detail::startStep) when empty
  std::string BenchPath;
  std::shared_ptr<benchfile::Config> Bench;  // with DevRoot and Name filled in
  std::shared_ptr<projects::Context> Ctx;    // null until the projects view is built
  std::optional<board::Board> Board;         // replaced by every load
  int Width = 0;
  bool Compact = true;
  std::string Notify;  // "toast", "none" or the notify switch

  bool shown = false;  // the banner block was printed
  std::optional<core::Time> prevLaunch;
  std::optional<core::Time> lastLooked;
  std::vector<std::string> replies;  // test-fixture replies still to use
  bool testQueue = false;            // the fixture replies were read
  std::optional<pick::Menu> numbered;  // the menu this run last showed; none before any
  std::unique_ptr<ghfacts::Pending> pending;  // null without gh
  std::optional<pick::Menu> prior;   // one-shot only: the menu saved before this run
  bool gh = false;                   // gh was found on the search path
  std::map<std::string, FileStamp> recordStamps;  // by state record path
  std::chrono::system_clock::time_point loadBegan;  // when the board's load began
};

// Runs one launcher run in `ctx` with the operations of `entries` and the
// hooks `hooks`, and returns the process's exit status. Guarded by Recover
// under the place "launch".
int Run(const context::Context& ctx, Options opt, const Table& entries, const Callbacks& hooks);

// ---- Launcher log and panic guard -------------------------------------------

// Appends one entry to ".bench/trelvik.log" under `root`, or under the
// remembered root when `root` is empty (nothing at all before any root was
// given). Never reports a failure.
void Log(std::string_view root, std::string_view message);
// The remembered log root; empty before any entry with a root.
std::string LogRoot();

// Runs `task` under the panic guard of `place` and returns its status. An
// exception escaping `task` is logged, reported on standard error and to
// the context's `on_panic`, and ends the process with status 70.
int Recover(const context::Context& ctx, std::string_view place, const std::function<int()>& task);

// ---- Gate refresh -----------------------------------------------------------

// The full After-gate check for `names` (and every gate input the board
// already has): clones fetched, GitHub asked, finished ones saved under
// `coding`, verdicts put into the board.
void FreshGate(board::Board& b, const std::string& coding, const std::vector<std::string>& names);
// The background job's gate and pull-request refresh for one bench, at the
// clock's time. Prints and logs nothing; stops quietly at the first step
// that fails.
void RefreshGate(const std::string& benchPath, const context::Clock& clock);

namespace detail {

// ---- The run and its loops (launcher.cpp) ----

// The instant the process started; the GitHub deadline at load and verbose
// timing count from it.
ghfacts::Clock::time_point processStart();

// Run's body: a fresh run with its options, going on with the test-fixture
// replies of the run that asked for it (none for the first run).
int runFresh(const context::Context& ctx, Options opt, const Table& entries, const Callbacks& hooks,
             std::vector<std::string> replies, bool testQueue);
int run(L& l);
void layout(L& l);
// One line of input after printing `prompt`; none when there is no more.
std::optional<std::string> readLine(L& l, std::string_view prompt);
bool testReplies();
int loop(L& l);
bool isQuietReply(std::string_view reply);
bool isStatusReply(std::string_view reply);
int noBench(L& l);
int unbound(L& l);
int miniLoop(L& l);

// ---- Menu screen (menu_screen.cpp) ----

void showMenu(L& l, bool full);
void remember(L& l);
pick::Resolver resolver(const L& l, std::vector<std::string> extra);
bool contains(const std::vector<std::string>& list, std::string_view text);
// Records the finished rows a full menu showed (and the board's finished
// and merged sessions) in the seen file, for the background maintenance.
void markSeen(L& l, const std::vector<menu::Finished>& shown);

// ---- Board loading (load.cpp) ----

Status load(L& l, ghfacts::Pending* pending, bool gh);
void reload(L& l);
void freshen(L& l);

// ---- Log (log.cpp) ----

// "Perchwick" when the launcher's Windows Terminal profile fragment exists.
std::string launcherProfile();
// Forgets the remembered log root, as a fresh process starts. For tests: a
// root is the whole process's, and outlives the test that gave it.
void forgetLogRoot();

// ---- Reply side (the reply dispatch's files) ----

// One reply, trimmed: runs what it means.
Answer reply(L& l, const std::string& text);
// The environment handed to hooks, built afresh from the run.
Env env(L& l);
// Completes `e` with the selected work: the projects of `view` and the tools
// they list, and a brief for each of `sessions` with its coding tool.
void withWork(Env& e, const projects::Context& view, const std::vector<board::SessionPtr>& sessions);
// Extra lines for the menu's banner block.
std::vector<std::string> bannerLines(L& l);
// Runs after a menu was shown.
void afterMenu(L& l);
// A tool reply, lower-cased.
int toolReply(L& l, const std::string& word);
// The tidy reply and the project action (the `tidy` and `projectaction`
// switches run them as the whole run).
int tidyReply(L& l);
int projectAction(L& l);

}  // namespace detail
}  // namespace trelvik::launcher
