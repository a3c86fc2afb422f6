/*
 * Turns a list of launch items into started runs. Start walks the items in order and sends each
 * one down one path: attended items go to detail::startAttended, items with WaitFor go to
 * detail::startQueued, and the rest go to startNow. It tallies the outcomes in a Counts.
 * Unattended paths first write the files the runner reads (through prepare, PromptFile and
 * RunnerArgs), then a state record, then try a tab on the host. If the tab fails they fall back to
 * a detached process with "--headless", logging to a path from detail::logPath. A dry run returns
 * before any file, record or process is made, and the Starting callback fires through begun only
 * once a run has actually begun.
 */
#include "plan/start.hpp"

#include <algorithm>
#include <chrono>
#include <string_view>

#include "benchfile/bench.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "core/timefmt.hpp"
#include "effects/detached.hpp"
#include "effects/effects.hpp"
#include "plan/words.hpp"
#include "state/state.hpp"
#include "tool/tool.hpp"
#include "toolcfg/toolcfg.hpp"
#include "ui/color.hpp"
#include "ui/console.hpp"

namespace trelvik::plan {
namespace {

// Upper bound on the '=' rule printed above each item; Start clamps env.Width into [0, 96], so a
// width of 200 gives 96 characters and a negative width an empty rule.
constexpr int kRuleMax = 96;

// "default" takes the place of an empty Model, and a non-empty Effort follows after a middle dot;
// e.g. an empty Model with Effort "high" gives "default · high".
std::string modelText(const Item& item) {
  std::string text = item.Model.empty() ? "default" : item.Model;
  if (!item.Effort.empty()) text += " · " + item.Effort;
  return text;
}

// Used only in dry-run lines: the host's name when one is given, otherwise the background.
std::string hostPlace(const std::optional<effects::Host>& host) {
  return host ? "a tab on " + host->Name : std::string("the background");
}

// Returns a reference, so the no-bench case points at a function-local static empty string instead
// of a temporary that would dangle.
const std::string& codingFolder(const Env& env) {
  static const std::string none;
  return env.Bench ? env.Bench->DevRoot : none;
}

// Empty when Env has no Bench, by the same static-string reference as codingFolder.
const std::string& benchName(const Env& env) {
  static const std::string none;
  return env.Bench ? env.Bench->Name : none;
}


// Model and effort words as a state record keeps them.
void setModel(state::Record& record, const Item& item) {
  record.Set(state::key::kModel, item.Model.empty() ? "default" : item.Model);
  // The stored effort is the one toolcfg::EffortInForce picks from the tool, the requested effort
  // and the worktree, together with where it came from, rather than item.Effort as given.
  const toolcfg::EffortChoice effort = toolcfg::EffortInForce(item.Tool, item.Effort, item.Worktree);
  record.Set(state::key::kEffort, effort.Effort);
  record.Set(state::key::kEffortSource, effort.Source);
  record.Set(state::key::kModelNote, item.ModelNote);
}

// The record keys every first record of a session shares.
state::Record baseRecord(const Env& env, const Item& item, const std::string& state_word) {
  // Built from state::New(), so no key of the row's earlier record survives unless set here or
  // copied by carryOver; this is how an earlier run's RunnerPid, RunnerStart, Ended and Reason are
  // dropped.
  state::Record record = state::New();
  record.Set(state::key::kSession, item.S->Name);
  record.Set(state::key::kRepo, item.Repo);
  record.Set(state::key::kTool, item.Tool);
  record.Set(state::key::kState, state_word);
  record.Set(state::key::kBench, benchName(env));
  // The branch is named after the session, as the header's "branch" line also prints.
  record.Set(state::key::kBranch, item.S->Name);
  record.Set(state::key::kWorktree, item.Worktree);
  return record;
}

// Carries the PR and attempt of the row's previous record over, when it has one.
void carryOver(state::Record& record, const Item& item) {
  // A row without an earlier record leaves PR and Attempt unset.
  if (!item.S->Record) return;
  record.Set(state::key::kPR, item.S->Record->Get(state::key::kPR));
  record.Set(state::key::kAttempt, item.S->Record->Get(state::key::kAttempt));
}

// The first message and the switch list of an item that starts a runner
// now; a file that cannot be written refuses the item, with its red line.
std::optional<std::vector<std::string>> prepare(const Env& env, const Item& item) {
  // The first-message file is made before the switch list so its path can go into "--prompt-file",
  // and so RunnerArgs can write a retry note beside it.
  Result<std::string> prompt = PromptFile(item.S->Name, item.Launcher);
  if (!prompt) {
    ui::Println(ui::Bad("    not started: " + prompt.error().what()));
    return std::nullopt;
  }
  Result<std::vector<std::string>> args = RunnerArgs(env, item, *prompt);
  if (!args) {
    ui::Println(ui::Bad("    not started: " + args.error().what()));
    return std::nullopt;
  }
  return std::move(*args);
}

// The runner's switches for an attended start: no first-message file, and
// "--attended" last.
std::optional<std::vector<std::string>> attendedArgs(const Env& env, const Item& item) {
  // An empty prompt path makes RunnerArgs leave out "--prompt-file" and never write a retry note
  // file.
  Result<std::vector<std::string>> args = RunnerArgs(env, item, "");
  if (!args) {
    ui::Println(ui::Bad("    not started: " + args.error().what()));
    return std::nullopt;
  }
  args->push_back("--attended");
  return std::move(*args);
}

// Unlike writeStarting, this runs on a row's first start too, sets no Command and carries over no
// PR or Attempt.
void writeAttended(const Env& env, const Item& item) {
  state::Record record = baseRecord(env, item, state::kAttended);
  record.Set(state::key::kStarted, state::Stamp(*env.Clock));
  record.Set(state::key::kUpdated, state::Stamp(*env.Clock));
  setModel(record, item);
  state::Write(item.StatePath, record, env.OnRecord);
}

// A waiter's record has Updated but no Started or Command; Waiting joins the names with ", ". It
// is written even on a row's first start, and PR and Attempt carry over.
void writeQueued(const Env& env, const Item& item) {
  state::Record record = baseRecord(env, item, state::kQueued);
  record.Set(state::key::kUpdated, state::Stamp(*env.Clock));
  setModel(record, item);
  record.Set(state::key::kWaiting, core::JoinWords(item.WaitFor, ", "));
  carryOver(record, item);
  state::Write(item.StatePath, record, env.OnRecord);
}

// Starts a runner detached with "--headless" added, its output going to a
// new log named `infix` and `suffix` after the session; returns that log.
Result<std::string> inBackground(const Env& env, const Item& item, std::vector<std::string> args,
                                 const std::string& infix, const std::string& suffix) {
  // TRY returns the error at once, so a log path that cannot be formed starts nothing.
  const std::string log = TRY(detail::logPath(item.S->Name, infix, suffix));
  // args is taken by value, so "--headless" goes only into this detached start's list; a tab start
  // gets the list without it.
  args.push_back("--headless");
  TRY(effects::StartDetached(env.Self, args, log, codingFolder(env)));
  return log;
}

// Tells the caller that the item's run has begun.
void begun(const Starting& starting, const Item& item) {
  // An empty std::function is skipped, which allows the default {} Starting of the public
  // functions.
  if (starting) starting(item);
}

// Starts one unattended item whose header has been printed; true when a
// runner was started.
bool startNow(const Env& env, const Item& item, const std::optional<effects::Host>& host,
              const Starting& starting) {
  // Returning before prepare means a dry run creates no first-message or note file.
  if (env.DryRun) {
    ui::Println();
    ui::Println("    DRY RUN - would create that worktree and start that command in " + hostPlace(host) + ".");
    return false;
  }
  // Files come before the record: an item whose first message or retry note cannot be written
  // returns false before writeStarting claims the row.
  std::optional<std::vector<std::string>> args = prepare(env, item);
  if (!args) return false;
  // The running record is in place before the tab or detached process is started; on a row's first
  // start writeStarting writes nothing.
  detail::writeStarting(env, item, state::kRunning);

  if (host) {
    // A tab that will not open falls through to the background with the same switch list.
    if (effects::OpenTab(host, item.S->Name, env.Self, *args, codingFolder(env))) {
      ui::Println();
      ui::Println("started  : in a tab on " + host->Name + "; it writes " + item.StatePath);
      begun(starting, item);
      return true;
    }
    ui::Println();
    ui::Println(ui::Act("    the terminal host (" + host->Name + ") would not open a tab - running in the background instead."));
  }

  // The runner log is named session, "-", local time and ".runner.log" in the log folder.
  Result<std::string> log = inBackground(env, item, std::move(*args), "-", ".runner.log");
  // A failed detached start prints a red line and returns false, so Start does not count the item.
  if (!log) {
    ui::Println(ui::Bad("    could not start in the background: " + log.error().what()));
    return false;
  }
  ui::Println("started  : in the background; runner log " + *log);
  begun(starting, item);
  return true;
}

}  // namespace

// Attended items skip the header and are counted as Attended whatever happens, dry run included;
// queued and started items count only when their start function returns true.
Counts Start(const Env& env, const std::vector<ItemPtr>& items, const std::optional<effects::Host>& host,
             const Starting& starting) {
  Counts counts;
  // The rule is built once and printed, after a blank line, above every item.
  const std::string rule(static_cast<size_t>(std::clamp(env.Width, 0, kRuleMax)), '=');
  for (const ItemPtr& item : items) {
    ui::Println();
    ui::Println(rule);
    if (item->Attended) {
      detail::startAttended(env, *item, host, starting);
      ++counts.Attended;
      continue;
    }
    detail::header(env, *item, host);
    // A non-empty WaitFor makes the item a waiter; Attended is tested first, so an attended item
    // is never queued.
    if (!item->WaitFor.empty()) {
      if (detail::startQueued(env, *item, host, starting)) ++counts.Queued;
      continue;
    }
    if (startNow(env, *item, host, starting)) ++counts.Started;
  }
  return counts;
}

Result<std::string> PromptFile(const std::string& session, const std::string& text) {
  // Errors are wrapped, so a refusal reads "could not write the first message: …"; a log folder
  // that LogDir refuses ends here.
  const std::string path = TRY(detail::logPath(session, "-", ".prompt") | Wrap("could not write the first message"));
  // CreateNew fails on an existing file, so an earlier first message is never overwritten.
  TRY(effects::CreateNew(path, text, 0644) | Wrap("could not write the first message " + path));
  return path;
}

Result<std::vector<std::string>> RunnerArgs(const Env& env, const Item& item, const std::string& prompt_path) {
  const board::Session& row = *item.S;
  // Nineteen fixed words: "run" and nine switches, each followed by its value even when empty;
  // e.g. an empty env.Notify still gives "--notify" and "", so switch and value stay paired.
  std::vector<std::string> args = {
      "run",
      "--session", row.Name,
      "--tool", item.Tool,
      "--bench-file", env.BenchPath,
      "--session-file", row.Path,
      "--repo-path", item.RepoPath,
      "--repo", item.Repo,
      "--worktree", item.Worktree,
      "--state", item.StatePath,
      "--notify", env.Notify,
  };
  auto add = [&args](std::initializer_list<std::string> words) { args.insert(args.end(), words); };
  if (!prompt_path.empty()) add({"--prompt-file", prompt_path});
  // Model and effort are always sent, "default" standing in for empty, so the runner always
  // receives both switches.
  add({"--model", item.Model.empty() ? "default" : item.Model});
  add({"--effort", item.Effort.empty() ? "default" : item.Effort});
  if (!item.ModelNote.empty()) add({"--model-note", item.ModelNote});
  if (!item.SoftLine.empty()) add({"--preflight-note", item.SoftLine});
  if (item.Retry) {
    add({"--retry"});
    if (!item.Retry->ResumeID.empty()) add({"--resume-id", item.Retry->ResumeID});
    // The note goes beside the first message; without a first-message file
    // (an attended start) there is nothing to put it beside.
    if (!item.Retry->Note.empty() && !prompt_path.empty()) {
      // The note path swaps a trailing ".prompt" for ".note"; e.g. logs/s-1.prompt gives
      // logs/s-1.note. A path without that ending just gets ".note" appended.
      std::string_view stem = prompt_path;
      if (stem.ends_with(".prompt")) stem.remove_suffix(std::string_view(".prompt").size());
      const std::string note = std::string(stem) + ".note";
      // A note that cannot be created fails the whole switch list, so the caller refuses the item.
      TRY(effects::CreateNew(note, item.Retry->Note, 0644) | Wrap("could not write the retry note " + note));
      add({"--note-file", note});
    }
  }
  if (!item.WaitFor.empty()) {
    // The names are joined with "," and no space, unlike the record's Waiting value; the poll
    // seconds come from env.AwaitPoll.
    add({"--wait-for", core::JoinWords(item.WaitFor, ","), "--wait-poll", std::to_string(env.AwaitPoll)});
    const auto& after = row.AfterNames;
    // The same-repo switches are added only when ImplicitAfter is set and not already one of the
    // row's AfterNames; e.g. WaitFor {c}, ImplicitAfter c and AfterNames {c} add nothing.
    if (!item.ImplicitAfter.empty() && std::find(after.begin(), after.end(), item.ImplicitAfter) == after.end())
      add({"--same-repo-as", item.ImplicitAfter, "--same-repo-state", item.ImplicitAfterState});
  }
  return args;
}

namespace detail {

void header(const Env& env, const Item& item, const std::optional<effects::Host>& host) {
  const std::string& session = item.S->Name;
  ui::Println("SESSION  : " + session + "   (" + item.Tool + ")");
  ui::Println("model    : " + modelText(item));
  if (item.Retry) {
    if (!item.Retry->ResumeID.empty()) {
      ui::Println("resume   : the same conversation (" + item.Retry->ResumeID + ")");
    } else {
      ui::Println("resume   : a fresh conversation, told how the last run stopped");
    }
    const std::string& from = item.Retry->FromBench;
    if (!from.empty())
      ui::Println(ui::Act("from     : " + from + "'s pushed branch; anything uncommitted on " + from + " stays there"));
  }
  // Outside a dry run or the expanded view the header ends after the session, model and retry
  // lines.
  if (!env.DryRun && !env.Expanded) return;

  ui::Println("repo     : " + item.RepoPath);
  ui::Println("worktree : " + item.Worktree + "   branch " + session);
  // The watched-command form is shown only with a host and when tool::IsCodex holds; every other
  // case shows the headless form fed the launcher text on stdin.
  if (host && tool::IsCodex(item.Tool)) {
    // No retry means no resume id, so the watched arguments start a new conversation.
    const std::string resume_id = item.Retry ? item.Retry->ResumeID : std::string();
    const auto words = CodexWatchedArgs(resume_id, item.Model, item.Effort, item.Worktree);
    ui::Println("command  : " + core::PasteWord(item.Command) + " " + core::PasteLine(words) +
                " <the launcher text below, as its first message>");
    ui::Println("access   : full access, no approval prompts, for this unattended launch only; the update offer is off");
  } else {
    const auto words = HeadlessArgs(item.Tool, session, item.Model, item.Effort);
    ui::Println("command  : " + core::PasteWord(item.Command) + " " + core::PasteLine(words) +
                " < <the launcher text below, on stdin>");
  }
  ui::Println("state    : " + item.StatePath);
  ui::Println();
  ui::Println("--- launcher text ---");
  ui::Println(item.Launcher);
  ui::Println("--- end launcher text ---");
}

void writeStarting(const Env& env, const Item& item, const std::string& state_word) {
  if (env.DryRun) return;
  if (!item.S->Record && !item.Retry) return;
  // A fresh baseRecord, so the earlier run's runner identity and ending are dropped while
  // carryOver keeps PR and Attempt.
  state::Record record = baseRecord(env, item, state_word);
  record.Set(state::key::kStarted, state::Stamp(*env.Clock));
  record.Set(state::key::kUpdated, state::Stamp(*env.Clock));
  record.Set(state::key::kCommand, item.Command);
  setModel(record, item);
  carryOver(record, item);
  state::Write(item.StatePath, record, env.OnRecord);
}

void startAttended(const Env& env, const Item& item, const std::optional<effects::Host>& host,
                   const Starting& starting) {
  const std::string& session = item.S->Name;
  ui::Println("Attended - take it over:");
  ui::Println("  session : " + session);
  ui::Println("  file    : " + item.S->Path);
  ui::Println("  model   : " + modelText(item));
  ui::Println();
  ui::Println("  command : " + core::PasteWord(item.Tool) + " " +
              core::PasteLine(AttendedArgs(item.Tool, session, item.Model, item.Effort)));
  ui::Println();
  // The full launcher text is printed only in a dry run or the expanded view; otherwise the row's
  // Number tells the person which reply shows it.
  if (env.DryRun || env.Expanded) {
    ui::Println(item.Launcher);
  } else {
    ui::Println("Reply detail " + std::to_string(item.S->Number) + " for the launcher text.");
  }
  if (env.DryRun) {
    ui::Println("    DRY RUN - would hand it over.");
    return;
  }

  // Attended switches carry no first-message or note file, so nothing is written to the log
  // folder; a failed switch list returns before any record.
  const std::optional<std::vector<std::string>> args = attendedArgs(env, item);
  if (!args) return;
  bool opened = false;
  // Without a host, opened stays false and the Here choice below decides.
  if (host) {
    opened = effects::OpenTab(host, session, env.Self, *args, codingFolder(env));
    if (!opened) ui::Println(ui::Act("    the terminal host (" + host->Name + ") would not open a tab"));
  }
  // Written whether or not a tab opened, so every attended item that gets this far is marked
  // attended.
  writeAttended(env, item);
  if (opened) {
    ui::Println("Opened a tab on " + host->Name + " with the interactive tool in its worktree.");
    begun(starting, item);
  } else if (env.Here) {
    ui::Println("No tab to open it in, so it starts here, in this window.");
    begun(starting, item);
    // The person works in this window until the runner ends; its status
    // says nothing the launcher acts on.
    (void)effects::RunForeground(env.Self, *args);
  } else {
    ui::Println("Nothing was opened for that one - it is yours to run in this window.");
  }
}

bool startQueued(const Env& env, const Item& item, const std::optional<effects::Host>& host,
                 const Starting& starting) {
  const std::string names = core::JoinWords(item.WaitFor, ", ");
  std::string waits = "waits for: " + names;
  // E.g. WaitFor {a, b} with ImplicitAfter a prints "waits for: a, b   (a is the same repo)".
  if (!item.ImplicitAfter.empty()) waits += "   (" + item.ImplicitAfter + " is the same repo)";
  ui::Println();
  ui::Println(ui::Act(waits));
  if (env.DryRun) {
    ui::Println("    DRY RUN - would queue it in " + hostPlace(host) + ".");
    return false;
  }

  // The files the waiter reads come first: an item whose first message or
  // retry note cannot be written is refused before any record claims it.
  std::optional<std::vector<std::string>> args = prepare(env, item);
  if (!args) return false;
  // Unlike writeStarting this always writes, so a waiter's row is marked queued even on its first
  // start.
  writeQueued(env, item);

  const std::string poll = std::to_string(env.AwaitPoll);
  if (host) {
    if (effects::OpenTab(host, item.S->Name, env.Self, *args, codingFolder(env))) {
      ui::Println("queued   : in a tab on " + host->Name + "; it checks every " + poll + "s and starts there when " +
                  names + " finishes");
      begun(starting, item);
      return true;
    }
    ui::Println(ui::Act("    the terminal host (" + host->Name + ") would not open a tab - waiting in the background instead."));
  }

  // The "-wait-" infix and ".log" suffix keep the waiter log apart from a runner log of the same
  // session.
  Result<std::string> log = inBackground(env, item, std::move(*args), "-wait-", ".log");
  if (!log) {
    ui::Println(ui::Bad("    could not queue it in the background: " + log.error().what()));
    return false;
  }
  ui::Println("queued   : in the background; it checks every " + poll + "s and starts when " + names +
              " finishes. Waiter log " + *log);
  begun(starting, item);
  return true;
}

Result<std::string> logPath(const std::string& session, const std::string& infix, const std::string& suffix) {
  // LogDir can fail, e.g. for a log folder that is a link; TRY then returns that error to every
  // caller.
  const std::string folder = TRY(effects::LogDir());
  const auto now = std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
  // The stamp is in the local zone and has no finer part than seconds, as the header describes.
  const std::string stamp = core::Format(now, "20060102-150405", core::Zone::Local());
  return core::Join(folder, session + infix + stamp + suffix);
}

}  // namespace detail
}  // namespace trelvik::plan
