/*
 * Turns the launch subcommand's words into launcher options and runs the launcher, or passes the
 * words to a PowerShell script when a legacy switch is given. launch checks for legacy first, then
 * swaps in a staged self-update and builds options with launchOptions. It runs the launcher with
 * the entry table and with hooks that share the same self-update values. launchOptions reads the
 * switches, then the positional words, which may name a tool or start a paste selection. A bad
 * word or an unreadable instruction file prints a message and returns 1 before anything starts.
 */
#include "cli/launch.hpp"

#include <algorithm>
#include <climits>
#include <vector>

#include "benchfile/bench.hpp"
#include "benchfile/find.hpp"
#include "cli/entries.hpp"
#include "core/files.hpp"
#include "core/paths.hpp"
#include "core/text.hpp"
#include "effects/detached.hpp"
#include "selfupdate/selfupdate.hpp"
#include "tool/tool.hpp"
#include "ui/console.hpp"

namespace trelvik::cli::detail {
namespace {

// A width of 99999999999 becomes INT_MAX instead of wrapping on the cast.
int clampInt(long long n) { return static_cast<int>(std::clamp<long long>(n, INT_MIN, INT_MAX)); }

// Only these two spellings, in any case, are removed from the words that legacy passes to the
// script.
bool isLegacyWord(std::string_view word) {
  return core::EqualFold(word, "-legacy") || core::EqualFold(word, "--legacy");
}

// The bench's coding folder for the legacy script: the usual BENCH.md
// search only, its coding folder or else its own folder; empty without one.
std::string legacyRoot() {
  auto found = benchfile::Find();
  if (!found) return "";
  auto bench = benchfile::Read(*found);
  if (bench && !(*bench)->DevRoot.empty()) return (*bench)->DevRoot;
  return core::Dir(*found);
}

}  // namespace

bool wantsLegacy(const flags& f, std::span<const std::string> words) {
  if (f.flag("legacy")) return true;
  // This scan also finds a -legacy that parse took as another switch's value, as in "--tool
  // -legacy", but only in the one-dash spelling.
  return std::any_of(words.begin(), words.end(),
                     [](const std::string& w) { return core::EqualFold(w, "-legacy"); });
}

std::expected<launcher::Options, std::string> launchOptions(const flags& f) {
  launcher::Options opt;
  opt.Tool = core::Lower(f.val("tool"));
  opt.Visible = core::Lower(f.val("visible"));
  opt.Tidy = f.flag("tidy");
  opt.BenchFile = f.val("benchfile");
  opt.Coding = f.val("coding");
  // devroot is used only when coding is missing or empty.
  if (opt.Coding.empty()) opt.Coding = f.val("devroot");
  opt.Notify = core::Lower(f.val("notify"));
  opt.All = f.flag("all");
  opt.Expanded = f.flag("expanded");
  opt.Width = clampInt(firstInt(f, {"width", "menuwidth"}));
  opt.DryRun = f.flag("dryrun");
  opt.NoColor = f.flag("nocolor");
  opt.NoPull = f.flag("nopull");
  opt.Verbose = f.flag("verbose");
  opt.NoStart = f.flag("nostart");
  // A missing or non-integer value gives 0, while a negative one is kept.
  opt.AwaitPoll = clampInt(parseInt(f.val("awaitpollseconds")).value_or(0));
  opt.ProjectAct = f.val("projectaction");
  opt.Project = f.val("project");
  opt.AllStatuses = f.flag("allstatuses");

  if (const std::string file = f.val("instructionfile"); !file.empty()) {
    auto text = core::ReadFile(file);
    // A failed read ends the launch with this message rather than running without the instruction.
    if (!text) return std::unexpected("launch: the instruction could not be read: " + text.error().message +
                                      ". Nothing was started.");
    opt.Instruction = std::string(core::TrimSpace(*text));
  }
  if (f.has("select")) {
    opt.Select = f.val("select");
    // HasSelect marks that the switch was given, so "--select" with an empty value still counts as
    // a selection.
    opt.HasSelect = true;
  }

  for (size_t i = 0; i < f.pos.size(); ++i) {
    const std::string word = core::Lower(f.pos[i]);
    // A tool word is accepted only while Tool is empty. A second tool word, or one after --tool,
    // falls through to the error below.
    if (tool::Parse(word) && opt.Tool.empty()) {
      opt.Tool = word;
    } else if (word == "paste") {
      // paste takes every positional word after it and replaces any --select, e.g. "paste a b"
      // with --force gives "paste a b --force". A paste with nothing after it trims to "paste".
      std::string select = "paste ";
      for (size_t j = i + 1; j < f.pos.size(); ++j) select += (j > i + 1 ? " " : "") + f.pos[j];
      if (f.flag("force")) select += " --force";
      opt.Select = std::string(core::TrimSpace(select));
      opt.HasSelect = true;
      // Words after paste belong to the selection, so they are never checked as tool names.
      break;
    } else {
      return std::unexpected("launch: '" + f.pos[i] + "' is not claude, codex or paste. Nothing was started.");
    }
  }
  return opt;
}

int launch(const context::Context& ctx, std::span<const std::string> words) {
  const flags f = parse(words);
  if (wantsLegacy(f, words)) return legacy(words);
  // A staged self-update is swapped in before anything else; its note
  // shows above the first menu.
  const auto update = UpdateValues(ctx);
  const std::string note = selfupdate::ApplyStaged(*update);
  auto opt = launchOptions(f);
  if (!opt) {
    ui::Println(opt.error());
    return 1;
  }
  opt->Note = note;
  return launcher::Run(ctx, std::move(*opt), Entries(), Hooks(update));
}

int legacy(std::span<const std::string> words) {
  std::vector<std::string> kept;
  for (const std::string& word : words)
    if (!isLegacyWord(word)) kept.push_back(word);
  const std::string script = core::Join(legacyRoot(), "Trel-Vik", "bench", "launch.ps1");
  if (!core::Exists(script)) {
    ui::Println("The PowerShell launcher is not on this bench (" + script + "). Reply launch to use trelvik.");
    return 1;
  }
  // The script gets the launch words with the legacy switches removed, and its status becomes this
  // command's status.
  std::vector<std::string> args = {"-NoLogo", "-NoProfile", "-File", script};
  args.insert(args.end(), kept.begin(), kept.end());
  return effects::RunForeground("pwsh", args);
}

}  // namespace trelvik::cli::detail
