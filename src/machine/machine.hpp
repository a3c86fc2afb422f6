#pragma once
// Machine setup: the `setup` run that turns a new machine into a working
// bench one step at a time, the tools it installs, signs in and keeps up to
// date, and setup's share of the background job. The rest of the program
// reaches it only through the facade of the command line (`cli/setup`),
// which copies the launcher's record into this package's own `Env`, so that
// nothing here depends on the launcher.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/timefmt.hpp"
#include "require/require.hpp"

namespace trelvik::benchfile {
struct Config;
}

namespace trelvik::machine {

// The operating system the program is built for. Every platform decision of
// setup compares it; the other systems' branches are built and tested
// everywhere but taken only where this names their system.
enum class Os { Darwin, Linux, Windows };

#if defined(TRELVIK_SETUP_WINDOWS)
inline constexpr Os kOs = Os::Windows;
#elif defined(TRELVIK_SETUP_LINUX)
inline constexpr Os kOs = Os::Linux;
#else
inline constexpr Os kOs = Os::Darwin;
#endif

// "darwin", "linux" or "windows".
std::string_view PlatformWord(Os os = kOs);

// The menu bar's share of setup, handed in by the command line, which owns
// the tray: applies the person's start-at-sign-in choice for the menu-bar
// app (its done lines, its notes, and an error).
struct TrayApplied {
  std::vector<std::string> done;
  std::vector<std::string> notes;
  std::optional<Error> error;
};
using TrayApplier =
    std::function<TrayApplied(const std::string& self, const std::string& bench_path, const std::string& coding)>;

// What every setup operation receives, copied field by field from the
// caller's record.
struct Env {
  std::string BenchPath;                           // the BENCH.md the caller found, or empty
  std::shared_ptr<const benchfile::Config> Bench;  // that file as read; null without one
  std::string DevRoot;                             // the coding folder as the caller knows it
  bool Interactive = false;                        // a person may be asked questions
  bool DryRun = false;                             // only show what would be done
  bool Relayed = false;                            // a one-shot reply with nobody at the prompt
  // Asks the person; none when no answer can come (end of input).
  std::function<std::optional<std::string>(std::string_view prompt)> Read;
  std::vector<require::BriefTool> Briefs;
  std::vector<require::Decl> Declared;
  std::vector<std::string> Projects;
  bool Known = false;  // Briefs, Declared and Projects were filled by the caller
  std::string DefaultTool;
  std::string Args;  // the further words of the reply or command
  // The menu bar's part of the setup run; none where the caller has no menu
  // bar to hand in.
  TrayApplier ApplyTray;
};

// The coding folder of an environment: its DevRoot, else its bench's, else
// the folder of its BENCH.md; empty when none is known.
std::string DevRootOf(const Env& e);

// The check report as a dry run of setup shows it, in place of the steps.
using DryRunReport = std::function<int(const Env&)>;

// The `setup` run with the words after `setup`: 0 when no step failed, 1
// when a step failed or the run stopped before its steps, 2 for a switch it
// does not know; in a dry run the status of the check report. `report` is
// the check report with the facts only the caller has (the menu bar's);
// without one the dry run shows machine::Check without them.
int Setup(const Env& e, const std::vector<std::string>& words, const DryRunReport& report = {});

// Setup's share of the background job at the moment `now`: the product's
// own clone, the cached gh sign-in, the tool versions record and the
// automatic tool updates.
void Background(const Env& e, core::Time now);

// The table "Tools your selected work needs" for the health view.
std::vector<std::string> Requirements(const Env& e);

}  // namespace trelvik::machine
