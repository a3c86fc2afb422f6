// One launcher run: finding and reading the bench, the GitHub queries that
// start early, the projects view, the fallback screens when the bench cannot
// list rows, the first menu and the reply loop.

#include "launcher/launcher.hpp"

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "benchfile/bench.hpp"
#include "benchfile/find.hpp"
#include "core/paths.hpp"
#include "core/self.hpp"
#include "core/text.hpp"
#include "effects/fixture.hpp"
#include "menu/legend.hpp"
#include "nativecall/nativecall.hpp"
#include "pick/pick.hpp"
#include "portal/redact.hpp"
#include "projects/context.hpp"
#include "projects/definitions.hpp"
#include "projects/identity.hpp"
#include "state/ending.hpp"
#include "ui/color.hpp"
#include "ui/console.hpp"
#include "ui/pager.hpp"
#include "version.hpp"

namespace trelvik::launcher {
namespace detail {
namespace {

// Taken while the program starts, before its entry point runs.
const ghfacts::Clock::time_point kProcessStart = ghfacts::Clock::now();

using Millis = std::chrono::milliseconds;

// Verbose phase timing on standard error: each mark prints the time since
// the previous one; the last mark ("render") is taken whenever the run
// returns and adds the time since the process started.
class PhaseTimer {
 public:
  // last_ starts at process start, so the first mark also counts the time spent before run began.
  explicit PhaseTimer(bool on) : on_(on), last_(kProcessStart) {}
  // "render" is marked on every exit from run, including early returns; Mark itself does nothing
  // when timing is off.
  ~PhaseTimer() {
    Mark("render");
    if (!on_) return;
    const double seconds = std::chrono::duration<double>(ghfacts::Clock::now() - kProcessStart).count();
    std::fprintf(stderr, "menu in %.1f s\n", seconds);
  }
  PhaseTimer(const PhaseTimer&) = delete;
  PhaseTimer& operator=(const PhaseTimer&) = delete;

  void Mark(const char* label) {
    if (!on_) return;
    const auto now = ghfacts::Clock::now();
    const long long ms = std::chrono::duration_cast<Millis>(now - last_).count();
    ui::FlushOut();  // standard error is not held: it keeps its place after the screen
    std::fprintf(stderr, "%-44s %6lld ms\n", label, ms);
    last_ = now;
  }

