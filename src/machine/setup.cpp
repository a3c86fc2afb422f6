// The setup run: switches, coding and planning folders, BENCH.md and the
// pointer, the header, the steps and the summary.

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <set>

#include "benchfile/bench.hpp"
#include "benchfile/find.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "effects/fixture.hpp"
#include "machine/benchtext.hpp"
#include "machine/check.hpp"
#include "machine/paths.hpp"
#include "machine/run.hpp"
#include "ui/color.hpp"
#include "ui/console.hpp"

namespace trelvik::machine {
namespace {

// The kinds of switch setup knows. Command stands for the switches every tool command takes; the
// command line has already read them into the environment, so here they are accepted and set
// nothing.
enum class Key { Planning, Coding, NonInteractive, SkipSignIn, Welcome, NoPath, NoTray, Bind, CloneAll, Command };

// Looks the spelling up in the table by exact match, so the caller must lower it first, as
// ParseArgs does. Several spellings share one key (planning and shared, coding, devroot and
// dev-root). A spelling that is not in the table gives nullopt, which ParseArgs turns into a
// refusal.
std::optional<Key> keyOf(std::string_view key) {
  static const std::pair<std::string_view, Key> kKeys[] = {
      {"planning", Key::Planning},
      {"shared", Key::Planning},
      {"coding", Key::Coding},
      {"devroot", Key::Coding},
      {"dev-root", Key::Coding},
      {"noninteractive", Key::NonInteractive},
      {"non-interactive", Key::NonInteractive},
      {"skipsignin", Key::SkipSignIn},
      {"skip-signin", Key::SkipSignIn},
      {"welcome", Key::Welcome},
      {"nopath", Key::NoPath},
      {"no-path", Key::NoPath},
      {"notray", Key::NoTray},
      {"no-tray", Key::NoTray},
      {"bind", Key::Bind},
      {"cloneall", Key::CloneAll},
      {"clone-all", Key::CloneAll},
      // The switches every tool command takes: the command line has already
      // read them into the environment (dry run, colour).
      {"dryrun", Key::Command},
      {"dry-run", Key::Command},
      {"whatif", Key::Command},
      {"what-if", Key::Command},
      {"nocolor", Key::Command},
      {"no-color", Key::Command},
  };
  for (const auto& [word, key_] : kKeys)
    if (word == key) return key_;
  return std::nullopt;
}

// The names without repeats, the first occurrence keeping its place.
std::vector<std::string> once(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  // insert reports false for a name already seen, so only its first occurrence is kept: {"a", "b",
  // "a"} gives {"a", "b"}. finish uses this for outside and unfinished, but not for written.
  for (const std::string& n : names)
    if (seen.insert(n).second) out.push_back(n);
  return out;
}

// The padding is measured on the unpainted place, since the painted one may carry colour codes
// that take no column. After the two-space indent the text starts at column 20, which matches
// Welcome's 20-space pad. Example: "coding folder" has 13 characters, so it gets 5 spaces. The min
// keeps a place of 18 or more characters from underflowing the size_t, and such a place gets no
// padding.
std::string placeLine(std::string_view place, std::string_view text) {
  std::string padded(place);
  const std::string painted = ui::Act(place);
  return "  " + painted + std::string(18 - std::min<size_t>(18, padded.size()), ' ') + std::string(text);
}

}  // namespace

// The first non-empty answer wins: the environment's own DevRoot, then the DevRoot of the bench
// config it carries, then the folder holding BenchPath. Empty when none of them is known.
std::string DevRootOf(const Env& e) {
  if (!e.DevRoot.empty()) return e.DevRoot;
  if (e.Bench && !e.Bench->DevRoot.empty()) return e.Bench->DevRoot;
  if (!e.BenchPath.empty()) return core::Dir(e.BenchPath);
  return {};
}

// Any number of leading dashes is stripped, so "welcome", "-welcome" and "--welcome" are the same
// switch. Only the key is lowered; the value keeps its case. A path switch takes its value after =
// or, failing that, the next word. A later path switch overwrites an earlier one.
Result<Options> ParseArgs(const std::vector<std::string>& words) {
  Options o;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& word = words[i];
    std::string_view rest = core::TrimLeft(word, "-");
    std::string_view keyText = rest;
    std::optional<std::string> value;
    if (size_t eq = rest.find('='); eq != std::string_view::npos) {
      keyText = rest.substr(0, eq);
      value = std::string(rest.substr(eq + 1));
    }
    const std::optional<Key> key = keyOf(core::AsciiLower(keyText));
    // The message quotes the word as typed, including any =value, so "--colour=red" is refused as
    // a whole.
    if (!key) return Fail("setup does not know " + word);
    std::string* path = nullptr;
    switch (*key) {
      case Key::Planning:
        path = &o.planning;
        break;
      case Key::Coding:
        path = &o.coding;
        break;
      case Key::NonInteractive:
        o.nonInteractive = true;
        break;
      case Key::SkipSignIn:
        o.skipSignIn = true;
        break;
      case Key::Welcome:
        o.welcome = true;
        break;
      case Key::NoPath:
        o.noPath = true;
        break;
      case Key::NoTray:
        o.noTray = true;
        break;
      case Key::Bind:
        o.bind = true;
        break;
      case Key::CloneAll:
        o.cloneAll = true;
        break;
      case Key::Command:
        break;
    }
    // Flags end here, so a value given on a flag ("--bind=no") is dropped and the flag is still
    // set.
    if (path == nullptr) continue;
    // A value that is present but empty ("--coding=") sets an empty path. It is not an error, and
    // the next word is not taken.
    if (value) {
      *path = *value;
    } else if (i + 1 < words.size()) {
      *path = words[++i];
    } else {
      return Fail(word + " needs a path");
    }
  }
  return o;
}

