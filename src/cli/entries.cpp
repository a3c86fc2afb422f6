#include "cli/entries.hpp"

#include <ostream>

#include "capacity/commands.hpp"
#include "cli/background.hpp"
#include "cli/development.hpp"
#include "cli/dispatch.hpp"
#include "cli/exit_status.hpp"
#include "cli/flags.hpp"
#include "cli/launch.hpp"
#include "cli/notice_link.hpp"
#include "cli/run.hpp"
#include "cli/tray.hpp"
#include "launcher/dispatch.hpp"
#include "launcher/launcher.hpp"
#include "launcher/maintenance.hpp"
#include "launcher/replies.hpp"
#include "machine/run.hpp"
#include "maintain/maintain.hpp"
#include "portal/agent.hpp"
#include "portal/staging.hpp"
#include "report/report.hpp"
#include "runner/hook.hpp"
#include "ui/console.hpp"
#include "runner/resume.hpp"
#include "selfupdate/selfupdate.hpp"
#include "setup/setup.hpp"

namespace trelvik::cli::detail {
namespace {

using launcher::After;
using launcher::Command;
using launcher::Job;
using launcher::kBackground;
using launcher::kCommandLine;
using launcher::kReply;
using launcher::kSwitch;
using launcher::Match;
using launcher::Operation;
using launcher::Tool;
namespace ld = launcher::detail;

// Claude Code's hook entry: the event JSON comes on standard input.
int hook(const context::Context& ctx, std::span<const std::string> words) {
  const flags f = parse(words);
  return runner::HookCommand(ctx, {f.val("context"), f.val("event")});
}

// The portal link process of a bench; with --once one cycle. --pause and
// --unpause set or clear the hold on remote work instead (--pause wins).
int portalLink(const context::Context& ctx, std::span<const std::string> words) {
  const flags f = parse(words);
  return launcher::Recover(ctx, "portal", [&] {
    if (f.flag("pause") || f.flag("unpause")) return portal::Pause(ctx, f.val("benchfile"), f.flag("pause"));
    return portal::Agent(ctx, f.val("benchfile"), f.flag("once"));
  });
}

// Makes this bench ("this", or no word) or another of the person's benches
// their default in the portal.
int defaultBench(const context::Context& ctx, std::span<const std::string> words) {
  const flags f = parse(words);
  return portal::DefaultBench(f.val("benchfile"), f.pos.empty() ? "this" : f.pos.front(), ctx.out);
}

// Restarts the runners a reboot cut off (run at sign-in); always status 0.
int resume(std::span<const std::string> words) {
  const flags f = parse(words);
  return runner::ResumeAfterReboot(f.val("benchfile"), f.flag("dryrun"));
}

int printVersion(const context::Context& ctx, std::span<const std::string>) {
  ctx.out << versionLine() << '\n';
  return kExitOK;
}

// A subcommand that reads nothing of the context.
template <int (*F)(std::span<const std::string>)>
int plain(const context::Context&, std::span<const std::string> words) {
  return F(words);
}

// The background job's gate and pull-request refresh for a known bench.
void refreshGate(const context::Context& ctx, const launcher::Env& e) {
  if (!e.BenchPath.empty()) launcher::RefreshGate(e.BenchPath, ctx.clock);
}

// `heavy` and `capacity` with the bench's notices linked in.
int heavy(const context::Context&, std::span<const std::string> words) {
  return capacity::HeavyCommand(words, CapacityNotices());
}
int capacityReport(const context::Context&, std::span<const std::string> words) {
  return capacity::CapacityCommand(words, CapacityNotices());
}

// The background job's maintenance step, with this build's hooks; it hands
// the selected work of the board it loads on to the steps after it.
void maintainStep(const context::Context& ctx, launcher::Env& e) {
  e = launcher::Maintain(ctx, e, Hooks(UpdateValues(ctx)));
}
// Self-update's tool operations.
int channel(const launcher::ToolCall& call) {
  return selfupdate::Channel(selfupdate::Defaults(call.Context), call.Record, call.Text);
}
int rollback(const launcher::ToolCall& call) {
  return selfupdate::Rollback(selfupdate::Defaults(call.Context), call.Record);
}
// The background job's last step: the self-update check.
void updateCheck(const context::Context& ctx, const launcher::Env& e) {
  selfupdate::Background(selfupdate::Defaults(ctx), e);
}
// A problem report by hand.
int fileReport(const launcher::ToolCall& call) {
  return report::Manual(report::Defaults(call.Context), call.Record, call.Text);
}
// Machine setup with the further words of the command line (none from the
// launcher's reply).
int setupTool(const launcher::ToolCall& call) { return setup::Setup(call.Record, call.Words); }
// check, fix and uninstall (with the words after it).
int checkTool(const launcher::ToolCall& call) { return setup::Check(call.Record); }
int fixTool(const launcher::ToolCall& call) { return setup::Fix(call.Context, call.Record, call.Record.DryRun); }
int uninstallTool(const launcher::ToolCall& call) { return setup::Uninstall(call.Record, call.Words); }
// Tool updates: the record's Args hold the words after `update`.
int updateTool(const launcher::ToolCall& call) { return setup::Update(call.Record, call.Record.DryRun); }

// The command-line overloads of handlers that have others for tests.
constexpr int (*kRunRunner)(const context::Context&, std::span<const std::string>) = runRunner;
constexpr int (*kBackgroundCommand)(const context::Context&, std::span<const std::string>) = background;

}  // namespace

std::vector<launcher::Entry> Rows() {
  // Replies are tried in table order (the order matters: the first row that
  // matches decides); subcommands are found by their word. A row whose
  // handler is empty (`Command{}`, `Operation{}`, `Tool{}`) is a component
  // this build does not have: the table answers that it is not available.
  // Adding the component is putting its handler into its row.
  //
  // Subcommand handlers receive the words after the subcommand word as
  // typed; those that use the common switch grammar parse them themselves
  // (heavy, wait, capacity, tray, development, setup and uninstall read
  // them as written). A subcommand with a usage line refuses --help and -h
  // before it acts; heavy and wait, whose command's own switches follow
  // theirs, refuse them where the command would start, and the launcher
  // keeps its rules for leading switches.
  return {
      // ---- Replies before the tool words ----
      {.Word = "quit",
       .Reply = {Match::kPattern, R"(^(?i)(?:q|quit|none|no|n|exit)?$)"},  // also the empty reply
       .Where = kReply,
       .Run = Operation(ld::quitReply)},
      {.Word = "tidy",
       .Reply = {Match::kWords, "tidy|cleanup|clean up"},
       .Where = kReply | kSwitch,
       .Refresh = true,
       .Then = After::kMenu,
       .Run = Operation(ld::tidyOperation)},
      {.Word = "health",
       .Reply = {Match::kWords, "health"},
       .Where = kReply,
       .Refresh = true,
       .Run = Operation(ld::healthReply)},
      {.Word = "bench",
       .Reply = {Match::kWordOrRest, "bench"},
       .Where = kReply,
       .Refresh = true,
       .Run = Operation(ld::benchReply)},
      {.Word = "settings",
       .Reply = {Match::kWordOrRest, "settings"},
       .Where = kReply,
       .Refresh = true,
       .Run = Operation(ld::settingsReply)},
      {.Word = "help", .Reply = {Match::kWords, "help|help more|docs"}, .Where = kReply, .Run = Operation(ld::helpReply)},
      {.Word = "menu",
       .Reply = {Match::kWords, "menu|launch|refresh"},
       .Where = kReply,
       .Refresh = true,
       .Run = Operation(ld::menuReply)},

      // ---- Subcommands; the tool words are replies as well ----
      {.Word = "launch", .Where = kCommandLine, .Run = Command(launch)},  // also every line naming no subcommand
      {.Word = "run",  // one session's runner
       .Where = kCommandLine,
       .Run = Command(kRunRunner),
       .Usage = "usage: trelvik run --session <name> [...] - the launcher starts each session's runner this way"},
      {.Word = "hook",  // Claude Code's hook entry
       .Where = kCommandLine,
       .Run = Command(hook),
       .Usage = "usage: trelvik hook --context <file> --event <name> - Claude Code runs it with the event on standard "
                "input"},
      {.Word = "resume",  // restarts runners a reboot cut off
       .Where = kCommandLine,
       .Run = Command(plain<resume>),
       .Usage = "usage: trelvik resume [--dry-run] [--bench-file <path>]"},
      {.Word = "tray",  // the menu-bar app's child and controls
       .Where = kCommandLine,
       .Run = Command(trayCommand),
       .Usage = "usage: trelvik tray [--stdio | --status | --quit | --startup on|off | --reinstalled | --foreground] "
                "[--bench-file <path>]"},
      {.Word = "portal",  // the portal link process
       .Where = kCommandLine,
       .Run = Command(portalLink),
       .Usage = "usage: trelvik portal [--once | --pause | --unpause] [--bench-file <path>]"},
      {.Word = "default-bench",  // the portal's default bench
       .Where = kCommandLine,
       .Run = Command(defaultBench),
       .Usage = "usage: trelvik default-bench [this | <bench name>] [--bench-file <path>]"},
      {.Word = "development",  // the remote-work link
       .Where = kCommandLine,
       .Run = Command(developmentCommand),
       .Usage = "usage: trelvik development setup|link|status|signin|signout [--bench-file <path>]"},
      {.Word = "background",  // the detached background job
       .Where = kCommandLine,
       .Run = Command(kBackgroundCommand),
       .Usage = "usage: trelvik background [--bench-file <path>] - the launcher starts it every 10 minutes"},
      {.Word = "heavy", .Where = kCommandLine, .Run = Command(heavy)},  // under the heavy-check lease
      {.Word = "wait", .Where = kCommandLine, .Run = Command(plain<capacity::WaitCommand>)},    // with the slot given back
      {.Word = "capacity",  // the capacity report
       .Where = kCommandLine,
       .Run = Command(capacityReport),
       .Usage = "usage: trelvik capacity [--bench-file <path>]"},
      {.Word = "setup",
       .Reply = {Match::kWords, "setup"},
       .Where = kCommandLine | kReply,
       .Refresh = true,
       .Then = After::kMenuAndBanner,
       .Run = Tool(setupTool),
       .Usage = machine::kUsage},
      {.Word = "check",
       .Reply = {Match::kWords, "check"},
       .Where = kCommandLine | kReply,
       .Refresh = true,
       .Run = Tool(checkTool),
       .Usage = "usage: trelvik check [--bench-file <path>]"},
      {.Word = "fix",
       .Reply = {Match::kWords, "fix"},
       .Where = kCommandLine | kReply,
       .Refresh = true,
       .Then = After::kMenuAndBanner,
       .Run = Tool(fixTool),
       .Usage = "usage: trelvik fix [--dry-run] [--bench-file <path>]"},
      {.Word = "update",
       .Reply = {Match::kWordOrRest, "update"},
       .Where = kCommandLine | kReply,
       .Refresh = true,
       .Then = After::kMenuAndBanner,
       .Run = Tool(updateTool),
       .Usage = "usage: trelvik update [<tool> | rollback <tool>] [--dry-run] [--bench-file <path>]"},
      {.Word = "uninstall",
       .Where = kCommandLine,
       .Run = Tool(uninstallTool),
       .Usage = "usage: trelvik uninstall [--integrations] [--quiet] [--what-if]"},
      {.Word = "channel",
       .Reply = {Match::kPrefix, "channel"},
       .Where = kCommandLine | kReply,
       .Refresh = true,
       .Run = Tool(channel),
       .Usage = "usage: trelvik channel [stable | beta]"},
      {.Word = "rollback",
       .Reply = {Match::kWords, "rollback"},
       .Where = kCommandLine | kReply,
       .Refresh = true,
       .Run = Tool(rollback),
       .Usage = "usage: trelvik rollback"},
      {.Word = "report",
       .Reply = {Match::kPrefix, "report"},
       .Where = kCommandLine | kReply,
       .Refresh = true,
       .Run = Tool(fileReport),
       .Usage = "usage: trelvik report <what went wrong>"},
      {.Word = "version", .Where = kCommandLine, .Run = Command(printVersion), .Usage = "usage: trelvik version"},

      // ---- Replies after the tool words ----
      {.Word = "mode",
       .Reply = {Match::kPattern, R"(^(?i)mode(?:\s+(\S+))?$)"},
       .Where = kReply,
       .Refresh = true,
       .Run = Operation(ld::modeReply)},
      {.Word = "org",
       .Reply = {Match::kPattern, R"(^(?i)org(?:\s+(.*))?$)"},
       .Where = kReply,
       .Refresh = true,
       .Run = Operation(ld::orgReply)},
      {.Word = "restart",
       .Reply = {Match::kWords, "restart"},
       .Where = kReply,
       .Refresh = true,
       .Run = Operation(ld::restartReply)},
      {.Word = "status",
       .Reply = {Match::kPattern, R"(^(?i)status\b\s*(.*)$)"},
       .Where = kReply,
       .Refresh = true,
       .Run = Operation(ld::statusReply)},
      {.Word = "watch",
       .Reply = {Match::kPattern, R"(^(?i)watch\b\s*(.*)$)"},
       .Where = kReply,
       .Refresh = true,
       .Run = Operation(ld::statusReply)},
      {.Word = "drop",
       .Reply = {Match::kPattern, R"(^(?i)drop(?:\s+(.*))?$)"},
       .Where = kReply,
       .Refresh = true,
       .Then = After::kMenuIfRowsGone,
       .Run = Operation(ld::dropReply)},
      {.Word = "paste",
       .Reply = {Match::kPattern, R"(^(?i)paste(?:\s+(.*))?$)"},
       .Where = kReply,
       .Refresh = true,
       .Run = Operation(ld::pasteReply)},
      {.Word = "detail",
       .Reply = {Match::kPattern, R"(^(?i)detail\b\s*(.*)$)"},
       .Where = kReply,
       .Refresh = true,
       .Run = Operation(ld::detailReply)},
      {.Word = "detail",
       .Reply = {Match::kQuestion},
       .Where = kReply,
       .Refresh = true,
       .Run = Operation(ld::detailReply)},
      {.Word = "retry",
       .Reply = {Match::kPattern, R"(^(?i)retry\b\s*(.*)$)"},
       .Where = kReply,
       .Refresh = true,
       .Run = Operation(ld::retryReply)},
      {.Word = "go",
       .Reply = {Match::kPattern, R"(^(?i)go\s*(?:,\s*(.+))?$)"},
       .Where = kReply,
       .Refresh = true,
       .Run = Operation(ld::goWords)},
      {.Word = "select", .Reply = {Match::kAnything}, .Where = kReply, .Refresh = true, .Run = Operation(ld::selectionReply)},

      // ---- Launcher switches that are the whole run ----
      {.Word = "--project-action", .Where = kSwitch, .Run = Operation(ld::projectActionReply)},

      // ---- The background job's steps, in order ----
      {.Word = "tray", .Where = kBackground, .Run = Job(trayJob)},
      {.Word = "gate", .Where = kBackground, .Run = Job(refreshGate)},
      {.Word = "maintain", .Where = kBackground, .Run = Job(maintainStep)},
      {.Word = "setup", .Where = kBackground, .Run = Job(setup::Background)},
      {.Word = "update", .Where = kBackground, .Run = Job(updateCheck)},  // always the last step
  };
}

std::shared_ptr<const selfupdate::Values> UpdateValues(const context::Context& ctx) {
  return std::make_shared<const selfupdate::Values>(selfupdate::Defaults(ctx));
}

launcher::Callbacks Hooks(std::shared_ptr<const selfupdate::Values> update) {
  // A component that reaches the launcher through a hook fills its field
  // here; the launcher says "not available" for a reply whose hook is empty.
  launcher::Callbacks hooks;
  // After a menu: the background job, when due, and the bench's portal link.
  hooks.AfterMenu = [](const launcher::Env& e) {
    startBackground(e);
    portal::Ensure(e.BenchPath);
  };
  // Setup's warning lines, then self-update's waiting release; the channel
  // mark and the kept copy.
  hooks.Banner = [update](const launcher::Env& e) {
    std::vector<std::string> lines = setup::Banner(e);
    if (std::string line = selfupdate::BannerLine(*update); !line.empty()) lines.push_back(std::move(line));
    return lines;
  };
  // The bench reply: the person's default bench in the portal.
  hooks.DefaultBench = [](const launcher::Env& e, const std::string& name) {
    return portal::DefaultBench(e.BenchPath, name, ui::Out());
  };
  hooks.ChannelOf = selfupdate::ChannelOf;
  hooks.Keep = [update](const std::string& coding) { return selfupdate::Keep(*update, coding); };
  // Setup: the health view's table of the tools the selected work needs.
  hooks.Requirements = setup::Requirements;
  return hooks;
}

const launcher::Table& Entries() {
  static const launcher::Table table(Rows());
  return table;
}

}  // namespace trelvik::cli::detail