 private:
  bool on_;
  ghfacts::Clock::time_point last_;
};

// Reads BENCH.md and completes what the run relies on. Prints the refusal
// and answers false when the file cannot be read.
bool readBench(L& l) {
  // Order matters: the --coding option overrides DevRoot, an empty DevRoot falls back to the
  // folder holding BENCH.md, and only after that settles are the name filled and repo paths
  // resolved.
  auto bench = benchfile::Read(l.BenchPath);
  if (!bench) {
    ui::Println(ui::Act("BENCH.md could not be read: " + bench.error().message));
    return false;
  }
  l.Bench = std::move(*bench);
  if (!l.Opt.Coding.empty()) l.Bench->DevRoot = l.Opt.Coding;
  if (l.Bench->DevRoot.empty()) l.Bench->DevRoot = core::Dir(l.BenchPath);
  benchfile::FillName(*l.Bench);
  l.Bench->ResolveRepoPaths();
  return true;
}

// The option wins outright. Otherwise a bench Notify of anything but "toast" (say "email") becomes
// "none", and an empty value or "toast" gives "toast".
std::string noticeChannel(const L& l) {
  if (!l.Opt.Notify.empty()) return l.Opt.Notify;
  if (!l.Bench->Notify.empty() && l.Bench->Notify != "toast") return "none";
  return "toast";
}

// Preferences fill only what the options left unset. Because run calls this after noticeChannel, a
// Notify preference replaces the bench's channel whenever no --notify option was given.
void applyPreferences(L& l) {
  const std::map<std::string, std::string> prefs = l.Ctx->Preferences();
  const auto pref = [&](const char* key) {
    auto it = prefs.find(key);
    return it == prefs.end() ? std::string() : it->second;
  };
  if (l.Opt.Tool.empty()) l.Opt.Tool = pref("Tool");
  if (!l.Opt.Expanded && pref("Menu") == "expanded") l.Opt.Expanded = true;
  if (l.Opt.Notify.empty() && !pref("Notify").empty()) l.Notify = pref("Notify");
}

// Any stat failure, such as a missing or unreadable path, counts as not a folder.
bool isFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The projects view may have added repositories: ask about those that no
// query holds yet, in one batch.
void askNewRepos(L& l) {
  // Only repositories the pending batch has not asked about go into the new batch, and nothing is
  // added when all are known.
  std::vector<ghfacts::RepoRef> fresh;
  for (const ghfacts::RepoRef& ref : board::QueryRepos(*l.Bench))
    if (!l.pending->Asked(ref)) fresh.push_back(ref);
  if (!fresh.empty()) l.pending->Add(fresh);
}

// Echoes the prompt with a marker and flushes every stream by hand, because _Exit ends the process
// without flushing streams or running exit handlers.
[[noreturn]] void noRepliesLeft(std::string_view prompt) {
  ui::Out() << prompt << ": (no reply left)\n";
  ui::Out().flush();
  ui::FlushOut();
  std::fflush(nullptr);
  std::_Exit(3);
}

}  // namespace

ghfacts::Clock::time_point processStart() { return kProcessStart; }

// The order is fixed: bench first, then the GitHub work started early, then the projects view and
// preferences, the setup refusals, loading, and finally the menu and the reply loop.
int run(L& l) {
  PhaseTimer phases(l.Opt.Verbose);

  auto found = benchfile::Find(l.Opt.BenchFile);
  if (!found) return noBench(l);
  l.BenchPath = *found;
  if (!readBench(l)) return 1;
  const std::string& coding = l.Bench->DevRoot;
  Log(coding, std::string("launch ") + kVersion);

  // GitHub first: the identity lookup and the pull-request queries run
  // while the projects view and the board are built.
  projects::IdentityStart identity;
  // The identity lookup starts only when BENCH.md names a user identity; otherwise the default
  // IdentityStart goes to Initialize.
  if (!l.Bench->UserIdentity.empty()) identity = projects::IdentityCall(coding, l.Context.clock);
  l.gh = nativecall::Have("gh");
  // Without gh, l.pending stays empty, and load below receives a null pointer.
  if (l.gh) l.pending = ghfacts::Start(board::QueryRepos(*l.Bench));

  l.Notify = noticeChannel(l);
  // A project action returns before the projects view is built.
  if (!l.Opt.ProjectAct.empty()) return projectAction(l);

  auto ctx = projects::Initialize(*l.Bench, identity.Known, identity.Pending, l.Context.clock);
  if (!ctx) {
    ui::Println(ui::Act(ctx.error().message));
    ui::Println("Nothing was started.");
    return 1;
  }
  l.Ctx = std::make_shared<projects::Context>(std::move(*ctx));
  phases.Mark("BENCH.md, profile and definitions");
  applyPreferences(l);

  if (l.Ctx->Unbound) return unbound(l);
  if (l.Bench->PlanningFolder.empty()) {
    ui::Println(ui::Act("BENCH.md (" + l.BenchPath +
                        ") has no PlanningFolder: line, so there is nowhere to read sessions from — reply setup "
                        "to choose it."));
    return miniLoop(l);
  }
  if (!isFolder(l.Bench->PlanningFolder)) {
    ui::Println(ui::Act("The planning folder BENCH.md names is not reachable:"));
    ui::Println(ui::Act("  " + l.Bench->PlanningFolder));
    ui::Println("Check that the Egnyte Desktop App is running and signed in, then reply launch again. Nothing was "
                "started.");
    return 1;
  }
  if (l.gh) askNewRepos(l);

  phases.Mark("before folders");
  if (auto loaded = load(l, l.pending.get(), l.gh); !loaded) {
    ui::Println(ui::Act(loaded.error().message));
    return 1;
  }
  phases.Mark("folders, records, gh and gate");
  if (l.Opt.Tidy) return tidyReply(l);

  layout(l);
  // Both instants are read before the menu, since a person's run overwrites last-launch after it.
  l.prevLaunch = state::ReadInstantFile(coding, "last-launch");
  l.lastLooked = state::ReadInstantFile(coding, "last-looked");

  const std::string select(core::TrimSpace(l.Opt.Select));
  // Quiet replies skip the menu entirely and reuse the numbering saved by the last menu.
  if (l.Opt.HasSelect) l.prior = pick::Load(coding);
  if (l.Opt.HasSelect && isQuietReply(select)) {
    l.numbered = pick::Load(coding);
    afterMenu(l);
    return loop(l);
  }

  // Example: with no rows, a one-shot "status" still gets the full menu and loop, while a one-shot
  // "go" with no scripted replies shows the menu and returns 0 without replying.
  const bool full = !l.Board->Rows.empty() || (l.Opt.HasSelect && isStatusReply(select)) ||
                    (!l.Opt.HasSelect && ui::StdinIsTerminal()) || testReplies();
  ui::Paged([&] { showMenu(l, full); });
  // Only a person's run stamps last-launch; one-shot replies leave it alone.
  if (!l.Opt.HasSelect) state::WriteInstantFile(coding, "last-launch", l.Context.clock);
  afterMenu(l);
  return full ? loop(l) : 0;
}

// Example: a 140-column console in compact mode gets 100; --width 140 keeps 140, and expanded mode
// keeps the console width.
void layout(L& l) {
  int width = ui::Width();
  if (l.Opt.Width > 0) width = l.Opt.Width;
  l.Compact = !l.Opt.Expanded;
  if (l.Compact && l.Opt.Width <= 0 && width > 100) width = 100;
  l.Width = width;
}

bool testReplies() {
  const std::optional<std::string> scripted = effects::ScriptedReplies();
  return scripted && !scripted->empty();
}

// The scripted queue is filled once per run, guarded by testQueue, with CRLF turned into LF first.
// Even an empty fixture takes this branch, so the first prompt then ends the process.
std::optional<std::string> readLine(L& l, std::string_view prompt) {
  if (const std::optional<std::string> fixture = effects::ScriptedReplies()) {
    if (!l.testQueue) {
      l.testQueue = true;
      std::string text = *fixture;
      for (size_t at; (at = text.find("\r\n")) != std::string::npos;) text.replace(at, 2, "\n");
      if (!text.empty())
        for (std::string_view item : core::Split(text, '\n')) l.replies.emplace_back(item);
    }
    if (l.replies.empty()) noRepliesLeft(prompt);
    std::string reply = std::move(l.replies.front());
    l.replies.erase(l.replies.begin());
    ui::Out() << prompt << ": " << reply << '\n';
    return reply;
  }
  // With no terminal and no fixture there is nothing to read; loop then prints its re-run hint.
  if (!ui::StdinIsTerminal()) return std::nullopt;

  ui::SetTitle("Perchwick");
  ui::Out() << prompt << ": ";
  ui::Out().flush();
  return ui::ReadAnswer(ui::Out());
}

int loop(L& l) {
  // A one-shot run handles its --select text once and returns that reply's status; a person's run
  // keeps asking until an answer ends the run or no line comes.
  std::optional<std::string> line = l.Opt.HasSelect ? std::optional(l.Opt.Select) : readLine(l, "Select");
  for (;;) {
    if (!line) {
      ui::Println("Re-run with --select \"<reply>\" to start anything. Nothing was started.");
      return 0;
    }
    const std::string text(core::TrimSpace(*line));
    // A reply may carry a pasted credential ("report <text>" takes any
    // text): the log keeps it redacted.
    Log("", "reply: " + portal::Redact(text));
    const Answer answer = reply(l, text);
    if (answer.End || l.Opt.HasSelect) return answer.Status;
    line = readLine(l, "Select");
  }
}

// Some words count only as exact replies, others as prefixes: "report" and "report x" are quiet
// but "reportx" is not, "drop 3" is quiet but "dropx" is not, while "channels" is quiet through
// its prefix.
bool isQuietReply(std::string_view reply) {
  const std::string lower = core::Lower(reply);
  for (std::string_view word : {"tidy", "cleanup", "health", "help", "help more", "docs", "check", "report", "rollback"})
    if (lower == word) return true;
  if (lower == "drop" || lower.starts_with("drop ")) return true;
  for (std::string_view prefix : {"paste", "mode", "channel", "report ", "settings"})
    if (lower.starts_with(prefix)) return true;
  return false;
}

// Any reply ending in '?' counts as a status reply, and "details" passes through the "detail"
// prefix.
bool isStatusReply(std::string_view reply) {
  const std::string lower = core::Lower(reply);
  return lower == "status" || lower == "watch" || lower.starts_with("status ") || lower.starts_with("watch ") ||
         lower.starts_with("detail") || lower.ends_with('?');
}

int noBench(L& l) {
  ui::Println(ui::Act("This bench has not been set up yet - there is no BENCH.md."));
  ui::Println();
  ui::Println("Reply " + ui::Act("setup") +
              " to set it up now: it asks where your planning folder is, installs what is");
  ui::Println("missing and signs you in, one step at a time, skipping what is done.");
  return miniLoop(l);
}

// A failed discovery and an empty one print the same line; projects other than Active are listed
// only with AllStatuses.
int unbound(L& l) {
  ui::Println("This bench is not bound to your personal profile yet, so there are no rows to list.");
  const std::string& planning = l.Bench->PlanningFolder;
  if (!planning.empty()) {
    auto found = projects::Discover(planning);
    if (found && !found->empty()) {
      ui::Println("Projects in " + planning + ":");
      for (const projects::Project& p : *found)
        if (l.Opt.AllStatuses || p.Status == "Active")
          ui::Println("  " + p.Name + " [" + p.Status + "] (" + p.ID + ")");
    } else {
      ui::Println("No project definitions are readable in " + planning + ".");
    }
  }
  ui::Println("Reply " + ui::Act("setup") + " to bind this bench to your profile.");
  return miniLoop(l);
}

// Only a few words are understood before a bench can list rows. In a one-shot run the first reply
// always returns, with the tool's status or 1.
int miniLoop(L& l) {
  std::optional<std::string> line = l.Opt.HasSelect ? std::optional(l.Opt.Select) : readLine(l, "Select");
  for (;;) {
    if (!line) return 0;
    const std::string word = core::Lower(core::TrimSpace(*line));
    if (word.empty() || word == "q" || word == "quit") {
      ui::Println("Nothing was started.");
      return 0;
    }
    // The word is already lowered, so text after "report" reaches the tool in lower case.
    if (word == "setup" || word == "check" || word == "update" || word == "fix" || word.starts_with("report")) {
      const int status = toolReply(l, word);
      if (l.Opt.HasSelect) return status;
      if (word == "setup" && status == 0) {
        ui::Println();
        ui::Println("Reply launch to open the menu, or q to leave.");
      }
    } else if (word == "launch" && !l.Opt.HasSelect) {
      // One fresh attempt. A one-shot run answers "launch" like any other
      // word: a fresh run would meet this screen and this reply again. The
      // fresh run goes on with the test-fixture replies not yet used, so
      // fixtures cannot replay the same "launch" without end either.
      return runFresh(l.Context, l.Opt, *l.Entries, l.Hooks, std::move(l.replies), l.testQueue);
    } else if (word == "help") {
      menu::Help();
    } else {
      ui::Println(ui::Act("Reply setup to set this bench up, or q to leave."));
    }
    if (l.Opt.HasSelect) return 1;
    line = readLine(l, "Select");
  }
}

// Fills defaults for options left at zero or empty, sets the console title, and resets it once run
// finishes under Recover.
int runFresh(const context::Context& ctx, Options opt, const Table& entries, const Callbacks& hooks,
             std::vector<std::string> replies, bool testQueue) {
  ui::InitColor(opt.NoColor);
  L l{.Context = ctx};
  l.Opt = std::move(opt);
  l.Entries = &entries;
  l.Hooks = hooks;
  if (l.Opt.Visible.empty()) l.Opt.Visible = "auto";
  if (l.Opt.AwaitPoll == 0) l.Opt.AwaitPoll = 60;
  if (l.Opt.AwaitMins == 0) l.Opt.AwaitMins = 720;
  l.replies = std::move(replies);
  l.testQueue = testQueue;
  ui::SetTitle("Perchwick");
  const int status = Recover(l.Context, "launch", [&] { return run(l); });
  ui::ResetTitle();
  return status;
}

}  // namespace detail

// A first run starts with no leftover replies and an unloaded scripted queue.
int Run(const context::Context& ctx, Options opt, const Table& entries, const Callbacks& hooks) {
  return detail::runFresh(ctx, std::move(opt), entries, hooks, {}, false);
}

}  // namespace trelvik::launcher