void Run::step(std::string_view title, std::string_view note) const {
  ui::Println();
  std::string line = ui::Head(title);
  if (!note.empty()) line += " - " + std::string(note);
  ui::Println(line);
}

std::pair<std::string, bool> Run::read(std::string_view prompt) const {
  // Without interactivity or without a reader, the reader is never called. A reader that returns
  // nullopt (end of input) also gives false. An empty line that was actually typed gives "" with
  // true, so callers can tell the two apart.
  if (!interactive || !env.Read) return {"", false};
  std::optional<std::string> answer = env.Read(prompt);
  if (!answer) return {"", false};
  return {std::move(*answer), true};
}

void Run::say(std::string_view text) const { ui::Println("  " + std::string(text)); }

// Only an empty written list together with an empty outside list counts as "nothing changed";
// notes and unfinished items do not count. The exit status depends on failed alone, so a run that
// leaves only unfinished work still returns 0.
int Run::finish() const {
  ui::Println();
  if (!written.empty()) {
    ui::Println(ui::Head("Written in the coding folder"));
    for (const std::string& line : written) ui::Println("  " + line);
  }
  if (!outside.empty()) {
    ui::Println(ui::Head("Changed outside the coding folder"));
    for (const std::string& line : once(outside)) ui::Println("  " + line);
  }
  if (written.empty() && outside.empty()) ui::Println("Everything was already set up. Nothing was changed.");
  for (const std::string& note : notes) {
    ui::Println();
    ui::Println(ui::Act(note));
  }
  ui::Println();
  // Unfinished work takes precedence: while anything is unfinished, neither the bound message nor
  // the ready message is printed.
  if (!unfinished.empty()) {
    ui::Println(ui::Act("Still to do: " + core::JoinWords(once(unfinished), ", ") + " — reply setup to finish"));
  } else if (opts.bind) {
    ui::Println(ui::Good("Bound.") + " Type " + ui::Act("launch") +
                " at a prompt, or open Perchwick, to see your projects' sessions.");
  } else {
    ui::Println(ui::Good("This bench is ready."));
    if (opts.welcome) ui::Println("Type " + ui::Act("launch") + " at a prompt, or open Perchwick, to see your sessions.");
  }
  return failed > 0 ? 1 : 0;
}

void Welcome(const std::string& codingFolder) {
  const std::string pad(20, ' ');
  ui::Println(ui::Head("Welcome to Trel-Vik"));
  ui::Println();
  ui::Println("Planning chats write briefs; this bench runs them as coding sessions in Claude Code or Codex.");
  ui::Println("Four places are involved:");
  ui::Println();
  ui::Println(placeLine("coding folder", codingFolder));
  ui::Println(pad + "on this computer only: your clones of the repos, and a worktree per session");
  ui::Println(placeLine("planning folder", "Egnyte's Shared\\Dev, or another folder that syncs between your computers:"));
  ui::Println(pad + "the projects, the briefs your planning chats write, and each session's state");
  ui::Println(placeLine("GitHub", "the code: each session's branch and pull request, and the Result it writes"));
  ui::Println(placeLine("personal profile", "a folder in the planning folder naming the projects you work on;"));
  ui::Println(pad + "every bench you use reads the same one");
  ui::Println();
  ui::Println("Setup now installs what is missing and signs you in, one step at a time, skipping what is done.");
}

// When the environment carries no bench but a coding folder is known, the BENCH.md there is read.
// Found owns that config, so the Bench pointer stays valid only as long as the returned CheckInput
// lives.
CheckInput CheckInputOf(const Env& e, const TrayLook& tray) {
  CheckInput in{.BenchPath = e.BenchPath, .Bench = e.Bench.get(), .Coding = DevRootOf(e), .Tray = tray, .Work = e};
  if (in.Bench == nullptr && !in.Coding.empty()) {
    if (BenchRead read = BenchFor(in.Coding); read.config) {
      in.Found = std::move(read.config);
      in.Bench = in.Found.get();
      in.BenchPath = std::move(read.path);
    }
  }
  return in;
}

int Check(const Env& e, const TrayLook& tray) { return checkReport(CheckInputOf(e, tray)); }

// The switches are parsed first, so an unknown switch is refused with status 2 even in a dry run.
// Every return before the BENCH.md branch writes nothing.
int Setup(const Env& e, const std::vector<std::string>& words, const DryRunReport& report) {
  Result<Options> parsed = ParseArgs(words);
  if (!parsed) {
    ui::Println(ui::Bad(parsed.error().message));
    ui::Println(kUsage);
    return 2;
  }
  // A dry run returns before any step: it shows the caller's report, given the same environment,
  // or the check report when there is none.
  if (e.DryRun) return report ? report(e) : Check(e);
  effects::ArmWriteKill();

  Run r;
  r.env = e;
  r.opts = std::move(*parsed);
  // Questions are asked only when the environment is interactive, the run is not relayed,
  // --non-interactive was not given, and a reader exists. Run::read enforces the same rule again.
  r.interactive = e.Interactive && !e.Relayed && !r.opts.nonInteractive && static_cast<bool>(e.Read);

  // The coding folder.
  std::string coding = r.opts.coding;
  // The coding folder is chosen in this order: the --coding switch, the environment's dev root,
  // the pointer file, then the default. It is made absolute when that succeeds, and its trailing
  // separators are dropped so later path comparisons and joins match.
  if (coding.empty()) coding = DevRootOf(e);
  if (coding.empty()) coding = benchfile::ReadPointer();
  if (coding.empty()) coding = DefaultCodingFolder();
  if (std::string abs = core::Absolute(coding); !abs.empty()) coding = abs;
  r.codingFolder = WithoutTrailingSeparators(coding);

  if (r.opts.welcome) Welcome(r.codingFolder);

  BenchRead bench = BenchFor(r.codingFolder);

  const std::string switchPlanning = CleanPlanning(r.opts.planning);

  std::string planning;
  // A planning folder named in BENCH.md wins over the switch. "UNKNOWN" counts as not named. The
  // notice appears only when SamePath says the two differ, so a trailing slash alone does not
  // trigger it.
  if (bench.config && !bench.config->PlanningFolder.empty() && bench.config->PlanningFolder != "UNKNOWN") {
    planning = bench.config->PlanningFolder;
    if (!switchPlanning.empty() && !benchfile::SamePath(switchPlanning, planning))
      ui::Println("BENCH.md already names the planning folder " + planning + "; it is kept.");
  } else if (!switchPlanning.empty()) {
    // The switch's folder is judged only when it will actually be used. A refusal returns 1 before
    // anything is made.
    if (std::string why = PlanningRefusal(switchPlanning, r.codingFolder); !why.empty()) {
      ui::Println(ui::Bad("Not that planning folder: " + why + ". Nothing was changed."));
      return 1;
    }
    planning = switchPlanning;
  }

  // The reader captures the run by reference, so every question goes through Run::read and its
  // interactivity rule.
  const Reader reader = [&r](std::string_view prompt) { return r.read(prompt); };
  if (bench.config) {
    if (planning.empty() && r.interactive) {
      const std::string answer = AskPlanning(reader, r.codingFolder);
      if (!answer.empty()) {
        planning = answer;
        // A failure to record the answer only warns: the answer is still used for this run.
        if (Status set = SetBenchLine(bench.path, "PlanningFolder", answer); !set) {
          ui::Println(ui::Warn("Could not record the planning folder in " + bench.path + ": " + set.error().message));
        } else {
          r.written.push_back(bench.path + "   (PlanningFolder)");
          // The file is re-read so later steps see the new line. bench is replaced only when the
          // re-read parses.
          if (BenchRead again = BenchFor(r.codingFolder); again.config) bench = std::move(again);
        }
      }
    }
  } else {
    const std::string benchPath = core::Join(r.codingFolder, "BENCH.md");
    if (planning.empty() && r.interactive) planning = AskPlanning(reader, r.codingFolder);
    // With no planning folder, nothing is made, neither the coding folder nor BENCH.md, and the
    // run returns 1.
    if (planning.empty()) {
      ui::Println(ui::Act("No planning folder was given, so nothing was changed."));
      if (!r.interactive) ui::Println("(A script answers it with trelvik setup --planning <path>.)");
      return 1;
    }
    if (Status made = core::MakeDirs(r.codingFolder, 0755); !made) {
      ui::Println(ui::Bad("Could not make the coding folder " + r.codingFolder + ": " + made.error().message));
      return 1;
    }
    // Made only when there is none: a BENCH.md that exists but could not be
    // read keeps the person's tables.
    core::ReplaceOptions exclusive;
    exclusive.mode = 0644;
    exclusive.sync = true;
    // Exclusive creation fails with EEXIST when anything is already at the path, including a
    // dangling link or a folder. An existing but unreadable BENCH.md is therefore reported, never
    // overwritten.
    exclusive.exclusive = true;
    if (Status wrote = core::ReplaceFile(benchPath, BenchText(r.codingFolder, planning), exclusive); !wrote) {
      if (wrote.error().code == EEXIST) {
        // There is one, but it could not be read: say why reading fails.
        Result<std::string> again = core::ReadFile(benchPath);
        // The file is read again only to learn why reading fails. If that read now succeeds, the
        // EEXIST text is shown instead.
        const int code = again ? EEXIST : again.error().code;
        ui::Println(ui::Bad("Could not read " + benchPath + ": " + std::strerror(code) + "."));
      } else {
        ui::Println(ui::Bad("Could not write " + benchPath + ": " + wrote.error().message));
      }
      return 1;
    }
    r.written.push_back(benchPath);
    // The new file is re-read so the header and the steps get its config.
    bench = BenchFor(r.codingFolder);
  }

  // The pointer file: where the program finds this bench from any folder.
  if (!benchfile::SamePath(benchfile::ReadPointer(), r.codingFolder)) {
    if (Result<std::string> pointer = benchfile::WritePointer(r.codingFolder); pointer)
      r.outside.push_back("wrote " + *pointer + " (where trelvik finds this bench from any folder)");
  }

  // The header.
  ui::Println();
  const std::string name = benchfile::NameOf(bench.config.get());
  ui::Println(ui::Head("trelvik setup — " + name) + "   (what is already done is skipped)");
  ui::Println(fmt::format("  {:<16} {}", "coding folder", r.codingFolder));
  // The planning path is shown even when it is not a folder here; the note says so.
  ui::Println(fmt::format("  {:<16} {}{}", "planning folder", planning,
                          IsDir(planning) ? "" : "   (not reachable from here)"));

  // A bind run does only the gh sign-in and the binding, then prints the summary; every other step
  // is skipped.
  if (r.opts.bind) {
    SignIns(r, true);
    BindStep(r, bench.config.get(), bench.path, planning);
    return r.finish();
  }

  if (!r.opts.noPath) PathStep(r);
  ToolsStep(r);
  SignIns(r, false);
  BindStep(r, bench.config.get(), bench.path, planning);
  // BindStep may add lines to BENCH.md, so the file is re-read before the steps that follow. The
  // old config is kept if the re-read fails.
  if (BenchRead again = BenchFor(r.codingFolder); again.config) bench = std::move(again);
  ShimStep(r);
  PointerStep(r);
  LauncherStep(r);
  ResumeStep(r);
  if (!r.opts.noTray) TrayStep(r, bench.path);
  SkillStep(r);
  CloneStep(r, bench.config.get(), bench.path);
  return r.finish();
}

}  // namespace trelvik::machine
